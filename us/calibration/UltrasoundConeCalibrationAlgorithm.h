#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Talvoren {
class DataList;
class PointsOnImage;
class Progress;
class SharedImageSet;
template <typename T>
class TypedImage;
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundCalibration;
class UltrasoundSweep;

/// One cone tip found in one sweep.
struct DetectedTip
{
	int sweep = 0;
	int frame = 0;
	/// The tip in the frame's image coordinates (mm).
	Eigen::Vector3d imagePosition = Eigen::Vector3d::Zero();
	/// The tip in world coordinates under the sweep's calibration at detection.
	Eigen::Vector3d worldPosition = Eigen::Vector3d::Zero();
	/// Peak of the smoothed height above the base line (label-map pixels).
	double height = 0.0;
	/// The sensor pose of the frame (tracker coordinates, without the calibration).
	Eigen::Matrix4d trackingMatrix = Eigen::Matrix4d::Identity();
};

/// Pixel count and bounds of one connected component (z stays 0 in 2D).
struct ComponentBounds
{
	int count = 0;
	Eigen::Vector3i min{2147483647, 2147483647, 0};
	Eigen::Vector3i max{0, 0, 0};
};

/// The probe calibration from two or more tracked sweeps over a phantom of
/// cones standing on a flat plate.
///
/// A learned model (or label maps handed over with `setSegmentations`) marks
/// the plate (1) and the cones (other values) in every frame. Per frame the
/// plate is fitted by a line and everything beyond it erased; the remaining
/// blobs are followed from frame to frame by the overlap of their boxes, and
/// the frame in which a cone stands tallest gives its tip. Tips of equal
/// height in different sweeps are matched, a RANSAC over the matches proposes
/// calibrations, the image content of the sweeps rates them
/// (`UltrasoundCalibration`) and refines the best, which every sweep then
/// carries.
///
/// The sweeps' registrations are left as they were found. A run that fails
/// leaves every sweep's calibration as it was before `compute`. Label maps
/// and tracked cones are cached per sweep (entry i for sweep i) until
/// "modelPath" changes. The sweeps are not owned; the image-based steps need
/// the OpenGL context current.
class UltrasoundConeCalibrationAlgorithm : public Algorithm
{
public:
	/// One cone followed through the frames of one sweep.
	class TrackedCone
	{
	public:
		TrackedCone(int sweep, int frame, double height, const Geometry::AlignedRectangle2D& box, const Eigen::Vector3d& tipPixel);

		void addDetection(int frame, double height, const Geometry::AlignedRectangle2D& box, const Eigen::Vector3d& tipPixel);
		/// How much of `box` (a blob of `frame`) the cone's last box covers:
		/// 0 when the cone was last seen in `frame` itself or three or more
		/// frames before it, or when the boxes share no area.
		double overlap(int frame, const Geometry::AlignedRectangle2D& box) const;

		int sweep = 0;
		int lastFrame = 0;
		std::vector<int> frames;
		/// Per detection: the blob's highest pixel's height above the base line (pixels).
		std::vector<double> heights;
		/// Per detection: the blob's highest pixel (pixel coordinates).
		std::vector<Eigen::Vector3d> tipPixels;
		Geometry::AlignedRectangle2D box;
	};

	/// Pairs of tips taken to be the same cone, each with its three equations
	/// in the calibration's first two rotation columns and translation.
	struct Matches
	{
		std::vector<Eigen::Matrix<double, 3, 9>> lhs;
		std::vector<Eigen::Vector3d> rhs;
		std::vector<DetectedTip> first;
		std::vector<DetectedTip> second;

		void add(const DetectedTip& a, const DetectedTip& b);
		size_t size() const { return lhs.size(); }
	};

	struct EstimatedCalibration
	{
		Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
		Eigen::Matrix<double, 9, 1> parameters = Eigen::Matrix<double, 9, 1>::Zero();
		double ransacScore = 0.0;
		double imageScore = 0.0;
	};

	/// Two or more selected items, all tracked ultrasound sweeps with frames.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its results are the sweeps with the calibration found; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	explicit UltrasoundConeCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps);
	~UltrasoundConeCalibrationAlgorithm() override;

	/// Status 0 when a calibration was refined and set on every sweep; 1
	/// otherwise, with a level-4 message and the sweeps as they were. Sweeps
	/// whose matched tips disagree under the refined calibration (a pair
	/// median beyond `tipsAgreeWithin`: the phantom moved) end the run so
	/// too, the message naming the moved sweep where `judgeLeftOut` tells
	/// it. A sweep
	/// without poses, or whose frames all stand at one pose, is refused
	/// before any frame is labelled.
	void compute() override;

	/// One 8-bit label map per sweep with the sweep's frame count, used in
	/// place of the model for sweeps not segmented yet. Anything else is
	/// refused (false, level-3 message) and the earlier list stays.
	bool setSegmentations(std::vector<SharedImageSet*> segmentations);

	/// The first sweep's calibration before the first `compute`; the identity until then.
	const Eigen::Matrix4d& originalCalibration() const { return m_originalCalibration; }

	/// Segments sweep i when it has no label map yet, tracks its cones and
	/// appends its tips to `tips()`; the number of tips appended.
	int detectTips(int sweepIndex);
	/// Tracks the cones of an 8-bit label map of sweep i, erasing beyond
	/// each frame's base line and writing track labels (2 for the first cone,
	/// 3 for the next, ... up to 255) into the map.
	std::vector<TrackedCone> detectCones(SharedImageSet* labelMap, int sweepIndex);

	/// Connected components (8-connected) of the non-zero pixels of an 8-bit
	/// frame, with the bounds of each label (entry 0: the background).
	static std::unique_ptr<TypedImage<unsigned short>> labelComponents(const TypedImage<unsigned char>& image, std::vector<ComponentBounds>& bounds);
	/// Correlation of values and kernel where the kernel lies wholly inside
	/// (values.size() - kernel.size() + 1 values; none when shorter).
	static std::vector<double> correlateValid(const std::vector<double>& values, const std::vector<double>& kernel);

	const std::vector<DetectedTip>& tips() const { return m_tips; }
	const std::vector<TrackedCone>& acceptedCones() const { return m_acceptedCones; }
	const std::vector<EstimatedCalibration>& candidates() const { return m_candidates; }
	const Matches& matches() const { return m_matches; }
	/// Label map of sweep i (null when not segmented yet or when its segmentation failed).
	SharedImageSet* segmentation(int i) const;
	/// Tracked cones of sweep i (empty when not segmented).
	const std::vector<TrackedCone>& trackedCones(int i) const;
	/// Fiducial pairs of the tip annotations, by run name and annotation name.
	const std::map<std::string, std::map<std::string, std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>>>>& fiducials() const
	{
		return m_fiducials;
	}

	/// Candidate calibrations from matches (see the class description): the
	/// kept RANSAC results after their refit, best first.
	std::vector<EstimatedCalibration> runRANSAC(const Matches& matches);
	/// The calibration that best maps the matches' tips onto each other:
	/// the least-squares solution for the first two rotation columns and the
	/// translation, made rigid, its translation solved again. False with a
	/// level-4 message and the estimate untouched for fewer than 3 indices;
	/// false with the estimate filled when the residual norm of the fit
	/// exceeds `threshold` (mm).
	static bool fitCalibration(const Matches& matches, const std::vector<int>& indices, EstimatedCalibration& estimate, double threshold);
	/// The rotation nearest the two columns a linear least-squares fit of
	/// `a` · u = `b` gives in u's first six entries (the third is their cross
	/// product); directions the rows leave open take no part.
	static Eigen::Matrix3d rotationOfLinearFit(const Eigen::MatrixXd& a, const Eigen::VectorXd& b);
	/// How far apart the matched tips of two sweeps lie under a calibration,
	/// for the pair of sweeps whose median distance (mm) is largest: the
	/// sweeps and that median; {-1, -1, 0} without matches. Sweeps whose
	/// cones stood elsewhere (the phantom moved in between) give a median far
	/// above the tips' own scatter under any calibration. `sweep` names the
	/// sweep that agrees with none of the others when one clearly stands out
	/// (its closest pair median at least twice every other sweep's closest),
	/// else -1; `sweepMedian` is that sweep's closest pair median: a
	/// calibration fitted to all sweeps spreads one sweep's bump over every
	/// pair, so the largest pair need not hold the moved sweep.
	struct Disagreement
	{
		int first = -1;
		int second = -1;
		double median = 0.0;
		int sweep = -1;
		double sweepMedian = 0.0;
		/// Every pair's median, for the log.
		std::map<std::pair<int, int>, double> pairs;
	};
	static Disagreement largestDisagreement(const Matches& matches, const Eigen::Matrix4d& calibration);
	/// Median distance (mm) within which the matched tips of two sweeps meet
	/// under a calibration that fits both. Sweeps of a phantom that stood
	/// still give pair medians of a few tenths (0.18 mm on the phantom tool's
	/// sweeps with their label maps, at most 0.26 mm on three of its sweeps
	/// labelled by the shipped model), four times below this. A calibration
	/// fitted to all sweeps absorbs most of a bump: three sweeps, one moved by
	/// 3.9 mm, gave pair medians of 1.08 and 1.22 mm against 0.29 mm for the
	/// two that agree, which a bound of 2 mm would let pass.
	static constexpr double tipsAgreeWithin = 1.0;
	/// What is wrong with sweeps that disagree, naming the sweep that
	/// stands out or else the pair furthest apart; empty when the largest
	/// pair median stays within `tipsAgreeWithin`.
	static std::string disagreementDescription(const Disagreement& disagreement);
	/// How the matches fit when the phantom is taken to have stood elsewhere
	/// in one sweep only: one calibration for every sweep and a shift (mm,
	/// world) of that sweep's tips, fitted by least squares over the matches
	/// left after dropping those far off (wrong pairs). `pairs` holds every
	/// pair's median distance with the shift taken off; `largestMedian` the
	/// largest of them. The fit needs no more than the matches: it also
	/// tells a moved sweep where the sweeps left without it would not
	/// determine a calibration of their own.
	struct MovedSweepFit
	{
		Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
		Eigen::Vector3d shift = Eigen::Vector3d::Zero();
		double largestMedian = 0.0;
		std::map<std::pair<int, int>, double> pairs;
	};
	/// {} (no pairs) with fewer than four matches.
	static MovedSweepFit fitWithSweepMoved(const Matches& matches, int sweep);
	/// Which sweep the others agree without. Sweep k is left out in turn:
	/// where the sweeps left (`determined[k]`) determine a calibration, the
	/// RANSAC of the run fits one to their matches alone and their pairs'
	/// medians under it must stay within `tipsAgreeWithin`; elsewhere (the
	/// two sweeps left of three) the matches must fit with sweep k's tips
	/// shifted (`fitWithSweepMoved`). `moved` is the one sweep whose leaving
	/// out makes the others agree, -1 when none or several do.
	struct LeftOutVerdict
	{
		int moved = -1;
		/// Per sweep: whether the others agree without it.
		std::vector<bool> agrees;
		/// Per sweep: the largest pair median (mm) without it.
		std::vector<double> medians;
	};
	LeftOutVerdict judgeLeftOut(const Matches& matches, int sweeps, const std::vector<bool>& determined);
	/// The level-4 message that ends a run whose sweeps disagree: the
	/// description and what leaving each sweep out told.
	/// `otherSweepsDetermine`: whether the sweeps but the moved one determine
	/// a calibration of their own.
	static std::string disagreementFailure(const Disagreement& disagreement, const LeftOutVerdict& verdict, bool otherSweepsDetermine);
	/// Whether a predicted label map can stand for the sweep: one 8-bit
	/// frame per sweep frame, each of the same extent (mm).
	static bool predictionCovers(const SharedImageSet& prediction, const SharedImageSet& sweep);
	/// Pairs every two tips of different sweeps whose heights differ by at most "heightEps".
	Matches matchTips(const std::vector<DetectedTip>& tips) const;

	Parameter<std::string> modelPath{"modelPath", "Models/ConesCalibration.yaml", this};
	Parameter<double> phantomScale{"phantomScale", 1.0, this};
	Parameter<double> heightEps{"heightEps", 3.0, this};
	Parameter<int> imageFrames{"imageFrames", 30, this};
	Parameter<int> imageBasedRepeats{"imageBasedRepeats", 2, this};
	Parameter<int> smoothing{"smoothing", 5, this};
	Parameter<int> minFrames{"minFrames", 10, this};
	Parameter<double> eps{"eps", 10.0, this};
	Parameter<int> ransacIterations{"ransacIterations", 50000, this};
	Parameter<int> ransacKeepBest{"ransacKeepBest", 5, this};
	Parameter<double> optimizationThreshold{"optimizationThreshold", 10.0, this};
	Parameter<bool> debugMode{"debugMode", false, this};

private:
	/// The log of this algorithm's category, and a number as the log writes it;
	/// the run and the tips' detection and matching both write them.
	static void coneCalibrationLog(int level, const std::string& message);
	static std::string coneCalibrationNumber(double v);

	void computeFiducialPoints(const std::string& runName);
	std::unique_ptr<UltrasoundCalibration> createCalibrationAlgorithm(const std::vector<UltrasoundSweep*>& sweeps, int similarityMode, bool temporal,
	                                                                   Progress* progress) const;
	/// The rating and refinement; true when a calibration was applied.
	bool rateAndRefine(std::vector<EstimatedCalibration> found, Progress::Task& task);
	/// The label map sweep i is tracked on: a copy of the supplied one or the model's prediction.
	std::unique_ptr<SharedImageSet> obtainLabelMap(int sweepIndex);
	void takeFirstRunState();
	/// What the detection limits (pixels) are multiplied by for this label
	/// map: "phantomScale" for label maps of 0.5 mm pixels, and as much more
	/// as its pixels are finer (the limits stand for millimetres); just
	/// "phantomScale" when its spacing is not in millimetres.
	double limitScale(const SharedImageSet& labelMap) const;

	std::vector<DetectedTip> m_tips;
	std::vector<TrackedCone> m_acceptedCones;
	std::vector<EstimatedCalibration> m_candidates;
	Matches m_matches;
	std::map<std::string, std::map<std::string, std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>>>> m_fiducials;
	Eigen::Matrix4d m_originalCalibration = Eigen::Matrix4d::Identity();
	bool m_firstRunDone = false;
	std::vector<UltrasoundSweep*> m_sweeps;
	/// Entry i belongs to sweep i; null until segmented (or after a failed segmentation).
	std::vector<std::unique_ptr<SharedImageSet>> m_segmentations;
	std::vector<SharedImageSet*> m_suppliedSegmentations;
	std::unordered_map<std::string, std::vector<std::shared_ptr<PointsOnImage>>> m_tipAnnotations;
	std::string m_lastModelPath;
	std::vector<std::vector<TrackedCone>> m_trackedCones;
};

}    // namespace Talvoren::US
