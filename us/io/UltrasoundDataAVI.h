#pragma once

#include "us/sweep/UltrasoundSweep.h"

#include <string>

namespace Talvoren::US {

/// A sweep that fills itself from a freehand video recording: the video
/// (decoded in file order into 8-bit frames), its frame timestamps
/// (base + "-VT.txt", one number per video frame) and its tracking
/// (base + ".txt": 16 numbers per sample, row by row, with the sample times
/// in the tracking file's base + "-TT.txt"). The base is the location
/// without the file name's extension.
class UltrasoundDataAVI : public UltrasoundSweep
{
public:
	explicit UltrasoundDataAVI(std::string location);
	~UltrasoundDataAVI() override;

	bool color = false;
	/// Explicit matrix tracking files, separated by "?"; empty: the tracking text file.
	std::string trackingFileList;

	/// Reads the recording. Every (skip + 1)-th frame is kept; frames are
	/// halved with `downsample` and turned upside down with `flip`; a frame
	/// size in millimetres (both non-zero) sets the pixel spacing, else
	/// 0.342 mm. False (with a reason) when the video yields no frames.
	bool load(int skip, bool downsample, bool flip, double sizeX, double sizeY, std::string* error = nullptr);

	/// The location without the file name's extension.
	static std::string basePath(const std::string& path);

private:
	void loadMatrixTracking();

	std::string m_location;
};

}    // namespace Talvoren::US
