#include "us/io/UltrasoundDataAVI.h"

#include "sdk/core/Log.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VideoCapture.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Talvoren::US {

namespace {

std::vector<double> readNumbers(const std::string& path, bool* opened = nullptr)
{
	std::ifstream in(path);
	if (opened)
		*opened = bool(in);
	in.imbue(std::locale::classic());
	std::vector<double> out;
	double v = 0.0;
	// Samples are capped so that a huge file cannot exhaust memory.
	constexpr std::size_t cap = std::size_t(1) << 28;
	while (out.size() < cap && in >> v)
		out.push_back(v);
	return out;
}

std::vector<std::string> split(const std::string& text, char separator)
{
	std::vector<std::string> out;
	std::string piece;
	std::istringstream in(text);
	while (std::getline(in, piece, separator))
		if (!piece.empty())
			out.push_back(piece);
	return out;
}

}    // namespace

UltrasoundDataAVI::UltrasoundDataAVI(std::string location)
	: m_location(std::move(location))
{
}

UltrasoundDataAVI::~UltrasoundDataAVI() = default;

std::string UltrasoundDataAVI::basePath(const std::string& path)
{
	return std::filesystem::path(path).replace_extension().string();
}

bool UltrasoundDataAVI::load(int skip, bool downsample, bool flip, double sizeX, double sizeY, std::string* error)
{
	skip = std::max(skip, 0);
	FFmpegHelper::VideoCapture video(m_location, true, 0);
	if (!video.isOpen() || video.numberOfFrames() <= 0)
	{
		if (error)
			*error = video.isOpen() ? "The video " + m_location + " holds no frames." : video.error();
		return false;
	}
	const std::string base = basePath(m_location);
	bool haveTimes = false;
	const std::vector<double> times = readNumbers(base + "-VT.txt", &haveTimes);
	const int w = video.width(), h = video.height();
	const double sx = (sizeX == 0.0 || sizeY == 0.0) ? 0.342 : sizeX / w;
	const double sy = (sizeX == 0.0 || sizeY == 0.0) ? 0.342 : sizeY / h;
	const int channels = color ? 3 : 1;
	std::vector<std::uint8_t> pixels;
	std::vector<double> kept;
	for (std::int64_t i = 0; i < video.numberOfFrames(); ++i)
	{
		if (!video.readNextFrame(pixels, channels))
		{
			Log::logf(Log::Warning, "", "The video {} ends after {} of the {} frames it announces.", m_location, i, video.numberOfFrames());
			break;
		}
		if (i % (skip + 1) != 0)
			continue;
		const int ow = downsample ? w / 2 : w, oh = downsample ? h / 2 : h;
		if (ow < 1 || oh < 1)
			break;
		auto frame = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(PixelType::UByte, ow, oh, 1, channels));
		auto* out = static_cast<std::uint8_t*>(frame->data());
		for (int y = 0; y < oh; ++y)
		{
			const int ty = flip ? oh - 1 - y : y;
			for (int x = 0; x < ow; ++x)
				for (int c = 0; c < channels; ++c)
				{
					int value;
					if (downsample)
						value = (pixels[std::size_t(((2 * y) * w + 2 * x) * channels + c)] + pixels[std::size_t(((2 * y) * w + 2 * x + 1) * channels + c)] +
								 pixels[std::size_t(((2 * y + 1) * w + 2 * x) * channels + c)] + pixels[std::size_t(((2 * y + 1) * w + 2 * x + 1) * channels + c)] + 2) / 4;
					else
						value = pixels[std::size_t((y * w + x) * channels + c)];
					out[std::size_t((ty * ow + x) * channels + c)] = std::uint8_t(value);
				}
		}
		frame->setSpacing(Eigen::Vector3d(downsample ? 2 * sx : sx, downsample ? 2 * sy : sy, 1.0), true);
		add(std::shared_ptr<MemImage>(frame));
		if (std::size_t(i) < times.size())
			kept.push_back(times[std::size_t(i)]);
	}
	if (empty())
	{
		if (error)
			*error = "The video " + m_location + " yields no frames.";
		return false;
	}
	const bool timed = haveTimes && kept.size() == std::size_t(size());
	if (timed)
		for (int i = 0; i < size(); ++i)
			setTimestamp(kept[std::size_t(i)], i);
	else if (haveTimes)
		Log::logf(Log::Warning, "", "The video timestamp file {} holds {} numbers for {} video frames; the frames get no timestamps.", base + "-VT.txt",
				  times.size(), video.numberOfFrames());
	Log::logf(Log::Info, "", "Loaded {} video frame{}", size(), timed ? "s with timestamps" : "s");
	video.close();

	std::ifstream tracking(base + ".txt");
	if (!tracking)
		return true;
	std::string first;
	std::getline(tracking, first);
	if (first.find("Tracking") != std::string::npos)
	{
		Log::log(Log::Warning, "", "Tracking files of named targets are not read by this build; the sweep has no tracking.");
		return true;
	}
	loadMatrixTracking();
	return true;
}

void UltrasoundDataAVI::loadMatrixTracking()
{
	setUseTimestamps(false);
	const std::vector<std::string> files = trackingFileList.empty() ? std::vector<std::string>{basePath(m_location) + ".txt"} : split(trackingFileList, '?');
	for (const std::string& file : files)
	{
		bool opened = false;
		const std::vector<double> numbers = readNumbers(file, &opened);
		if (!opened)
			break;
		bool haveTimes = false;
		const std::vector<double> times = readNumbers(basePath(file) + "-TT.txt", &haveTimes);
		const std::size_t samples = numbers.size() / 16;
		if (numbers.size() % 16 != 0)
			Log::logf(Log::Warning, "", "{} ends with an incomplete matrix; it is left out.", file);
		if (haveTimes && times.size() < samples)
		{
			Log::logf(Log::Warning, "", "{} holds {} timestamps for {} tracking samples; the samples get none.", basePath(file) + "-TT.txt", times.size(), samples);
			haveTimes = false;
		}
		auto sequence = std::make_unique<TrackingSequence>();
		for (std::size_t s = 0; s < samples; ++s)
		{
			Eigen::Matrix4d m;
			for (int k = 0; k < 16; ++k)
				m(k / 4, k % 4) = numbers[s * 16 + std::size_t(k)];
			sequence->add(m, haveTimes ? times[s] : 0.1 * double(s), 1.0);
		}
		const int count = sequence->size();
		addTracking(std::move(sequence));
		if (haveTimes && hasTimestamps())
			setUseTimestamps(true);
		Log::logf(Log::Info, "", "Loaded {} tracking sample{}", count, haveTimes ? "s with timestamps" : "s");
	}
}

}    // namespace Talvoren::US
