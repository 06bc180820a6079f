/*
 * Fills an image set from a video file and from the text files that share its base name. Frames
 * are decoded in order, thinned, cropped, halved and flipped as asked, then given timestamps, and
 * tracking is attached last because the named-target branch needs frames that already have their
 * times. The first line of the tracking text picks the branch: plain 4x4 matrices, or records of
 * named targets. A missing side file costs only timestamps or tracking and leaves a warning, while
 * a damaged video or an unreadable matrix number fails the load and empties the set.
 */
#include "us/io/UltrasoundDataAVI.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/StringUtils.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VideoCapture.h"
#include "us/processing/SweepCroppingAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

namespace Talvoren::US {

namespace {

// Stops quietly at the first word that is not a number, so "0.1 0.2 x 0.3" gives two values. A
// missing file and an empty one both give an empty vector; only `opened` tells them apart.
std::vector<double> readNumbers(const std::string& path, bool* opened = nullptr)
{
	std::ifstream in(path);
	if (opened)
		*opened = bool(in);
	// A new stream takes the global locale, under which a decimal comma could be expected; the
	// classic one keeps "0.5" readable everywhere.
	in.imbue(std::locale::classic());
	std::vector<double> out;
	double v = 0.0;
	// Samples are capped so that a huge file cannot exhaust memory.
	constexpr std::size_t cap = std::size_t(1) << 28;
	while (out.size() < cap && in >> v)
		out.push_back(v);
	return out;
}

/// The numbers of a matrix tracking file, line by line. Anything else is an
/// error naming the file and the line: stopping there would pass the samples
/// before it off as the whole recording.
std::vector<double> readMatrixNumbers(const std::string& path, bool& opened, std::string& error)
{
	std::ifstream in(path, std::ios::binary);
	// A file that cannot be opened leaves `error` untouched, so the caller has to look at `opened`
	// as well.
	opened = bool(in);
	std::vector<double> out;
	constexpr std::size_t cap = std::size_t(1) << 28;
	std::string line;
	for (std::int64_t number = 1; std::getline(in, line); ++number)
	{
		// Carriage returns kept by the binary mode count as whitespace here and never reach a
		// word.
		std::istringstream words(line);
		std::string word;
		while (words >> word)
		{
			const std::optional<double> value = String::toDouble(word);
			if (!value)
			{
				error = fmt::format("{}, line {}: \"{}\" is not a number.", path, number, word.substr(0, 40));
				return {};
			}
			if (out.size() >= cap)
			{
				error = fmt::format("{} holds more than {} numbers.", path, cap);
				return {};
			}
			// A pose a world away (or no number at all) would overflow every
			// placement through it: refused as a calibration would be. The
			// bottom row, 0 0 0 1, is not read as a pose.
			if (const std::size_t entry = out.size() % 16; entry < 12 && !(std::abs(*value) <= TrackingSequence::maximumTranslation))
			{
				// The negated comparison also catches NaN, for which `<=` is false. The number at
				// index 37 belongs to sample 37 / 16 = 2 and is entry 5, row 1 column 1, so it is
				// checked; index 45 is entry 13 in the bottom row and passes. Samples count from 0
				// in the message, lines from 1.
				error = fmt::format("{}, line {}: {} in the pose of tracking sample {} cannot be a tracked pose: every entry above its last row must be a "
									"finite number within {:g} (mm for the translation).",
					path, number, word.substr(0, 40), out.size() / 16, TrackingSequence::maximumTranslation);
				return {};
			}
			out.push_back(*value);
		}
	}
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

// Side file names are built by appending to this. Only the last extension goes: "dir/scan.2.avi"
// becomes "dir/scan.2".
std::string UltrasoundDataAVI::basePath(const std::string& path)
{
	return std::filesystem::path(path).replace_extension().string();
}

// `sizeX` and `sizeY` are the extents of the whole uncropped frame. `error` may be null. On true
// the set holds at least one frame, but perhaps no timestamps or tracking.
bool UltrasoundDataAVI::load(int skip, bool downsample, bool flip, double sizeX, double sizeY, std::string* error, Progress* progress)
{
	// A skip of -1 would make the divisor `skip + 1` below zero; 0 keeps every frame.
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
	// A width of 200 over 800 pixels gives a spacing of 0.25. If either size is zero, both axes
	// fall back to 0.342, so one given size is not used alone.
	const double sx = (sizeX == 0.0 || sizeY == 0.0) ? 0.342 : sizeX / w;
	const double sy = (sizeX == 0.0 || sizeY == 0.0) ? 0.342 : sizeY / h;
	const int channels = color ? 3 : 1;
	const bool cropped = cropBox != std::array<int, 4>{0, 0, 0, 0};
	// Corners in 64 bits: a box from a property tree may hold any numbers.
	auto corner = [](int origin, int extent) { return int(std::clamp<std::int64_t>(std::int64_t(origin) + extent - 1, -1, std::numeric_limits<int>::max())); };
	const Eigen::Vector3i cropLower(cropBox[0], cropBox[1], 0);
	// The upper corner is inclusive: origin 10 and extent 100 end at pixel 109. Sums too large or
	// too small are clamped, and a clamped -1 then fails the overlap test below.
	const Eigen::Vector3i cropUpper(corner(cropBox[0], cropBox[2]), corner(cropBox[1], cropBox[3]), 0);
	// Only a box without any pixel in the frame is refused. For frames 640 wide, a left edge of
	// 639 still passes and 640 does not.
	if (cropped && (cropBox[2] <= 0 || cropBox[3] <= 0 || cropLower[0] >= w || cropLower[1] >= h || cropUpper[0] < 0 || cropUpper[1] < 0))
	{
		if (error)
			*error = fmt::format("The crop box {} {} {} {} (x, y, width, height) does not overlap the {} x {} frames of {}.", cropBox[0], cropBox[1], cropBox[2],
								 cropBox[3], w, h, m_location);
		return false;
	}
	if (cropped)
		if (const std::string note = SweepCroppingAlgorithm::clippedBoxNote(cropBox, w, h, m_location); !note.empty())
			Log::log(Log::Warning, "", note);
	if (downsample && (w < 2 || h < 2))
	{
		if (error)
			*error = "The frames of " + m_location + " are too small to halve.";
		return false;
	}
	if (!haveTimes)
		Log::logf(Log::Warning, "", "No video timestamp file {} beside the video; the frames get no timestamps.", base + "-VT.txt");
	std::vector<std::uint8_t> pixels;
	std::vector<double> kept;
	const std::int64_t announced = video.numberOfFrames();
	Progress::Task task(progress, int(std::min<std::int64_t>(announced, std::numeric_limits<int>::max())), "Loading...");
	for (std::int64_t i = 0; i < announced; ++i)
	{
		task.setCurrentStep(int(std::min<std::int64_t>(i, std::numeric_limits<int>::max())));
		// Cancelling is not a failure: timestamps and tracking are still attached to the frames
		// read so far. Only a cancel before the first frame ends in the error for an empty result.
		if (task.wasCanceled())
		{
			Log::logf(Log::Warning, "", "Loading {} was cancelled after {} of its {} frames; the frames read so far are kept.", m_location, i, announced);
			break;
		}
		// Every frame is read, even one about to be skipped, so that `i` stays the frame's
		// position in the video.
		if (!video.readNextFrame(pixels, channels))
		{
			// Frames before the damage would pass for a whole recording, and
			// their side files would no longer line up with them.
			clear();
			if (error)
				*error = fmt::format("The video {} ends after {} of the {} frames it announces; it is truncated or damaged.", m_location, i, announced);
			return false;
		}
		// With a skip of 2, frames 0, 3, 6 and so on are kept.
		if (i % (skip + 1) != 0)
			continue;
		std::unique_ptr<MemImage> frame = std::make_unique<TypedImage<unsigned char>>(ImageDescriptor(PixelType::UByte, w, h, 1, channels));
		std::memcpy(frame->data(), pixels.data(), pixels.size());
		frame->setSpacing(Eigen::Vector3d(sx, sy, 1.0), true);
		// The box is given in pixels of the full, unflipped frame, so cropping has to come before
		// halving and flipping.
		if (cropped)
			frame = ImageProcessing::createCropped(*frame, cropLower, cropUpper);
		if (downsample)
			frame = ImageProcessing::createDownsampled(*frame, 2, 2, 1, false, ImageProcessing::Average);
		if (flip)
			ImageProcessing::computeFlipped(*frame, 1);
		add(std::shared_ptr<MemImage>(std::move(frame)));
		// Indexed by the position in the video, not in the set, so skipped frames skip their times
		// too.
		if (std::size_t(i) < times.size())
			kept.push_back(times[std::size_t(i)]);
	}
	if (empty())
	{
		if (error)
			*error = "The video " + m_location + " yields no frames.";
		return false;
	}
	// Times are all or nothing. Ten frames with a skip of 2 keep 0, 3, 6 and 9; a file with eight
	// times covers only three of these four, so none is set. Surplus times do no harm.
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
	{
		Log::logf(Log::Warning, "", "No tracking file {} beside the video; the frames have no tracking.", base + ".txt");
		return true;
	}
	std::string first;
	std::getline(tracking, first);
	// The matrix branch can fail the whole load, the named-target branch only warns. Either way
	// the text file beside the video must exist, even when `trackingFileList` names other files.
	if (first.find("Tracking") != std::string::npos)
		loadTargetTracking();
	else if (std::string trackingError; !loadMatrixTracking(trackingError))
	{
		// Earlier files of the list may have added their sequences before a later one failed.
		while (numTracking() > 0)
			removeTracking(numTracking() - 1);
		clear();
		if (error)
			*error = trackingError;
		return false;
	}
	return true;
}

// Adds one sequence per file. A file that cannot be opened ends the list but keeps the sequences
// before it and still counts as success; only unreadable content returns false.
bool UltrasoundDataAVI::loadMatrixTracking(std::string& error)
{
	// Frames and samples are paired by index until a file with usable times is found below.
	setUseTimestamps(false);
	const std::vector<std::string> files = trackingFileList.empty() ? std::vector<std::string>{basePath(m_location) + ".txt"} : split(trackingFileList, '?');
	for (const std::string& file : files)
	{
		bool opened = false;
		const std::vector<double> numbers = readMatrixNumbers(file, opened, error);
		if (!opened)
			break;
		if (!error.empty())
			return false;
		bool haveTimes = false;
		const std::vector<double> times = readNumbers(basePath(file) + "-TT.txt", &haveTimes);
		const std::size_t samples = numbers.size() / 16;
		if (numbers.size() % 16 != 0)
			Log::logf(Log::Warning, "", "{} ends with an incomplete matrix; it is left out.", file);
		// Samples and times are matched by index, so a short file is ignored as a whole; extra
		// times at its end are not used.
		if (haveTimes && times.size() < samples)
		{
			Log::logf(Log::Warning, "", "{} holds {} timestamps for {} tracking samples; the samples get none.", basePath(file) + "-TT.txt", times.size(), samples);
			haveTimes = false;
		}
		auto sequence = std::make_unique<TrackingSequence>();
		for (std::size_t s = 0; s < samples; ++s)
		{
			Eigen::Matrix4d m;
			// Matrices are stored row by row: k = 6 goes to row 1, column 2, and for sample 2 it
			// is read from index 38.
			for (int k = 0; k < 16; ++k)
				m(k / 4, k % 4) = numbers[s * 16 + std::size_t(k)];
			sequence->add(m, haveTimes ? times[s] : 0.1 * double(s), 1.0);
		}
		// Taken now because the sequence is moved away on the next line.
		const int count = sequence->size();
		addTracking(std::move(sequence));
		// Sampling by time needs real times on both sides, samples and frames.
		if (haveTimes && hasTimestamps())
			setUseTimestamps(true);
		Log::logf(Log::Info, "", "Loaded {} tracking sample{}", count, haveTimes ? "s with timestamps" : "s");
	}
	return true;
}

}    // namespace Talvoren::US

namespace Talvoren::US {

namespace {

/// One target seen in one record of a named-target tracking file.
struct TargetEntry
{
	std::string name;
	std::optional<Eigen::Matrix4d> pose;    ///< none for a zero or broken quaternion
	double quality = 0.0;
	bool valid = false;
};

// The entries seen at one time, including those that `usable` rejects.
struct TargetRecord
{
	double time = 0.0;
	std::vector<TargetEntry> entries;
};

/// The records of a named-target tracking file, read in full before any of
/// them is used. A record that ends early (a truncated file) and everything
/// after it is dropped, as are names of entries whose fields were not all
/// there, so a trailing blank never becomes a target.
std::vector<TargetRecord> readTargetRecords(const std::string& path, int* refusedQuaternions)
{
	std::ifstream in(path, std::ios::binary);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::vector<TargetRecord> records;
	const auto commentEnd = text.find("*/");
	if (commentEnd == std::string::npos)
		return records;
	std::istringstream body(text.substr(commentEnd + 2));
	body.imbue(std::locale::classic());
	for (;;)
	{
		// A count is trusted no further than the entries that follow it:
		// they are read one by one, and a record that runs out ends the file.
		TargetRecord record;
		int count = 0, ignored = 0;
		// Each record opens with its time, the entry count and a number that is not used. Running
		// into the end of the file here is the normal way out.
		if (!(body >> record.time >> count >> ignored) || count < 0)
			break;
		bool complete = true;
		for (int k = 0; k < count && complete; ++k)
		{
			TargetEntry entry;
			double x, y, z, qw, qx, qy, qz, a, b, c;
			int valid = 0;
			// Thirteen fields in fixed order, the quaternion with w first. The name is a single
			// word: a blank inside it would shift the fields after it and end the reading.
			if (!(body >> entry.name >> x >> y >> z >> qw >> qx >> qy >> qz >> a >> b >> c >> entry.quality >> valid))
			{
				complete = false;
				break;
			}
			entry.valid = valid != 0;
			entry.pose = TrackingSequenceIO::poseFromQuaternion(Eigen::Vector3d(x, y, z), qw, qx, qy, qz);
			// Entries flagged invalid are not counted, since they would be left out anyway. The
			// pointer must not be null.
			if (entry.valid && !entry.pose)
				++*refusedQuaternions;
			// Unusable entries are stored too, so their names still count when the targets are
			// listed.
			record.entries.push_back(std::move(entry));
		}
		if (!complete)
			break;
		records.push_back(std::move(record));
	}
	return records;
}

bool usable(const TargetEntry& e) { return e.valid && e.pose.has_value(); }

}    // namespace

// `f` acts first: it turns y and z around and shifts by half the size. For a 200 x 150 image, the
// point (0, 0, 0) becomes (100, 75, 0) and (-100, 75, 0) becomes (0, 0, 0), before `c0` is
// applied.
Eigen::Matrix4d UltrasoundDataAVI::targetCalibration(double sizeX, double sizeY)
{
	Eigen::Matrix4d c0, f;
	c0 << -0.0870601, 0.989322, -0.116886, 85.7687, 0.987989, 0.0707096, -0.137397, -110.014, -0.127665, -0.127444, -0.983595, -31.524, 0, 0, 0, 1;
	f << 1, 0, 0, sizeX / 2, 0, -1, 0, sizeY / 2, 0, 0, -1, 0, 0, 0, 0, 1;
	return c0 * f;
}

Eigen::Matrix4d UltrasoundDataAVI::targetRegistration()
{
	Eigen::Matrix4d r;
	r << 0.5745, -0.1365, -0.807, -156.9327, -0.8185, -0.0926, -0.567, -77.9847, 0.0027, 0.9863, -0.1649, 22.1541, 0, 0, 0, 1;
	return r;
}

// Needs the frames to be loaded. Each early return leaves them in place without tracking. Two
// names give one relative sequence, any other number gives one sequence per name.
void UltrasoundDataAVI::loadTargetTracking()
{
	const Eigen::Matrix4d calibration = targetCalibration(sizeX(), sizeY());
	const Eigen::Matrix4d registration = targetRegistration();

	// Frame times come from "-VT.txt" already, or else from the ".ts" file
	// beside the video; one time per frame, so a set that has them keeps them.
	const std::string timesPath = m_location + ".ts";
	// This name is appended to the full location, "scan.avi.ts", while the other side files
	// replace the extension.
	if (!hasTimestamps())
	{
		// Frames left at time 0 would all take the first pose: a file that
		// runs out before the last frame times none of them.
		const std::vector<double> times = readNumbers(timesPath);
		if (times.size() >= std::size_t(size()))
			for (int i = 0; i < size(); ++i)
				setTimestamp(times[std::size_t(i)], i);
		else if (!times.empty())
			Log::logf(Log::Warning, "", "{} holds {} timestamps for {} frames; the frames get none.", timesPath, times.size(), size());
	}
	if (!hasTimestamps())
	{
		Log::log(Log::Warning, "", "Could not read video timestamps from file " + timesPath);
		return;
	}
	Log::logf(Log::Info, "", "Read {} video timestamps", size());
	setUseTimestamps(true);

	const std::string path = basePath(m_location) + ".txt";
	int refused = 0;
	const std::vector<TargetRecord> records = readTargetRecords(path, &refused);
	if (refused > 0)
		Log::logf(Log::Warning, "", "{}: {} tracking entries have a quaternion of zero length and are left out.", path, refused);

	std::vector<std::string> names;
	// Names are listed in order of first appearance, which decides the roles below. A target that
	// first shows up after record 101 is ignored.
	for (std::size_t r = 0; r < records.size() && r < 101; ++r)
		for (const TargetEntry& e : records[r].entries)
			if (std::find(names.begin(), names.end(), e.name) == names.end())
				names.push_back(e.name);
	if (names.empty())
	{
		Log::log(Log::Warning, "", "Could not read tracking target names");
		return;
	}
	std::string listed = "Tracking target names: ";
	for (const auto& n : names)
		listed += n + " ";
	Log::log(Log::Info, "", listed);

	if (names.size() == 2)
	{
		const std::string& reference = names[0];
		const std::string& target = names[1];
		auto sequence = std::make_unique<TrackingSequence>();
		for (const TargetRecord& record : records)
		{
			const TargetEntry *t = nullptr, *ref = nullptr;
			// If a name occurs twice in a record, its last usable entry wins.
			for (const TargetEntry& e : record.entries)
				if (usable(e))
				{
					if (e.name == target)
						t = &e;
					if (e.name == reference)
						ref = &e;
				}
			// Gives the target's pose as seen from the reference, so movement shared by both
			// cancels out. Without rotation, a reference at x = 10 and a target at x = 15 give x =
			// 5. Records lacking either one add no sample, and the quality is the target's alone.
			if (t && ref)
				sequence->add(ref->pose->inverse() * *t->pose, record.time, t->quality);
		}
		sequence->printInfo();
		sequence->setCalibration(calibration);
		sequence->setRegistration(registration);
		addTracking(std::move(sequence));
		return;
	}
	for (const std::string& name : names)
	{
		auto sequence = std::make_unique<TrackingSequence>();
		for (const TargetRecord& record : records)
			for (const TargetEntry& e : record.entries)
				if (usable(e) && e.name == name)
					sequence->add(*e.pose, record.time, e.quality);
		// A skipped name leaves no gap, so sequence indices can differ from positions in `names`.
		if (sequence->empty())
		{
			Log::log(Log::Warning, "", "Error reading tracking sequence " + name);
			continue;
		}
		sequence->printInfo();
		addTracking(std::move(sequence));
	}
	// Counts the sequences, not the names: three names of which one has no usable pose also end up
	// here. The second sequence is then the one in use and the only one given the calibration and
	// registration.
	if (numTracking() == 2)
	{
		setUseTracking(1);
		tracking(1)->setCalibration(calibration);
		tracking(1)->setRegistration(registration);
	}
}

}    // namespace Talvoren::US
