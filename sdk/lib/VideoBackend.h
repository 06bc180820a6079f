#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::FFmpegHelper {

/// An open video being decoded, as the codec module implements it.
class CaptureBackend
{
public:
	virtual ~CaptureBackend() = default;
	virtual int width() const = 0;
	virtual int height() const = 0;
	/// 1 for gray videos, 3 otherwise.
	virtual int channels() const = 0;
	virtual std::int64_t numberOfFrames() const = 0;
	/// As `VideoCapture::readNextFrame`.
	virtual bool readNextFrame(std::vector<std::uint8_t>& pixels, int channels, double* timestamp) = 0;
};

/// A video being written, as the codec module implements it.
class WriterBackend
{
public:
	virtual ~WriterBackend() = default;
	virtual bool write(const std::uint8_t* pixels) = 0;
	/// Finishes the file.
	virtual bool close() = 0;
};

/// What the codec module (libTalvorenVideo.so beside the platform libraries)
/// hands out. The module is loaded at the first video read or write, so that
/// programs that never touch a video do not load the codec libraries and
/// their long chain of dependencies at start-up.
struct VideoBackend
{
	/// Null, with `error` set, when the video cannot be opened.
	std::unique_ptr<CaptureBackend> (*openCapture)(const std::string& path, int threads, std::string& error) = nullptr;
	std::unique_ptr<WriterBackend> (*openWriter)(const std::string& path, int width, int height, int framesPerSecond,
	                                             std::string& error) = nullptr;
};

/// The name of the module's function returning its `VideoBackend`.
constexpr const char* videoBackendSymbol = "talvorenVideoBackend";

/// The module's backend, loaded on first use; null, with `error` set, when
/// the module cannot be loaded.
const VideoBackend* videoBackend(std::string& error);

}    // namespace Talvoren::FFmpegHelper
