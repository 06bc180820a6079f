/*
 * Loads the pictures of a folder as 8-bit single-slice frames of one image set. compute gets the
 * sorted paths from pictureFiles, which orders them with naturalLess, then decodes them one by one
 * and holds each to the size and channel count of the first. The set is built locally and moved to
 * m_output only after the last picture, so a failure or a cancellation leaves no partial result.
 * takeOutput then passes the set on.
 */
#include "sdk/lib/ImageSetIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VideoCapture.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Talvoren {

namespace {
constexpr const char* imageSetIoAlgorithmCategory = "ImageSetIo";
// A folder of more pictures than this is no single recording.
constexpr std::size_t maximumFiles = 1'000'000;

std::string lower(std::string s)
{
	// The parameter is an unsigned char because tolower is undefined for negative values, which a
	// plain char can hold for non-ASCII bytes.
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return s;
}
}    // namespace

ImageSetIoAlgorithm::ImageSetIoAlgorithm()
	: IoAlgorithm(Load, Folder)
{
}

ImageSetIoAlgorithm::~ImageSetIoAlgorithm() = default;

bool ImageSetIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 0)
		return false;
	if (algorithm)
		*algorithm = new ImageSetIoAlgorithm();
	return true;
}

// Walks both names together, comparing digit runs as numbers and other characters one by one.
// Numbers are never converted, so a run of any length cannot overflow.
bool ImageSetIoAlgorithm::naturalLess(const std::string& a, const std::string& b)
{
	std::size_t i = 0, j = 0;
	while (i < a.size() && j < b.size())
	{
		if (std::isdigit((unsigned char)a[i]) && std::isdigit((unsigned char)b[j]))
		{
			std::size_t ie = i, je = j;
			while (ie < a.size() && std::isdigit((unsigned char)a[ie]))
				++ie;
			while (je < b.size() && std::isdigit((unsigned char)b[je]))
				++je;
			// Compare without leading zeros: longer runs are larger numbers.
			std::size_t is = i, js = j;
			// Stops before the last digit, so that "000" is compared as "0" and not as an empty
			// run.
			while (is + 1 < ie && a[is] == '0')
				++is;
			while (js + 1 < je && b[js] == '0')
				++js;
			if (ie - is != je - js)
				return ie - is < je - js;
			// Runs of equal length without leading zeros sort as text just as they do as numbers.
			if (int c = a.compare(is, ie - is, b, js, je - js); c != 0)
				return c < 0;
			i = ie;
			j = je;
			continue;
		}
		if (a[i] != b[j])
			return a[i] < b[j];
		++i;
		++j;
	}
	// One name has ended here unless both have, and the one with nothing left comes first: "frame"
	// before "frame2".
	if (a.size() - i != b.size() - j)
		return a.size() - i < b.size() - j;
	// Names that differ only in leading zeros reach this point. Plain text order decides, so "a01"
	// comes before "a1" and only equal names tie.
	return a < b;
}

std::vector<std::filesystem::path> ImageSetIoAlgorithm::pictureFiles(const std::filesystem::path& folder)
{
	static const std::vector<std::string> extensions = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"};
	std::vector<std::filesystem::path> files;
	std::error_code ec;
	// With the error code, a folder that cannot be opened yields no entries instead of an
	// exception.
	for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
	{
		if (!entry.is_regular_file(ec))
			continue;
		const std::string ext = lower(entry.path().extension().string());
		if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
			files.push_back(entry.path());
		// Stops at one file over the limit, which is enough for compute to recognise the excess
		// and refuse the folder.
		if (files.size() > maximumFiles)
			break;
	}
	// Directory iteration has no specified order, and the order here becomes the frame order.
	std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return naturalLess(a.filename().string(), b.filename().string()); });
	return files;
}

void ImageSetIoAlgorithm::compute()
{
	m_output.reset();
	// Set to failure up front, so that each early return below reports it; only the end of the
	// method changes it to Success.
	setStatus(Error);
	const std::string folder = location();
	std::error_code ec;
	if (!std::filesystem::is_directory(folder, ec))
	{
		Log::log(Log::Error, imageSetIoAlgorithmCategory, "The folder " + folder + " does not exist.");
		return;
	}
	const auto files = pictureFiles(folder);
	if (files.empty())
	{
		Log::log(Log::Error, imageSetIoAlgorithmCategory, "The folder " + folder + " holds no picture files (.png, .jpg, .bmp, .tif).");
		return;
	}
	if (files.size() > maximumFiles)
	{
		Log::log(Log::Error, imageSetIoAlgorithmCategory, "The folder " + folder + " holds too many picture files to load as one set.");
		return;
	}
	auto set = std::make_unique<SharedImageSet>();
	// The cast to int cannot overflow, since the file count was limited to a million above.
	Progress::Task task(progress(), int(files.size()), "Loading images...");
	int width = 0, height = 0, channels = 0;
	std::vector<std::uint8_t> pixels;
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		task.setCurrentStep(int(i));
		if (task.wasCanceled())
		{
			Log::log(Log::Warning, imageSetIoAlgorithmCategory, "Loading the pictures of " + folder + " was cancelled.");
			return;
		}
		FFmpegHelper::VideoCapture picture(files[i].string(), true, 1);
		// The first picture is read with its own channel count, later ones with that of the first.
		if (!picture.isOpen() || !picture.readNextFrame(pixels, i == 0 ? picture.channels() : channels))
		{
			Log::log(Log::Error, imageSetIoAlgorithmCategory, "The picture " + files[i].string() + " cannot be decoded" + (picture.error().empty() ? "." : ": " + picture.error()));
			return;
		}
		if (i == 0)
		{
			width = picture.width();
			height = picture.height();
			channels = picture.channels();
		}
		else if (picture.width() != width || picture.height() != height || picture.channels() != channels)
		{
			Log::logf(Log::Error, imageSetIoAlgorithmCategory, "The picture {} is {} x {} with {} channel(s), unlike the {} x {} with {} of the first picture.", files[i].string(),
					  picture.width(), picture.height(), picture.channels(), width, height, channels);
			return;
		}
		auto frame = std::make_unique<TypedImage<std::uint8_t>>(ImageDescriptor(PixelType::UByte, width, height, 1, channels));
		// The frame has room for width × height × channels bytes, so the decoded buffer must not
		// be larger than that.
		std::memcpy(frame->data(), pixels.data(), pixels.size());
		set->add(std::shared_ptr<MemImage>(std::move(frame)));
	}
	m_output = std::move(set);
	setStatus(Success);
}

OwningDataList ImageSetIoAlgorithm::takeOutput()
{
	OwningDataList out;
	if (m_output)
		out.add(std::move(m_output));
	return out;
}

}    // namespace Talvoren
