#pragma once

#include "sdk/lib/IoAlgorithm.h"

#include <memory>

namespace Talvoren {

class SharedImageSet;

/// Reads a video file into an image set, or writes an image set's frames as
/// a video.
///
/// Loading decodes every frame in file order into 8-bit frames: one channel
/// for gray videos, three (RGB) otherwise. Saving writes 8-bit one-channel
/// frames of one size losslessly (FFV1) into the container the file name's
/// extension names (".mkv", ".avi"), so the frames read back bit for bit.
class VideoFileIoAlgorithm : public IoAlgorithm
{
public:
	/// Load mode without input; save mode for one image set.
	explicit VideoFileIoAlgorithm(const SharedImageSet* input = nullptr);
	~VideoFileIoAlgorithm() override;

	/// True for no input (load) or exactly one image set (save).
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;
	/// The loaded image set, once.
	OwningDataList takeOutput() override;

	std::vector<std::string> supportedFileExtensions() const override { return {"mkv", "avi", "mp4", "mov"}; }

private:
	bool failWith(const std::string& message);
	void load();
	void save();

	const SharedImageSet* m_input;
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren
