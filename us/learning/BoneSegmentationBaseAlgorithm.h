#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/FilesBesideResults.h"

#include <Eigen/Core>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class ImageResamplingAlgorithm;
class MemImage;
class SharedImage;
class SharedImageSet;
namespace ML {
class MachineLearningModel;
}
}    // namespace Talvoren

namespace Talvoren::US {

/// Finds the bone surface in 2D ultrasound frames, one frame at a time: a
/// learned model turns the frame into a bone-probability map, the bone is
/// detected in the map as one point per image column, and the points are
/// refined on the frame itself into a smooth surface line.
///
/// With a second image set of reference labels (8-bit, one map per frame: 1
/// bone, 2 other bright structures, 0 else), each frame's line is scored
/// against its labels (precision: the share of the points that fall on bone;
/// recall: the share of the labelled bone's width they cover); the scores go
/// to the log and to the tab-separated "Stats File".
///
/// Output: one image per frame, the probability map, or with reference
/// labels a mark image (the label map's grid, 1 where a surface point fell).
class BoneSegmentationBaseAlgorithm : public Algorithm, public FilesBesideResults
{
public:
	struct PredictionMap
	{
		std::shared_ptr<SharedImage> image;    ///< the probability map; null on failure
		std::vector<double> channelFractions;
	};
	struct DetectionResult
	{
		/// One point per column (the map's image coordinates, millimetres), ordered by column.
		std::vector<Eigen::Vector3d> points;
		double confidence = -1.0;
	};
	/// One scored frame of the reference labels.
	struct FrameRecord
	{
		int frame = 0;    ///< 1-based
		float confidence = 0.0f;
		float precision = 0.0f;
		float recall = 0.0f;
	};

	/// The frames; the reference labels may be absent. Logs a warning once
	/// when the frames' properties say they are not stored top-down.
	explicit BoneSegmentationBaseAlgorithm(SharedImageSet& images, SharedImageSet* labels = nullptr);
	~BoneSegmentationBaseAlgorithm() override;

	/// One set of 2D frames, optionally followed by an 8-bit label set of as
	/// many frames whose focus image has the size of the frames' focus image.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	/// Loads the model when none is loaded. False (with the error "ML model
	/// could not be generated.") when the model cannot be made.
	virtual bool init();
	/// Forgets the current frame's points and confidence.
	void reset();

	/// Runs every frame: prediction, detection, refinement and, with
	/// reference labels, scoring; then writes the statistics file.
	void compute() override;
	/// The statistics file, when "Stats File" names one.
	std::vector<File> filesBesideResults() const override;
	OwningDataList takeOutput() override;

	void configure(const Properties* properties) override;

	// The per-frame steps, on the current frame.
	void setCurrentFrame(std::shared_ptr<SharedImage> frame) { m_currentFrame = std::move(frame); }
	/// The model's map of the current frame (depth-weighted when asked for).
	PredictionMap computePredictionMap();
	/// The bone in a one-channel float map.
	DetectionResult computeDetectedBone(const SharedImage& map) const;
	/// The surface line on the current frame from detected points (world
	/// coordinates of the frame's pose).
	std::vector<Eigen::Vector3d> computeSegmentedBone(const std::vector<Eigen::Vector3d>& detected);
	/// The current frame's prediction (null when it fails) and channel fractions.
	virtual void updatePrediction();
	/// Detection on the current prediction; without a prediction the
	/// previous frame's points and confidence stay.
	virtual void detection();
	/// Refinement of the current frame from the detected points.
	virtual void tracking();

	const std::shared_ptr<SharedImage>& currentFrame() const { return m_currentFrame; }
	const std::shared_ptr<SharedImage>& currentPrediction() const { return m_prediction; }
	void setCurrentPrediction(std::shared_ptr<SharedImage> prediction) { m_prediction = std::move(prediction); }
	/// The points `tracking` starts from (the map's image coordinates).
	void setDetectedPoints(std::vector<Eigen::Vector3d> points) { m_detected = std::move(points); }
	const std::vector<Eigen::Vector3d>& detectedPoints() const { return m_detected; }
	const std::vector<Eigen::Vector3d>& segmentedPoints() const { return m_segmented; }
	float confidence() const { return m_confidence; }
	const std::vector<double>& channelFractions() const { return m_channelFractions; }
	const std::vector<FrameRecord>& records() const { return m_records; }
	bool hasModel() const { return m_model != nullptr; }
	/// The "Prediction Model" as messages name it: a file path relative to
	/// the working folder made absolute, a name the plug-in's model
	/// repository serves as it is.
	std::string modelLocation() const;
	/// Why the model could not be made by the last `init` (empty when it was).
	const std::string& modelError() const { return m_modelError; }
	/// Predictions made and failed since the last `init`, and why the last one failed.
	int predictedFrames() const { return m_predictedFrames; }
	int failedPredictions() const { return m_failedPredictions; }
	const std::string& predictionError() const { return m_predictionError; }

	/// How a frame's surface points meet its label map.
	struct FrameScore
	{
		int hits = 0;              ///< points on label 1
		int evaluated = 0;         ///< points on label 1 or 2
		int covered = 0;           ///< columns from the leftmost to the rightmost hit
		int referenceWidth = 0;    ///< columns from the leftmost to the rightmost pixel of label 1
		bool scored() const { return evaluated > 0 && referenceWidth > 0; }
		float precision() const { return static_cast<float>(hits) / static_cast<float>(evaluated); }
		float recall() const { return static_cast<float>(covered) / static_cast<float>(referenceWidth); }
	};
	/// Scores points given in the label map's image coordinates (millimetres
	/// about its centre; a point outside counts at the nearest border pixel)
	/// and marks each point's pixel with 1 in `marks` (the map's size) when given.
	/// Why the frames cannot be refined on a working grid of this pixel size
	/// (mm): too fine for the memory, or so coarse that fewer than two of
	/// its pixels fit across the frames. Empty when they can; the first
	/// cause is also logged with its detail.
	static std::string workingResolutionProblem(const SharedImageSet& images, double resolution);
	static FrameScore scoreFrame(const std::vector<Eigen::Vector3d>& points, const MemImage& labels, MemImage* marks = nullptr);

	/// The statistics file's text for the records: frame, precision, recall,
	/// confidence and normalised confidence, tab-separated, one line each.
	static std::string statisticsText(const std::vector<FrameRecord>& records);

	// In the order `configuration` writes them.
	Parameter<bool> useLegacyAlgorithm{"Use Legacy Algorithm", false, this};
	Parameter<double> workingResolution{"Working Resolution", 0.35, this};
	Parameter<int> frameStep{"Frame Step", 15, this};
	Parameter<int> splinePoints{"Spline Points", 0, this};
	Parameter<float> probabilityThreshold{"Probability Threshold", 0.3f, this};
	Parameter<float> depthPenalization{"Depth Penalization", 0.0f, this};
	Parameter<double> marginAroundDetection{"Margin Around Detection", 2.5, this};
	Parameter<double> marginAroundPreviousSeg{"Margin Around Previous Seg", 1.0, this};
	Parameter<double> maskSmoothingScale{"Mask Smoothing Scale", 2.5, this};
	Parameter<float> segmentationThreshold{"Segmentation Threshold", 0.2f, this};
	Parameter<float> segmentationGradientFactor{"Segmentation Gradient Factor", 5.0f, this};
	Parameter<double> segmentationOffset{"Segmentation Offset", 1.0, this};
	Parameter<int> segmentationSmoothness{"Segmentation Smoothness", 3, this};
	Parameter<float> removeSidePercent{"Remove Side Percent", 0.0f, this};
	Parameter<double> qualityThreshold{"Quality Threshold", 0.5, this};
	Parameter<bool> medianQualityThreshold{"Median Quality Threshold", false, this};
	/// A model description on disk, else "Models/..." of the plug-in's model repository.
	Parameter<std::string> predictionModel{"Prediction Model", "Models/BoneSegmentation-Torch.yaml", this};
	Parameter<std::string> statsFile{"Stats File", "", this};

private:
	void evaluateFrame(int frame, SharedImageSet& output);
	/// Why the statistics file could not be written, or empty (also when none is asked for).
	std::string writeStatistics() const;

	SharedImageSet& m_images;
	SharedImageSet* m_labels = nullptr;
	std::shared_ptr<SharedImage> m_currentFrame;
	std::unique_ptr<SharedImageSet> m_output;
	std::unique_ptr<ImageResamplingAlgorithm> m_resampler;
	std::shared_ptr<SharedImage> m_prediction;
	std::vector<Eigen::Vector3d> m_detected;
	std::vector<Eigen::Vector3d> m_segmented;
	float m_confidence = -1.0f;
	std::vector<double> m_channelFractions;
	std::unique_ptr<ML::MachineLearningModel> m_model;
	std::string m_loadedModel;    // the "Prediction Model" the loaded model came from
	std::string m_modelError;
	int m_predictedFrames = 0;
	int m_failedPredictions = 0;
	std::string m_predictionError;
	std::vector<FrameRecord> m_records;
	// Why a run with reference labels found no bone in any frame.
	int m_framesWithoutBone = 0;
	float m_largestProbability = -std::numeric_limits<float>::infinity();
};

}    // namespace Talvoren::US
