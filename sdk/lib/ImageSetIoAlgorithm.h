#pragma once

#include "sdk/lib/IoAlgorithm.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace Talvoren {

class SharedImageSet;

/// Reads the picture files of a folder (".png", ".jpg", ".jpeg", ".bmp",
/// ".tif", ".tiff"; not its sub-folders) as the frames of one image set.
///
/// Files are taken in natural name order, so "frame2.png" comes before
/// "frame10.png". Every picture must have the size and channel count of the
/// first; gray pictures give one channel, colour ones three. A folder with
/// no picture, or one that cannot be decoded, fails with a message naming
/// the file and hands out nothing.
class ImageSetIoAlgorithm : public IoAlgorithm
{
public:
	ImageSetIoAlgorithm();
	~ImageSetIoAlgorithm() override;

	/// True for no input (the algorithm only loads).
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;
	OwningDataList takeOutput() override;

	/// The picture files of a folder in the order they become frames.
	static std::vector<std::filesystem::path> pictureFiles(const std::filesystem::path& folder);
	/// Whether a comes before b when runs of digits compare as numbers.
	static bool naturalLess(const std::string& a, const std::string& b);

private:
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren
