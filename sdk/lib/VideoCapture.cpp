/*
 * Forwards video reading and writing to objects that the codec module creates. Each constructor
 * first asks for the module and then opens the file, both reporting into `m_error`. Whichever step
 * fails leaves `m_backend` null, and the other methods then answer 0 or false.
 */
#include "sdk/lib/VideoCapture.h"

#include "sdk/lib/VideoBackend.h"

namespace Talvoren::FFmpegHelper {

VideoCapture::VideoCapture(const std::string& path, bool, int threads)
{
	if (const VideoBackend* backend = videoBackend(m_error))
		m_backend = backend->openCapture(path, threads, m_error);
}

VideoCapture::~VideoCapture() = default;

bool VideoCapture::isOpen() const { return m_backend != nullptr; }
int VideoCapture::width() const { return m_backend ? m_backend->width() : 0; }
int VideoCapture::height() const { return m_backend ? m_backend->height() : 0; }
int VideoCapture::channels() const { return m_backend ? m_backend->channels() : 0; }
std::int64_t VideoCapture::numberOfFrames() const { return m_backend ? m_backend->numberOfFrames() : 0; }
void VideoCapture::close() { m_backend.reset(); }

bool VideoCapture::readNextFrame(std::vector<std::uint8_t>& pixels, int channels, double* timestamp)
{
	return m_backend && m_backend->readNextFrame(pixels, channels, timestamp);
}

VideoWriter::VideoWriter(const std::string& path, int width, int height, int framesPerSecond)
{
	if (const VideoBackend* backend = videoBackend(m_error))
		m_backend = backend->openWriter(path, width, height, framesPerSecond, m_error);
}

// The result of closing is dropped here, so a caller who must know whether the file was finished
// calls `close()` first.
VideoWriter::~VideoWriter() { close(); }

bool VideoWriter::isOpen() const { return m_backend != nullptr; }

bool VideoWriter::write(const std::uint8_t* pixels)
{
	return m_backend && m_backend->write(pixels);
}

bool VideoWriter::close()
{
	if (!m_backend)
		return false;
	// Keep the result before the backend goes; a second call finds none and returns false.
	const bool ok = m_backend->close();
	m_backend.reset();
	return ok;
}

}    // namespace Talvoren::FFmpegHelper
