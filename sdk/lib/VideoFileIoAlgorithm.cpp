/*
 * Moves whole videos between a file and an image set, with the direction fixed at construction by
 * whether an input was given. `compute()` clears the old result and runs one direction; each
 * failure goes through `failWith`, which logs it and sets the error status. A loaded set reaches
 * `m_output` only when complete, and `takeOutput()` then hands it over.
 */
#include "sdk/lib/VideoFileIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VideoCapture.h"

#include <fmt/format.h>

#include <cstring>

namespace Talvoren {

namespace {
constexpr const char* videoFileIoAlgorithmCategory = "VideoFileIo";
// More frames than this is no recording a sweep holds; stop before memory runs out.
constexpr std::int64_t maximumFrames = 1'000'000;
}    // namespace

// The input is kept as a plain pointer and not owned, so it must outlive the algorithm.
VideoFileIoAlgorithm::VideoFileIoAlgorithm(const SharedImageSet* input)
	: IoAlgorithm(input ? Save : Load, SingleFile)
	, m_input(input)
{
}

VideoFileIoAlgorithm::~VideoFileIoAlgorithm() = default;

bool VideoFileIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() > 1)
		return false;
	SharedImageSet* input = nullptr;
	// The assignment inside the condition is intended: a single item that is no image set is
	// refused, while an empty list leaves `input` null and so selects loading.
	if (data.size() == 1 && !(input = data.getImage()))
		return false;
	// Without `algorithm` this only tests the data; with it, the caller receives a newly allocated
	// object.
	if (algorithm)
		*algorithm = new VideoFileIoAlgorithm(input);
	return true;
}

bool VideoFileIoAlgorithm::failWith(const std::string& message)
{
	Log::log(Log::Error, videoFileIoAlgorithmCategory, message);
	setStatus(Error);
	return false;
}

void VideoFileIoAlgorithm::compute()
{
	m_output.reset();
	// Start from failure, so that only the last line of `load` or `save` can report success.
	setStatus(Error);
	if (ioMode() == Load)
		load();
	else
		save();
}

void VideoFileIoAlgorithm::load()
{
	const std::string path = location();
	FFmpegHelper::VideoCapture video(path, true, 0);
	if (!video.isOpen())
	{
		failWith(video.error());
		return;
	}
	const std::int64_t announced = video.numberOfFrames();
	if (announced <= 0)
	{
		failWith("The video " + path + " holds no frames.");
		return;
	}
	// The limit also keeps the conversions of the frame count and index to int below in range.
	if (announced > maximumFrames)
	{
		failWith("The video " + path + " announces " + std::to_string(announced) + " frames, more than can be loaded.");
		return;
	}
	const int channels = video.channels();
	const int w = video.width(), h = video.height();
	auto set = std::make_unique<SharedImageSet>();
	Progress::Task task(progress(), int(announced), "Loading video...");
	std::vector<std::uint8_t> pixels;
	for (std::int64_t i = 0; i < announced; ++i)
	{
		task.setCurrentStep(int(i));
		if (task.wasCanceled())
		{
			failWith("Loading the video " + path + " was cancelled.");
			return;
		}
		if (!video.readNextFrame(pixels, channels))
		{
			// A video shorter than its header says is truncated or damaged;
			// handing on the frames before the damage would pass for a whole recording.
			failWith(fmt::format("The video {} ends after {} of the {} frames it announces; it is truncated or damaged.", path, i, announced));
			return;
		}
		auto frame = std::make_unique<TypedImage<std::uint8_t>>(ImageDescriptor(PixelType::UByte, w, h, 1, channels));
		// The copy length comes from the decoder's buffer, so it must match the frame's w × h ×
		// channels bytes: 640 × 480 in RGB is 921600.
		std::memcpy(frame->data(), pixels.data(), pixels.size());
		set->add(std::shared_ptr<MemImage>(std::move(frame)));
	}
	// Reached only after every announced frame was decoded; a cancelled or truncated load leaves
	// no output.
	m_output = std::move(set);
	setStatus(Success);
}

void VideoFileIoAlgorithm::save()
{
	const std::string path = location();
	if (!m_input || m_input->empty())
	{
		failWith("There are no frames to write to " + path + ".");
		return;
	}
	const MemImage* first = m_input->mem(0);
	const int w = first->width(), h = first->height();
	// Check all frames before the writer opens the path, so an unsuitable set is refused before
	// any writing starts. The writer is told only one size and receives bare pointers, so it could
	// not notice a differing frame itself.
	for (int i = 0; i < m_input->size(); ++i)
	{
		const MemImage* frame = m_input->mem(i);
		if (frame->type() != PixelType::UByte || frame->channels() != 1 || frame->slices() != 1 || frame->width() != w || frame->height() != h)
		{
			failWith("A video holds 8-bit gray frames of one size; frame " + std::to_string(i) + " is " + frame->descriptor().toString() + ".");
			return;
		}
	}
	FFmpegHelper::VideoWriter writer(path, w, h);
	if (!writer.isOpen())
	{
		failWith(writer.error());
		return;
	}
	Progress::Task task(progress(), m_input->size(), "Writing video...");
	for (int i = 0; i < m_input->size(); ++i)
	{
		task.setCurrentStep(i);
		if (!writer.write(static_cast<const std::uint8_t*>(m_input->mem(i)->data())))
		{
			failWith("Cannot write frame " + std::to_string(i) + " to " + path + ".");
			return;
		}
	}
	// Close explicitly, because the writer's destructor would discard a failure to finish the
	// file.
	if (!writer.close())
	{
		failWith("Cannot finish the video " + path + ".");
		return;
	}
	setStatus(Success);
}

OwningDataList VideoFileIoAlgorithm::takeOutput()
{
	OwningDataList out;
	// Moving empties `m_output`, so a second call returns an empty list.
	if (m_output)
		out.add(std::move(m_output));
	return out;
}

}    // namespace Talvoren
