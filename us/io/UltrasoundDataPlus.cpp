#include "us/io/UltrasoundDataPlus.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ExtractImagesFromVolumeAlgorithm.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/TrackerID.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>

namespace Talvoren::US {

namespace {

std::string withoutBlanks(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (char c : text)
		if (c != ' ' && c != '\t')
			out += c;
	return out;
}

std::string trimmed(std::string_view text)
{
	constexpr std::string_view space = " \t\f\v\r\n";
	const auto first = text.find_first_not_of(space);
	if (first == std::string_view::npos)
		return {};
	const auto last = text.find_last_not_of(space);
	return std::string(text.substr(first, last - first + 1));
}

bool endsWith(std::string_view text, std::string_view suffix)
{
	return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<Eigen::Matrix4d> parseMatrix(const std::string& text)
{
	std::istringstream in(text);
	in.imbue(std::locale::classic());
	Eigen::Matrix4d m;
	for (int i = 0; i < 16; ++i)
		if (!(in >> m(i / 4, i % 4)) || !std::isfinite(m(i / 4, i % 4)))
			return std::nullopt;
	return m;
}

std::optional<double> parseNumber(const std::string& text)
{
	std::istringstream in(text);
	in.imbue(std::locale::classic());
	double v = 0.0;
	if (!(in >> v) || !std::isfinite(v))
		return std::nullopt;
	return v;
}

// Why a finite pose read from a recording cannot be one: a translation
// beyond the largest a calibration may hold, or a rotation part as large.
std::string poseProblem(const Eigen::Matrix4d& pose)
{
	if (std::string why = TrackingSequence::transformationProblem(pose); !why.empty())
		return why;
	if (const double largest = pose.topLeftCorner<3, 3>().cwiseAbs().maxCoeff(); largest > TrackingSequence::maximumTranslation)
		return fmt::format("its rotation part holds {:g}, which no rotation does", largest);
	return {};
}

// Identity within 1e-12, relative for the diagonal.
bool isIdentity(const Eigen::Matrix4d& m)
{
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
		{
			const double v = m(r, c);
			if (r == c)
			{
				if (std::abs(v - 1.0) > 1e-12 * std::min(1.0, std::abs(v)))
					return false;
			}
			else if (std::abs(v) > 1e-12)
				return false;
		}
	return true;
}

struct FrameRecord
{
	std::optional<double> timestamp;
	std::map<int, Eigen::Matrix4d> poses;          // by tracker index
	std::map<std::string, double> statuses;        // by tracker name
};

}    // namespace

UltrasoundDataPlus::UltrasoundDataPlus(std::string location)
	: m_location(std::move(location))
{
	addTracking(std::make_unique<TrackingSequence>());
}

UltrasoundDataPlus::~UltrasoundDataPlus() = default;

bool UltrasoundDataPlus::load(std::string* error, int skip)
{
	std::string message;
	MetaImageReader reader;
	if (!reader.open(m_location))
	{
		if (error)
			*error = reader.error();
		return false;
	}
	const std::int64_t step = std::int64_t(std::max(skip, 0)) + 1;
	auto frames = MetaImage::load(m_location, &message, [step](std::int64_t frame) { return frame % step == 0; });
	if (!frames || frames->empty())
	{
		if (error)
			*error = message.empty() ? "The file " + m_location + " holds no frames." : message;
		return false;
	}
	swapWithImageSet(*frames);
	std::vector<Eigen::Matrix4d> slicePoses;
	if (size() == 1 && img(0)->slices() > 1)
	{
		// A file without per-frame fields reads as one volume; its slices are the frames.
		ExtractImagesFromVolumeAlgorithm extract(frames.get());
		swapWithImageSet(*frames);
		extract.compute();
		auto slices = extract.takeOutput().extractFirstImage();
		if (extract.status() != Algorithm::Success || !slices)
		{
			if (error)
				*error = "The slices of " + m_location + " cannot be taken as frames.";
			return false;
		}
		for (int i = 0; i < slices->size(); ++i)
			slicePoses.push_back(slices->matrix(i));
		swapWithImageSet(*slices);
	}
	if (const std::string problem = readHeaderTracking(reader.header()); !problem.empty())
	{
		if (error)
			*error = m_location + ": " + problem;
		return false;
	}
	// Times out of all proportion would misplace every frame looked up
	// between them (or tell a speed of nothing): the recording is refused.
	std::vector<std::vector<double>> clocks{timestamps()};
	if (!hasTimestamps())
		clocks.clear();
	for (int t = 0; t < numTracking(); ++t)
		if (const TrackingSequence* sequence = tracking(t); sequence && sequence->hasTimestamps())
		{
			std::vector<double> times;
			for (int i = 0; i < sequence->size(); ++i)
				times.push_back(sequence->timestamp(i));
			clocks.push_back(std::move(times));
		}
	for (const std::vector<double>& times : clocks)
		if (const std::string problem = TrackingSequenceIO::timestampProblem(times, "frame"); !problem.empty())
		{
			if (error)
				*error = m_location + ": " + problem;
			return false;
		}
	// Without tracking in the header the slices keep their places through a tracking of their own poses.
	if (!slicePoses.empty() && tracking() && tracking()->empty())
		for (const Eigen::Matrix4d& pose : slicePoses)
			tracking()->add(pose);
	return true;
}

std::string UltrasoundDataPlus::readHeaderTracking(const MetaImageHeader& header)
{
	const int frameCount = size();
	while (numTracking() > 0)
		removeTracking(numTracking() - 1);

	std::vector<std::string> trackers;
	std::vector<FrameRecord> records(static_cast<std::size_t>(frameCount));
	std::int64_t beyond = 0;
	auto trackerIndex = [&](const std::string& name) -> int {
		auto it = std::find(trackers.begin(), trackers.end(), name);
		if (it != trackers.end())
			return static_cast<int>(it - trackers.begin());
		trackers.push_back(name);
		return static_cast<int>(trackers.size()) - 1;
	};

	for (const auto& field : header.fields())
	{
		const std::string key = withoutBlanks(field.key);
		const auto frameField = MetaImageHeader::parseFrameFieldKey(key);
		if (!frameField)
			continue;
		if (frameField->frame >= frameCount)
		{
			++beyond;
			continue;
		}
		FrameRecord& record = records[static_cast<std::size_t>(frameField->frame)];
		const std::string name(frameField->name);
		if (endsWith(name, "TransformStatus"))
			record.statuses[name.substr(0, name.size() - 6)] = trimmed(field.value) == "OK" ? 1.0 : 0.0;
		else if (endsWith(name, "Transform"))
		{
			const auto pose = parseMatrix(field.value);
			if (!pose)
			{
				Log::logf(Log::Warning, "", "Ignored the unreadable pose {} of frame {}.", name, frameField->frame);
				continue;
			}
			// Finite, yet a world away: every placement through it overflows
			// or lands nowhere near the others, so the recording is refused
			// rather than imported with frames no view can show.
			if (const std::string why = poseProblem(*pose); !why.empty())
				return fmt::format("the pose {} of frame {} cannot be a tracked pose: {}", name, frameField->frame, why);
			record.poses[trackerIndex(name)] = *pose;
		}
		else if (name == "Timestamp")
			record.timestamp = parseNumber(field.value);
	}
	if (beyond > 0)
		Log::logf(Log::Warning, "", "Ignored {} per-frame header fields of frames beyond the {} images of the file.", beyond, frameCount);

	// Statuses whose tracker never has a pose.
	for (const auto& record : records)
		for (const auto& [name, status] : record.statuses)
			if (std::find(trackers.begin(), trackers.end(), name) == trackers.end())
				Log::log(Log::Warning, "", "Found transform status for non-existent tracker: " + name);

	// Timestamps: a frame without one lies between its neighbours. Frames
	// before the first or after the last timed frame have no neighbour on one
	// side: they get times continuing the recording's mean frame interval, so
	// that their (invalid) samples stay in order, but the frames do not take
	// over these invented times.
	const bool timestamped = std::any_of(records.begin(), records.end(), [](const FrameRecord& r) { return r.timestamp.has_value(); });
	std::vector<double> times(static_cast<std::size_t>(frameCount), 0.0);
	bool timesCover = true;
	if (timestamped)
	{
		std::vector<int> known;
		for (int f = 0; f < frameCount; ++f)
			if (records[static_cast<std::size_t>(f)].timestamp)
				known.push_back(f);
		const int first = known.front(), last = known.back();
		const double t0 = *records[static_cast<std::size_t>(first)].timestamp;
		const double t1 = *records[static_cast<std::size_t>(last)].timestamp;
		const double interval = last > first ? (t1 - t0) / (last - first) : 0.0;
		int missingTimes = 0;
		for (std::size_t k = 0; k < known.size(); ++k)
		{
			const int f = known[k];
			times[static_cast<std::size_t>(f)] = *records[static_cast<std::size_t>(f)].timestamp;
			if (k + 1 == known.size())
				break;
			const int g = known[k + 1];
			const double tf = *records[static_cast<std::size_t>(f)].timestamp;
			const double tg = *records[static_cast<std::size_t>(g)].timestamp;
			for (int m = f + 1; m < g; ++m, ++missingTimes)
				times[static_cast<std::size_t>(m)] = tf + (tg - tf) * (m - f) / double(g - f);
		}
		for (int f = 0; f < first; ++f)
			times[static_cast<std::size_t>(f)] = t0 - interval * (first - f);
		for (int f = last + 1; f < frameCount; ++f)
			times[static_cast<std::size_t>(f)] = t1 + interval * (f - last);
		if (missingTimes > 0)
			Log::logf(Log::Warning, "", "{} frames have no timestamp in the header; theirs was interpolated.", missingTimes);
		timesCover = first == 0 && last == frameCount - 1;
		if (!timesCover)
		{
			Log::logf(Log::Warning, "", "The header gives timestamps only for frames {} to {} of the {} images.", first, last, frameCount);
			Log::log(Log::Warning, "", "Image timestamps will not be assigned.");
		}
	}
	// Poses are looked up by time only where time runs forward: a clock
	// set back or a stamp repeated in mid-recording would hand frames the
	// pose of another frame with the same or a nearby time. Each frame's
	// pose is written beside it, so such a recording pairs them by frame
	// instead; the frames keep the times they were given.
	bool timesRunForward = true;
	if (timestamped)
		for (int f = 1; f < frameCount && timesRunForward; ++f)
			if (!(times[static_cast<std::size_t>(f)] > times[static_cast<std::size_t>(f - 1)]))
			{
				timesRunForward = false;
				Log::logf(Log::Warning, "",
						  "The timestamp of frame {} ({}) does not follow that of frame {} ({}): each frame keeps the pose recorded with it, and the "
						  "timestamps are not used to place the frames.",
						  f, times[static_cast<std::size_t>(f)], f - 1, times[static_cast<std::size_t>(f - 1)]);
			}
	const bool timedSamples = timestamped && timesRunForward;

	// One sample per frame and tracker; a frame without a pose keeps the
	// tracker's nearest earlier pose but is marked invalid (quality 0).
	std::vector<bool> moving(trackers.size(), false);
	for (std::size_t t = 0; t < trackers.size(); ++t)
	{
		auto sequence = std::make_unique<TrackingSequence>();
		sequence->setTrackerID(TrackerID(std::to_string(t), "PLUS", trackers[t]));
		std::optional<Eigen::Matrix4d> last;
		for (const auto& record : records)
			if (auto it = record.poses.find(static_cast<int>(t)); it != record.poses.end())
			{
				last = it->second;
				break;
			}
		int missing = 0;
		for (int f = 0; f < frameCount; ++f)
		{
			const FrameRecord& record = records[static_cast<std::size_t>(f)];
			double quality = 0.0;
			bool present = false;
			if (auto it = record.poses.find(static_cast<int>(t)); it != record.poses.end())
			{
				last = it->second;
				present = true;
				if (auto s = record.statuses.find(trackers[t]); s != record.statuses.end())
					quality = s->second;
				if (!isIdentity(it->second))
					moving[t] = true;
			}
			else
				++missing;
			const Eigen::Matrix4d pose = last.value_or(Eigen::Matrix4d::Identity());
			if (timedSamples)
				sequence->add(pose, times[static_cast<std::size_t>(f)], quality);
			else
			{
				sequence->add(pose);
				// Paired by frame for want of ordered times, the samples
				// keep the statuses they would have had.
				if (timestamped)
					sequence->setQuality(f, quality);
				else if (!present)
					sequence->setQuality(f, 0.0);
			}
		}
		if (missing > 0)
			Log::logf(Log::Warning, "", "{} has no pose in {} of {} frames; those samples are marked invalid.", trackers[t], missing, frameCount);
		addTracking(std::move(sequence));
	}

	// Trackers that never move carry no information about the probe.
	std::vector<std::string> remaining;
	for (int t = static_cast<int>(trackers.size()) - 1; t >= 0; --t)
		if (!moving[static_cast<std::size_t>(t)])
			removeTracking(t);
	for (std::size_t t = 0; t < trackers.size(); ++t)
		if (moving[t])
			remaining.push_back(trackers[t]);

	if (timestamped && timesCover)
	{
		for (int f = 0; f < frameCount; ++f)
			setTimestamp(times[static_cast<std::size_t>(f)], f);
		setUseTimestamps(timedSamples && !remaining.empty());
	}

	if (remaining.empty())
	{
		Log::log(Log::Warning, "", "Could not load any tracking sequences");
		if (numTracking() == 0)
			addTracking(std::make_unique<TrackingSequence>());
		return {};
	}
	if (Log::isAccepted(Log::Info, ""))
	{
		std::string names;
		for (const auto& n : remaining)
			names += (names.empty() ? "" : ", ") + n;
		Log::log(Log::Info, "", "Loaded tracking " + names);
	}

	// The probe relative to the reference puts the frames into the reference's
	// coordinates, which stay put when the patient moves in the tracker's view.
	// Further tools recorded beside them (a stylus, a needle) go there too:
	// their poses must meet the frames in one coordinate system.
	const auto probe = std::find(remaining.begin(), remaining.end(), "ProbeToTrackerTransform");
	const auto reference = std::find(remaining.begin(), remaining.end(), "ReferenceToTrackerTransform");
	if (probe != remaining.end() && reference != remaining.end())
	{
		const int probeIndex = static_cast<int>(probe - remaining.begin());
		const int referenceIndex = static_cast<int>(reference - remaining.begin());
		for (int t = 0; t < static_cast<int>(remaining.size()); ++t)
			if (t != referenceIndex)
				tracking(t)->setRelativeTracking(tracking(referenceIndex));
		setUseTracking(probeIndex);
		return {};
	}
	setUseTracking(0);
	return {};
}

}    // namespace Talvoren::US
