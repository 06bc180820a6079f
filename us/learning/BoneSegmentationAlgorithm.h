#pragma once

#include "sdk/core/Properties.h"
#include "us/learning/BoneSegmentationBaseAlgorithm.h"

#include <map>
#include <memory>
#include <vector>

namespace Talvoren {
class PointCloud;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// What the bone segmentation found in one sweep, frame by frame. Points are
/// in the frame's own image coordinates (millimetres about the frame's
/// centre), so that a frame's pose, now or after a change of tracking, maps
/// them into the world.
struct SweepBoneResult
{
	SweepBoneResult() = default;
	explicit SweepBoneResult(int frames);
	int frames() const { return static_cast<int>(segmentedBone.size()); }

	int bestSlice = -1;
	std::vector<std::shared_ptr<SharedImage>> probability;
	std::vector<std::vector<Eigen::Vector3d>> detectedBone;
	std::vector<std::vector<Eigen::Vector3d>> segmentedBone;
	std::vector<double> detectionConfidence;
	std::vector<double> outlierness;
	std::vector<std::vector<double>> boneClassification;
};

/// Segments the bone surface in every frame of tracked sweeps: the frame of
/// the most confident detection (the best slice) is segmented first and the
/// segmentation is carried frame by frame towards both ends, with a fresh
/// detection on every "Slice Step"-th frame. Frames are then rated for
/// plausibility (outlierness), and on request the segmented frames of all
/// sweeps become bone point clouds, or a sweep's bone probabilities are
/// compounded into a volume.
///
/// Each frame's prediction, the costly step, runs at most once between two
/// `init`s: every step draws on one cache per sweep.
class BoneSegmentationAlgorithm : public BoneSegmentationBaseAlgorithm
{
public:
	/// At least one sweep (`createCompatible` makes sure).
	explicit BoneSegmentationAlgorithm(std::vector<UltrasoundSweep*> sweeps);
	~BoneSegmentationAlgorithm() override;

	/// Only sweeps, at least one.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// Not past the deletion of one of its sweeps, which it keeps pointers to.
	bool survivesDataDeletion(const Data* data) const override;

	void compute() override;
	/// The best slice's probability map (with "Intermediate Output"), the
	/// compounded probability and the point clouds, once.
	OwningDataList takeOutput() override;

	/// Detection and segmentation of one frame of the current sweep; a frame
	/// outside the sweep is refused with a warning.
	void computeDetection(int frame);
	/// Segmentation of the current sweep from its best slice outwards.
	void computeSegmentation();
	/// Each sweep's step frames' probabilities compounded into one volume.
	void computeCompoundedProbability();
	/// Rates every frame of the current sweep.
	virtual void detectOutliers();
	/// The bone point clouds of all sweeps (see the guide, "Bone surfaces").
	std::vector<std::unique_ptr<PointCloud>> extractPointClouds(int skip, double maxOutlierness, std::vector<double>* pointOutlierness = nullptr) const;

	/// Whether the sweep (null: the current one) has a record holding `frame`.
	bool isResultAvailable(int frame, const UltrasoundSweep* sweep = nullptr) const;

	// Read-only views of a sweep's record (null: the current sweep); a sweep
	// without a record throws std::out_of_range "invalid map<K, T> key", a
	// frame outside it std::out_of_range too.
	int bestSlice(const UltrasoundSweep* sweep = nullptr) const;
	const std::vector<Eigen::Vector3d>& detectedBone(int frame, const UltrasoundSweep* sweep = nullptr) const;
	const std::vector<Eigen::Vector3d>& segmentedBone(int frame, const UltrasoundSweep* sweep = nullptr) const;
	const std::vector<double>& detectionConfidence(const UltrasoundSweep* sweep = nullptr) const;
	const std::vector<double>& outlierness(const UltrasoundSweep* sweep = nullptr) const;
	const std::vector<std::vector<double>>& boneClassification(const UltrasoundSweep* sweep = nullptr) const;
	UltrasoundSweep* sweep() const { return m_current; }
	const std::vector<UltrasoundSweep*>& sweeps() const { return m_sweeps; }
	const Properties& outlierDetection() const { return m_outlierDetection; }

	Parameter<int> sliceStep{"Slice Step", 1, this};
	Parameter<bool> intermediateOutput{"Intermediate Output", false, this};
	Parameter<bool> exportPointCloud{"Export Point Cloud", false, this};
	Parameter<int> pointCloudSkip{"Point Cloud Skip", 0, this};
	Parameter<bool> exportAllRelative{"Export All Relative Point Clouds", false, this};
	Parameter<bool> exportFrameBased{"Export Frame-based Point Clouds", false, this};
	Parameter<double> pointCloudMaxOutlierness{"Point Cloud Max Outlierness", 1.0, this};

	bool init() override;

protected:
	bool automaticDetection();
	int findBestSlice();
	std::shared_ptr<SharedImage> boneProbability(int frame);
	void computeCompoundedProbabilityImpl(UltrasoundSweep* sweep);

	/// The record of a sweep, created when missing.
	SweepBoneResult& record(const UltrasoundSweep* sweep);
	const SweepBoneResult& existingRecord(const UltrasoundSweep* sweep) const;

private:
	/// Takes the known keys of the "Outlier Detection" block, each checked;
	/// a refused value leaves the block as it was.
	void configureOutlierDetection(const Properties& block);
	std::unique_ptr<PointCloud> collectDetectionPointCloud(int skip, double threshold, std::vector<double>* pointOutlierness) const;
	/// Stores the base's detection (points, confidence, classification) for a frame.
	void keepDetection(SweepBoneResult& r, int frame);
	/// The base's segmented points in the current frame's image coordinates.
	std::vector<Eigen::Vector3d> segmentedInFrame() const;
	void applyMedianQualityThreshold();
	/// Why the current sweep has no segmented bone, for the warning that skips it.
	std::string whyNoBone() const;

	std::vector<UltrasoundSweep*> m_sweeps;
	UltrasoundSweep* m_current = nullptr;
	std::map<const UltrasoundSweep*, SweepBoneResult> m_records;
	std::vector<std::unique_ptr<PointCloud>> m_pointClouds;
	std::shared_ptr<SharedImage> m_compounded;
	Properties m_outlierDetection{"Outlier Detection"};
};

}    // namespace Talvoren::US
