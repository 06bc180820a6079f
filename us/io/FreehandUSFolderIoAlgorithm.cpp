/*
 * Turns a recording folder into one tracked ultrasound sweep, or writes a sweep out as a folder;
 * whether a sweep was given at construction decides which. Loading goes frames, gray conversion,
 * timestamps, poses and then the fan, each stage filling the same sweep, and the sweep is kept for
 * collection only when all of them have passed. Malformed tables are thrown as exceptions and
 * become a logged error in one place. Saving writes tracking text files and a video, going on
 * after a single failure and reporting it in the status. The two layouts differ: a saved folder
 * gets no scan_geometry.txt, which loading requires.
 */
#include "us/io/FreehandUSFolderIoAlgorithm.h"

#include "us/io/FreehandFrameOptions.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageSetIoAlgorithm.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/VideoFileIoAlgorithm.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace Talvoren::US {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return s;
}

// The length test must come first: with a suffix longer than the string the subtraction would wrap
// around and `compare` would throw.
bool hasSuffix(const std::string& s, const std::string& suffix) { return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0; }

bool hasFile(const fs::path& folder, const std::string& name)
{
	// With an error code, a missing or unreachable path gives false instead of an exception.
	std::error_code ec;
	return fs::is_regular_file(folder / name, ec);
}

bool hasLegacyAcquisition(const fs::path& folder)
{
	std::error_code ec;
	for (const auto& entry : fs::directory_iterator(folder, ec))
	{
		// `rfind` with position 0 only tests the start of the name. Unlike the table search in
		// `loadFolder`, this match depends on upper and lower case.
		const std::string name = entry.path().filename().string();
		if (name.rfind("US-Acq_", 0) == 0 && hasSuffix(name, ".mhd"))
			return true;
	}
	return false;
}

/// The last of several candidate files in name order, saying so when there
/// was a choice: directory order differs between file systems, so taking
/// "whichever came last" would make the same folder load differently.
std::string chooseTable(std::vector<fs::path> candidates, const char* role)
{
	// The empty string tells `loadFolder` that there is no such table.
	if (candidates.empty())
		return {};
	// The order is by characters, not by number: of "pose9.csv" and "pose10.csv" the first sorts
	// last and is taken.
	std::sort(candidates.begin(), candidates.end());
	if (candidates.size() > 1)
	{
		std::string names;
		for (const auto& c : candidates)
			names += (names.empty() ? "" : ", ") + c.filename().string();
		Log::logf(Log::Warning, "", "FreehandUSFolderIoAlgorithm: several {} tables found ({}); using {}.", role, names, candidates.back().filename().string());
	}
	return candidates.back().string();
}

}    // namespace

FreehandUSFolderIoAlgorithm::FreehandUSFolderIoAlgorithm(UltrasoundSweep* sweep)
	: IoAlgorithm(sweep ? Save : Load, Folder)
	, m_input(sweep)
{
}

FreehandUSFolderIoAlgorithm::~FreehandUSFolderIoAlgorithm() = default;

bool FreehandUSFolderIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() > 1)
		return false;
	// Stays null for an empty selection, which makes the constructor choose loading. An ultrasound
	// image set that is no `UltrasoundSweep` is turned down, because saving needs its tracking.
	UltrasoundSweep* sweep = nullptr;
	if (data.size() == 1 && !(sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::ImageSet, Data::Ultrasound))))
		return false;
	if (algorithm)
		*algorithm = new FreehandUSFolderIoAlgorithm(sweep);
	return true;
}

void FreehandUSFolderIoAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	IoAlgorithm::configure(p);
	FreehandFrameOptions::configure(*p, skip, downsample, flip, crop);
}

void FreehandUSFolderIoAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	IoAlgorithm::configuration(p);
	FreehandFrameOptions::describe(*p, skip, downsample, flip, crop);
}

std::string FreehandUSFolderIoAlgorithm::sanitizedFileNamePart(const std::string& name)
{
	// Works byte by byte, so a character outside the listed ones may turn into several
	// underscores. Example: "../a" first becomes ".._a", then "__a". The second loop ends because
	// each replacement shortens the name by one character.
	std::string out;
	for (unsigned char c : name)
		out += (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ' ') ? char(c) : '_';
	// ".." alone or inside would still climb out of the folder on some readers of the name.
	for (std::size_t at; (at = out.find("..")) != std::string::npos;)
		out.replace(at, 2, "_");
	return out;
}

void FreehandUSFolderIoAlgorithm::compute()
{
	if (ioMode() == Load)
		load();
	else
		save();
}

OwningDataList FreehandUSFolderIoAlgorithm::takeOutput()
{
	// The sweep is moved out, so a second call returns an empty list.
	OwningDataList out;
	if (m_output)
		out.add(std::move(m_output));
	return out;
}

void FreehandUSFolderIoAlgorithm::load()
{
	// A failed load hands out nothing, not the sweep of an earlier run.
	m_output.reset();
	// Set up front so that each early return below counts as a failure; only the last line changes
	// it.
	setStatus(Error);
	std::string folder = location();
	// With a trailing separator `filename()` further down would be empty, and so would the sweep's
	// name. The size test keeps a lone "/" intact.
	while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
		folder.pop_back();
	std::error_code ec;
	if (!fs::is_directory(folder, ec))
	{
		Log::log(Log::Error, "", "FreehandUSFolderIoAlgorithm: the folder " + folder + " does not exist.");
		return;
	}
	if (hasLegacyAcquisition(folder))
		Log::log(Log::Error, "", "Sintef format detected, use SintefSweepIoAlgorithm instead!");
	if (!hasFile(folder, "scan_geometry.txt"))
	{
		Log::log(Log::Error, "", "FreehandUSFolderIoAlgorithm: the folder " + folder + " holds no scan_geometry.txt, so it is not a recording folder.");
		return;
	}
	std::unique_ptr<UltrasoundSweep> sweep;
	std::string error;
	// `loadFolder` fails in two ways: it returns null with a text in `error`, or a table reader
	// throws. Both end in the log with the output still empty.
	try
	{
		sweep = loadFolder(folder, error);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", std::string("FreehandUSFolderIoAlgorithm: ") + e.what());
		return;
	}
	if (!sweep)
	{
		Log::log(Log::Error, "", "FreehandUSFolderIoAlgorithm: " + error);
		return;
	}
	// The name ends at the first dot: "scan.01" gives "scan". Without a dot `find` returns npos
	// and the whole name stays.
	const std::string name = fs::path(folder).filename().string();
	sweep->properties().setParam("name", name.substr(0, name.find('.')));
	sweep->setName(name.substr(0, name.find('.')));
	Selection all;
	all.setAll(sweep->size());
	sweep->setSelection(all);
	m_output = std::move(sweep);
	setStatus(Success);
}

std::unique_ptr<UltrasoundSweep> FreehandUSFolderIoAlgorithm::loadFolder(const std::string& folder, std::string& error)
{
	// Frames.
	Properties settings;
	OwningDataList frames;
	// A video takes precedence: picture files in the same folder are then not looked at.
	if (hasFile(folder, "data.avi"))
	{
		settings.setParam("location", (fs::path(folder) / "data.avi").string());
		frames = AlgorithmUtils::execute<VideoFileIoAlgorithm>(DataList(), settings, progress());
	}
	else
	{
		settings.setParam("location", folder);
		frames = AlgorithmUtils::execute<ImageSetIoAlgorithm>(DataList(), settings, progress());
	}
	std::unique_ptr<SharedImageSet> set = frames.extractFirstImage(Data::AnyKind, Data::AnyModality);
	if (!set || set->empty())
	{
		error = "no frames could be read from " + folder + " (neither data.avi nor picture files).";
		return nullptr;
	}
	auto sweep = std::make_unique<UltrasoundSweep>();
	sweep->swapWithImageSet(*set);
	set.reset();

	// Gray conversion; frames that are gray already stay as they are.
	// The frames are looked up first: the set's accessors are not meant for
	// concurrent use, the pixel buffers of distinct frames are.
	const int n = sweep->size();
	// An entry stays null for a frame that needs no conversion. The pointers refer to the sweep's
	// own frames, so those may be replaced only after the parallel loop has finished with them.
	std::vector<const MemImage*> colour(static_cast<std::size_t>(n), nullptr);
	for (int i = 0; i < n; ++i)
		if (const MemImage* frame = sweep->mem(i); frame && frame->channels() != 1)
			colour[std::size_t(i)] = frame;
	// Sized beforehand so that each thread writes only its own elements and no lock is needed.
	std::vector<std::shared_ptr<MemImage>> gray(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static)
	for (int i = 0; i < n; ++i)
		if (colour[std::size_t(i)])
			gray[std::size_t(i)] = ImageProcessing::createGrayscale(*colour[std::size_t(i)], -1, 0);
	// Back on one thread, since `get` is one of the set's accessors.
	for (int i = 0; i < n; ++i)
		if (gray[std::size_t(i)])
			sweep->get(i)->assign(gray[std::size_t(i)]);

	// Tables.
	std::vector<fs::path> timestampTables, poseTables;
	std::error_code ec;
	for (const auto& entry : fs::directory_iterator(folder, ec))
	{
		// Lower case only for the comparison, so "Timestamps.CSV" counts too. A .csv whose name
		// does not end in "timestamps.csv" goes to the pose tables.
		const std::string file = lower(entry.path().filename().string());
		if (!entry.is_regular_file(ec) || !hasSuffix(file, ".csv"))
			continue;
		(hasSuffix(file, "timestamps.csv") ? timestampTables : poseTables).push_back(entry.path());
	}
	const std::string timestampTable = chooseTable(timestampTables, "timestamp");
	const std::string poseTable = chooseTable(poseTables, "pose");
	// Not an error: without timestamps the frames are numbered, and without poses each frame gets
	// the identity.
	if (timestampTable.empty() || poseTable.empty())
		Log::log(Log::Warning, "", "FreehandUSFolderIoAlgorithm: Could not find timestamps and/or tracking CSV file.");

	if (!timestampTable.empty())
	{
		readTimestamps(*sweep, timestampTable);
		sweep->setUseTimestamps(true);
	}
	else
	{
		// These are frame indices, not times, which is why the use of timestamps is switched off
		// right after.
		for (int i = 0; i < n; ++i)
			sweep->setTimestamp(double(i), i);
		sweep->setUseTimestamps(false);
	}

	auto tracking = std::make_unique<TrackingSequence>();
	if (!poseTable.empty())
	{
		std::string trackingError;
		if (!TrackingSequenceIO::load(*tracking, poseTable,
									  {"actual_TCP_pose_x", "actual_TCP_pose_y", "actual_TCP_pose_z", "actual_TCP_pose_rx", "actual_TCP_pose_ry", "actual_TCP_pose_rz"},
									  "pc_timestamp", "", 0, false, 1000.0, true, &trackingError))
			throw CsvError(trackingError);
		// A table that is there but empty is refused, whereas a missing one is replaced by
		// identity poses.
		if (tracking->empty())
			throw CsvError("The pose table " + poseTable + " holds no poses.");
		// A pose a world away overflows every placement through it: the
		// recording is refused as a calibration that far would be.
		for (int i = 0; i < tracking->size(); ++i)
			if (const std::string why = TrackingSequence::transformationProblem(tracking->rawMatrix(i)); !why.empty())
				throw CsvError(
					fmt::format("The pose of sample {} (counted from 0) of the pose table {} cannot be a tracked pose: {}.", i, poseTable, why));
	}
	else
		for (int i = 0; i < n; ++i)
			tracking->add(Eigen::Matrix4d::Identity());
	// Has to happen before the fan is applied, because `applyScanGeometry` writes the calibration
	// into the sweep's tracking.
	sweep->addTracking(std::move(tracking));

	const ScanGeometry geometry = readScanGeometry((fs::path(folder) / "scan_geometry.txt").string());
	if (geometry.usable())
		applyScanGeometry(*sweep, geometry);
	else
		Log::log(Log::Warning, "", "FreehandUSFolderIoAlgorithm: scan_geometry.txt gives no usable fan (angle and depth above 0, width not 0); the sweep gets no geometry, spacing or calibration.");

	// The flip is recorded as a property only; no pixels are turned here.
	sweep->properties().setParam("topDown", flip);
	return sweep;
}

// The first line decides the format: with a comma the table holds rows of frame number and time,
// otherwise one time per line in frame order. Values are checked in full before the first is
// assigned, so a refused table leaves the sweep's times untouched.
void FreehandUSFolderIoAlgorithm::readTimestamps(UltrasoundSweep& sweep, const std::string& path) const
{
	std::ifstream in(path, std::ios::binary);
	std::string first;
	if (!in || !std::getline(in, first))
		throw CsvError("The timestamp table " + path + " cannot be read or is empty.");
	const int n = sweep.size();
	int assigned = 0;
	if (first.find(',') != std::string::npos)
	{
		CsvTable::Options options;
		options.delimiter = ',';
		options.header = false;
		options.columnNames = {"id", "ts"};
		const CsvTable table = CsvTable::read(path, options);
		std::vector<std::pair<int, double>> entries;
		for (std::size_t r = 0; r < table.rowCount(); ++r)
		{
			const int id = table.integer(r, 0);
			entries.emplace_back(id, table.number(r, 1));
		}
		std::vector<double> times;
		for (const auto& entry : entries)
			times.push_back(entry.second);
		if (const std::string problem = TrackingSequenceIO::timestampProblem(times, "frame"); !problem.empty())
			throw CsvError(path + ": " + problem);
		// Frame numbers in the table count from 1: id 1 sets frame 0, and with 3 frames the ids 0
		// and 4 are passed over.
		for (const auto& [id, ts] : entries)
			if (id >= 1 && id <= n)
			{
				sweep.setTimestamp(ts, id - 1);
				++assigned;
			}
	}
	else
	{
		// The first line was consumed to find the format but is a value itself, so reading starts
		// over. A single line without a line break has already set the end-of-file flag, which is
		// cleared first.
		in.clear();
		in.seekg(0);
		std::vector<std::string> lines;
		// The bound keeps a huge file from filling memory; lines beyond it are not read.
		for (std::string line; lines.size() <= std::size_t(1) << 24 && std::getline(in, line);)
			lines.push_back(line);
		// A UTF-8 byte order mark would otherwise stand before the first number.
		if (!lines.empty() && lines.front().rfind("\xEF\xBB\xBF", 0) == 0)
			lines.front().erase(0, 3);
		// Only blank lines at the end go. One between values stays in the list, since removing it
		// would shift each later time to the wrong frame.
		while (!lines.empty() && lines.back().find_first_not_of(" \t\r") == std::string::npos)
			lines.pop_back();
		std::vector<double> values;
		for (std::size_t k = 0; k < lines.size(); ++k)
		{
			double v = 0.0;
			if (!CsvTable::toNumber(lines[k], v))
				throw CsvError(fmt::format("Line {} of {}: \"{}\" is not a number.", k + 1, path, lines[k]));
			values.push_back(v);
		}
		if (const std::string problem = TrackingSequenceIO::timestampProblem(values, "frame"); !problem.empty())
			throw CsvError(path + ": " + problem);
		// Surplus values are ignored, though they took part in the check above: of 5 lines for 3
		// frames the first 3 are used.
		for (std::size_t k = 0; k < values.size() && k < std::size_t(n); ++k)
		{
			sweep.setTimestamp(values[k], int(k));
			++assigned;
		}
	}
	if (assigned < n)
		Log::logf(Log::Warning, "", "FreehandUSFolderIoAlgorithm: the timestamp table {} gives {} of the {} frames a timestamp; the others keep 0.", path, assigned, n);
}

FreehandUSFolderIoAlgorithm::ScanGeometry FreehandUSFolderIoAlgorithm::readScanGeometry(const std::string& path)
{
	CsvTable::Options options;
	options.delimiter = '=';
	options.header = false;
	options.columnNames = {"name", "value"};
	const CsvTable table = CsvTable::read(path, options);
	ScanGeometry g;
	for (std::size_t r = 0; r < table.rowCount(); ++r)
	{
		const std::string name = table.text(r, 0);
		// Stays null for other names, whose values are then never converted to numbers. For the
		// known ones, start values are subtracted and stop values added, so the order of the lines
		// does not matter: StartDepth 0.01 and StopDepth 0.11 add 0.1 to the depth.
		double* sum = nullptr;
		double sign = 1.0;
		if (name == "StartLineAngle" || name == "StopDepthAngle")
			sum = &g.angle, sign = name == "StartLineAngle" ? -1.0 : 1.0;
		else if (name == "StartDepth" || name == "StopDepth")
			sum = &g.depth, sign = name == "StartDepth" ? -1.0 : 1.0;
		else if (name == "StartLineX" || name == "StopLineX")
			sum = &g.width, sign = name == "StartLineX" ? -1.0 : 1.0;
		if (sum)
			*sum += sign * table.number(r, 1);
	}
	return g;
}

void FreehandUSFolderIoAlgorithm::applyScanGeometry(UltrasoundSweep& sweep, const ScanGeometry& g) const
{
	const int H = sweep.img(0)->height();
	const int N = sweep.img(0)->width();
	// `h` is half the angle in radians; `d` and the half width `w` are scaled to 1000 times the
	// file's unit. `R` is the short radius whose arc has half chord `w`, and `c` the apex's
	// distance from that chord. The frame's height spans chord to deepest point, R - c + d.
	// Example: 60 degrees, width 0.06 and depth 0.1 give w = 30, R = 60, c = 51.96 and a height of
	// 108.04, so 540 rows make s about 0.2.
	const double h = g.angle / 2.0;
	const double d = 1000.0 * g.depth;
	const double w = 500.0 * std::abs(g.width);
	const double R = w / std::sin(h);
	const double c = R * std::cos(h);
	const double s = (R - c + d) / H;
	// A half angle whose sine is 0 makes `R` infinite and `s` not a number, which ends here before
	// anything in the sweep has changed.
	if (!std::isfinite(s) || s <= 0.0)
	{
		Log::log(Log::Warning, "", "FreehandUSFolderIoAlgorithm: scan_geometry.txt describes a fan that gives no pixel spacing; the sweep gets no geometry.");
		return;
	}
	// Must precede the calibration, which reads `sizeY`.
	sweep.setSpacing(Eigen::Vector3d(s, s, 1.0), true);

	auto geometry = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	// Dividing by `s` turns lengths into pixels: in the example the radii are about 300 and 800.
	geometry->setShortRadius(R / s);
	geometry->setLongRadius(d / s + R / s);
	// For a half angle up to 90 degrees `c` is not negative and this holds; it fails only when `c`
	// lies below minus half the frame height.
	const bool topDown = H + c / s > H / 2.0;
	geometry->setTopDown(topDown);
	// The apex is at -c / s; adding R / s moves from it to the middle of the short arc, about row
	// 40 in the example.
	geometry->setOffset(Eigen::Vector2d(N / 2.0, topDown ? -c / s + R / s : -c / s - R / s));
	geometry->setOpeningAngle(h * 180.0 / M_PI);
	sweep.setFrameGeometry(std::move(geometry));

	Eigen::Matrix4d calibration;
	// Maps image x to sensor y, image y to sensor z and the image normal to sensor x. The shift
	// puts y = sizeY / 2 at depth `d` and the middle of the short arc at z = 0: in the example it
	// is 100 - 54.02 = 45.98.
	calibration << 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, d - sweep.sizeY() / 2.0, 0, 0, 0, 1;
	sweep.tracking(-1)->setCalibration(calibration);
}

void FreehandUSFolderIoAlgorithm::save()
{
	if (!m_input)
		return;
	const fs::path folder = location();
	std::error_code ec;
	fs::create_directories(folder, ec);
	// Decides instead of the error code from `create_directories`, so a folder that exists already
	// is fine.
	if (!fs::is_directory(folder, ec))
	{
		Log::log(Log::Error, "", "FreehandUSFolderIoAlgorithm: cannot create the folder " + folder.string() + ".");
		setStatus(Error);
		return;
	}
	// Collects failures, so that one file that cannot be written does not keep the others from
	// being tried.
	bool ok = true;
	for (int i = 0; i < m_input->numTracking(); ++i)
	{
		const TrackingSequence* sequence = m_input->tracking(i);
		const std::string tracker = sequence->trackerID().name();
		// The number from 1 keeps trackers with equal or no names apart; "Probe/A" as the first
		// becomes "Tracking1-Probe_A.txt".
		std::string file = "Tracking" + std::to_string(i + 1);
		if (!tracker.empty())
		{
			const std::string safe = sanitizedFileNamePart(tracker);
			if (safe != tracker)
				Log::logf(Log::Warning, "", "FreehandUSFolderIoAlgorithm: the tracker name \"{}\" is written into the file name as \"{}\".", tracker, safe);
			file += "-" + safe;
		}
		std::string error;
		if (!TrackingSequenceIO::save(*sequence, (folder / (file + ".txt")).string(), false, false, false, 1.0, false, false, false, false, &error))
		{
			Log::log(Log::Error, "", "FreehandUSFolderIoAlgorithm: " + error);
			ok = false;
		}
	}

	const TrackingSequence* used = m_input->tracking(-1);
	// The extra file holds one pose per frame, as the sweep places it, at the frame's time. It
	// needs times on both the frames and the tracking.
	if (m_input->hasTimestamps() && m_input->useTimestamps() && used && used->hasTimestamps())
	{
		TrackingSequence poses;
		for (int i = 0; i < m_input->size(); ++i)
			poses.add(m_input->matrix(i), m_input->timestamp(i));
		std::string error;
		if (!TrackingSequenceIO::save(poses, (folder / "Tracking-Sweep.txt").string(), false, false, false, 1.0, false, false, false, false, &error))
		{
			Log::log(Log::Error, "", "FreehandUSFolderIoAlgorithm: " + error);
			ok = false;
		}
	}

	DataList input;
	input.add(m_input);
	Algorithm* created = nullptr;
	if (VideoFileIoAlgorithm::createCompatible(input, &created))
	{
		// Takes ownership of the raw pointer that `createCompatible` handed out.
		std::unique_ptr<Algorithm> video(created);
		Properties settings;
		settings.setParam("location", (folder / "Sweep.mkv").string());
		video->configure(&settings);
		video->setProgress(progress());
		video->compute();
		ok = ok && video->status() == Success;
	}
	setStatus(ok ? Success : Error);
}

}    // namespace Talvoren::US
