// The bone lines as point clouds: the tracking quality each frame's pose is
// trusted with and the threshold taken from its median, the frames' lines
// gathered into a cloud, and one cloud per relative tracking.
#include "us/learning/BoneSegmentationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::US {

namespace {

/// Puts every sweep's tracking in use back on the reference it had, on every path out.
class BoneSegmentationTrackingRestorer
{
public:
	// Saves plain pointers, so the sweeps must keep their sequences alive until this object is
	// gone, and it must be built before the first setRelativeTracking(). A sweep with no sequence
	// in use is skipped; a sequence without a reference is saved with null and goes back to having
	// none.
	explicit BoneSegmentationTrackingRestorer(const std::vector<UltrasoundSweep*>& sweeps)
	{
		for (UltrasoundSweep* s : sweeps)
			if (TrackingSequence* t = s->tracking(-1))
				m_saved.emplace_back(t, t->relativeTracking());
	}
	~BoneSegmentationTrackingRestorer()
	{
		for (auto& [sequence, reference] : m_saved)
			if (sequence->relativeTracking() != reference)
				sequence->setRelativeTracking(reference);
	}
	// A copy would put the references back a second time, at the end of its own lifetime.
	BoneSegmentationTrackingRestorer(const BoneSegmentationTrackingRestorer&) = delete;
	BoneSegmentationTrackingRestorer& operator=(const BoneSegmentationTrackingRestorer&) = delete;

private:
	std::vector<std::pair<TrackingSequence*, const TrackingSequence*>> m_saved;
};

/// The tracking quality of a sequence at a frame: at the frame's timestamp
/// when the sweep places its frames by time, else at the frame's sample.
double boneSegmentationQuality(const UltrasoundSweep& sweep, const TrackingSequence& sequence, int frame)
{
	// Both conditions are needed: a sweep may hold timestamps and still place its frames by index.
	if (sweep.useTimestamps() && sweep.hasTimestamps())
		return sequence.quality(sweep.timestamp(frame), true, false);
	return sequence.quality(frame);
}

/// The quality a frame's pose can be trusted with: that of the tracking in
/// use (times that of its reference), or with `all` the product over every
/// sequence. A sweep without tracking keeps its frames' own poses: 1.
double boneSegmentationFrameQuality(const UltrasoundSweep& sweep, int frame, bool all)
{
	if (sweep.numTracking() == 0)
		return 1.0;
	// Qualities multiply, so one poor sequence pulls the whole frame down: 0.9 in use with a
	// reference at 0.5 gives 0.45.
	double q = 1.0;
	if (all)
	{
		for (int k = 0; k < sweep.numTracking(); ++k)
			q *= boneSegmentationQuality(sweep, *sweep.tracking(k), frame);
		return q;
	}
	const TrackingSequence* used = sweep.tracking(-1);
	q = boneSegmentationQuality(sweep, *used, frame);
	if (const TrackingSequence* reference = used->relativeTracking())
		q *= boneSegmentationQuality(sweep, *reference, frame);
	return q;
}

}    // namespace

// Rates every frame of every sweep, sorts the ratings and puts the threshold just below the middle
// one. With no frames the threshold keeps its value and a warning is logged.
void BoneSegmentationAlgorithm::applyMedianQualityThreshold()
{
	std::vector<double> qualities;
	double sum = 0.0;
	for (const UltrasoundSweep* s : m_sweeps)
		for (int i = 0; i < s->size(); ++i)
		{
			const double q = boneSegmentationFrameQuality(*s, i, false);
			qualities.push_back(q);
			sum += q;
		}
	if (qualities.empty())
	{
		Log::logf(Log::Warning, "", "The sweeps hold no frames to take a median tracking quality from; the \"Quality Threshold\" stays {}.",
			qualityThreshold.value());
		return;
	}
	std::sort(qualities.begin(), qualities.end());
	// For an even count this is the upper of the two middle values: 0.7, 0.8, 0.9, 1.0 gives index
	// 2, so 0.9 and a threshold of 0.88. The margin of 0.02 keeps frames rated at the median
	// itself from being cut off.
	const double median = qualities[qualities.size() / 2];
	qualityThreshold = median - 0.02;
	Log::log(Log::Info, "", fmt::format("Median tracking quality is {}", median));
	Log::log(Log::Info, "", fmt::format("Mean tracking quality is {}", sum / static_cast<double>(qualities.size())));
	Log::log(Log::Info, "", fmt::format("Tracking quality threshold is set to {}", qualityThreshold.value()));
}

// Walks the recorded lines sweep by sweep, thins out frames and points, drops frames by quality
// and outlierness, and writes one entry per kept point into parallel arrays. Those arrays must
// grow together, since a point's normal, color, reference and outlierness are matched by index
// alone. The threshold is absolute here; extractPointClouds() has already scaled it.
std::unique_ptr<PointCloud> BoneSegmentationAlgorithm::collectDetectionPointCloud(int skip, double threshold, std::vector<double>* pointOutlierness) const
{
	std::vector<Eigen::Vector3d> points, normals, colors;
	std::vector<std::uint64_t> references;
	std::vector<double> outliers;
	std::vector<const TrackedSharedImageSet*> sets;
	const bool frameBased = exportFrameBased;
	// What kept frames out, for a cloud that stays empty.
	int withLine = 0;
	double bestQuality = -std::numeric_limits<double>::infinity();
	for (size_t p = 0; p < m_sweeps.size(); ++p)
	{
		const UltrasoundSweep* s = m_sweeps[p];
		// Added before the record lookup, so that a sweep without a record still takes its place
		// and index p in the references keeps pointing at the right set.
		sets.push_back(s);
		const auto it = m_records.find(s);
		if (it == m_records.end())
			continue;
		const SweepBoneResult& r = it->second;
		// The sweep and its record may differ in length; the shorter one bounds every index below.
		const int n = std::min(s->size(), r.frames());
		// In 64 bits: the largest skip a user can type must not wrap the step round to a negative one.
		const std::int64_t step = skip < 0 ? n / 300 + 1 : std::int64_t(skip) + 1;
		for (std::int64_t frame = 0; frame < n; frame += step)
		{
			const int i = static_cast<int>(frame);
			// Frame-based clouds keep their points in the frame's own coordinates and find the
			// frame through the reference; otherwise the points are moved by the frame's pose now.
			const Eigen::Matrix4d f = frameBased ? Eigen::Matrix4d::Identity() : s->matrix(i);
			// Without "Export All Relative Point Clouds" only the tracking in use counts.
			double q = 1.0;
			if (exportAllRelative)
				q = boneSegmentationFrameQuality(*s, i, true);
			else if (const TrackingSequence* used = s->tracking(-1))
				q = boneSegmentationQuality(*s, *used, i);
			const auto& line = r.segmentedBone[static_cast<size_t>(i)];
			// Thins a line to at most 50 points: 120 points give a stride of 3 and 40 samples, the
			// last at index 117.
			const size_t c = line.size(), d = c / 50 + 1;
			std::vector<Eigen::Vector3d> sampled;
			for (size_t j = 0; j < c; j += d)
				sampled.push_back(line[j]);
			// A direction, and so a normal, needs two points.
			if (sampled.size() < 2)
				continue;
			// Counted before the two filters, so that the warning for an empty cloud can tell
			// missing lines from rejected ones.
			++withLine;
			bestQuality = std::max(bestQuality, q);
			if (q < qualityThreshold)
				continue;
			const double outlierness = r.outlierness[static_cast<size_t>(i)];
			// Written as a negation so that a NaN outlierness is rejected too.
			if (!(outlierness <= threshold))
				continue;
			const std::vector<double>& classes = r.boneClassification[static_cast<size_t>(i)];
			// Two or three class values become the color channels directly; any other count gives
			// yellow.
			const Eigen::Vector3d color = classes.size() == 2   ? Eigen::Vector3d(classes[0], classes[1], 0.0)
			                              : classes.size() == 3 ? Eigen::Vector3d(classes[0], classes[1], classes[2])
			                                                    : Eigen::Vector3d(1.0, 1.0, 0.0);
			const Eigen::Matrix3d rotation = f.topLeftCorner<3, 3>();
			for (size_t j = 0; j < sampled.size(); ++j)
			{
				points.push_back((f * sampled[j].homogeneous()).head<3>());
				// The ends use their one neighbour, inner points the span between both neighbours.
				const Eigen::Vector3d direction =
					j == 0 ? sampled[1] - sampled[0] : (j + 1 == sampled.size() ? sampled[j] - sampled[j - 1] : sampled[j + 1] - sampled[j - 1]);
				// A quarter turn within the frame plane: direction (1, 0) gives (0, -1). Only the
				// rotation part of the pose applies, as a normal has no position. Neighbours that
				// coincide leave a zero normal, which is not normalized.
				Eigen::Vector3d normal = rotation * Eigen::Vector3d(direction.y(), -direction.x(), 0.0);
				if (normal.squaredNorm() > 0.0)
					normal.normalize();
				normals.push_back(normal);
				colors.push_back(color);
				// Packs sweep and frame into one number: frame 5 of the second sweep is setStride
				// + 5.
				references.push_back(static_cast<std::uint64_t>(p) * FrameBasedPointCloud::setStride + static_cast<std::uint64_t>(i));
				outliers.push_back(outlierness);
			}
		}
	}
	// Filled for an empty cloud as well, which clears whatever the caller's vector held.
	if (pointOutlierness)
		*pointOutlierness = outliers;
	Log::log(Log::Info, "", fmt::format("Exported {} points", points.size()));
	if (points.empty())
	{
		std::string why;
		if (withLine == 0)
			why = skip == 0 ? "no frame has a bone line" : fmt::format("no frame taken at a \"Point Cloud Skip\" of {} has a bone line", skip);
		else if (bestQuality < qualityThreshold)
			why = fmt::format("every frame with a bone line lies below the \"Quality Threshold\" of {} (the best tracking quality found is {:.4g})",
				qualityThreshold.value(), bestQuality);
		else
			why = fmt::format("every frame with a bone line is rated above the outlierness limit of {:.4g} (\"Point Cloud Max Outlierness\" {} of the largest)",
				threshold, pointCloudMaxOutlierness.value());
		Log::logf(Log::Warning, "", "The bone point cloud is empty: {}.", why);
	}
	if (frameBased && !points.empty())
		return std::make_unique<FrameBasedPointCloud>(std::move(sets), std::move(references), std::move(points), std::move(normals), std::move(colors));
	// An empty cloud is a plain one without colors, even when frame-based export is on.
	if (points.empty())
		return std::make_unique<PointCloud>(std::move(points), std::move(normals), 0, 0);
	return std::make_unique<PointCloud>(std::move(points), std::move(normals), std::move(colors), 0, 0);
}

// An empty vector means that some sweep has no result yet, whereas a cloud without points means
// that nothing passed the filters.
std::vector<std::unique_ptr<PointCloud>> BoneSegmentationAlgorithm::extractPointClouds(int skip, double maxOutlierness, std::vector<double>* pointOutlierness) const
{
	std::vector<std::unique_ptr<PointCloud>> clouds;
	for (const UltrasoundSweep* s : m_sweeps)
		if (!isResultAvailable(0, s))
			return clouds;
	// The limit is relative to the largest outlierness over all records: 0.8 with a factor of 0.5
	// gives 0.4. Starting at 0 means that records rated all zero give a limit of 0, which their
	// frames still meet.
	double largest = 0.0;
	for (const auto& [sweep, r] : m_records)
		for (double o : r.outlierness)
			largest = std::max(largest, o);
	const double threshold = largest * maxOutlierness;
	// Moves the result vector out, so each caller must return at once.
	auto single = [&]() {
		clouds.push_back(collectDetectionPointCloud(skip, threshold, pointOutlierness));
		return std::move(clouds);
	};
	if (!exportAllRelative)
		return single();

	// Sequences are addressed by index across all sweeps below, so the index in use has to be the
	// same in each.
	const int used = m_sweeps.front()->trackingUsed();
	for (const UltrasoundSweep* s : m_sweeps)
		if (s->trackingUsed() != used)
		{
			Log::log(Log::Warning, "", "One sweep has a different default tracking sequence than the first one. Only computing one point cloud.");
			return single();
		}
	const int sequences = m_sweeps.front()->numTracking();
	// Looks for the index of the sequence that serves as reference now. With sequence 0 in use
	// relative to sequence 1 this ends at 1; two sweeps that name different indices fall back to a
	// single cloud.
	int relative = -1;
	for (const UltrasoundSweep* s : m_sweeps)
	{
		const TrackingSequence* inUse = s->tracking(-1);
		for (int k = 0; k < sequences && k < s->numTracking(); ++k)
			if (inUse && k != used && inUse->relativeTracking() == s->tracking(k))
			{
				if (relative >= 0 && relative != k)
				{
					Log::log(Log::Warning, "", "One sweep has a different default relative tracking sequence than the first one. Only computing one point cloud.");
					return single();
				}
				relative = k;
			}
	}
	if (relative < 0)
	{
		Log::log(Log::Warning, "", "No relative tracking found. Only computing one point cloud.");
		return single();
	}
	{
		// The loop changes the sweeps' own tracking although this method is const; the block's end
		// undoes that before the clouds are returned.
		const BoneSegmentationTrackingRestorer restorer(m_sweeps);
		const Eigen::Matrix4d a = m_sweeps.front()->tracking(relative)->matrix(0);
		for (int t = 0; t < sequences; ++t)
		{
			if (t == used)
				continue;
			// The references must be switched before the cloud is collected, because the frame
			// poses are read during that call.
			for (UltrasoundSweep* s : m_sweeps)
				if (TrackingSequence* inUse = s->tracking(used); inUse && t < s->numTracking())
					inUse->setRelativeTracking(s->tracking(t));
			std::unique_ptr<PointCloud> cloud = collectDetectionPointCloud(skip, threshold, pointOutlierness);
			// Relates each cloud to the first pose of the original reference. For t == relative
			// the product is the identity, so that cloud stays where it is; the others are shifted
			// by the difference between the two first poses.
			cloud->setMatrixToWorld(a.inverse() * m_sweeps.front()->tracking(t)->matrix(0));
			clouds.push_back(std::move(cloud));
		}
	}
	return clouds;
}

}    // namespace Talvoren::US
