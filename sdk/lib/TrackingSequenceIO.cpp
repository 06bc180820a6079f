/*
 * Reads tracker poses into a TrackingSequence from a self-describing text format or from a general
 * table, and writes a sequence back in the first of these. Both loaders parse and check the whole
 * input into a local list of samples before they touch the sequence, so a failed load leaves it as
 * it was. They then append the samples with the change signal blocked and emit it once at the end.
 * Saving builds the full text in memory before it opens the output. Failures are reported by
 * returning false, with a message if the caller passed somewhere to put it.
 */
#include "sdk/lib/TrackingSequenceIO.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/SafeFileWriter.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace Talvoren {

namespace {

// Saving writes this as the first line and loading compares that whole line with it after
// trimming, so changing the text makes existing files unreadable.
constexpr const char* magic = "# Talvoren tracking 1";
// Row by row, without the constant bottom row: entry k belongs to row k / 4, column k % 4, so k =
// 6 is "m12". Loading and saving both rely on this order.
constexpr const char* matrixColumns[12] = {"m00", "m01", "m02", "m03", "m10", "m11", "m12", "m13", "m20", "m21", "m22", "m23"};
// Saving prints its seven values in exactly this order, so the two must be changed together.
// Loading looks the columns up by name instead.
constexpr const char* quaternionColumns[7] = {"x", "y", "z", "qw", "qx", "qy", "qz"};
// A tracking file of more samples than this is not a recording of this kind.
constexpr std::size_t maximumSamples = std::size_t(1) << 24;
constexpr std::uintmax_t maximumFileSize = std::uintmax_t(1) << 31;

// Returns false in each case, so a caller can report and leave in one statement; with a null
// `error` the message is dropped.
bool fail(std::string* error, std::string message)
{
	if (error)
		*error = std::move(message);
	return false;
}

// Also strips the "\r" that stays on lines with Windows endings, because the tracking file is read
// in binary mode. A string of nothing but blanks gives an empty one.
std::string trimmedField(const std::string& s)
{
	const auto first = s.find_first_not_of(" \t\r\n");
	if (first == std::string::npos)
		return {};
	return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Runs of blanks count as one separator, so no empty word comes out: "1  2 " gives two words.
std::vector<std::string> words(const std::string& line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

// All 16 entries row by row, as `parseMatrix` reads them. The plain "{}" format prints the
// shortest digits that still identify the double, so precision is not cut.
std::string matrixText(const Eigen::Matrix4d& m)
{
	std::string out;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			out += fmt::format("{}{}", out.empty() ? "" : " ", m(r, c));
	return out;
}

// Entries are written as they are parsed, so `m` may be partly overwritten when this returns
// false; callers must then discard it.
bool parseMatrix(const std::string& text, Eigen::Matrix4d& m)
{
	const auto values = words(text);
	if (values.size() != 16)
		return false;
	for (int k = 0; k < 16; ++k)
		if (!CsvTable::toNumber(values[std::size_t(k)], m(k / 4, k % 4)))
			return false;
	return true;
}

// Holds one parsed row until the input as a whole is accepted. The time and quality defaults stand
// when the input has no such column.
struct Sample
{
	// Eigen leaves this uninitialised, so both loaders set it in full before storing the sample.
	Eigen::Matrix4d pose;
	double time = 0.0;
	double quality = 1.0;
};

}    // namespace

// The vector's direction is the axis and its length the angle in radians: (0, 0, 1.5708) is a
// quarter turn about z. Near zero length the axis is undefined and the division would give NaN,
// hence the identity.
Eigen::Matrix3d TrackingSequenceIO::rotationFromVector(const Eigen::Vector3d& vector)
{
	const double angle = vector.norm();
	if (angle < 1e-15)
		return Eigen::Matrix3d::Identity();
	return Eigen::AngleAxisd(angle, vector / angle).toRotationMatrix();
}

// Accepts a quaternion of any usable length and normalises it first, because the matrix formula
// yields a rotation just for unit length. For w = z = 2 and x = y = 0, both become 0.7071, so m(0,
// 0) is 0 and m(1, 0) is 1: a quarter turn about z. A length near zero, or a value that is not
// finite, gives nullopt.
std::optional<Eigen::Matrix4d> TrackingSequenceIO::poseFromQuaternion(const Eigen::Vector3d& position, double w, double x, double y, double z)
{
	const double norm = std::sqrt(w * w + x * x + y * y + z * z);
	if (!std::isfinite(norm) || norm < 1e-9 || !position.allFinite())
		return std::nullopt;
	w /= norm;
	x /= norm;
	y /= norm;
	z /= norm;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 0) = 1 - 2 * (y * y + z * z);
	m(0, 1) = 2 * (x * y - w * z);
	m(0, 2) = 2 * (x * z + w * y);
	m(1, 0) = 2 * (x * y + w * z);
	m(1, 1) = 1 - 2 * (x * x + z * z);
	m(1, 2) = 2 * (y * z - w * x);
	m(2, 0) = 2 * (x * z - w * y);
	m(2, 1) = 2 * (y * z + w * x);
	m(2, 2) = 1 - 2 * (x * x + y * y);
	m.block<3, 1>(0, 3) = position;
	return m;
}

// Samples are appended to those the sequence already has. Registration, calibration and temporal
// offset are replaced even when the header lacks them, by identity and 0, while name and tracker
// ID stay unless the file gives them.
bool TrackingSequenceIO::load(TrackingSequence& sequence, const std::string& path, std::string* error)
{
	std::error_code ec;
	// The error_code overload reports a missing file through `ec` instead of throwing.
	const auto size = std::filesystem::file_size(path, ec);
	if (ec)
		return fail(error, "The tracking file " + path + " does not exist.");
	if (size > maximumFileSize)
		return fail(error, "The tracking file " + path + " is too large.");
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return fail(error, "The tracking file " + path + " cannot be opened.");

	std::string line;
	if (!std::getline(in, line) || trimmedField(line) != magic)
		return fail(error, fmt::format("The file {} is not a tracking file: its first line is not \"{}\".", path, magic));
	std::map<std::string, std::string> header;
	std::vector<std::string> columns;
	std::vector<Sample> samples;
	std::map<std::string, int> index;
	bool matrixForm = false;
	std::size_t lineNumber = 1;
	// Captures `index` by reference, so it sees the columns filled in later; -1 means the file has
	// no such column.
	auto at = [&](const char* name) { return index.count(name) ? index[name] : -1; };
	while (std::getline(in, line))
	{
		++lineNumber;
		const std::string t = trimmedField(line);
		if (t.empty())
			continue;
		if (t.front() == '#')
		{
			// Splits at the first colon, so a value may hold more of them: "# name: a:b" gives key
			// "name" and value "a:b". A "#" line without a colon is a plain remark.
			const auto colon = t.find(':');
			if (colon == std::string::npos)
				continue;
			const std::string key = trimmedField(t.substr(1, colon - 1));
			const std::string value = trimmedField(t.substr(colon + 1));
			if (key != "columns")
			{
				// A repeated key keeps its last value. The values are interpreted after the loop,
				// so such lines may also stand between or after the data rows.
				header[key] = value;
				continue;
			}
			columns = words(value);
			for (std::size_t k = 0; k < columns.size(); ++k)
				index[columns[k]] = int(k);
			// A repeated name overwrites its map entry, leaving fewer entries than columns: "x y
			// x" gives 2 for 3.
			if (index.size() != columns.size())
				return fail(error, fmt::format("Line {} of {} names a column twice.", lineNumber, path));
			// If the file names both forms, the matrix is used. Further columns are allowed; they
			// must hold numbers but are otherwise ignored.
			matrixForm = true;
			for (const char* c : matrixColumns)
				matrixForm = matrixForm && index.count(c);
			bool quaternionForm = true;
			for (const char* c : quaternionColumns)
				quaternionForm = quaternionForm && index.count(c);
			if (!matrixForm && !quaternionForm)
				return fail(error, fmt::format("Line {} of {} names neither the 12 matrix columns nor position and quaternion.", lineNumber, path));
			continue;
		}
		if (columns.empty())
			return fail(error, fmt::format("Line {} of {} holds data before the \"# columns:\" line.", lineNumber, path));
		const auto fields = words(t);
		// Values are matched to columns by position, so a short row, such as a last line cut off
		// in writing, must not be accepted.
		if (fields.size() != columns.size())
			return fail(error, fmt::format("Line {} of {} holds {} values for {} columns; the file may be truncated.", lineNumber, path, fields.size(), columns.size()));
		std::vector<double> v(fields.size());
		for (std::size_t k = 0; k < fields.size(); ++k)
			if (!CsvTable::toNumber(fields[k], v[k]))
				return fail(error, fmt::format("Line {} of {}: \"{}\" in column {} is not a number.", lineNumber, path, fields[k], columns[k]));
		if (samples.size() >= maximumSamples)
			return fail(error, fmt::format("The tracking file {} holds more than {} samples.", path, maximumSamples));
		Sample s;
		if (matrixForm)
		{
			s.pose.setIdentity();
			for (int k = 0; k < 12; ++k)
				s.pose(k / 4, k % 4) = v[std::size_t(at(matrixColumns[k]))];
		}
		else
		{
			const auto pose = poseFromQuaternion({v[std::size_t(at("x"))], v[std::size_t(at("y"))], v[std::size_t(at("z"))]}, v[std::size_t(at("qw"))],
												 v[std::size_t(at("qx"))], v[std::size_t(at("qy"))], v[std::size_t(at("qz"))]);
			if (!pose)
				return fail(error, fmt::format("Line {} of {} holds a quaternion of zero length, which is no rotation.", lineNumber, path));
			s.pose = *pose;
		}
		if (at("timestamp") >= 0)
			s.time = v[std::size_t(at("timestamp"))];
		if (at("quality") >= 0)
			s.quality = v[std::size_t(at("quality"))];
		samples.push_back(s);
	}
	if (columns.empty())
		return fail(error, "The tracking file " + path + " has no \"# columns:\" line.");

	Eigen::Matrix4d registration = Eigen::Matrix4d::Identity(), calibration = Eigen::Matrix4d::Identity();
	double offset = 0.0;
	if (header.count("registration") && !parseMatrix(header["registration"], registration))
		return fail(error, "The registration in " + path + " is not 16 numbers.");
	if (header.count("calibration") && !parseMatrix(header["calibration"], calibration))
		return fail(error, "The calibration in " + path + " is not 16 numbers.");
	if (header.count("temporalOffset") && !CsvTable::toNumber(header["temporalOffset"], offset))
		return fail(error, "The temporal offset in " + path + " is not a number.");

	// Without a timestamp column all times are the default 0 and there is nothing to check.
	if (at("timestamp") >= 0)
	{
		std::vector<double> times;
		for (const Sample& s : samples)
			times.push_back(s.time);
		if (const std::string problem = timestampProblem(times, "sample"); !problem.empty())
			return fail(error, fmt::format("{}: {}", path, problem));
	}

	{
		// One notification for the whole file, not one per sample.
		SignalBlocker block(sequence.trackingChanged);
		// Untimed samples must go through the other `add`, since the timed one would give the
		// sequence timestamps. That overload takes no quality, so it is set on the sample just
		// appended.
		const bool timed = at("timestamp") >= 0;
		for (const Sample& s : samples)
			if (timed)
				sequence.add(s.pose, s.time, s.quality);
			else
			{
				sequence.add(s.pose);
				sequence.setQuality(sequence.size() - 1, s.quality);
			}
		if (header.count("name"))
			sequence.setName(header["name"]);
		if (header.count("tracker"))
			sequence.setTrackerID(TrackerID(header["tracker"]));
		sequence.setRegistration(registration);
		sequence.setCalibration(calibration);
		sequence.setTemporalOffset(offset);
	}
	// Must come after the block above has closed, because the emit does nothing while the signal
	// is blocked.
	sequence.emitTrackingChanged();
	return true;
}

// The number of pose columns selects the layout: 6 is position and three angles, 7 position and
// quaternion with w first, 12 or 16 a matrix row by row. Samples are appended with the default
// quality; registration, calibration and temporal offset are left alone.
bool TrackingSequenceIO::load(TrackingSequence& sequence, const std::string& path, const std::vector<std::string>& poseColumns,
							  const std::string& timestampColumn, const std::string& delimiter, int skipLines, bool degrees, double translationScale,
							  bool rotationVector, std::string* error)
{
	const std::size_t n = poseColumns.size();
	if (n != 6 && n != 7 && n != 12 && n != 16)
		return fail(error, fmt::format("A pose is read from 6, 7, 12 or 16 columns, not {}.", n));
	if (delimiter.size() > 1)
		return fail(error, "The delimiter of a table is one character, not \"" + delimiter + "\".");
	std::vector<Sample> samples;
	try
	{
		CsvTable::Options options;
		options.delimiter = delimiter.empty() ? 0 : delimiter.front();
		// A negative count is taken as no lines to skip.
		options.skipLines = std::max(skipLines, 0);
		const CsvTable table = CsvTable::read(path, options);
		std::vector<int> c;
		for (const std::string& name : poseColumns)
			c.push_back(table.requireColumn(name));
		const int timeColumn = timestampColumn.empty() ? -1 : table.requireColumn(timestampColumn);
		const double toRadians = degrees ? M_PI / 180.0 : 1.0;
		for (std::size_t r = 0; r < table.rowCount(); ++r)
		{
			std::vector<double> v;
			for (int k : c)
				v.push_back(table.number(r, k));
			Sample s;
			s.pose.setIdentity();
			// Of 16 columns the last four are read but not used; the bottom row stays 0 0 0 1. The
			// scale applies to the translation alone, so the rotation part is kept as given.
			if (n >= 12)
			{
				for (int k = 0; k < 12; ++k)
					s.pose(k / 4, k % 4) = v[std::size_t(k)];
				s.pose.block<3, 1>(0, 3) *= translationScale;
			}
			else if (n == 7)
			{
				const auto pose = poseFromQuaternion(Eigen::Vector3d(v[0], v[1], v[2]) * translationScale, v[3], v[4], v[5], v[6]);
				if (!pose)
					throw CsvError(fmt::format("Line {} of {} holds a quaternion of zero length, which is no rotation.", table.lineNumber(r), path));
				s.pose = *pose;
			}
			else
			{
				const Eigen::Vector3d angles(v[3], v[4], v[5]);
				// The rotation vector is needed in radians, whereas `eulerToMat` is handed
				// degrees. An input of 90 with `degrees`, or of 1.5708 without, reaches it as 90
				// either way.
				s.pose.block<3, 3>(0, 0) = rotationVector ? rotationFromVector(angles * toRadians) : Pose::eulerToMat(Eigen::Vector3d(angles * toRadians * 180.0 / M_PI));
				s.pose.block<3, 1>(0, 3) = Eigen::Vector3d(v[0], v[1], v[2]) * translationScale;
			}
			if (timeColumn >= 0)
				s.time = table.number(r, timeColumn);
			samples.push_back(s);
		}
	}
	catch (const CsvError& e)
	{
		// Also catches the quaternion error thrown above. The samples read so far are dropped with
		// the local list.
		return fail(error, e.what());
	}
	if (!timestampColumn.empty())
	{
		std::vector<double> times;
		for (const Sample& s : samples)
			times.push_back(s.time);
		if (const std::string problem = timestampProblem(times, "sample"); !problem.empty())
			return fail(error, fmt::format("{}: {}", path, problem));
	}
	{
		SignalBlocker block(sequence.trackingChanged);
		for (const Sample& s : samples)
			if (timestampColumn.empty())
				sequence.add(s.pose);
			else
				sequence.add(s.pose, s.time);
	}
	sequence.emitTrackingChanged();
	return true;
}

// Writes registration * inverse(first) * raw(i) * calibration, leaving out the factors not asked
// for. The raw poses are already combined with a reference sequence if there is one, and the file
// does not record that reference.
bool TrackingSequenceIO::save(const TrackingSequence& sequence, const std::string& path, bool applyRegistration, bool applyCalibration, bool relativeToFirst,
							  double timeScale, bool quaternions, bool withoutTimestamps, bool withoutQuality, bool append, std::string* error)
{
	const bool timed = sequence.hasTimestamps() && !withoutTimestamps;
	std::vector<std::string> columns;
	if (timed)
		columns.push_back("timestamp");
	if (!withoutQuality)
		columns.push_back("quality");
	if (quaternions)
		columns.insert(columns.end(), std::begin(quaternionColumns), std::end(quaternionColumns));
	else
		columns.insert(columns.end(), std::begin(matrixColumns), std::end(matrixColumns));
	std::string columnLine = "# columns:";
	for (const auto& c : columns)
		columnLine += " " + c;

	std::string text;
	if (!append || !std::filesystem::exists(path))
	{
		// Appending to a file that does not exist becomes an ordinary save, with a header and
		// through the writer at the end.
		append = false;
		text += std::string(magic) + "\n";
		if (!sequence.name().empty())
			text += "# name: " + sequence.name() + "\n";
		if (!sequence.trackerID().isEmpty())
			text += "# tracker: " + sequence.trackerID().ID() + "\n";
		// A transformation already multiplied into the poses is left out of the header. Loading
		// then falls back to identity, so it is not applied twice.
		if (!applyRegistration)
			text += "# registration: " + matrixText(sequence.registration()) + "\n";
		if (!applyCalibration)
			text += "# calibration: " + matrixText(sequence.calibration()) + "\n";
		text += fmt::format("# temporalOffset: {}\n", sequence.temporalOffset());
		text += columnLine + "\n";
	}
	else
	{
		std::ifstream existing(path);
		bool sameColumns = false;
		// Compares the first column line in the file exactly, order included, because the new rows
		// are read by position under the header already there.
		for (std::string line; std::getline(existing, line);)
			if (trimmedField(line).rfind("# columns:", 0) == 0)
			{
				sameColumns = trimmedField(line) == columnLine;
				break;
			}
		if (!sameColumns)
			return fail(error, "Cannot append to " + path + ": it is not a tracking file of the same columns.");
	}

	// Taken from the raw pose, before registration and calibration, so that sample 0 becomes the
	// identity at that stage. An empty sequence has no first pose and writes no rows.
	const Eigen::Matrix4d first = sequence.empty() ? Eigen::Matrix4d::Identity() : sequence.rawMatrix(0);
	const Eigen::Matrix4d firstInverse = first.inverse();
	for (int i = 0; i < sequence.size(); ++i)
	{
		Eigen::Matrix4d pose = sequence.rawMatrix(i);
		if (relativeToFirst)
			pose = firstInverse * pose;
		if (applyRegistration)
			pose = sequence.registration() * pose;
		if (applyCalibration)
			pose = pose * sequence.calibration();
		std::string row;
		if (timed)
			row += fmt::format("{} ", sequence.timestamp(i) * timeScale);
		if (!withoutQuality)
			row += fmt::format("{} ", sequence.quality(i));
		if (quaternions)
		{
			// A quaternion holds rotation alone, so scale or shear in the pose is lost in this
			// form; the matrix columns keep it.
			const Eigen::Quaterniond q(Eigen::Matrix3d(pose.block<3, 3>(0, 0)));
			row += fmt::format("{} {} {} {} {} {} {}", pose(0, 3), pose(1, 3), pose(2, 3), q.w(), q.x(), q.y(), q.z());
		}
		else
			for (int k = 0; k < 12; ++k)
				row += fmt::format("{}{}", k ? " " : "", pose(k / 4, k % 4));
		text += row + "\n";
	}

	if (append)
	{
		std::ofstream out(path, std::ios::app | std::ios::binary);
		out << text;
		return out.good() || fail(error, "Cannot append to " + path + ".");
	}
	SafeFileWriter writer(path);
	if (!writer.open() || !writer.write(text) || !writer.commit())
		return fail(error, "Cannot write the tracking file " + path + ": " + writer.error());
	return true;
}

// Returns an empty string when the times are usable. `what` names an entry in the message, and the
// index given there counts from 0.
std::string TrackingSequenceIO::timestampProblem(const std::vector<double>& times, const std::string& what)
{
	// Has to come first: comparisons with NaN are false, so a NaN would slip through the size
	// check below.
	for (std::size_t i = 0; i < times.size(); ++i)
		if (!std::isfinite(times[i]))
			return fmt::format("The timestamp {} of {} {} is not a finite number.", times[i], what, i);
	// Absolute differences, so times running backwards count too, while repeated times add no
	// step. With one sample, or all times equal, there is no step to judge by and the times are
	// accepted.
	std::vector<double> steps;
	for (std::size_t i = 1; i < times.size(); ++i)
		if (const double step = std::abs(times[i] - times[i - 1]); step > 0.0)
			steps.push_back(step);
	if (steps.empty())
		return {};
	// The median keeps a few long gaps from distorting the typical step: steps 20, 20, 5000, 20
	// give 20, where the mean would be 1265. `nth_element` places just that entry, without a full
	// sort.
	std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
	const double step = steps[steps.size() / 2];
	// Where a double's last digit is worth a thousandth of the step.
	const double largest = 1e-3 * step / std::numeric_limits<double>::epsilon();
	// With a step of 10 the limit is 1e-3 * 10 / 2.2e-16, about 4.5e13; a time of 1e300 among such
	// samples is refused.
	for (std::size_t i = 0; i < times.size(); ++i)
		if (std::abs(times[i]) > largest)
			return fmt::format("The timestamp {:.6g} of {} {} is no time of this recording, whose {}s lie {:.3g} apart: at that size a number cannot "
							   "tell such steps apart (at most {:.3g} can).",
				times[i], what, i, what, step, largest);
	return {};
}

}    // namespace Talvoren
