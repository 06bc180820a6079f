/*
 * Finds the tips of a phantom's cones in tracked ultrasound sweeps, pairs them across sweeps and
 * checks whether one calibration brings the pairs together. detectTips gets a label map, has
 * detectCones follow the cone blobs from frame to frame, and turns each series that is long and
 * tall enough into a tip with its sensor pose. matchTips pairs tips of similar height, and each
 * pair becomes three linear equations in the calibration. If the pairs still lie apart under the
 * fitted calibration, judgeLeftOut tests the sweeps one by one for having been moved, and
 * disagreementFailure words the outcome.
 */
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/Pose.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/core/RANSAC.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/DataComponentList.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GeometryFitting.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ReplaceLabelsValuesOperation.h"
#include "sdk/ml/ResampleOperation.h"
#include "sdk/seg/Line2DReferenceShape.h"
#include "us/calibration/ConeTipRefinement.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <utility>

namespace Talvoren::US {

namespace {

/// The pixel size (mm) the detection limits are given for at phantom scale 1:
/// the model's grid.
constexpr double coneCalibrationLimitSpacing = 0.5;

}    // namespace

// ---- Tracked cones and matches ----

UltrasoundConeCalibrationAlgorithm::TrackedCone::TrackedCone(int sweepIndex, int frame, double height, const Geometry::AlignedRectangle2D& coneBox,
                                                             const Eigen::Vector3d& tipPixel)
    : sweep(sweepIndex)
    , lastFrame(frame)
    , frames{frame}
    , heights{height}
    , tipPixels{tipPixel}
    , box(coneBox)
{
}

// Each detection adds one entry to frames, heights and tipPixels alike, so that one index
// addresses the same section in all three; detectTips relies on this. Only the newest box and
// frame are kept for tracking, so detections must arrive in ascending frame order.
void UltrasoundConeCalibrationAlgorithm::TrackedCone::addDetection(int frame, double height, const Geometry::AlignedRectangle2D& coneBox,
                                                                   const Eigen::Vector3d& tipPixel)
{
	frames.push_back(frame);
	heights.push_back(height);
	box = coneBox;
	lastFrame = frame;
	tipPixels.push_back(tipPixel);
}

// Scores how much of the other box the cone's latest box covers, from 0 to 1. A cone may miss one
// frame: last seen on frame 10, it can continue on 11 or 12 but not on 13. A score of 0 on its own
// last frame keeps it from taking two blobs of one frame. The share is relative to the new box, so
// a small section inside a large one scores 1.
double UltrasoundConeCalibrationAlgorithm::TrackedCone::overlap(int frame, const Geometry::AlignedRectangle2D& other) const
{
	if (frame == lastFrame || frame >= lastFrame + 3)
		return 0.0;
	const Geometry::AlignedRectangle2D common = box.intersection(other);
	const double area = other.volume();
	// Boxes that only touch along a side or at a corner share no area.
	if (common.isEmpty() || common.volume() <= 0.0 || area <= 0.0)
		return 0.0;
	return common.volume() / area;
}

// Both tips must land on the same world point: Ra(xa c1 + ya c2 + t) + ta = Rb(xb c1 + yb c2 + t)
// + tb, where c1 and c2 are the calibration's first two columns and t its translation. Sorted by
// unknowns this gives the three rows stored here. The third column does not appear, because only x
// and y of the image positions enter.
void UltrasoundConeCalibrationAlgorithm::Matches::add(const DetectedTip& a, const DetectedTip& b)
{
	const Eigen::Matrix3d ra = a.trackingMatrix.topLeftCorner<3, 3>(), rb = b.trackingMatrix.topLeftCorner<3, 3>();
	Eigen::Matrix<double, 3, 9> m;
	m.block<3, 3>(0, 0) = a.imagePosition.x() * ra - b.imagePosition.x() * rb;
	m.block<3, 3>(0, 3) = a.imagePosition.y() * ra - b.imagePosition.y() * rb;
	// This block vanishes when both sensors have the same orientation; such a match says nothing
	// about the translation.
	m.block<3, 3>(0, 6) = ra - rb;
	lhs.push_back(m);
	rhs.push_back(b.trackingMatrix.topRightCorner<3, 1>() - a.trackingMatrix.topRightCorner<3, 1>());
	first.push_back(a);
	second.push_back(b);
}

// Maps both tips of every match to the world with the given calibration and takes the median
// distance for each pair of sweeps, so that a few wrong matches do not decide the result.
UltrasoundConeCalibrationAlgorithm::Disagreement UltrasoundConeCalibrationAlgorithm::largestDisagreement(const Matches& matches,
                                                                                                         const Eigen::Matrix4d& calibration)
{
	std::map<std::pair<int, int>, std::vector<double>> distances;
	for (size_t i = 0; i < matches.size(); ++i)
	{
		const DetectedTip& a = matches.first[i];
		const DetectedTip& b = matches.second[i];
		const Eigen::Vector3d pa = Math::transformPointAffine(a.trackingMatrix * calibration, a.imagePosition);
		const Eigen::Vector3d pb = Math::transformPointAffine(b.trackingMatrix * calibration, b.imagePosition);
		// The ordered key collects matches (0, 2) and (2, 0) under the same pair.
		distances[std::minmax(a.sweep, b.sweep)].push_back((pa - pb).norm());
	}
	Disagreement largest;
	// Per sweep, the median of the pair it agrees with best.
	std::map<int, double> closest;
	for (auto& [pair, values] : distances)
	{
		const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
		std::nth_element(values.begin(), middle, values.end());
		largest.pairs[pair] = *middle;
		// The first pair is taken even at a median of 0, so that first is set as soon as there is
		// a match at all.
		if (largest.first < 0 || *middle > largest.median)
		{
			largest.first = pair.first;
			largest.second = pair.second;
			largest.median = *middle;
		}
		for (const int s : {pair.first, pair.second})
			if (const auto found = closest.find(s); found == closest.end() || *middle < found->second)
				closest[s] = *middle;
	}
	// With two sweeps alone, both share their one pair: none stands out.
	if (closest.size() >= 3)
	{
		// A moved sweep is far from every other one, while the rest have at least one close
		// partner. With medians of 1 mm for sweeps 0 and 1, 8 mm for 0 and 2, and 9 mm for 1 and
		// 2, the closest values are 1, 1 and 8: sweep 2 is the worst, the runner-up is 1, and 8 is
		// at least twice that, so sweep 2 stands out.
		int worst = -1;
		double worstMedian = 0.0, runnerUp = 0.0;
		for (const auto& [s, median] : closest)
		{
			if (worst < 0 || median > worstMedian)
			{
				runnerUp = worst < 0 ? runnerUp : worstMedian;
				worst = s;
				worstMedian = median;
			}
			else
				runnerUp = std::max(runnerUp, median);
		}
		if (worstMedian >= 2.0 * runnerUp && worstMedian > 0.0)
		{
			largest.sweep = worst;
			largest.sweepMedian = worstMedian;
		}
	}
	return largest;
}

std::string UltrasoundConeCalibrationAlgorithm::disagreementDescription(const Disagreement& d)
{
	// Empty text means agreement or no matches. Written with a negation, the test also treats a
	// median that is not a number as nothing to report.
	if (d.first < 0 || !(d.median > tipsAgreeWithin))
		return {};
	if (d.sweep >= 0)
		return fmt::format("The sweeps disagree: sweep {} disagrees with the others; under the calibration fitted to all sweeps its matched "
		                   "cone tips lie at least {:.1f} mm from those of every other sweep (median; tips of one cone lie within {:.0f} mm).",
		                   d.sweep, d.sweepMedian, tipsAgreeWithin);
	// No sweep stands out: the calibration spread the offset of a moved
	// sweep over every pair, so the pair furthest apart need not hold it.
	return fmt::format("The sweeps disagree: under the calibration fitted to all of them the matched cone tips of sweeps {} and {} lie {:.1f} mm "
	                   "apart (median; tips of one cone lie within {:.0f} mm), and no single sweep stands out.",
	                   d.first, d.second, d.median, tipsAgreeWithin);
}

namespace {

/// The median of values (the upper one of an even count); 0 for none.
double coneCalibrationMedian(std::vector<double> values)
{
	// The values come in by copy because nth_element reorders them; fitWithSweepMoved needs its
	// residuals to stay in match order after the call.
	if (values.empty())
		return 0.0;
	const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
	std::nth_element(values.begin(), middle, values.end());
	return *middle;
}

}    // namespace

// Fits one calibration to all matches while allowing the given sweep a constant offset in the
// world. If the matches then agree, a shift of the phantom around that sweep explains the
// disagreement. With fewer than four matches the pairs stay empty, which judgeLeftOut reads as no
// agreement.
UltrasoundConeCalibrationAlgorithm::MovedSweepFit UltrasoundConeCalibrationAlgorithm::fitWithSweepMoved(const Matches& matches, int sweep)
{
	MovedSweepFit fit;
	const size_t n = matches.size();
	if (n < 4)
		return fit;
	// Each match's three rows: the calibration's first two rotation columns
	// and translation (as the run's fit), then the shift, added to the
	// moved sweep's tips.
	Eigen::MatrixXd a(3 * static_cast<Eigen::Index>(n), 12);
	Eigen::VectorXd b(3 * static_cast<Eigen::Index>(n));
	for (size_t i = 0; i < n; ++i)
	{
		const Eigen::Index row = 3 * static_cast<Eigen::Index>(i);
		a.block<3, 9>(row, 0) = matches.lhs[i];
		// Matches between two other sweeps get 0 and leave the shift alone. The sign depends on
		// which side holds the moved sweep, just as swapping the two tips of a match negates its
		// lhs and rhs.
		const double sign = (matches.second[i].sweep == sweep ? 1.0 : 0.0) - (matches.first[i].sweep == sweep ? 1.0 : 0.0);
		a.block<3, 3>(row, 9) = sign * Eigen::Matrix3d::Identity();
		b.segment<3>(row) = matches.rhs[i];
	}
	Eigen::Matrix<double, 12, 1> parameters = Eigen::Matrix<double, 12, 1>::Zero();
	std::vector<double> residuals(n, 0.0);
	std::vector<size_t> used(n);
	std::iota(used.begin(), used.end(), size_t{0});
	// A few rounds: fit the matches in use, then keep those within three
	// times the median distance (at least twice the bound of agreement).
	for (int round = 0; round < 4; ++round)
	{
		// The system is rebuilt from the matches in use in every round, while the full one stays
		// untouched for the residuals below.
		Eigen::MatrixXd au(3 * static_cast<Eigen::Index>(used.size()), 12);
		Eigen::VectorXd bu(3 * static_cast<Eigen::Index>(used.size()));
		for (size_t k = 0; k < used.size(); ++k)
		{
			au.middleRows<3>(3 * static_cast<Eigen::Index>(k)) = a.middleRows<3>(3 * static_cast<Eigen::Index>(used[k]));
			bu.segment<3>(3 * static_cast<Eigen::Index>(k)) = b.segment<3>(3 * static_cast<Eigen::Index>(used[k]));
		}
		// Directions the matches leave open (a pass keeps its orientation)
		// take no part: the distances do not depend on them.
		const Eigen::Matrix3d r = rotationOfLinearFit(au, bu);
		Eigen::Matrix<double, 6, 1> rotationColumns;
		rotationColumns << r.col(0), r.col(1);
		// With the rotation fixed, only the translation (columns 6 to 8) and the shift (columns 9
		// to 11) remain, so the rotation's part moves to the right-hand side. Singular values
		// below 1% of the largest count as zero, and the solution of smallest norm is taken
		// instead of a huge one along an open direction.
		Eigen::JacobiSVD<Eigen::MatrixXd> rest(au.rightCols<6>(), Eigen::ComputeThinU | Eigen::ComputeThinV);
		rest.setThreshold(0.01);
		const Eigen::VectorXd translationAndShift = rest.solve(bu - au.leftCols<6>() * rotationColumns);
		parameters << rotationColumns, translationAndShift;
		// Residuals are taken over all matches, not just those in use, so a match dropped in one
		// round can return in a later one.
		for (size_t i = 0; i < n; ++i)
			residuals[i] = (a.middleRows<3>(3 * static_cast<Eigen::Index>(i)) * parameters - b.segment<3>(3 * static_cast<Eigen::Index>(i))).norm();
		// For a median of 4 mm the limit is 12 mm, unless twice tipsAgreeWithin is more. That
		// lower bound keeps a very good fit from throwing out matches that agree well enough.
		const double limit = std::max(3.0 * coneCalibrationMedian(residuals), 2.0 * tipsAgreeWithin);
		std::vector<size_t> within;
		for (size_t i = 0; i < n; ++i)
			if (residuals[i] <= limit)
				within.push_back(i);
		// Both lists are in ascending order, so equality means that the selection has settled.
		// Stopping before used is replaced also keeps a fit from resting on fewer than four
		// matches.
		if (within == used || within.size() < 4)
			break;
		used = std::move(within);
	}
	// The fit yields only two rotation columns; their cross product completes a right-handed
	// rotation.
	const Eigen::Vector3d c1 = parameters.segment<3>(0), c2 = parameters.segment<3>(3);
	fit.calibration.setIdentity();
	fit.calibration.block<3, 1>(0, 0) = c1;
	fit.calibration.block<3, 1>(0, 1) = c2;
	fit.calibration.block<3, 1>(0, 2) = c1.cross(c2);
	fit.calibration.topRightCorner<3, 1>() = parameters.segment<3>(6);
	fit.shift = parameters.segment<3>(9);
	// Every match counts in its pair's median, dropped or not.
	std::map<std::pair<int, int>, std::vector<double>> distances;
	for (size_t i = 0; i < n; ++i)
		distances[std::minmax(matches.first[i].sweep, matches.second[i].sweep)].push_back(residuals[i]);
	for (auto& [pair, values] : distances)
	{
		const double median = coneCalibrationMedian(values);
		fit.pairs[pair] = median;
		fit.largestMedian = std::max(fit.largestMedian, median);
	}
	return fit;
}

// Asks for each sweep whether the matches agree once it is left out or allowed to shift. Where
// determined says that the remaining sweeps suffice for a calibration, they are fitted alone;
// otherwise all matches are used with a free shift for that sweep. A missing entry in determined
// counts as not sufficient.
UltrasoundConeCalibrationAlgorithm::LeftOutVerdict UltrasoundConeCalibrationAlgorithm::judgeLeftOut(const Matches& matches, int sweeps,
                                                                                                   const std::vector<bool>& determined)
{
	LeftOutVerdict verdict;
	verdict.agrees.assign(static_cast<size_t>(std::max(0, sweeps)), false);
	verdict.medians.assign(static_cast<size_t>(std::max(0, sweeps)), 0.0);
	int agreeing = 0;
	for (int k = 0; k < sweeps; ++k)
	{
		const size_t index = static_cast<size_t>(k);
		// Infinity stands until a fit succeeds, so too few matches or an empty RANSAC result count
		// as disagreement and not as a perfect median of 0.
		double median = std::numeric_limits<double>::infinity();
		if (index < determined.size() && determined[index])
		{
			Matches others;
			// Every match touching sweep k goes, so that a shift of that sweep can no longer
			// influence the fit or the medians.
			for (size_t i = 0; i < matches.size(); ++i)
				if (matches.first[i].sweep != k && matches.second[i].sweep != k)
					others.add(matches.first[i], matches.second[i]);
			if (others.size() >= 4)
			{
				const std::vector<EstimatedCalibration> found = runRANSAC(others);
				if (!found.empty())
					median = largestDisagreement(others, found.front().calibration).median;
			}
		}
		else
		{
			const MovedSweepFit fit = fitWithSweepMoved(matches, k);
			if (!fit.pairs.empty())
				median = fit.largestMedian;
		}
		verdict.medians[index] = median;
		verdict.agrees[index] = median <= tipsAgreeWithin;
		if (verdict.agrees[index])
		{
			++agreeing;
			verdict.moved = k;
		}
		coneCalibrationLog(Log::Diagnostic,
		                   fmt::format("Without sweep {} the matched tips of the others lie up to {:.2f} mm apart (median)", k, median));
	}
	// Only a single agreeing sweep identifies the moved one. If leaving out 0 and leaving out 2
	// both help, the loop ends with moved at 2, though 0 is just as likely, so it is reset to -1.
	if (agreeing != 1)
		verdict.moved = -1;
	return verdict;
}

// Chooses between three endings: one sweep is identified as moved, the sweep that stands out is a
// candidate among several, or the moved sweep cannot be named. Calibrating from the other sweeps
// is suggested only for the first, and only if they determine a calibration by themselves.
std::string UltrasoundConeCalibrationAlgorithm::disagreementFailure(const Disagreement& d, const LeftOutVerdict& verdict, bool otherSweepsDetermine)
{
	const std::string start = disagreementDescription(d) + " ";
	if (verdict.moved >= 0)
	{
		std::vector<int> others;
		for (int s = 0; s < static_cast<int>(verdict.agrees.size()); ++s)
			if (s != verdict.moved)
				others.push_back(s);
		return start + fmt::format("Without sweep {} the others agree: the phantom was moved before or after sweep {}. Record the sweeps "
		                           "again without moving the phantom{}; nothing was calibrated.",
		                           verdict.moved, verdict.moved,
		                           otherSweepsDetermine ? fmt::format(", or calibrate from sweeps {} alone", fmt::join(others, ", ")) : std::string());
	}
	std::vector<int> agreeing;
	for (int s = 0; s < static_cast<int>(verdict.agrees.size()); ++s)
		if (verdict.agrees[static_cast<size_t>(s)])
			agreeing.push_back(s);
	// Leaving out the sweep that stands out helps, but so does leaving out
	// another: the bump lies where a shift of another sweep explains it too.
	if (d.sweep >= 0 && std::find(agreeing.begin(), agreeing.end(), d.sweep) != agreeing.end())
		return start + fmt::format("Was the phantom moved before or after sweep {}? The sweeps do not tell for certain: the others agree without "
		                           "any one of sweeps {}. Record the sweeps again without moving the phantom; nothing was calibrated.",
		                           d.sweep, fmt::join(agreeing, ", "));
	// An empty list means that no single shift explains the disagreement; several entries mean
	// that more than one does.
	const std::string which = agreeing.empty()
	                              ? std::string("no sweep left out makes the others agree")
	                              : fmt::format("the others agree without any one of sweeps {}, so the moved one cannot be told", fmt::join(agreeing, ", "));
	return start + "The phantom was moved between the sweeps, and " + which +
	       ". Record the sweeps again without moving the phantom; nothing was calibrated.";
}

// ---- Tips ----

bool UltrasoundConeCalibrationAlgorithm::predictionCovers(const SharedImageSet& prediction, const SharedImageSet& sweep)
{
	if (prediction.size() != sweep.size())
		return false;
	for (int f = 0; f < sweep.size(); ++f)
	{
		const Image* p = prediction.img(f);
		const Image* s = sweep.img(f);
		if (!p || !s || p->type() != 5121 || p->channels() != 1)
			return false;
		// Sizes are compared as physical extents, not pixel counts, so a prediction on a coarser
		// or finer grid still passes. The tolerance is relative with a floor: 5e-5 for an extent
		// of 50, but 1e-6 for extents below 1.
		const Eigen::Vector2d a = p->extent().head<2>(), b = s->extent().head<2>();
		if (((a - b).array().abs() > 1e-6 * b.array().abs().max(1.0)).any())
			return false;
	}
	return true;
}


std::unique_ptr<SharedImageSet> UltrasoundConeCalibrationAlgorithm::obtainLabelMap(int i)
{
	// A supplied segmentation takes precedence over the model. It is handed out as a clone because
	// detectCones writes into the map it receives.
	const size_t index = static_cast<size_t>(i);
	if (index < m_suppliedSegmentations.size() && m_suppliedSegmentations[index])
		return m_suppliedSegmentations[index]->clone();

	Timer timer;
	std::unique_ptr<ML::MachineLearningModel> model = ML::MachineLearningModel::create(modelPath.value(), -1);
	if (!model)
	{
		coneCalibrationLog(Log::Error, "Could not create model");
		return nullptr;
	}
	model->setProgress(progress());
	for (const auto& operation : model->preprocessingSequence().operations())
	{
		auto* resample = dynamic_cast<ML::ResampleOperation*>(operation.get());
		if (!resample)
			continue;
		coneCalibrationLog(Log::Info, "Modified ML model spacing");
		// A phantom of twice the size is resampled to twice the pixel spacing, so its cones cover
		// about as many pixels as at scale 1. limitScale counts on this.
		resample->targetSpacing.setValue(resample->targetSpacing.value() * phantomScale.value());
	}
	std::unique_ptr<SharedImageSet> prediction = model->predict(*m_sweeps[index]);
	if (!prediction || !predictionCovers(*prediction, *m_sweeps[index]))
	{
		coneCalibrationLog(Log::Error, "Could not run segmentation");
		return nullptr;
	}
	coneCalibrationLog(Log::Info, "Model inference: " + timer.formatPassedAndReset());
	return prediction;
}

// Appends the sweep's tips to m_tips and returns how many were added; 0 also stands for an invalid
// index or a failed segmentation. Nothing is cleared here, so a second call for the same sweep
// adds its tips again.
int UltrasoundConeCalibrationAlgorithm::detectTips(int sweepIndex)
{
	if (sweepIndex < 0 || sweepIndex >= static_cast<int>(m_sweeps.size()) || !m_sweeps[static_cast<size_t>(sweepIndex)])
		return 0;
	const size_t i = static_cast<size_t>(sweepIndex);
	UltrasoundSweep& sweep = *m_sweeps[i];
	// Segmentation and tracking run once per sweep and are kept; later calls only select tips
	// again, for example with another smoothing. After a failure nothing is stored, so the next
	// call tries again.
	if (!m_segmentations[i])
	{
		std::unique_ptr<SharedImageSet> map = obtainLabelMap(sweepIndex);
		if (!map)
			return 0;
		// This comes before the move because detectCones relabels the map in place: the stored
		// segmentation is the one with the tracked cones' labels.
		m_trackedCones[i] = detectCones(map.get(), sweepIndex);
		m_segmentations[i] = std::move(map);
	}
	const SharedImageSet& map = *m_segmentations[i];

	const int w = smoothing > 1 ? smoothing.value() : 1;
	// A window longer than every cone's series smooths nothing; its kernel
	// is never built, so that a huge "smoothing" costs no memory.
	size_t longestSeries = 0;
	for (const TrackedCone& cone : m_trackedCones[i])
		longestSeries = std::max(longestSeries, cone.heights.size());
	// A moving average: each of the w weights is 1/w. For an empty kernel correlateValid returns
	// nothing, the maximum stays 0 and the cones fall to the height limit below.
	const std::vector<double> kernel(static_cast<size_t>(w) <= longestSeries ? static_cast<size_t>(w) : 0, 1.0 / w);
	const std::unique_ptr<FrameGeometry> geometry = sweep.frameGeometry(CoordinateSystem::Image);
	const TrackingSequence* tracking = sweep.tracking(-1);
	int found = 0;
	for (const TrackedCone& cone : m_trackedCones[i])
	{
		const int count = static_cast<int>(cone.frames.size());
		if (count < minFrames)
		{
			coneCalibrationLog(Log::Warning, "Skipped cone because it had only " + std::to_string(count) + " detections");
			continue;
		}
		const std::vector<double> smoothed = correlateValid(cone.heights, kernel);
		double maximum = 0.0;
		size_t at = 0;
		// On equal heights the later position wins: 18, 20, 20, 17 gives index 2.
		for (size_t j = 0; j < smoothed.size(); ++j)
			if (smoothed[j] >= maximum)
			{
				maximum = smoothed[j];
				at = j;
			}
		// Heights are in label map pixels, and so is this limit: 15 pixels at a limit scale of 1,
		// 30 at a scale of 2.
		if (maximum < limitScale(map) * 15.0)
		{
			coneCalibrationLog(Log::Warning, "Skipped cone because height is too low (" + coneCalibrationNumber(maximum) + ")");
			continue;
		}
		// Moves from the start of the best window to its centre. With w = 5 and at = 7 the window
		// covers entries 7 to 11 and idx is 9; an even w = 4 covers 7 to 10 and gives 8, the lower
		// of the two middle entries.
		const size_t idx = static_cast<size_t>((w - 1) / 2) + at;
		const int frame = cone.frames[idx];
		const Image* labels = map.img(frame);
		if (!labels || frame >= sweep.size())
			continue;
		// The sensor pose a frame's pose was made of, whether frames take
		// their poses by index or by timestamp.
		const auto sensorPose = [&](int f) -> Eigen::Matrix4d {
			// A frame's matrix is registration * sensor * calibration; the inverses on both sides
			// leave the sensor pose, which does not depend on the calibration being sought.
			return tracking->registration().inverse() * sweep.matrix(f) * tracking->calibration().inverse();
		};
		Eigen::Vector3d tipPixel = cone.tipPixels[idx];
		Eigen::Matrix4d sensor = sensorPose(frame);
		// The apex between the frames, where the heights around the tallest
		// section say it is (the tallest section alone misses it by up to half
		// the distance between frames, and its height by twice that).
		if (const auto refined = ConeTipRefinement::fit(cone.frames, cone.heights, cone.tipPixels, idx))
		{
			// An apex at 12.25 blends the poses of frames 12 and 13 with weight 0.25. The clamps
			// keep both frames inside the sweep; at its last frame a and b coincide.
			const int a = std::clamp(static_cast<int>(std::floor(refined->frame)), 0, sweep.size() - 1);
			const int b = std::min(a + 1, sweep.size() - 1);
			tipPixel = refined->pixel;
			sensor = interpolatePose(sensorPose(a), sensorPose(b), refined->frame - a);
			std::ostringstream text;
			text << "Cone apex between frames at " << refined->frame << " (tallest section on frame " << frame << "), height " << refined->height;
			coneCalibrationLog(Log::Diagnostic, text.str());
		}
		const Eigen::Vector3d position = labels->descriptor().pixelToImage(tipPixel);
		// The refined apex is extrapolated from neighbouring sections and may fall outside the
		// imaged area, so this test follows the refinement.
		if (!geometry || !geometry->contains(position.head<2>()))
		{
			coneCalibrationLog(Log::Warning, "Skipped cone because tip is outside of frame geometry");
			continue;
		}
		DetectedTip tip;
		tip.sweep = sweepIndex;
		tip.frame = frame;
		tip.imagePosition = position;
		// Puts the sweep's present calibration back around the possibly interpolated sensor pose.
		// The world position therefore holds for that calibration only, while trackingMatrix stays
		// usable with any candidate.
		const Eigen::Matrix4d pose = tracking->registration() * sensor * tracking->calibration();
		tip.worldPosition = Math::transformPointAffine(pose, position);
		// This is the smoothed maximum, not the refined apex height; matchTips compares these
		// values across sweeps.
		tip.height = maximum;
		tip.trackingMatrix = sensor;
		m_tips.push_back(tip);
		++found;
		std::ostringstream text;
		text << "Found tip at position " << position << ", height " << maximum << " on frame " << frame << "(frames: " << count << " " << sweepIndex << ")";
		coneCalibrationLog(Log::Info, text.str());
		// Added together with the tip, so that within this method both lists grow in step.
		m_acceptedCones.push_back(cone);
	}
	return found;
}

double UltrasoundConeCalibrationAlgorithm::limitScale(const SharedImageSet& labelMap) const
{
	// The model's label maps come at its pixel size times the phantom's
	// scale, so the phantom covers as many of their pixels at any scale;
	// scaling the limits too would drop the smaller cones of a larger phantom.
	const Image* frame = labelMap.empty() ? nullptr : labelMap.img(0);
	// A phantom of scale 2 on a map of 1 mm spacing gives 2 * 0.5 / 1 = 1, so the pixel limits
	// stay as at scale 1. A finer map of 0.25 mm at scale 1 gives 2. Without a usable metric
	// spacing the phantom's scale alone is used.
	const double spacing = frame && frame->isMetric() ? frame->descriptor().spacing().x() : 0.0;
	if (!(spacing > 0.0) || !std::isfinite(spacing))
		return phantomScale;
	return phantomScale * coneCalibrationLimitSpacing / spacing;
}

// Slides the kernel over the values only where it fits entirely, so n values and k weights give n
// - k + 1 results, and result j covers values j to j + k - 1. The values 1, 2, 6 with weights 0.5,
// 0.5 give 1.5 and 4.
std::vector<double> UltrasoundConeCalibrationAlgorithm::correlateValid(const std::vector<double>& values, const std::vector<double>& kernel)
{
	std::vector<double> result;
	if (kernel.empty() || values.size() < kernel.size())
		return result;
	result.resize(values.size() - kernel.size() + 1, 0.0);
	for (size_t j = 0; j < result.size(); ++j)
		for (size_t k = 0; k < kernel.size(); ++k)
			result[j] += values[j + k] * kernel[k];
	return result;
}

// Numbers the connected blobs of a label image and gathers each one's pixel count and bounding box
// in a single pass, so that detectCones need only visit the box of a blob.
std::unique_ptr<TypedImage<unsigned short>> UltrasoundConeCalibrationAlgorithm::labelComponents(const TypedImage<unsigned char>& image,
                                                                                                 std::vector<ComponentBounds>& bounds)
{
	ImageDescriptor descriptor = image.descriptor();
	descriptor.setPixelType(5123);
	descriptor.setChannels(1);
	auto labels = std::make_unique<TypedImage<unsigned short>>(descriptor);
	const int width = image.width(), height = image.height();
	const int count = ConnectivityAnalysis::computeConnectedComponents<unsigned char, unsigned short>(
	    image.pointer(), labels->pointer(), Eigen::Vector3i(width, height, 1), 8, -1, -1, 1, -1, nullptr);
	bounds.clear();
	// One entry more than there are components, so that a label serves directly as index; entry 0
	// collects the background.
	bounds.resize(static_cast<size_t>(count) + 1);
	const unsigned short* l = labels->pointer();
	// Coordinate by coordinate: a small vector per pixel costs more than the
	// comparisons in the sanitizer build (z stays 0).
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			ComponentBounds& b = bounds[l[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]];
			++b.count;
			b.min.x() = std::min(b.min.x(), x);
			b.min.y() = std::min(b.min.y(), y);
			b.max.x() = std::max(b.max.x(), x);
			b.max.y() = std::max(b.max.y(), y);
		}
	return labels;
}

// Works in two passes. The first finds the base plate's line in each frame and erases what lies
// beyond it; the second splits the remaining labels into blobs, assigns them to cones and measures
// their heights above that line. The given map is changed in place, and frames without a line
// contribute no detections.
std::vector<UltrasoundConeCalibrationAlgorithm::TrackedCone> UltrasoundConeCalibrationAlgorithm::detectCones(SharedImageSet* labelMap, int sweepIndex)
{
	std::vector<TrackedCone> cones;
	if (!labelMap || labelMap->empty())
		return cones;
	Timer timer;
	// At a scale of 1 a base needs 150 pixels, or the image width if that is less, and a cone
	// section 25.
	const double scale = limitScale(*labelMap);
	// Compared in floating point first: a huge scale must not overflow the cast.
	const size_t minBase = static_cast<size_t>(std::max(0.0, std::min(std::trunc(scale * 150.0), static_cast<double>(labelMap->img(-1)->width()))));

	// The base line of every frame, everything beyond it erased.
	std::vector<std::optional<Seg::Line2DReferenceShape>> lines(static_cast<size_t>(labelMap->size()));
	for (int f = 0; f < labelMap->size(); ++f)
	{
		auto* frame = dynamic_cast<TypedImage<unsigned char>*>(labelMap->mem(f));
		if (!frame || frame->channels() != 1)
			continue;
		const int width = frame->width(), height = frame->height();
		unsigned char* pixels = frame->pointer();
		std::vector<Eigen::Vector2d> base;
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				if (pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] == 1)
					base.emplace_back(x, y);
		if (base.size() < minBase)
		{
			coneCalibrationLog(Log::Diagnostic, "Skipping frame " + std::to_string(f) + " because base was not found " + std::to_string(base.size()));
			continue;
		}
		Eigen::Vector3d line;
		std::vector<int> inliers;
		Geometry::fitLineRANSAC(base, line, &inliers, 2.0);
		// Enough base pixels are not enough by themselves: scattered ones pass the first count but
		// do not lie on a common line.
		if (inliers.size() < minBase)
		{
			coneCalibrationLog(Log::Diagnostic, "Skipping frame " + std::to_string(f) + " because base was not found");
			continue;
		}
		std::vector<Eigen::Vector2d> onLine;
		onLine.reserve(inliers.size());
		for (int k : inliers)
			onLine.push_back(base[static_cast<size_t>(k)]);
		// The line is fitted again to the inliers alone. Positive offsets lie beyond the plate and
		// are erased past a margin of 2 pixels; the cones lie on the negative side, which is why
		// their height below is the negated offset.
		const Seg::Line2DReferenceShape& shape = lines[static_cast<size_t>(f)].emplace(onLine);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				if (shape.offset(x, y) > 2.0)
					pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = 0;
		labelMap->get(f)->setDirtyMem();
	}

	// The cones: blobs of the frames with a base, followed by the overlap of their boxes.
	ML::ReplaceLabelsValuesOperation withoutBase({1}, {0}, true);
	// With the plate's label set to 0, cones standing on it do not merge into one blob through it.
	// Blobs are read from this separate map while the new labels go into labelMap.
	const std::shared_ptr<SharedImageSet> coneMap = withoutBase.process(labelMap->clone());
	for (int f = 0; f < labelMap->size(); ++f)
	{
		const auto& line = lines[static_cast<size_t>(f)];
		if (!line || !coneMap)
			continue;
		const auto* blobs = dynamic_cast<const TypedImage<unsigned char>*>(coneMap->mem(f));
		auto* target = dynamic_cast<TypedImage<unsigned char>*>(labelMap->mem(f));
		if (!blobs || !target)
			continue;
		std::vector<ComponentBounds> bounds;
		const std::unique_ptr<TypedImage<unsigned short>> components = labelComponents(*blobs, bounds);
		const int width = components->width();
		const unsigned short* l = components->pointer();
		for (size_t c = 1; c < bounds.size(); ++c)
		{
			const ComponentBounds& b = bounds[c];
			const Geometry::AlignedRectangle2D box(Eigen::Vector2d(b.min.x(), b.min.y()), Eigen::Vector2d(b.max.x(), b.max.y()));
			// Only a score above 0 counts, so a blob that overlaps no recent cone starts a new
			// one. On equal scores the cone found first keeps the blob.
			int best = -1;
			double bestScore = 0.0;
			for (size_t k = 0; k < cones.size(); ++k)
			{
				const double score = cones[k].overlap(f, box);
				if (score > bestScore)
				{
					bestScore = score;
					best = static_cast<int>(k);
				}
			}
			// Labels 0 and 1 mean background and plate: later cones share the last label.
			const unsigned char label = best < 0 ? 0 : static_cast<unsigned char>(std::min(best + 2, 255));
			double largest = 0.0;
			// The tip is the blob pixel furthest from the base line. If no pixel has a positive
			// height, the blob's first pixel in row order is used, since the corner of the box
			// need not belong to the blob.
			Eigen::Vector3d tipPixel(b.min.x(), b.min.y(), 0.0);
			bool tipSet = false;
			for (int y = b.min.y(); y <= b.max.y(); ++y)
				for (int x = b.min.x(); x <= b.max.x(); ++x)
				{
					if (l[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] != c)
						continue;
					// Relabelling happens before the size check, so blobs too small to be recorded
					// are rewritten too. A continued cone with index 0 gets label 2; a blob that
					// continues none is written as 0.
					target->setValue(label, x, y, 0, 0);
					if (!tipSet)
					{
						tipPixel = Eigen::Vector3d(x, y, 0.0);
						tipSet = true;
					}
					const double height = -line->offset(x, y);
					if (height > largest)
					{
						largest = height;
						tipPixel = Eigen::Vector3d(x, y, 0.0);
					}
				}
			// A blob of exactly 25 pixels at scale 1 still counts. Skipping a smaller one leaves
			// the cone's last frame unchanged, so the cone can resume on the frame after.
			if (scale * 25.0 > b.count)
				continue;
			if (best >= 0)
				cones[static_cast<size_t>(best)].addDetection(f, largest, box, tipPixel);
			else
				cones.emplace_back(sweepIndex, f, largest, box, tipPixel);
		}
		labelMap->get(f)->setDirtyMem();
	}
	coneCalibrationLog(Log::Info, "Segmentation processing: " + timer.formatPassedAndReset());
	coneCalibrationLog(Log::Info, "Detected " + std::to_string(cones.size()) + " cones");
	return cones;
}

// ---- Matching ----

UltrasoundConeCalibrationAlgorithm::Matches UltrasoundConeCalibrationAlgorithm::matchTips(const std::vector<DetectedTip>& tips) const
{
	// Pairs tips by height alone, since world positions still depend on the calibration to be
	// found. A tip may take part in several matches, including wrong ones between cones of similar
	// height, which the later fits have to outvote.
	Matches matches;
	for (size_t i = 0; i < tips.size(); ++i)
		for (size_t j = i + 1; j < tips.size(); ++j)
		{
			const DetectedTip& a = tips[i];
			const DetectedTip& b = tips[j];
			// Tips of one sweep are never paired. The negated comparison also rejects heights that
			// are not numbers.
			if (a.sweep == b.sweep || !(std::abs(a.height - b.height) <= heightEps))
				continue;
			// The distance between world positions appears only in the debug log; it does not
			// decide whether the tips are matched.
			if (debugMode)
				coneCalibrationLog(Log::Info, "Match good: " + std::string((a.worldPosition - b.worldPosition).norm() < 10.0 ? "1" : "0") +
				                                  " heights: " + coneCalibrationNumber(a.height) + " " + coneCalibrationNumber(b.height));
			else
				coneCalibrationLog(Log::Info, "Matched cones with heights: " + coneCalibrationNumber(a.height) + " " + coneCalibrationNumber(b.height));
			// As j starts after i, each pair is added once, with the tip found earlier as the
			// first.
			matches.add(a, b);
		}
	return matches;
}

}    // namespace Talvoren::US
