/*
 * Calibrates a tracked ultrasound probe from sweeps over a cone phantom by turning matched cone
 * tips into linear equations, solving them robustly and letting image content choose and refine
 * the result. compute drives it all: it checks the poses, gathers tips per sweep, matches them,
 * gets candidates from runRANSAC and hands these to rateAndRefine. Candidates are tried out on the
 * sweeps themselves, so the state saved beforehand must be put back on failure. Label maps and
 * tracked cones outlive a run, while tips, matches and candidates are rebuilt in each one. A last
 * check rejects calibrations under which the matched tips of two sweeps stay apart.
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

std::string coneCalibrationText(const Eigen::MatrixXd& m)
{
	std::ostringstream s;
	s << m;
	return s.str();
}

using ConeRansac = RANSAC<UltrasoundConeCalibrationAlgorithm::Matches, UltrasoundConeCalibrationAlgorithm::EstimatedCalibration>;

}    // namespace

void UltrasoundConeCalibrationAlgorithm::coneCalibrationLog(int level, const std::string& message)
{
	Log::log(level, kConeCalibrationCategory, message);
}

// Uses the stream's default of six significant digits, so 0.123456789 is logged as 0.123457.
std::string UltrasoundConeCalibrationAlgorithm::coneCalibrationNumber(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

// ---- Creation ----

bool UltrasoundConeCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() < 2)
		return false;
	const std::vector<SharedImageSet*> images = data.getImages(Data::ImageSet, Data::Ultrasound);
	// getImages filters by kind, so a smaller count means that something else was selected too.
	// Such a mixed selection is refused as a whole rather than reduced to its sweeps.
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
	// With a null algorithm pointer the call is only a compatibility test. Otherwise the caller
	// receives the new object as a raw pointer and has to delete it.
	if (algorithm)
		*algorithm = new UltrasoundConeCalibrationAlgorithm(std::move(sweeps));
	return true;
}

UltrasoundConeCalibrationAlgorithm::UltrasoundConeCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps)
    : m_sweeps(std::move(sweeps))
{
	// Both caches get one entry per sweep here, so that entry i can be addressed before sweep i
	// has been segmented. The size is read from m_sweeps because the parameter has already been
	// moved from.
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
	// A shared empty list gives the returned reference something lasting to point to when the
	// index is out of range.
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
	// All maps are checked before any is stored, so one bad map late in the list cannot leave a
	// half-replaced set behind.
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
		// Each frame is tested, not just the first, because type and channel count are properties
		// of the single image.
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
	// Only the pointers are kept; nothing here takes ownership, so the caller must keep the maps
	// alive until the sweeps have been segmented. Maps already cached in m_segmentations are not
	// replaced by this call.
	m_suppliedSegmentations = std::move(segmentations);
	return true;
}

// ---- compute ----

void UltrasoundConeCalibrationAlgorithm::takeFirstRunState()
{
	// Taken from the first sweep alone, and only in the first run: the flag below keeps later runs
	// from replacing it with a calibration that an earlier run has set.
	m_originalCalibration = m_sweeps[0]->tracking(-1)->calibration();
	m_firstRunDone = true;
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		auto* storage = sweep->components().get<PointsStorageComponent>();
		if (!storage)
			storage = sweep->components().add(std::make_unique<PointsStorageComponent>());
		for (const std::string& name : storage->names())
		{
			// A prefix test: "tipsLeft" passes, "myTips" does not. Sets of the same name are
			// appended in sweep order, and computeFiducialPoints relies on that order when it
			// pairs entry 0 with entry 1.
			if (name.rfind("tips", 0) != 0)
				continue;
			auto& sets = m_tipAnnotations[name];
			if (auto points = storage->getOrCreate<PointsOnImage>(sweep, name))
				sets.push_back(std::move(points));
		}
	}
	// Has to happen before any candidate is set on the sweeps, so that this entry belongs to the
	// calibration they came with.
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
	// The comparison is exact, and the first frame that differs ends the search. A sweep of a
	// single frame never enters the loop and therefore counts as standing still.
	const Eigen::Matrix4d first = sweep->matrix(0);
	for (int f = 1; f < sweep->size(); ++f)
		if (sweep->matrix(f) != first)
			return {};
	return "all its frames stand at one pose";
}

}    // namespace

void UltrasoundConeCalibrationAlgorithm::compute()
{
	// Set first so that each early return below leaves the run marked as failed; Success is set
	// only at the very end.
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
		// The size is checked before indexing because the call may leave the vector unfilled.
		// Entry 11 is the smallest value, the one reported when the sweeps are refused.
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
	// Saved before the try block, so entry i exists for sweep i whatever is thrown later and
	// restore can index without checks.
	for (UltrasoundSweep* sweep : m_sweeps)
	{
		calibrations.push_back(sweep->tracking(-1)->calibration());
		registrations.push_back(sweep->tracking(-1)->registration());
	}
	// With true it undoes calibrations and registrations, as a failed run needs; with false it
	// undoes only the registrations, so a successful run keeps its calibration. Values that did
	// not change are not set again.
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

		// While the path stays the same, the label maps and tracked cones of the previous run are
		// reused, so trying other matching or RANSAC settings does not label the frames again.
		if (modelPath.value() != m_lastModelPath)
		{
			for (auto& map : m_segmentations)
				map.reset();
			for (auto& cones : m_trackedCones)
				cones.clear();
			m_lastModelPath = modelPath.value();
		}
		// detectTips appends to the tips, so without this a second run would match its tips
		// together with those of the first.
		m_acceptedCones.clear();
		m_tips.clear();
		m_candidates.clear();
		m_matches = Matches();
		// One step per sweep for detection, one for the RANSAC and one per refinement run: three
		// sweeps and two refinements make 3 + 1 + 2 = 6.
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
		// If the run goes on with an empty list, rateAndRefine finds no score above zero and
		// returns false, so both paths end as failures with the sweeps restored.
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
		// An exception is turned into an ordinary failure here, because the sweeps may still carry
		// a candidate and must pass through the restore below.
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
	// The registrations go back before tips are compared and label maps placed, as both should see
	// the sweeps where the caller had them. The first sweep's calibration stands for all, since
	// rateAndRefine gave every sweep the same one.
	restore(false);
	// Tips of one cone seen from two sweeps meet under the calibration
	// within a few tenths of a millimetre; sweeps whose tips stay far apart
	// saw a phantom that stood elsewhere, and no calibration fits them all.
	const Disagreement disagreement = largestDisagreement(m_matches, m_sweeps[0]->tracking(-1)->calibration());
	for (const auto& [pair, median] : disagreement.pairs)
		coneCalibrationLog(Log::Diagnostic, fmt::format("Matched tips of sweeps {} and {}: {:.2f} mm apart (median)", pair.first, pair.second, median));
	// The index test covers the case without matches, where it is -1. With the bound of 1.0 mm, a
	// largest pair median of 0.29 mm passes and one of 1.22 mm ends the run.
	if (disagreement.first >= 0 && disagreement.median > tipsAgreeWithin)
	{
		// The calibration fitted to all sweeps spread the moved sweep's
		// offset over every pair: it can lie further off than the offset
		// itself (one sweep of three moved 4.4 mm gave 9.8 mm), and the
		// sweep that stands out under it need not be the moved one. The
		// sweeps are judged with each one left out, to name the moved one;
		// the run ends without a calibration.
		LeftOutVerdict verdict;
		std::vector<bool> determined(m_sweeps.size(), false);
		try
		{
			for (size_t k = 0; k < m_sweeps.size(); ++k)
			{
				std::vector<UltrasoundSweep*> others;
				for (size_t i = 0; i < m_sweeps.size(); ++i)
					if (i != k)
						others.push_back(m_sweeps[i]);
				// At least three sweeps must remain before their poses are even examined. With
				// three sweeps in total only two remain, so each entry stays false and
				// judgeLeftOut falls back to fitting a shift of the sweep left out; with four, the
				// solvability test decides.
				determined[k] = others.size() >= 3 &&
				                UltrasoundCalibration::solvability(others, kSolvabilityThreshold, kSolvabilitySamples) == UltrasoundCalibration::WellPosed;
			}
			verdict = judgeLeftOut(m_matches, static_cast<int>(m_sweeps.size()), determined);
		}
		catch (const std::exception& e)
		{
			// The run has failed already at this point, so trouble in the judging costs only the
			// name of the moved sweep and not the error report that follows.
			coneCalibrationLog(Log::Warning, std::string("The sweeps could not be judged one left out at a time: ") + e.what());
			verdict = LeftOutVerdict();
		}
		// The first condition protects the index: moved is -1 when no single sweep could be named.
		const bool othersDetermine = verdict.moved >= 0 && determined[static_cast<size_t>(verdict.moved)];
		restore(true);
		coneCalibrationLog(Log::Error, disagreementFailure(disagreement, verdict, othersDetermine));
		setStatus(Error);
		return;
	}
	// Each label map lies over its own sweep, under the new calibration.
	for (size_t j = 0; j < m_segmentations.size(); ++j)
	{
		SharedImageSet* map = m_segmentations[j].get();
		if (!map)
			continue;
		// Stops at the shorter of the two frame counts, so neither the map nor the sweep is asked
		// for a frame it lacks.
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
	setStatus(Success);
}

bool UltrasoundConeCalibrationAlgorithm::rateAndRefine(std::vector<EstimatedCalibration> found, Progress::Task& task)
{
	// One rating object serves all candidates and then the refinement. Creating it centres the
	// sweeps, which changes registrations that compute puts back afterwards.
	std::unique_ptr<UltrasoundCalibration> rating = createCalibrationAlgorithm(m_sweeps, 2, true, progress());
	if (!rating)
		return false;
	double bestScore = 0.0;
	Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
	bool first = true;
	for (EstimatedCalibration& c : found)
	{
		coneCalibrationLog(Log::Diagnostic, "Candidate calibration " + coneCalibrationText(c.calibration));
		// The candidate has to be on every sweep before the reference state is defined and
		// evaluated; otherwise the score would belong to the calibration set before it.
		for (UltrasoundSweep* sweep : m_sweeps)
			sweep->tracking(-1)->setCalibration(c.calibration);
		rating->defineReferenceState();
		c.imageScore = rating->evaluate(0, nullptr, nullptr);
		coneCalibrationLog(Log::Diagnostic, "Image score: " + coneCalibrationNumber(c.imageScore));
		// The RANSAC returns its results best first, so this records its own favourite, which need
		// not be the one the image scores choose.
		if (first)
			computeFiducialPoints("RANSAC");
		first = false;
		// Higher is better, and the strict comparison gives a tie to the earlier candidate: scores
		// 0.4, 0.6, 0.6 select the second. A score of zero or less never replaces the start value.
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
		// Stored after rating, so the copy that candidates() returns carries its image score.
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
		// The rating loop left the last candidate on the sweeps, which is not necessarily the best
		// one.
		sweep->tracking(-1)->setCalibration(best);
		// Kept to report what the refinement changes: from 0.010 s to 0.0125 s is logged as +2.50
		// ms, to 12.50 ms.
		offsetsBefore.push_back(sweep->tracking(-1)->temporalOffset());
	}
	// The sweeps were centred under the calibration they had when the rating was created. The
	// chosen one places their frames differently, so they are centred anew before refining.
	rating->centerSweeps();
	// With zero iterations the loop is skipped and the best candidate is applied as the RANSAC
	// found it, which still counts as success.
	for (int r = 0; r < imageBasedRepeats; ++r)
	{
		if (task.wasCanceled())
			return false;
		// A refinement whose last run found nothing better than its start
		// ends where that run began: another one would repeat that run to
		// the last digit and end there again.
		if (r > 0 && rating->lastRunKeptItsStart())
		{
			// Skipped runs count as steps too, so the progress reaches its announced total.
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
	// The first sweep's result is copied to the others so that all end with exactly the same
	// calibration, which compute relies on when it reads only the first.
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

// Builds the image-based calibration with its own optimizer, centred sweeps and the frame limit
// from the parameters. Entry 6 of the optimizer's selection decides whether the temporal offset is
// fitted; if there are too few entries for it, the selection stays as it is. The flags are changed
// in a copy and only take effect once set back on the optimizer.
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

// ---- Estimation ----

Eigen::Matrix3d UltrasoundConeCalibrationAlgorithm::rotationOfLinearFit(const Eigen::MatrixXd& a, const Eigen::VectorXd& b)
{
	// The threshold is relative to the largest singular value: if that is 50, directions at or
	// below 0.01 are treated as undetermined and contribute nothing, instead of blowing up the
	// solution with noise.
	Eigen::JacobiSVD<Eigen::MatrixXd> full(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
	full.setThreshold(0.0002);
	const Eigen::VectorXd u = full.solve(b);
	// Entries 6 to 8, the translation, are ignored here. It is solved again in fitCalibration once
	// the rotation is fixed.
	const Eigen::Vector3d c1 = u.segment<3>(0), c2 = u.segment<3>(3);
	Eigen::Vector3d c3 = c1.cross(c2);
	// The fitted columns need be neither of unit length nor perpendicular: (2,0,0) and (0,3,0)
	// give the cross product (0,0,6), scaled to (0,0,1). Parallel columns leave it zero.
	// polarRotation then turns the three columns into a rotation.
	if (c3.squaredNorm() > 0.0)
		c3.normalize();
	Eigen::Matrix3d columns;
	columns << c1, c2, c3;
	return Pose::polarRotation(columns);
}

bool UltrasoundConeCalibrationAlgorithm::fitCalibration(const Matches& data, const std::vector<int>& indices, EstimatedCalibration& estimate, double threshold)
{
	// Each match gives three equations and there are nine unknowns, so three matches are the
	// fewest whose equations can fix them all.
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
		// Match k fills rows 3k to 3k + 2 of both sides; the samples of four that runRANSAC draws
		// give 12 rows.
		a.block<3, 9>(3 * static_cast<Eigen::Index>(k), 0) = data.lhs[static_cast<size_t>(indices[k])];
		b.segment<3>(3 * static_cast<Eigen::Index>(k)) = data.rhs[static_cast<size_t>(indices[k])];
	}
	const Eigen::Matrix3d r = rotationOfLinearFit(a, b);
	// Making the columns rigid changes them, so the translation of the first fit no longer suits
	// them. It is solved afresh with the rotation's share moved to the right-hand side. Directions
	// at or below a hundredth of the largest singular value are left out.
	Eigen::JacobiSVD<Eigen::MatrixXd> translationPart(a.rightCols<3>(), Eigen::ComputeThinU | Eigen::ComputeThinV);
	translationPart.setThreshold(0.01);
	Eigen::Matrix<double, 6, 1> rotationColumns;
	rotationColumns << r.col(0), r.col(1);
	const Eigen::Vector3d t = translationPart.solve(b - a.leftCols<6>() * rotationColumns);
	estimate.calibration.setIdentity();
	estimate.calibration.topLeftCorner<3, 3>() = r;
	estimate.calibration.topRightCorner<3, 1>() = t;
	// The order must be that of the columns of lhs: first and second rotation column, then
	// translation. The residual test in runRANSAC multiplies by this vector directly.
	estimate.parameters << r.col(0), r.col(1), t;
	// The norm runs over all rows together, not per match: four matches each 5 mm off give sqrt(4
	// · 25) = 10, which a threshold of 10 just accepts.
	return (a * estimate.parameters - b).norm() <= threshold;
}

std::vector<UltrasoundConeCalibrationAlgorithm::EstimatedCalibration> UltrasoundConeCalibrationAlgorithm::runRANSAC(const Matches& matches)
{
	Timer timer;
	const double threshold = optimizationThreshold;
	const auto fit = [threshold](const Matches& data, const std::vector<int>& indices, EstimatedCalibration& estimate) {
		return fitCalibration(data, indices, estimate, threshold);
	};
	// Gives each match a vote of 1 or 0 by the distance of its own two tips, unlike the fit's
	// threshold, which limits the joint residual of a whole sample.
	const auto residual = [](const Matches& data, int index, const EstimatedCalibration& estimate, double epsilon) {
		const size_t i = static_cast<size_t>(index);
		return (data.lhs[i] * estimate.parameters - data.rhs[i]).norm() <= epsilon ? 1.0 : 0.0;
	};
	ConeRansac ransac(matches, fit, residual);
	ransac.setEpsilon(eps);
	// The clamp matters because of the unsigned type: -1 would otherwise become an enormous number
	// of iterations.
	ransac.setIterations(static_cast<uint64_t>(std::max(0, ransacIterations.value())));
	if (!ransac.run(4, ransacKeepBest) || ransac.results().empty())
		return {};
	// The refit below uses the same 0.5, and fitCalibration refuses fewer than three matches, so
	// too small an inlier set is turned away first. compute takes the empty list to mean that no
	// calibration was found.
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
		// Only the RANSAC score is filled in here; the image score stays zero until rateAndRefine
		// sets it.
		c.ransacScore = r.score;
		result.push_back(c);
	}
	return result;
}

void UltrasoundConeCalibrationAlgorithm::computeFiducialPoints(const std::string& runName)
{
	for (const auto& [name, sets] : m_tipAnnotations)
	{
		// A pair needs exactly two annotated sweeps. A name found in one or in three of them is
		// skipped with a warning, and the other names are still processed.
		if (sets.size() != 2)
		{
			coneCalibrationLog(Log::Warning, "Got " + std::to_string(sets.size()) + " tip annotations with name '" + name + "' expected 2");
			continue;
		}
		// Replaces what an earlier run stored under the same run and annotation name, so the map
		// holds the latest points for each.
		m_fiducials[runName][name] = {sets[0]->allPoints(), sets[1]->allPoints()};
	}
}

}    // namespace Talvoren::US
