#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::FFmpegHelper {

class CaptureBackend;
class WriterBackend;

/// Decodes a video file frame by frame into 8-bit pixels (one channel of
/// gray or three of RGB), rows top to bottom, in file order. The codecs live
/// in a module loaded at the first video opened (`VideoBackend.h`).
class VideoCapture
{
public:
	/// Opens the file; `isOpen()` tells whether it worked and `error()` why not.
	explicit VideoCapture(const std::string& path, bool convertToRgb = true, int threads = 0);
	~VideoCapture();
	VideoCapture(const VideoCapture&) = delete;
	VideoCapture& operator=(const VideoCapture&) = delete;

	bool isOpen() const;
	const std::string& error() const { return m_error; }
	int width() const;
	int height() const;
	/// 1 when the video stores gray pixels, 3 otherwise: the channel count
	/// that loses nothing when frames are read.
	int channels() const;
	/// The frame count the container states, or the count found by decoding the whole file.
	std::int64_t numberOfFrames() const;

	/// Decodes the next frame into `pixels` (width × height × channels bytes,
	/// channels 1 or 3) with its presentation time in seconds. False at the
	/// end of the video or on a decoding error.
	bool readNextFrame(std::vector<std::uint8_t>& pixels, int channels, double* timestamp = nullptr);

	void close();

private:
	std::unique_ptr<CaptureBackend> m_backend;
	std::string m_error;
};

/// Writes 8-bit gray frames losslessly (FFV1) into the container the file
/// name's extension names (".avi", ".mkv").
class VideoWriter
{
public:
	VideoWriter(const std::string& path, int width, int height, int framesPerSecond = 25);
	~VideoWriter();
	VideoWriter(const VideoWriter&) = delete;
	VideoWriter& operator=(const VideoWriter&) = delete;

	bool isOpen() const;
	const std::string& error() const { return m_error; }
	/// Appends a frame of width × height bytes.
	bool write(const std::uint8_t* pixels);
	/// Finishes the file; called by the destructor when not done before.
	bool close();

private:
	std::unique_ptr<WriterBackend> m_backend;
	std::string m_error;
};

}    // namespace Talvoren::FFmpegHelper
