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

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace Talvoren::US {

namespace {

constexpr const char* kConeCalibrationCategory = "UltrasoundConeCalibrationAlgorithm";
// The image-based calibration's test of the tracking poses, with its values.
constexpr double kSolvabilityThreshold = 0.12;
constexpr int kSolvabilitySamples = 20;

void coneCalibrationLog(int level, const std::string& message)
{
	Log::log(level, kConeCalibrationCategory, message);
}

std::string coneCalibrationText(const Eigen::MatrixXd& m)
{
	std::ostringstream s;
	s << m;
	return s.str();
}

std::string coneCalibrationNumber(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

/// The pixel size (mm) the detection limits are given for at phantom scale 1:
/// the model's grid.
constexpr double coneCalibrationLimitSpacing = 0.5;

using ConeRansac = RANSAC<UltrasoundConeCalibrationAlgorithm::Matches, UltrasoundConeCalibrationAlgorithm::EstimatedCalibration>;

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

void UltrasoundConeCalibrationAlgorithm::TrackedCone::addDetection(int frame, double height, const Geometry::AlignedRectangle2D& coneBox,
                                                                   const Eigen::Vector3d& tipPixel)
{
	frames.push_back(frame);
	heights.push_back(height);
	box = coneBox;
	lastFrame = frame;
	tipPixels.push_back(tipPixel);
}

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

void UltrasoundConeCalibrationAlgorithm::Matches::add(const DetectedTip& a, const DetectedTip& b)
{
	const Eigen::Matrix3d ra = a.trackingMatrix.topLeftCorner<3, 3>(), rb = b.trackingMatrix.topLeftCorner<3, 3>();
	Eigen::Matrix<double, 3, 9> m;
	m.block<3, 3>(0, 0) = a.imagePosition.x() * ra - b.imagePosition.x() * rb;
	m.block<3, 3>(0, 3) = a.imagePosition.y() * ra - b.imagePosition.y() * rb;
	m.block<3, 3>(0, 6) = ra - rb;
	lhs.push_back(m);
	rhs.push_back(b.trackingMatrix.topRightCorner<3, 1>() - a.trackingMatrix.topRightCorner<3, 1>());
	first.push_back(a);
	second.push_back(b);
}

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

std::string UltrasoundConeCalibrationAlgorithm::disagreementWarning(const Disagreement& d)
{
	if (d.first < 0 || !(d.median > tipsAgreeWithin))
		return {};
	if (d.sweep >= 0)
		return fmt::format("The calibration is done, but sweep {} disagrees with the others: under it its matched cone tips lie at least "
		                   "{:.1f} mm from those of every other sweep (median; tips of one cone lie within {:.0f} mm). Was the phantom "
		                   "moved before or after that sweep? Record the sweeps again without moving it, or calibrate from the sweeps "
		                   "that agree.",
		                   d.sweep, d.sweepMedian, tipsAgreeWithin);
	// No sweep stands out: the calibration spread the offset of a moved
	// sweep over every pair, so the pair furthest apart need not hold it.
	return fmt::format("The calibration is done, but the sweeps disagree: under it the matched cone tips of sweeps {} and {} lie {:.1f} mm "
	                   "apart (median; tips of one cone lie within {:.0f} mm), and no single sweep stands out: a calibration fitted to all "
	                   "sweeps spreads one sweep's offset over every pair, so the moved sweep need not be among these two. Was the phantom "
	                   "moved between the sweeps? Record the sweeps again without moving it.",
	                   d.first, d.second, d.median, tipsAgreeWithin);
}

// ---- Creation ----

bool UltrasoundConeCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() < 2)
		return false;
	const std::vector<SharedImageSet*> images = data.getImages(Data::ImageSet, Data::Ultrasound);
	if (static_cast<int>(images.size()) != data.size())
		return false;
	std::vector<UltrasoundSweep*> sweeps;
	for (SharedImageSet* image : images)
	{
		auto* sweep = dynamic_cast<UltrasoundSweep*>(image);
		if (!sweep || !sweep->tracking(-1) || sweep->empty())
			return false;
		sweeps.push_back(sweep);
	}
	if (algorithm)
		*algorithm = new UltrasoundConeCalibrationAlgorithm(std::move(sweeps));
	return true;
}

UltrasoundConeCalibrationAlgorithm::UltrasoundConeCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps)
    : m_sweeps(std::move(sweeps))
{
	m_segmentations.resize(m_sweeps.size());
	m_trackedCones.resize(m_sweeps.size());

	modelPath.setLabel("Model");
	modelPath.setParamType(PropertiesDetail::FilePath);
	modelPath.setDescription("Resource name or file of the model that labels plate (1) and cones in every frame");
	phantomScale.setLabel("Phantom scale");
	phantomScale.setAttribute("step", "0.1");
	phantomScale.setMinimum(0.0, Parameter<double>::Bound::Exclusive);
	phantomScale.setDescription("Size of the phantom relative to the standard one; scales the model's spacing and the detection limits "
	                            "(given for label maps of 0.5 mm pixels)");
	heightEps.setLabel("Max height difference");
	heightEps.setAttribute("suffix", "mm");
	heightEps.setMinimum(0.0);
	heightEps.setDescription("Largest difference of two tips' heights (label-map pixels) that may still be the same cone");
	imageFrames.setLabel("Number of frames for refinement");
	imageFrames.setMinimum(0);
	imageFrames.setDescription("Most frames compared by the image-based rating and refinement (0: all)");
	imageBasedRepeats.setLabel("Refinement iterations");
	// Each run is a full image-based optimisation (each itself runs again
	// while it still moves): past a few runs nothing changes but the time,
	// and a count in the millions would never end.
	imageBasedRepeats.setRange(0, 10);
	imageBasedRepeats.setDescription("Runs of the image-based refinement of the best candidate");
	smoothing.setMinimum(0);
	smoothing.setDescription("Window of the moving average over a cone's heights (0 and 1: none)");
	minFrames.setLabel("Minimum detections");
	minFrames.setMinimum(0);
	minFrames.setDescription("Fewest frames a cone must be seen in to give a tip");
	eps.setLabel("RANSAC epsilon");
	eps.setAttribute("suffix", "mm");
	eps.setMinimum(0.0);
	eps.setDescription("Largest distance of a match's two tips under a candidate for the match to count as an inlier");
	ransacIterations.setLabel("RANSAC iterations");
	// A million samples take seconds; billions would take hours for nothing
	// (the default's 50000 already find every inlier set of a few dozen matches).
	ransacIterations.setRange(0, 1000000);
	ransacIterations.setDescription("Number of samples the RANSAC draws");
	ransacKeepBest.setLabel("RANSAC keep best candidates");
	ransacKeepBest.setMinimum(1);
	ransacKeepBest.setDescription("Number of candidates the RANSAC keeps for the image-based rating");
	optimizationThreshold.setLabel("RANSAC early discard threshold");
	optimizationThreshold.setAttribute("suffix", "mm");
	optimizationThreshold.setMinimum(0.0);
	optimizationThreshold.setDescription("RANSAC early discard threshold: the largest residual norm of a sample's fit that the RANSAC accepts");
	debugMode.setLabel("Debug mode");
	debugMode.setDescription("Extra messages comparing candidates with the calibration found before the first run");
}

UltrasoundConeCalibrationAlgorithm::~UltrasoundConeCalibrationAlgorithm() = default;

SharedImageSet* UltrasoundConeCalibrationAlgorithm::segmentation(int i) const
{
	return i >= 0 && i < static_cast<int>(m_segmentations.size()) ? m_segmentations[static_cast<size_t>(i)].get() : nullptr;
}

const std::vector<UltrasoundConeCalibrationAlgorithm::TrackedCone>& UltrasoundConeCalibrationAlgorithm::trackedCones(int i) const
{
	static const std::vector<TrackedCone> none;
	return i >= 0 && i < static_cast<int>(m_trackedCones.size()) ? m_trackedCones[static_cast<size_t>(i)] : none;
}

bool UltrasoundConeCalibrationAlgorithm::setSegmentations(std::vector<SharedImageSet*> segmentations)
{
	if (segmentations.size() != m_sweeps.size())
	{
		coneCalibrationLog(Log::Warning, "Got " + std::to_string(segmentations.size()) + " label maps for " + std::to_string(m_sweeps.size()) +
		                                     " sweeps; the label maps are not used");
		return false;
	}
	for (size_t i = 0; i < segmentations.size(); ++i)
	{
		const SharedImageSet* map = segmentations[i];
		const std::string sweepName = "sweep " + std::to_string(i) + (m_sweeps[i] ? " ('" + m_sweeps[i]->name() + "')" : std::string());
		if (!map)
		{
			coneCalibrationLog(Log::Warning, "No label map given for " + sweepName + "; the label maps are not used");
			return false;
		}
		if (!m_sweeps[i] || map->size() != m_sweeps[i]->size())
		{
			coneCalibrationLog(Log::Warning, "The label map for " + sweepName + " has " + std::to_string(map->size()) + " frames, the sweep " +
			                                     std::to_string(m_sweeps[i] ? m_sweeps[i]->size() : 0) + "; the label maps are not used");
			return false;
		}
		for (int f = 0; f < map->size(); ++f)
		{
			const Image* frame = map->img(f);
			if (!frame || frame->type() != 5121 || frame->channels() != 1)
			{
				coneCalibrationLog(Log::Warning, "The label map for " + sweepName + " is not 8-bit with one channel (frame " + std::to_string(f) +
				                                     "); the label maps are not used");
				return false;
			}
		}
	}
	m_suppliedSegmentations = std::move(segmentations);
	return true;
}

// ---- compute ----

void UltrasoundConeCalibrationAlgorithm::takeFirstRunState()
{
	m_originalCalibration = m_sweeps[0]->tracking(-1)->calibration();
	m_firstRunDone = true;
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		auto* storage = sweep->components().get<PointsStorageComponent>();
		if (!storage)
			storage = sweep->components().add(std::make_unique<PointsStorageComponent>());
		for (const std::string& name : storage->names())
		{
			if (name.rfind("tips", 0) != 0)
				continue;
			auto& sets = m_tipAnnotations[name];
			if (auto points = storage->getOrCreate<PointsOnImage>(sweep, name))
				sets.push_back(std::move(points));
		}
	}
	computeFiducialPoints("GT");
}

namespace {

/// Why a sweep's frames give no positions to find tips at; empty when they do.
/// An empty sequence, or one whose frames all stand at one pose, puts every
/// cone's tip where the probe stood: its tips would pass as matches and end
/// in a wrong calibration.
std::string trackingProblem(const UltrasoundSweep* sweep)
{
	if (!sweep || !sweep->tracking(-1))
		return "it has no tracking sequence";
	if (sweep->tracking(-1)->size() == 0)
		return "its tracking sequence holds no poses";
	const Eigen::Matrix4d first = sweep->matrix(0);
	for (int f = 1; f < sweep->size(); ++f)
		if (sweep->matrix(f) != first)
			return {};
	return "all its frames stand at one pose";
}

}    // namespace

void UltrasoundConeCalibrationAlgorithm::compute()
{
	setStatus(Error);
	if (m_sweeps.empty())
		return;
	for (size_t i = 0; i < m_sweeps.size(); ++i)
		if (const std::string problem = trackingProblem(m_sweeps[i]); !problem.empty())
		{
			coneCalibrationLog(Log::Error, "Sweep " + std::to_string(i) + " has no tracking to calibrate: " + problem);
			return;
		}

	// Each tip seen from two sweeps ties the calibration to the change of
	// the probe's orientation between them. Passes that keep their
	// orientation and differ by a turn about one axis only (two sweeps, or
	// more of which all but one are parallel) leave the calibration free to
	// slide along that axis: the run would end tens of millimetres off as
	// if it had succeeded. The tracking poses alone tell, before any frame
	// is labelled. (A single sweep is no pair at all: the rating refuses it.)
	if (m_sweeps.size() >= 2)
	{
		Eigen::VectorXd sigma;
		const UltrasoundCalibration::Solvability verdict = UltrasoundCalibration::solvability(m_sweeps, kSolvabilityThreshold, kSolvabilitySamples, &sigma);
		if (sigma.size() == 12)
			Log::logf(Log::Info, kConeCalibrationCategory, "The sweeps' poses determine the calibration with singular values down to {:.3g} and {:.3g}",
			          sigma(10), sigma(11));
		if (verdict != UltrasoundCalibration::WellPosed)
		{
			Log::logf(Log::Error, kConeCalibrationCategory,
			          "The {} sweeps leave the calibration undetermined: the probe's orientation differs between them by a turn about one axis "
			          "only, along which the calibration could slide without changing a tip (smallest singular value of the poses {:.3g}, "
			          "below {:g}). Record at least three sweeps, each at an azimuth of its own spread over half a turn (two of them "
			          "parallel count as one), and calibrate from all of them; nothing was calibrated.",
			          m_sweeps.size(), sigma.size() == 12 ? sigma(11) : 0.0, kSolvabilityThreshold);
			return;
		}
	}

	// What the run may change, put back when it fails: the calibrations (each
	// candidate is set on the sweeps while it is rated) and the registrations
	// (the rating centres the sweeps), which a successful run leaves alone too.
	std::vector<Eigen::Matrix4d> calibrations, registrations;
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		calibrations.push_back(sweep->tracking(-1)->calibration());
		registrations.push_back(sweep->tracking(-1)->registration());
	}
	const auto restore = [&](bool restoreCalibrations) {
		for (size_t i = 0; i < m_sweeps.size(); ++i)
		{
			TrackingSequence* tracking = m_sweeps[i]->tracking(-1);
			if (restoreCalibrations && tracking->calibration() != calibrations[i])
				tracking->setCalibration(calibrations[i]);
			if (tracking->registration() != registrations[i])
				m_sweeps[i]->setRegistration(registrations[i]);
		}
	};

	bool applied = false;
	try
	{
		if (!m_firstRunDone)
			takeFirstRunState();

		if (modelPath.value() != m_lastModelPath)
		{
			for (auto& map : m_segmentations)
				map.reset();
			for (auto& cones : m_trackedCones)
				cones.clear();
			m_lastModelPath = modelPath.value();
		}
		m_acceptedCones.clear();
		m_tips.clear();
		m_candidates.clear();
		m_matches = Matches();
		Progress::Task task(progress(), imageBasedRepeats + 1 + static_cast<int>(m_sweeps.size()), "Cone calibration");

		for (size_t i = 0; i < m_sweeps.size(); ++i)
		{
			m_sweeps[i]->setSelection(Selection::fromAll(m_sweeps[i]->size()));
			detectTips(static_cast<int>(i));
			task.incrementStep(1);
		}
		const bool anySegmentation = std::any_of(m_segmentations.begin(), m_segmentations.end(), [](const auto& map) { return map != nullptr; });

		m_matches = matchTips(m_tips);
		coneCalibrationLog(Log::Info, "Got " + std::to_string(m_matches.size()) + " matches");
		if (m_matches.size() < 4)
		{
			coneCalibrationLog(Log::Error, "Insufficient number of matches");
			if (anySegmentation)
			{
				restore(true);
				return;
			}
		}
		std::vector<EstimatedCalibration> found = runRANSAC(m_matches);
		task.incrementStep(1);
		if (found.empty())
		{
			coneCalibrationLog(Log::Error, "RANSAC didn't find any calibration");
			if (anySegmentation)
			{
				restore(true);
				return;
			}
		}
		applied = rateAndRefine(std::move(found), task);
	}
	catch (const std::exception& e)
	{
		coneCalibrationLog(Log::Error, std::string("The cone calibration stopped: ") + e.what());
		applied = false;
	}
	if (!applied)
	{
		restore(true);
		if (progress() && progress()->wasCanceled())
			setStatus(Error, "the cone calibration was cancelled; the calibrations are as they were before the run");
		else
			setStatus(Error);
		return;
	}
	restore(false);
	// Each label map lies over its own sweep, under the new calibration.
	for (size_t j = 0; j < m_segmentations.size(); ++j)
	{
		SharedImageSet* map = m_segmentations[j].get();
		if (!map)
			continue;
		for (int f = 0; f < map->size() && f < m_sweeps[j]->size(); ++f)
			map->setMatrixToWorld(m_sweeps[j]->matrix(f), f, false);
	}
	if (debugMode)
	{
		double translation = 0.0, rotation = 0.0;
		Pose::distance(m_originalCalibration, m_sweeps[0]->tracking(-1)->calibration(), translation, rotation, nullptr, false);
		coneCalibrationLog(Log::Diagnostic, "RelTrans: " + coneCalibrationNumber(translation));
		coneCalibrationLog(Log::Diagnostic, "RelRot: " + coneCalibrationNumber(rotation));
	}
	if (std::any_of(m_segmentations.begin(), m_segmentations.end(), [](const auto& map) { return map != nullptr; }))
		computeFiducialPoints("Our");
	// Tips of one cone seen from two sweeps meet under the calibration
	// within a few millimetres; sweeps whose tips stay far apart saw a
	// phantom that stood elsewhere, and no calibration fits them both.
	const Disagreement disagreement = largestDisagreement(m_matches, m_sweeps[0]->tracking(-1)->calibration());
	for (const auto& [pair, median] : disagreement.pairs)
		coneCalibrationLog(Log::Diagnostic, fmt::format("Matched tips of sweeps {} and {}: {:.2f} mm apart (median)", pair.first, pair.second, median));
	if (const std::string warning = disagreementWarning(disagreement); !warning.empty())
		Log::log(Log::Warning, kConeCalibrationCategory, warning);
	setStatus(Success);
}

bool UltrasoundConeCalibrationAlgorithm::rateAndRefine(std::vector<EstimatedCalibration> found, Progress::Task& task)
{
	std::unique_ptr<UltrasoundCalibration> rating = createCalibrationAlgorithm(m_sweeps, 2, true, progress());
	if (!rating)
		return false;
	double bestScore = 0.0;
	Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
	bool first = true;
	for (EstimatedCalibration& c : found)
	{
		coneCalibrationLog(Log::Diagnostic, "Candidate calibration " + coneCalibrationText(c.calibration));
		for (UltrasoundSweep* sweep : m_sweeps)
			sweep->tracking(-1)->setCalibration(c.calibration);
		rating->defineReferenceState();
		c.imageScore = rating->evaluate(0, nullptr, nullptr);
		coneCalibrationLog(Log::Diagnostic, "Image score: " + coneCalibrationNumber(c.imageScore));
		if (first)
			computeFiducialPoints("RANSAC");
		first = false;
		if (c.imageScore > bestScore)
		{
			bestScore = c.imageScore;
			best = c.calibration;
		}
		if (debugMode)
		{
			double translation = 0.0, rotation = 0.0;
			Pose::distance(m_originalCalibration, c.calibration, translation, rotation, nullptr, false);
			coneCalibrationLog(Log::Diagnostic, "RelTrans: " + coneCalibrationNumber(translation));
			coneCalibrationLog(Log::Diagnostic, "RelRot: " + coneCalibrationNumber(rotation));
		}
		m_candidates.push_back(c);
	}
	if (debugMode)
		coneCalibrationLog(Log::Diagnostic, "GT " + coneCalibrationText(m_originalCalibration));
	// Also a NaN score never makes a candidate the best.
	if (!(bestScore > 0.0))
	{
		coneCalibrationLog(Log::Error, "All found calibrations are unfeasible");
		return false;
	}

	coneCalibrationLog(Log::Info, "Refining using image content");
	std::vector<double> offsetsBefore;
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		sweep->tracking(-1)->setCalibration(best);
		offsetsBefore.push_back(sweep->tracking(-1)->temporalOffset());
	}
	rating->centerSweeps();
	for (int r = 0; r < imageBasedRepeats; ++r)
	{
		if (task.wasCanceled())
			return false;
		// A refinement whose last run found nothing better than its start
		// ends where that run began: another one would repeat that run to
		// the last digit and end there again.
		if (r > 0 && rating->lastRunKeptItsStart())
		{
			task.incrementStep(1);
			continue;
		}
		rating->compute();
		task.incrementStep(1);
		if (rating->status() != Success)
		{
			coneCalibrationLog(Log::Error, "The image-based refinement failed: " + rating->statusMeaning());
			return false;
		}
	}
	const Eigen::Matrix4d refined = m_sweeps[0]->tracking(-1)->calibration();
	for (size_t i = 1; i < m_sweeps.size(); ++i)
		m_sweeps[i]->tracking(-1)->setCalibration(refined);
	// The refinement fits the tracking's temporal offset (seconds) too: a
	// result the sweeps keep, so it is said.
	for (size_t i = 0; i < m_sweeps.size(); ++i)
		if (const double after = m_sweeps[i]->tracking(-1)->temporalOffset(); after != offsetsBefore[i])
			Log::logf(Log::Info, kConeCalibrationCategory, "The refinement moved the temporal offset of sweep {} by {:+.2f} ms, to {:.2f} ms", i,
			          1000.0 * (after - offsetsBefore[i]), 1000.0 * after);
	return true;
}

std::unique_ptr<UltrasoundCalibration> UltrasoundConeCalibrationAlgorithm::createCalibrationAlgorithm(const std::vector<UltrasoundSweep*>& sweeps,
                                                                                                       int similarityMode, bool temporal,
                                                                                                       Progress* progressReporter) const
{
	if (sweeps.empty())
		return nullptr;
	auto calibration = std::make_unique<UltrasoundCalibration>(sweeps);
	calibration->setProgress(progressReporter);
	std::shared_ptr<Optimizer> optimizer = calibration->createDefaultOptimizer();
	calibration->setOptimizer(optimizer);
	calibration->centerSweeps();
	calibration->setMaxFrames(imageFrames);
	calibration->setSimilarityMeasure(similarityMode, 0);
	std::vector<bool> selection = optimizer->selection();
	if (selection.size() > 6)
		selection[6] = temporal;
	optimizer->setSelection(selection);
	return calibration;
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
		const Eigen::Vector2d a = p->extent().head<2>(), b = s->extent().head<2>();
		if (((a - b).array().abs() > 1e-6 * b.array().abs().max(1.0)).any())
			return false;
	}
	return true;
}


std::unique_ptr<SharedImageSet> UltrasoundConeCalibrationAlgorithm::obtainLabelMap(int i)
{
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

int UltrasoundConeCalibrationAlgorithm::detectTips(int sweepIndex)
{
	if (sweepIndex < 0 || sweepIndex >= static_cast<int>(m_sweeps.size()) || !m_sweeps[static_cast<size_t>(sweepIndex)])
		return 0;
	const size_t i = static_cast<size_t>(sweepIndex);
	UltrasoundSweep& sweep = *m_sweeps[i];
	if (!m_segmentations[i])
	{
		std::unique_ptr<SharedImageSet> map = obtainLabelMap(sweepIndex);
		if (!map)
			return 0;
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
		for (size_t j = 0; j < smoothed.size(); ++j)
			if (smoothed[j] >= maximum)
			{
				maximum = smoothed[j];
				at = j;
			}
		if (maximum < limitScale(map) * 15.0)
		{
			coneCalibrationLog(Log::Warning, "Skipped cone because height is too low (" + coneCalibrationNumber(maximum) + ")");
			continue;
		}
		const size_t idx = static_cast<size_t>((w - 1) / 2) + at;
		const int frame = cone.frames[idx];
		const Image* labels = map.img(frame);
		if (!labels || frame >= sweep.size())
			continue;
		// The sensor pose a frame's pose was made of, whether frames take
		// their poses by index or by timestamp.
		const auto sensorPose = [&](int f) -> Eigen::Matrix4d {
			return tracking->registration().inverse() * sweep.matrix(f) * tracking->calibration().inverse();
		};
		Eigen::Vector3d tipPixel = cone.tipPixels[idx];
		Eigen::Matrix4d sensor = sensorPose(frame);
		// The apex between the frames, where the heights around the tallest
		// section say it is (the tallest section alone misses it by up to half
		// the distance between frames, and its height by twice that).
		if (const auto refined = ConeTipRefinement::fit(cone.frames, cone.heights, cone.tipPixels, idx))
		{
			const int a = std::clamp(static_cast<int>(std::floor(refined->frame)), 0, sweep.size() - 1);
			const int b = std::min(a + 1, sweep.size() - 1);
			tipPixel = refined->pixel;
			sensor = interpolatePose(sensorPose(a), sensorPose(b), refined->frame - a);
			std::ostringstream text;
			text << "Cone apex between frames at " << refined->frame << " (tallest section on frame " << frame << "), height " << refined->height;
			coneCalibrationLog(Log::Diagnostic, text.str());
		}
		const Eigen::Vector3d position = labels->descriptor().pixelToImage(tipPixel);
		if (!geometry || !geometry->contains(position.head<2>()))
		{
			coneCalibrationLog(Log::Warning, "Skipped cone because tip is outside of frame geometry");
			continue;
		}
		DetectedTip tip;
		tip.sweep = sweepIndex;
		tip.frame = frame;
		tip.imagePosition = position;
		const Eigen::Matrix4d pose = tracking->registration() * sensor * tracking->calibration();
		tip.worldPosition = Math::transformPointAffine(pose, position);
		tip.height = maximum;
		tip.trackingMatrix = sensor;
		m_tips.push_back(tip);
		++found;
		std::ostringstream text;
		text << "Found tip at position " << position << ", height " << maximum << " on frame " << frame << "(frames: " << count << " " << sweepIndex << ")";
		coneCalibrationLog(Log::Info, text.str());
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
	const double spacing = frame && frame->isMetric() ? frame->descriptor().spacing().x() : 0.0;
	if (!(spacing > 0.0) || !std::isfinite(spacing))
		return phantomScale;
	return phantomScale * coneCalibrationLimitSpacing / spacing;
}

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

std::vector<UltrasoundConeCalibrationAlgorithm::TrackedCone> UltrasoundConeCalibrationAlgorithm::detectCones(SharedImageSet* labelMap, int sweepIndex)
{
	std::vector<TrackedCone> cones;
	if (!labelMap || labelMap->empty())
		return cones;
	Timer timer;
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
		if (inliers.size() < minBase)
		{
			coneCalibrationLog(Log::Diagnostic, "Skipping frame " + std::to_string(f) + " because base was not found");
			continue;
		}
		std::vector<Eigen::Vector2d> onLine;
		onLine.reserve(inliers.size());
		for (int k : inliers)
			onLine.push_back(base[static_cast<size_t>(k)]);
		const Seg::Line2DReferenceShape& shape = lines[static_cast<size_t>(f)].emplace(onLine);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				if (shape.offset(x, y) > 2.0)
					pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = 0;
		labelMap->get(f)->setDirtyMem();
	}

	// The cones: blobs of the frames with a base, followed by the overlap of their boxes.
	ML::ReplaceLabelsValuesOperation withoutBase({1}, {0}, true);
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
			Eigen::Vector3d tipPixel(b.min.x(), b.min.y(), 0.0);
			bool tipSet = false;
			for (int y = b.min.y(); y <= b.max.y(); ++y)
				for (int x = b.min.x(); x <= b.max.x(); ++x)
				{
					if (l[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] != c)
						continue;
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

// ---- Matching and estimation ----

UltrasoundConeCalibrationAlgorithm::Matches UltrasoundConeCalibrationAlgorithm::matchTips(const std::vector<DetectedTip>& tips) const
{
	Matches matches;
	for (size_t i = 0; i < tips.size(); ++i)
		for (size_t j = i + 1; j < tips.size(); ++j)
		{
			const DetectedTip& a = tips[i];
			const DetectedTip& b = tips[j];
			if (a.sweep == b.sweep || !(std::abs(a.height - b.height) <= heightEps))
				continue;
			if (debugMode)
				coneCalibrationLog(Log::Info, "Match good: " + std::string((a.worldPosition - b.worldPosition).norm() < 10.0 ? "1" : "0") +
				                                  " heights: " + coneCalibrationNumber(a.height) + " " + coneCalibrationNumber(b.height));
			else
				coneCalibrationLog(Log::Info, "Matched cones with heights: " + coneCalibrationNumber(a.height) + " " + coneCalibrationNumber(b.height));
			matches.add(a, b);
		}
	return matches;
}

bool UltrasoundConeCalibrationAlgorithm::fitCalibration(const Matches& data, const std::vector<int>& indices, EstimatedCalibration& estimate, double threshold)
{
	if (indices.size() < 3)
	{
		coneCalibrationLog(Log::Error, "Could not compute calibration with less than 3 indices");
		return false;
	}
	const Eigen::Index rows = 3 * static_cast<Eigen::Index>(indices.size());
	Eigen::MatrixXd a(rows, 9);
	Eigen::VectorXd b(rows);
	for (size_t k = 0; k < indices.size(); ++k)
	{
		a.block<3, 9>(3 * static_cast<Eigen::Index>(k), 0) = data.lhs[static_cast<size_t>(indices[k])];
		b.segment<3>(3 * static_cast<Eigen::Index>(k)) = data.rhs[static_cast<size_t>(indices[k])];
	}
	Eigen::JacobiSVD<Eigen::MatrixXd> full(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
	full.setThreshold(0.0002);
	const Eigen::VectorXd u = full.solve(b);
	const Eigen::Vector3d c1 = u.segment<3>(0), c2 = u.segment<3>(3);
	Eigen::Vector3d c3 = c1.cross(c2);
	if (c3.squaredNorm() > 0.0)
		c3.normalize();
	Eigen::Matrix3d columns;
	columns << c1, c2, c3;
	const Eigen::Matrix3d r = Pose::polarRotation(columns);
	Eigen::JacobiSVD<Eigen::MatrixXd> translationPart(a.rightCols<3>(), Eigen::ComputeThinU | Eigen::ComputeThinV);
	translationPart.setThreshold(0.01);
	Eigen::Matrix<double, 6, 1> rotationColumns;
	rotationColumns << r.col(0), r.col(1);
	const Eigen::Vector3d t = translationPart.solve(b - a.leftCols<6>() * rotationColumns);
	estimate.calibration.setIdentity();
	estimate.calibration.topLeftCorner<3, 3>() = r;
	estimate.calibration.topRightCorner<3, 1>() = t;
	estimate.parameters << r.col(0), r.col(1), t;
	return (a * estimate.parameters - b).norm() <= threshold;
}

std::vector<UltrasoundConeCalibrationAlgorithm::EstimatedCalibration> UltrasoundConeCalibrationAlgorithm::runRANSAC(const Matches& matches)
{
	Timer timer;
	const double threshold = optimizationThreshold;
	const auto fit = [threshold](const Matches& data, const std::vector<int>& indices, EstimatedCalibration& estimate) {
		return fitCalibration(data, indices, estimate, threshold);
	};
	const auto residual = [](const Matches& data, int index, const EstimatedCalibration& estimate, double epsilon) {
		const size_t i = static_cast<size_t>(index);
		return (data.lhs[i] * estimate.parameters - data.rhs[i]).norm() <= epsilon ? 1.0 : 0.0;
	};
	ConeRansac ransac(matches, fit, residual);
	ransac.setEpsilon(eps);
	ransac.setIterations(static_cast<uint64_t>(std::max(0, ransacIterations.value())));
	if (!ransac.run(4, ransacKeepBest) || ransac.results().empty())
		return {};
	if (ransac.countInliers(0.5, 0) < 3)
	{
		coneCalibrationLog(Log::Error, "Can't run ransac refinement, not enough inliers");
		return {};
	}
	ransac.refineInliers(0.5);
	coneCalibrationLog(Log::Info, "Ransac took " + timer.formatPassedAndReset());
	std::vector<EstimatedCalibration> result;
	for (const auto& r : ransac.results())
	{
		EstimatedCalibration c = r.model;
		c.ransacScore = r.score;
		result.push_back(c);
	}
	return result;
}

void UltrasoundConeCalibrationAlgorithm::computeFiducialPoints(const std::string& runName)
{
	for (const auto& [name, sets] : m_tipAnnotations)
	{
		if (sets.size() != 2)
		{
			coneCalibrationLog(Log::Warning, "Got " + std::to_string(sets.size()) + " tip annotations with name '" + name + "' expected 2");
			continue;
		}
		m_fiducials[runName][name] = {sets[0]->allPoints(), sets[1]->allPoints()};
	}
}

}    // namespace Talvoren::US
