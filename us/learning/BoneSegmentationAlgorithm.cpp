/*
 * Finds the bone line in the frames of one or more ultrasound sweeps: a model predicts a bone
 * probability map per frame, the highest-scoring slice is chosen, and the line refined there is
 * handed on frame by frame towards both ends of the sweep. A second path compounds the probability
 * maps into one volume. The base class works on one current frame and one current prediction, so
 * the methods here load a frame, run detection() and tracking(), and copy the results into the
 * sweep's record before the next frame replaces them. m_current names the sweep being worked on,
 * and m_records holds a record per sweep, cached maps included; init() sizes these records and has
 * to come before the per-frame steps. compute() runs search, propagation and outlier rating in
 * that order, and takeOutput() then moves the products out.
 */
#include "us/learning/BoneSegmentationAlgorithm.h"

#include "sdk/core/SettingRefusals.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Talvoren::US {

// Gives the per-frame vectors one common length, so a frame index that fits one of them fits the
// others. A negative count is taken as 0 before the cast, which would otherwise turn -1 into a
// huge size.
SweepBoneResult::SweepBoneResult(int frames)
	: probability(static_cast<size_t>(std::max(frames, 0)))
	, detectedBone(static_cast<size_t>(std::max(frames, 0)))
	, segmentedBone(static_cast<size_t>(std::max(frames, 0)))
	, detectionConfidence(static_cast<size_t>(std::max(frames, 0)), 0.0)
	, outlierness(static_cast<size_t>(std::max(frames, 0)), 0.0)
	, boneClassification(static_cast<size_t>(std::max(frames, 0)))
{
}

// The base is built first, so `sweeps.at(0)` reads the vector before it is moved into m_sweeps,
// and an empty list throws std::out_of_range there. m_current reads m_sweeps, which therefore has
// to stay declared before it in the class: members are initialised in declaration order.
BoneSegmentationAlgorithm::BoneSegmentationAlgorithm(std::vector<UltrasoundSweep*> sweeps)
	: BoneSegmentationBaseAlgorithm(*sweeps.at(0), nullptr)
	, m_sweeps(std::move(sweeps))
	, m_current(m_sweeps.front())
{
	// Statistics score frames against reference labels, which only the
	// per-frame segmentation takes: here the file would never be written.
	unregisterParameter(&statsFile);
	// These calls define the keys and defaults of the "Outlier Detection" block.
	// configureOutlierDetection() reads the same keys by name, so a key added here stays unread
	// until it is added there too. The empty model name makes detectOutliers() stop after setting
	// the ratings to 0.
	m_outlierDetection.setParam("Model Configuration", std::string());
	m_outlierDetection.setParam("Model Relevant Output", 1);
	m_outlierDetection.setParam("Post-Processing", 2);
	m_outlierDetection.setParam("Smoothing Size", 15);
	m_outlierDetection.setParam("Image Frames", std::vector<int>{0});
	m_outlierDetection.setParam("Add Bone Detection Channel", false);
	const std::string handedOn =
		"handed to the sweep analysis of another plug-in when \"Model Configuration\" names a model and that plug-in is installed; "
		"unused otherwise";
	setSettingDescription("Outlier Detection/Model Configuration",
		"model description for rating each frame's outlierness; empty: no rating, every frame rates 0. Named, the sweep analysis of "
		"another plug-in rates the frames where it is installed, else each frame's distance from the median height of its neighbours' lines");
	setSettingDescription("Outlier Detection/Model Relevant Output", "index of the model output that holds the rating; " + handedOn);
	setSettingDescription("Outlier Detection/Post-Processing", "post-processing mode the analysis applies to the rating; " + handedOn);
	setSettingDescription("Outlier Detection/Smoothing Size", "frames over which the rating is smoothed; " + handedOn);
	setSettingDescription("Outlier Detection/Image Frames", "frame offsets the model takes together, each 0 or more; " + handedOn);
	setSettingDescription("Outlier Detection/Add Bone Detection Channel", "also give the model the bone detection as a channel; " + handedOn);
	// The ranges are only described here; configureOutlierDetection() enforces them, so both
	// places have to change together.
	for (const char* key : {"Model Relevant Output", "Post-Processing"})
		setSettingRange(std::string("Outlier Detection/") + key, "at least 0");
	setSettingRange("Outlier Detection/Smoothing Size", "at least 1");
	setSettingRange("Outlier Detection/Image Frames", "each at least 0, at least one");
	sliceStep.setDescription("frame step: best slice, fresh detections and compounding use every n-th frame");
	intermediateOutput.setDescription("also hand out the best slice's probability map");
	exportPointCloud.setDescription("end the run by building the bone point clouds");
	pointCloudSkip.setDescription("frames skipped between frames of the point clouds; negative: automatic");
	exportAllRelative.setDescription("one point cloud per tracking sequence, relative to it");
	exportFrameBased.setDescription("point clouds keep frame coordinates and frame references");
	pointCloudMaxOutlierness.setDescription("share of the largest outlierness above which frames are left out of point clouds");
	// A negative share would leave out even the frames rated fully plausible.
	pointCloudMaxOutlierness.setMinimum(0.0);
	configureDefaults();
}

BoneSegmentationAlgorithm::~BoneSegmentationAlgorithm() = default;

// Accepts a list that holds sweeps and nothing else: two sweeps and a mesh give 2 image sets
// against a data size of 3 and are turned down, as is an empty list. With a null `algorithm` it
// only answers the question; otherwise the caller receives a newly allocated object.
bool BoneSegmentationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	const std::vector<SharedImageSet*> sets = data.getImages(Data::ImageSet, Data::AnyModality);
	if (sets.empty() || static_cast<int>(sets.size()) != data.size())
		return false;
	std::vector<UltrasoundSweep*> sweeps;
	for (SharedImageSet* set : sets)
	{
		// An image set need not be a sweep, so the kind queried above is not enough; one plain
		// image set turns the whole list down.
		auto* sweep = dynamic_cast<UltrasoundSweep*>(set);
		if (!sweep)
			return false;
		sweeps.push_back(sweep);
	}
	if (algorithm)
		*algorithm = new BoneSegmentationAlgorithm(std::move(sweeps));
	return true;
}

// The sweeps are held as plain pointers, in m_sweeps and as keys of m_records, so the algorithm
// cannot outlive any one of them. For other data the base class decides.
bool BoneSegmentationAlgorithm::survivesDataDeletion(const Data* data) const
{
	return std::find(m_sweeps.begin(), m_sweeps.end(), data) == m_sweeps.end() && BoneSegmentationBaseAlgorithm::survivesDataDeletion(data);
}

// Handles what differs for whole sweeps (step, outlier block, statistics file) and then passes the
// settings to the base class. Null changes nothing.
void BoneSegmentationAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	const Properties* source = properties;
	Properties raised;
	// A step below one frame means every frame: taken as 1, and said so.
	if (const std::optional<int> step = properties->paramValue<int>("Slice Step"); step && *step < 1)
	{
		SettingRefusals::clamp("BoneSegmentation", "Slice Step", std::to_string(*step), "1", "a step below one frame means every frame",
			SettingRefusals::AnyData);
		// The caller's settings are const, so the corrected step goes into a copy. `raised` is
		// declared outside this block because `source` points to it until the base class has read
		// it at the end.
		raised = *properties;
		raised.setParam("Slice Step", 1);
		source = &raised;
	}
	if (const Properties* block = source->subProperties("Outlier Detection"))
		configureOutlierDetection(*block);
	// Left empty (as older saved settings hold it) it asks for nothing.
	if (const std::optional<std::string> stats = source->paramText(statsFile.name()); stats && !PropertiesDetail::isBlank(*stats))
		SettingRefusals::refuse("BoneSegmentation", statsFile.name(), *stats,
			"sweeps are segmented without reference labels, so no frame is scored and there are no statistics to write (the per-frame "
			"segmentation, US.BoneSegmentationBase, writes them when given a set of label maps)",
			SettingRefusals::AnyData);
	BoneSegmentationBaseAlgorithm::configure(source);
}

// Takes the block as a whole or not at all. Values are gathered in a copy of the present settings,
// so keys that are absent keep their value, and the copy replaces m_outlierDetection only if
// nothing was refused.
void BoneSegmentationAlgorithm::configureOutlierDetection(const Properties& block)
{
	// Only the keys the block knows are taken, each read as what it is: a
	// mistyped key stays unread and is refused as unknown, and a value of
	// the wrong kind or range is refused here, not by the analysis later.
	const auto refuse = [&block](const std::string& key, const std::string& reason) {
		SettingRefusals::refuse("BoneSegmentation", "Outlier Detection/" + key, block.paramText(key).value_or(""), reason, SettingRefusals::AnyData);
	};
	Properties taken = m_outlierDetection;
	bool refused = false;
	if (std::string model; block.param("Model Configuration", model))
		taken.setParam("Model Configuration", model);
	// Each key is paired with its least allowed value. With "Post-Processing" 1 and "Smoothing
	// Size" 0, the first passes (1 >= 0) and the second is refused (0 < 1); the post-processing
	// mode then stays as it was as well. The loop goes on after a refusal, so one call reports
	// each bad value.
	for (const auto& [key, least] : {std::pair<const char*, int>{"Model Relevant Output", 0}, {"Post-Processing", 0}, {"Smoothing Size", 1}})
		if (block.hasParam(key))
		{
			const std::optional<int> value = block.paramValue<int>(key);
			if (!value)
				continue;    // not a whole number: the reading says so
			if (*value < least)
			{
				refuse(key, fmt::format("it must be a whole number of at least {}", least));
				refused = true;
			}
			else
				taken.setParam(key, *value);
		}
	if (block.hasParam("Image Frames"))
		if (const std::optional<std::vector<int>> frames = block.paramValue<std::vector<int>>("Image Frames"))
		{
			if (frames->empty() || std::any_of(frames->begin(), frames->end(), [](int f) { return f < 0; }))
			{
				refuse("Image Frames", "it must list at least one frame offset, each 0 or more");
				refused = true;
			}
			else
				taken.setParam("Image Frames", *frames);
		}
	if (bool add = false; block.param("Add Bone Detection Channel", add))
		taken.setParam("Add Bone Detection Channel", add);
	// A value of the wrong kind was merely skipped above and does not set `refused`, so the other
	// keys still take effect.
	if (!refused)
		m_outlierDetection = std::move(taken);
}

void BoneSegmentationAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	BoneSegmentationBaseAlgorithm::configuration(properties);
	// Overwrites a block of this name that is already there instead of adding a second one beside
	// it.
	if (Properties* old = properties->subProperties("Outlier Detection"))
		*old = m_outlierDetection;
	else
		properties->addSubProperties(m_outlierDetection);
}

// Null stands for the current sweep. A sweep without a record gets a new one that is not sized to
// its frames, which is why callers compare their index with frames() before they use it.
SweepBoneResult& BoneSegmentationAlgorithm::record(const UltrasoundSweep* sweep)
{
	const UltrasoundSweep* key = sweep ? sweep : m_current;
	auto it = m_records.find(key);
	if (it == m_records.end())
		it = m_records.emplace(key, SweepBoneResult()).first;
	return it->second;
}

// Read-only counterpart of record(): it adds nothing and throws std::out_of_range for a sweep
// without a record. The public getters below pass that on, so before init() they throw rather than
// return something empty.
const SweepBoneResult& BoneSegmentationAlgorithm::existingRecord(const UltrasoundSweep* sweep) const
{
	const auto it = m_records.find(sweep ? sweep : m_current);
	if (it == m_records.end())
		throw std::out_of_range("invalid map<K, T> key");
	return it->second;
}

// The query to make before the throwing getters. True means that the record has a place for the
// frame, not that bone was found in it: the frame's lines may still be empty.
bool BoneSegmentationAlgorithm::isResultAvailable(int frame, const UltrasoundSweep* sweep) const
{
	const auto it = m_records.find(sweep ? sweep : m_current);
	return it != m_records.end() && frame >= 0 && frame < it->second.frames();
}

int BoneSegmentationAlgorithm::bestSlice(const UltrasoundSweep* sweep) const
{
	return existingRecord(sweep).bestSlice;
}

// A negative frame is mapped to frames(), one past the last index, so at() throws
// std::out_of_range for it just as for a frame that is too large. With 100 frames, -1 becomes
// at(100).
const std::vector<Eigen::Vector3d>& BoneSegmentationAlgorithm::detectedBone(int frame, const UltrasoundSweep* sweep) const
{
	return existingRecord(sweep).detectedBone.at(static_cast<size_t>(frame < 0 ? existingRecord(sweep).frames() : frame));
}

const std::vector<Eigen::Vector3d>& BoneSegmentationAlgorithm::segmentedBone(int frame, const UltrasoundSweep* sweep) const
{
	return existingRecord(sweep).segmentedBone.at(static_cast<size_t>(frame < 0 ? existingRecord(sweep).frames() : frame));
}

const std::vector<double>& BoneSegmentationAlgorithm::detectionConfidence(const UltrasoundSweep* sweep) const
{
	return existingRecord(sweep).detectionConfidence;
}

const std::vector<double>& BoneSegmentationAlgorithm::outlierness(const UltrasoundSweep* sweep) const
{
	return existingRecord(sweep).outlierness;
}

const std::vector<std::vector<double>>& BoneSegmentationAlgorithm::boneClassification(const UltrasoundSweep* sweep) const
{
	return existingRecord(sweep).boneClassification;
}

// Drops the results of all sweeps, cached maps included, and starts a record sized to each sweep.
// A reference obtained from record() before this call is no longer valid after it.
bool BoneSegmentationAlgorithm::init()
{
	m_records.clear();
	for (const UltrasoundSweep* s : m_sweeps)
		m_records[s] = SweepBoneResult(s->size());
	if (medianQualityThreshold)
		applyMedianQualityThreshold();
	return BoneSegmentationBaseAlgorithm::init();
}

// Predicts a frame on first request and hands out the cached map afterwards. Only a real
// prediction changes the base class's current frame; a cache hit leaves whichever frame was
// current, so callers that need this frame have to set it themselves. A failed prediction leaves
// the slot null and is tried again on the next call.
std::shared_ptr<SharedImage> BoneSegmentationAlgorithm::boneProbability(int frame)
{
	if (!m_current || frame < 0 || frame >= m_current->size())
		return nullptr;
	SweepBoneResult& r = record(m_current);
	// The record can be shorter than the sweep, for instance when record() has just created it.
	if (frame >= r.frames())
		return nullptr;
	std::shared_ptr<SharedImage>& cached = r.probability[static_cast<size_t>(frame)];
	if (!cached)
	{
		setCurrentFrame(m_current->getShared(frame));
		updatePrediction();
		cached = currentPrediction();
		r.boneClassification[static_cast<size_t>(frame)] = channelFractions();
	}
	return cached;
}

// Copies what the last detection() left in the base class, so it has to run before another frame
// is detected. `frame` must lie within the record; it is not checked here.
void BoneSegmentationAlgorithm::keepDetection(SweepBoneResult& r, int frame)
{
	r.detectedBone[static_cast<size_t>(frame)] = detectedPoints();
	r.detectionConfidence[static_cast<size_t>(frame)] = confidence();
	r.boneClassification[static_cast<size_t>(frame)] = channelFractions();
}

// Has to be called while the frame that tracking() worked on is still current, because that
// frame's pose is the one undone. For a pose that only shifts by 30 along z, the world point (5,
// 12, 30) becomes (5, 12, 0). Without a current frame the result is empty.
std::vector<Eigen::Vector3d> BoneSegmentationAlgorithm::segmentedInFrame() const
{
	// The refinement gives world points at the frame's pose; the record keeps
	// them in the frame's image coordinates.
	std::vector<Eigen::Vector3d> points;
	if (!currentFrame())
		return points;
	const Eigen::Matrix4d toFrame = currentFrame()->matrix().inverse();
	points.reserve(segmentedPoints().size());
	for (const Eigen::Vector3d& p : segmentedPoints())
		points.push_back((toFrame * p.homogeneous()).head<3>());
	return points;
}

// Scores every s-th frame and returns the one with the highest confidence, or -1 if there is none.
// The ends of the sweep are left out: 100 frames at a step of 5 search 5, 10, ... 90, and at a
// step of 1 search 1 to 98. One frame without a map ends the search with -1, while cancelling
// keeps the best found so far.
int BoneSegmentationAlgorithm::findBestSlice()
{
	const int n = m_current->size(), s = sliceStep;
	Progress::Task task(progress(), std::max(n - 1, 0), "Detecting bone...");
	int best = -1;
	// The lowest float, so that a score of zero or below can still win; on equal scores the
	// earlier frame stays.
	float bestScore = std::numeric_limits<float>::lowest();
	for (int i = std::max(s, 0); i < std::min(n - s, n - 1); ++i)
	{
		if (i % s != 0)
			continue;
		std::shared_ptr<SharedImage> probability = boneProbability(i);
		if (!probability)
			return -1;
		setCurrentPrediction(probability);
		detection();
		if (confidence() > bestScore)
		{
			bestScore = confidence();
			best = i;
		}
		task.setCurrentStep(i);
		if (task.wasCanceled())
			break;
	}
	Log::log(Log::Info, "", fmt::format("Best slice {} with a score of {}", best + 1, bestScore));
	return best;
}

// Leaves the best slice's index, points and confidence in the record, which computeSegmentation()
// starts from. False means that no model is loaded or no slice was chosen, and the caller then
// skips propagation.
bool BoneSegmentationAlgorithm::automaticDetection()
{
	Timer timer;
	if (!hasModel())
		return false;
	SweepBoneResult& r = record(m_current);
	const int b = findBestSlice();
	r.bestSlice = b;
	if (b < 0)
	{
		Log::log(Log::Warning, "", "Could not find best slice");
		return false;
	}
	// After the search the base class holds the detection of the last frame searched, not of the
	// best one, so detection runs again here. The map comes from the cache, so the model is not
	// run a second time.
	setCurrentPrediction(boneProbability(b));
	detection();
	keepDetection(r, b);
	Log::log(Log::Info, "", fmt::format("Automatic detection computed in {} s", timer.passedMs() / 1000.0));
	return true;
}

// Refines the best slice, then walks back to frame 0 and forward to the last frame. In both
// directions the neighbour nearer to the best slice is finished first, because frames off the step
// take their starting line from it. Without a valid best slice nothing is changed.
void BoneSegmentationAlgorithm::computeSegmentation()
{
	SweepBoneResult& r = record(m_current);
	const int b = r.bestSlice, n = std::min(m_current->size(), r.frames()), s = sliceStep;
	if (b < 0 || b >= n)
		return;
	Timer timer;
	setCurrentFrame(m_current->getShared(b));
	setDetectedPoints(r.detectedBone[static_cast<size_t>(b)]);
	tracking();
	r.segmentedBone[static_cast<size_t>(b)] = segmentedInFrame();

	Progress::Task task(progress(), n, "Propagating segmentation...");
	// With a step of 3 and best slice 6, frame 5 starts from the line of 6, frame 4 from that of
	// 5, and frame 3 gets a detection of its own. Each is then refined by tracking() on its own
	// image.
	auto step = [&](int i, int neighbour) {
		setCurrentFrame(m_current->getShared(i));
		if (i % s == 0)
		{
			setCurrentPrediction(boneProbability(i));
			// boneProbability may have made another frame current when it predicted.
			setCurrentFrame(m_current->getShared(i));
			detection();
			r.detectedBone[static_cast<size_t>(i)] = detectedPoints();
			r.detectionConfidence[static_cast<size_t>(i)] = confidence();
		}
		else
		{
			// Lines are recorded in image coordinates, so the neighbour's line can be used here
			// although the two poses differ. The neighbour's confidence is carried over as well,
			// while detectedBone stays empty for this frame.
			setDetectedPoints(r.segmentedBone[static_cast<size_t>(neighbour)]);
			r.detectionConfidence[static_cast<size_t>(i)] = r.detectionConfidence[static_cast<size_t>(neighbour)];
		}
		tracking();
		r.segmentedBone[static_cast<size_t>(i)] = segmentedInFrame();
	};
	// Counts the frames done while `i` runs backwards. For best slice 40 it ends at 40, and the
	// forward loop reports from 41 on, so the progress does not jump back.
	int k = 1;
	for (int i = b - 1; i >= 0; --i, ++k)
	{
		task.setCurrentStep(k);
		if (task.wasCanceled())
			break;
		step(i, i + 1);
	}
	for (int i = b + 1; i < n; ++i)
	{
		if (i % s == 0)
			task.setCurrentStep(i);
		if (task.wasCanceled())
			break;
		step(i, i - 1);
	}
	Log::log(Log::Info, "", fmt::format("Refinement computed in {} ms", timer.passedMs()));
}

// Goes through the stages in the order they run and names the first that explains the empty
// result: search, prediction, detection, then refinement. The offset test counts rows after
// rounding: 0.2 mm at 0.5 mm per row gives trunc(0.9) = 0 rows, so there is nothing to search,
// while 0.3 mm gives trunc(1.1) = 1.
std::string BoneSegmentationAlgorithm::whyNoBone() const
{
	const auto it = m_records.find(m_current);
	const int n = m_current ? m_current->size() : 0, s = sliceStep;
	std::string why;
	if (it == m_records.end() || it->second.bestSlice < 0)
	{
		// Repeats the loop bounds of findBestSlice() and has to follow any change to them. At a
		// step of 5, 10 frames leave nothing to search (5 >= 5), while 11 frames leave frame 5.
		if (std::max(s, 0) >= std::min(n - s, n - 1))
			return fmt::format("its {} frame{} leave{} no frame to search at a \"Slice Step\" of {} ({} never searched)", n, n == 1 ? "" : "s",
				n == 1 ? "s" : "", s, s == 1 ? "the first and the last frame are" : fmt::format("the first and the last {} frames are", s));
		// There were frames to search and still no best slice, which is what findBestSlice()
		// reports when a frame has no probability map.
		return "the model gave no bone probability for its frames" + (predictionError().empty() ? std::string(" (see the log)") : ": " + predictionError());
	}
	const SweepBoneResult& r = it->second;
	int detectedFrames = 0;
	size_t mostPoints = 0;
	for (const auto& points : r.detectedBone)
		if (!points.empty())
		{
			++detectedFrames;
			mostPoints = std::max(mostPoints, points.size());
		}
	if (detectedFrames == 0)
	{
		// The largest probability the model gave says whether the threshold
		// or the model left the frames without bone.
		float largest = -std::numeric_limits<float>::infinity();
		// Stays -1 when no map can be read, which selects the message without a largest value.
		// Starting from minus infinity lets a map of zeros or negative values still name its
		// frame.
		int where = -1;
		for (size_t f = 0; f < r.probability.size(); ++f)
			if (const MemImage* map = r.probability[f] ? r.probability[f]->mem() : nullptr)
				for (int y = 0; y < map->height(); ++y)
					for (int x = 0; x < map->width(); ++x)
						if (const float v = static_cast<float>(map->valueAsDouble(x, y)); v > largest)
						{
							largest = v;
							where = static_cast<int>(f);
						}
		why = where < 0 ? fmt::format("no frame reaches the \"Probability Threshold\" of {}", probabilityThreshold.value())
		                : fmt::format("no pixel of its frames' bone probability reaches the \"Probability Threshold\" of {}: the largest, {:.3g}, lies in frame {}",
		                              probabilityThreshold.value(), largest, where + 1);
	}
	else if (segmentationGradientFactor > 0.0f && std::trunc(segmentationOffset / workingResolution + 0.5) < 1.0)
		why = fmt::format("the model marked bone on {} frame{}, but a \"Segmentation Offset\" of {} mm leaves the refinement no row to search above "
		                  "the brightest pixel (at a \"Working Resolution\" of {} mm)",
		                  detectedFrames, detectedFrames == 1 ? "" : "s", segmentationOffset.value(), workingResolution.value());
	else if (removeSidePercent >= 1.0f)
		why = fmt::format("the model marked bone on {} frame{}, but a \"Remove Side Percent\" of {} drops every point of the lines",
		                  detectedFrames, detectedFrames == 1 ? "" : "s", removeSidePercent.value());
	else
		why = fmt::format("the model marked bone on {} frame{} (at most {} columns), but the frames hold no edge there brighter than a tenth of "
		                  "their range, so the refinement kept no point (see \"Margin Around Previous Seg\" and \"Segmentation Offset\")",
		                  detectedFrames, detectedFrames == 1 ? "" : "s", mostPoints);
	// Frames far larger than an ultrasound frame were imported without their pixel size.
	if (const SharedImage* frame = m_current->get(0))
	{
		const Eigen::Vector3d extent = frame->descriptor().extent();
		if (extent.x() > 250.0 || extent.y() > 250.0)
			why += fmt::format("; its frames are {:.0f} x {:.0f} mm, larger than ultrasound frames are: their pixel size ({:.3g} x {:.3g} mm) may be "
			                   "missing (the importer's sizeX and sizeY)",
			                   extent.x(), extent.y(), frame->descriptor().spacing().x(), frame->descriptor().spacing().y());
	}
	return why;
}

// Refuses unusable settings before the first prediction, then treats the sweeps one after another;
// a sweep without bone gives a warning and does not stop the rest. Results of an earlier run are
// gone once init() has been called. Each early return sets a status first, and outputChanged is
// only emitted on success.
void BoneSegmentationAlgorithm::compute()
{
	Timer timer;
	m_pointClouds.clear();
	// A caller that runs the algorithm once keeps only what it hands over;
	// without either output the segmentation, which a panel shows, would
	// end with the algorithm, and the run would pass for one that worked.
	if (singleUseInputs() && !exportPointCloud && !intermediateOutput)
	{
		setStatus(InvalidInput, "as configured it hands over nothing: its segmentation stays with the algorithm for a panel to show; set \"" +
			exportPointCloud.name() + "\" to 1 to keep the bone point cloud (or \"" + intermediateOutput.name() +
			"\" to 1 for the best slice's probability map)");
		return;
	}
	if (!init())
	{
		setStatus(Error, "the model could not be loaded from \"" + modelLocation() + "\": " + modelError());
		return;
	}
	// As the per-frame algorithm does: a working grid too fine for the
	// frames' memory, or coarser than the frames, is refused before the
	// first prediction.
	for (const UltrasoundSweep* s : m_sweeps)
		if (const std::string why = workingResolutionProblem(*s, workingResolution); !why.empty())
		{
			setStatus(Error, why);
			return;
		}
	const int count = static_cast<int>(m_sweeps.size());
	for (int p = 0; p < count; ++p)
	{
		Log::log(Log::Info, "", fmt::format("Detecting bone in sweep {}/{}...", p + 1, count));
		// The helpers called below work on m_current. After the loop it stays on the last sweep,
		// the one whose best slice takeOutput() hands over.
		m_current = m_sweeps[static_cast<size_t>(p)];
		if (automaticDetection())
		{
			// Propagation needs the best slice recorded by automaticDetection(), and the rating
			// compares the lines of neighbouring frames, so it has to wait until they are all in
			// place.
			computeSegmentation();
			detectOutliers();
		}
		// A sweep without bone is skipped; the user learns why rather than
		// finding an empty result.
		const SweepBoneResult& r = record(m_current);
		if (std::all_of(r.segmentedBone.begin(), r.segmentedBone.end(), [](const auto& line) { return line.empty(); }))
			Log::logf(Log::Warning, "", "No bone was found in sweep {}/{}: {}.", p + 1, count, whyNoBone());
	}
	Log::log(Log::Info, "", fmt::format("Segmentation computed in {} ms", timer.passedMs()));
	// A run in which the model saw no frame found nothing, it did not find that there is no bone.
	if (predictedFrames() == 0 && failedPredictions() > 0)
	{
		// Both counts are needed for this verdict: a sweep too short to be searched has no
		// prediction but no failure either, and is not blamed on the model.
		setStatus(Error, fmt::format("no frame could be predicted with the model \"{}\": {}", modelLocation(), predictionError()));
		return;
	}
	// Built after the loop because the outlierness limit needs the ratings of the sweeps. The
	// missing best slice matters only in the other branch, where its map would be the sole
	// product; bestSlice() cannot throw there, since init() made a record for each sweep.
	if (exportPointCloud)
		m_pointClouds = extractPointClouds(pointCloudSkip, pointCloudMaxOutlierness, nullptr);
	else if (singleUseInputs() && bestSlice(m_current) < 0)
	{
		// Only the best slice's map was asked for, and there is none to hand over.
		setStatus(Error, fmt::format("\"{}\" hands over the probability map of the last sweep's best slice, and no slice of that sweep was "
									 "searched to choose one; set \"{}\" to 1 to keep the point cloud of every sweep",
							 intermediateOutput.name(), exportPointCloud.name()));
		return;
	}
	setStatus(Success);
	outputChanged.emitSignal();
}

// Detects and refines a single frame on its own, without a best slice or neighbours, and loads the
// model on first use. Other frames of the record keep their results unless the record has to be
// replaced.
void BoneSegmentationAlgorithm::computeDetection(int frame)
{
	if (!m_current || frame < 0 || frame >= m_current->size())
	{
		Log::logf(Log::Warning, "", "Frame {} is not a frame of the sweep ({} frames); nothing was detected.", frame, m_current ? m_current->size() : 0);
		return;
	}
	if (!hasModel())
		init();
	// Fetched after init(), which empties m_records and would leave an earlier reference dangling.
	SweepBoneResult& r = record(m_current);
	// A record too short for the frame is replaced by one of full length, which discards what it
	// held.
	if (frame >= r.frames())
		r = SweepBoneResult(m_current->size());
	std::shared_ptr<SharedImage> probability = boneProbability(frame);
	// Set after boneProbability(), since a cached map leaves another frame current and tracking()
	// would then refine on the wrong image.
	setCurrentFrame(m_current->getShared(frame));
	setCurrentPrediction(probability);
	detection();
	keepDetection(r, frame);
	tracking();
	r.segmentedBone[static_cast<size_t>(frame)] = segmentedInFrame();
	setCurrentPrediction(nullptr);
	outputChanged.emitSignal();
}

// Rates how far each frame departs from the rest; 0 means plausible. The ratings are reset first,
// so an early return leaves no values of a previous run. If the named analysis can be created, its
// values are used; otherwise the lines' heights are compared.
void BoneSegmentationAlgorithm::detectOutliers()
{
	if (!m_current)
		return;
	SweepBoneResult& r = record(m_current);
	const int n = m_current->size();
	r.outlierness.assign(static_cast<size_t>(std::max(n, 0)), 0.0);
	const std::optional<std::string> configuration = m_outlierDetection.paramValue<std::string>("Model Configuration");
	if (!configuration || configuration->empty())
		return;
	DataList data;
	data.add(m_current);
	if (std::unique_ptr<Algorithm> analysis = FactoryRegistry::get().instantiateAlgorithm("DorvantOrtho.UltrasoundSweepAnalysis", data))
	{
		analysis->configure(&m_outlierDetection);
		analysis->compute();
		analysis.reset();
		// The analysis leaves its values in the sweep's properties, one per frame, with high
		// meaning plausible: 0.9 becomes an outlierness of 1.0 - 0.9 = 0.1. If the count does not
		// match the frames, the zeros stay and the height comparison is not tried.
		const std::optional<std::vector<double>> values = m_current->properties().paramValue<std::vector<double>>("SweepAnalysisOutput");
		if (values && static_cast<int>(values->size()) == n)
			for (int i = 0; i < n; ++i)
				r.outlierness[static_cast<size_t>(i)] = 1.0 - (*values)[static_cast<size_t>(i)];
		else
			Log::log(Log::Warning, "", "Problem during analysis of sweep outliers");
		return;
	}
	const int frames = std::min(n, r.frames());
	for (int i = 0; i < frames; ++i)
	{
		const auto& own = r.segmentedBone[static_cast<size_t>(i)];
		if (own.empty())
			continue;
		std::vector<double> heights;
		// The window runs from 200 frames before to 199 after and is cut at the sweep's ends:
		// frame 250 of 600 looks at 50 to 449. Frames without a line are passed over.
		for (int j = std::max(0, i - 200); j < std::min(i + 200, frames); ++j)
		{
			const auto& line = r.segmentedBone[static_cast<size_t>(j)];
			if (!line.empty())
				heights.push_back(line[line.size() / 2].y());
		}
		std::sort(heights.begin(), heights.end());
		// The frame's own line lies in the window, so `heights` is not empty here. For an even
		// count the upper middle value is taken: 40, 41, 42, 60 give index 2, thus 42, and the
		// frame at 60 rates 18. A line's height is the y of its middle point.
		const double median = heights[heights.size() / 2];
		r.outlierness[static_cast<size_t>(i)] = std::abs(median - own[own.size() / 2].y());
	}
}

void BoneSegmentationAlgorithm::computeCompoundedProbability()
{
	for (UltrasoundSweep* s : m_sweeps)
	{
		m_current = s;
		computeCompoundedProbabilityImpl(s);
	}
}

// Collects the probability maps of every s-th frame in a temporary sweep that has the source
// poses, compounds it and keeps the result in m_compounded, replacing a volume still held there.
// It calls init() and so discards earlier segmentations. An error leaves m_compounded as it was;
// cancelling compounds the maps gathered so far.
void BoneSegmentationAlgorithm::computeCompoundedProbabilityImpl(UltrasoundSweep* sweep)
{
	m_current = sweep;
	init();
	Timer timer;
	auto probabilities = std::make_unique<UltrasoundSweep>();
	// Each probability frame lies where its source frame lies.
	auto tracking = std::make_unique<TrackingSequence>();
	// Unlike the best-slice search this starts at frame 0: 100 frames at a step of 5 give 20 maps,
	// from frames 0 to 95.
	const int n = sweep->size(), s = sliceStep;
	{
		Progress::Task task(progress(), n, "Computing...");
		for (int i = 0; i < n; i += s)
		{
			task.setCurrentStep(i);
			if (task.wasCanceled())
				break;
			std::shared_ptr<SharedImage> probability = boneProbability(i);
			if (!probability)
			{
				Log::logf(Log::Error, "", "Error during probability map compounding: frame {} has no bone probability.", i);
				return;
			}
			// The cached map stays with the record, so the temporary sweep gets a copy, and
			// changes made to that sweep below do not reach the cache.
			std::shared_ptr<SharedImage> copy(probability->clone());
			const int index = probabilities->add(copy);
			if (sweep->hasTimestamps())
			{
				// Image and pose get the same timestamp so that they can be matched by time.
				// Without timestamps their order is the link, so one pose has to be added for each
				// map.
				probabilities->setTimestamp(sweep->timestamp(i), index);
				tracking->add(sweep->matrix(i), sweep->timestamp(i));
			}
			else
				tracking->add(sweep->matrix(i));
		}
	}
	if (probabilities->empty())
	{
		Log::log(Log::Error, "", "Error during probability map compounding");
		return;
	}
	probabilities->addTracking(std::move(tracking));
	probabilities->setUseTimestamps(sweep->useTimestamps() && sweep->hasTimestamps());
	probabilities->setSize(sweep->sizeX(), sweep->sizeY(), true);
	Selection all;
	all.setAll(probabilities->size());
	probabilities->setSelection(all);

	std::unique_ptr<SharedImageSet> volume;
	{
		GlSweepCompounding compounding(*probabilities);
		compounding.setMode(GlSweepCompounding::Mode(0));
		compounding.compute();
		OwningDataList output = compounding.takeOutput();
		// Taking the volume out of the list makes it independent of the compounding object and its
		// output, which both end with this scope.
		volume = output.extractFirstImage(Data::AnyKind, Data::AnyModality);
	}
	if (!volume || volume->empty() || !volume->mem(-1))
	{
		Log::log(Log::Error, "", "Error during probability map compounding");
		return;
	}
	auto converted = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(ImageProcessing::createFloat(*volume->mem(-1), 2)));
	// The converted image is built from the voxels alone, so the pose has to be copied over for
	// the volume to lie where the sweep was.
	converted->setMatrix(volume->matrix());
	m_compounded = converted;
	Log::log(Log::Info, "", fmt::format("Complete 3D detection performed in {}s", timer.passedMs() / 1000.0));
	outputChanged.emitSignal();
}

// Moves the products out, so a second call without a new run does not deliver them again. The best
// slice's map belongs to m_current, after compute() the last sweep; points and confidences stay in
// the records.
OwningDataList BoneSegmentationAlgorithm::takeOutput()
{
	OwningDataList list;
	if (intermediateOutput && m_current)
	{
		const auto it = m_records.find(m_current);
		if (it != m_records.end() && it->second.bestSlice >= 0 && it->second.bestSlice < it->second.frames())
			if (std::shared_ptr<SharedImage>& cached = it->second.probability[static_cast<size_t>(it->second.bestSlice)])
			{
				auto set = std::make_unique<SharedImageSet>();
				// This takes the map out of the cache, and the slot is cleared next.
				// boneProbability() then sees it as missing and predicts the frame again if asked.
				set->add(std::move(cached));
				cached.reset();
				list.add(std::move(set));
			}
	}
	if (m_compounded)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::move(m_compounded));
		m_compounded.reset();
		list.add(std::move(set));
	}
	for (auto& cloud : m_pointClouds)
		list.add(std::move(cloud));
	// The moved-from entries have to go, or the next call would add empty pointers to its list.
	m_pointClouds.clear();
	return list;
}

}    // namespace Talvoren::US
