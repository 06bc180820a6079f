#pragma once

#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <array>
#include <string>

namespace Talvoren {
class Progress;
}

namespace Talvoren::US {

/// A sweep that fills itself from a freehand video recording: the video
/// (decoded in file order into 8-bit frames), its frame timestamps
/// (base + "-VT.txt", one number per video frame) and its tracking
/// (base + ".txt": 16 numbers per sample, row by row, with the sample times
/// in the tracking file's base + "-TT.txt"; or, when the tracking file's
/// first line mentions "Tracking", named targets with positions and
/// quaternions). The base is the location without the file name's extension.
class UltrasoundDataAVI : public UltrasoundSweep
{
public:
	explicit UltrasoundDataAVI(std::string location);
	~UltrasoundDataAVI() override;

	bool color = false;
	/// Crop of every frame as x, y, width, height in pixels of the video;
	/// all 0 keeps the whole frame.
	std::array<int, 4> cropBox{0, 0, 0, 0};
	/// Explicit matrix tracking files, separated by "?"; empty: the tracking text file.
	std::string trackingFileList;

	/// Reads the recording. Every (skip + 1)-th frame is kept; frames are
	/// halved with `downsample` and turned upside down with `flip`; a frame
	/// size in millimetres (both non-zero) sets the pixel spacing, else
	/// 0.342 mm. False (with a reason) when the video yields no frames or
	/// fewer than it announces (a truncated or damaged file) or when a matrix
	/// tracking file holds anything but numbers; the sweep then holds no
	/// frames. Cancelling through `progress` keeps the frames read so far.
	bool load(int skip, bool downsample, bool flip, double sizeX, double sizeY, std::string* error = nullptr, Progress* progress = nullptr);

	/// The location without the file name's extension.
	static std::string basePath(const std::string& path);

	/// The calibration of named-target recordings: C0 · F, where F mirrors y
	/// and z and shifts by half the frame size (millimetres).
	static Eigen::Matrix4d targetCalibration(double sizeX, double sizeY);
	/// The registration of named-target recordings.
	static Eigen::Matrix4d targetRegistration();

private:
	/// False with `error` naming the file and line of anything that is not a number.
	bool loadMatrixTracking(std::string& error);
	void loadTargetTracking();

	std::string m_location;
};

}    // namespace Talvoren::US
