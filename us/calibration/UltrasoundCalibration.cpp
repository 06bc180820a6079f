#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlIntensityMask.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/OptimizerSettingMeanings.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Talvoren::US {

namespace {

constexpr const char* kUltrasoundCalibrationCategory = "UltrasoundCalibration";
// Optimiser runs at most, each from the best point of the one before.
constexpr int kUltrasoundCalibrationRuns = 5;

UltrasoundSweep* ultrasoundCalibrationFirst(const std::vector<UltrasoundSweep*>& sweeps)
{
	if (sweeps.size() < 2)
		throw std::invalid_argument("The image-based calibration needs at least two sweeps.");
	for (const UltrasoundSweep* sweep : sweeps)
		if (!sweep || !sweep->tracking(-1) || sweep->size() == 0)
			throw std::invalid_argument("Every sweep of the image-based calibration needs frames and tracking.");
	return sweeps.front();
}

// A similarity measure with the calibration's defaults: NCC, both masks, patches of 9.
std::unique_ptr<SimilarityMeasureWrapper> ultrasoundCalibrationMeasure()
{
	auto measure = std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, 2);
	measure->enableMasks(true, true);
	measure->setPatchSize(9, 1, 0);
	return measure;
}

}    // namespace

bool UltrasoundCalibration::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() == 0 || data.size() % 2 != 0)
		return false;
	std::vector<UltrasoundSweep*> sweeps;
	for (int i = 0; i < data.size(); ++i)
	{
		auto* sweep = dynamic_cast<UltrasoundSweep*>(data[i]);
		if (!sweep || sweep->kind() != Data::ImageSet || sweep->modality() != Data::Ultrasound || !sweep->tracking(-1) || sweep->size() == 0)
			return false;
		sweeps.push_back(sweep);
	}
	if (algorithm)
		*algorithm = new UltrasoundCalibration(sweeps);
	return true;
}

UltrasoundCalibration::UltrasoundCalibration(UltrasoundSweep* first, UltrasoundSweep* second)
    : UltrasoundCalibration(std::vector<UltrasoundSweep*>{first, second})
{
}

UltrasoundCalibration::UltrasoundCalibration(const std::vector<UltrasoundSweep*>& sweeps)
    : SweepOptimization(ultrasoundCalibrationFirst(sweeps))
    , m_sweeps(sweeps)
{
	setOptRelativeToProbeTip(true);
	const SharedImage* frame = m_sweeps.front()->get(-1);
	m_intensityMask = std::make_shared<GlIntensityMask>(frame ? frame->descriptor().pixelType() : 5121, 0.0);
	// Frames outside a fan are black: without a geometry that says where the
	// image lies, value 0 is taken for "no image".
	const bool anyLinear = std::any_of(m_sweeps.begin(), m_sweeps.end(), [](const UltrasoundSweep* s) { return s->frameGeometry().isLinear(); });
	const bool anyMask = std::any_of(m_sweeps.begin(), m_sweeps.end(), [](const UltrasoundSweep* s) { return s->mask(-1) != nullptr; });
	if (!anyLinear && !anyMask)
	{
		Log::log(Log::Diagnostic, kUltrasoundCalibrationCategory, "Intensity masks are attached to sweeps");
		for (UltrasoundSweep* sweep : m_sweeps)
			for (int f = 0; f < sweep->size(); ++f)
				sweep->setMask(m_intensityMask, f);
		m_masksAttached = true;
	}
	defineOriginalState();
	setSettingDescription("mode", "Which sweeps are fixed: -1 each in turn, i >= 0 only sweep i, -2 a rough start from the sweeps' paths alone "
	                              "(no images; a value below -2 is clamped to it, which the command line refuses as it does every clamp)");
	setSettingDescription("maxFrames", "Most frames compared per fixed sweep, every k-th selected one (0: all)");
	setSettingDescription("minOverlap", "Mean overlap of the sweeps (percent) below which the similarity is faded out (0: off)");
	setSettingDescription("multiMode", "How more than two sweeps are paired");
	setSettingDescription("zeroMask", "Leave pixels of value 0 out of the comparison");
	// The bounds `configure` checks.
	setSettingRange("mode", "-2, -1 or a sweep's index");
	setSettingRange("minOverlap", "between 0 and 100");
	setSettingRange("multiMode", "0 or 1");
	setSettingDescription("SimilarityMeasure/mode", "similarity of overlapping frames: 0 SAD, 1 SSD, 2 NCC, 3 LCC, 4 LC2, 5 NMI, 6 joint entropy");
	setSettingDescription("SimilarityMeasure/patchSize", "width in pixels of the patches of the local measures (LCC, LC2), at least 1");
	setSettingDescription("SimilarityMeasure/useMask1", "leave out pixels outside the fan of the fixed sweep's frames");
	setSettingDescription("SimilarityMeasure/useMask2", "leave out pixels outside the fan of the other sweep's frames");
	for (const auto& [key, meaning] : optimizerSettingMeanings())
	{
		const bool list = key == "step" || key == "lowerBounds" || key == "upperBounds" || key == "selection";
		setSettingDescription("Optimizer/" + key,
			list ? meaning + "; 9 values: translation x y z (mm), rotation x y z (degrees), temporal offset, image size x y" : meaning);
	}
}

UltrasoundCalibration::~UltrasoundCalibration()
{
	// The masks were the calibration's, not the user's: take them back
	// wherever nobody replaced them since.
	if (m_masksAttached)
		for (UltrasoundSweep* sweep : m_sweeps)
			for (int f = 0; f < sweep->size(); ++f)
				if (sweep->mask(f) == std::static_pointer_cast<Mask>(m_intensityMask))
					sweep->setMask(nullptr, f);
	m_renderTargets.clear();
	m_secondSweepOptimization.reset();
	m_similarityMeasure.reset();
	m_reconstruction.reset();
	m_framebuffer.reset();
}

UltrasoundSweep* UltrasoundCalibration::sweep(int i) const
{
	return i >= 0 && i < numSweeps() ? m_sweeps[static_cast<size_t>(i)] : nullptr;
}

void UltrasoundCalibration::configure(const Properties* p)
{
	if (!p)
		return;
	if (int mode = m_mode; p->param("mode", mode))
	{
		// Every mode below -1 means the geometric start; a large negative one
		// is taken as -2, and said so, as other clamped settings are.
		if (mode < -2)
		{
			SettingRefusals::clamp("UltrasoundCalibration", "mode", std::to_string(mode), "-2",
			                       "modes below -1 are the rough start from the sweeps' paths, mode -2", SettingRefusals::AnyData);
			mode = -2;
		}
		if (mode < numSweeps())
			m_mode = mode;
		else
			SettingRefusals::refuse("UltrasoundCalibration", "mode", std::to_string(mode),
			                        "it names no sweep of the " + std::to_string(numSweeps()) + " (it is -2, -1 or a sweep's index from 0 to " +
			                            std::to_string(numSweeps() - 1) + "); keeping " + std::to_string(m_mode));
	}
	// A negative limit is no count of frames: it was found only after the
	// sweeps were read, and the run failed with nothing optimised.
	if (int maxFrames = m_maxFrames; p->param("maxFrames", maxFrames))
	{
		if (maxFrames >= 0)
			m_maxFrames = maxFrames;
		else
			SettingRefusals::refuse("UltrasoundCalibration", "maxFrames", std::to_string(maxFrames),
			                        "it must be 0 (all frames) or more; keeping " + std::to_string(m_maxFrames), SettingRefusals::AnyData);
	}
	// A percentage: outside 0 to 100 the overlap weight would never or always
	// reject a pair, silently.
	if (int overlap = m_minOverlap; p->param("minOverlap", overlap))
	{
		if (overlap >= 0 && overlap <= 100)
			m_minOverlap = overlap;
		else
			SettingRefusals::refuse("UltrasoundCalibration", "minOverlap", std::to_string(overlap),
			                        "it is a percentage from 0 to 100; keeping " + std::to_string(m_minOverlap), SettingRefusals::AnyData);
	}
	if (int multiMode = m_multiMode; p->param("multiMode", multiMode))
	{
		if (multiMode == 0 || multiMode == 1)
			m_multiMode = multiMode;
		else
			SettingRefusals::refuse("UltrasoundCalibration", "multiMode", std::to_string(multiMode),
			                        "it is 0 (all sweeps together) or 1 (successive pairs); keeping " + std::to_string(m_multiMode), SettingRefusals::AnyData);
	}
	p->param("zeroMask", m_zeroMask);
	if (const Properties* block = p->subProperties("SimilarityMeasure"))
	{
		if (!m_similarityMeasure)
			m_similarityMeasure = ultrasoundCalibrationMeasure();
		m_similarityMeasure->configure(block);
	}
	if (const Properties* block = p->subProperties("Optimizer"))
	{
		if (!m_optimizer)
			m_optimizer = createDefaultOptimizer();
		// Every run moves the sweeps from the state they are in: the
		// offsets start at 0, and bounds that leave 0 out are refused here.
		m_optimizer->setKnownStart(std::vector<double>(size_t(m_optimizer->dimension()), 0.0));
		m_optimizer->configure(block);
	}
}

void UltrasoundCalibration::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("mode", m_mode);
	p->setParam("maxFrames", m_maxFrames);
	p->setParam("minOverlap", m_minOverlap);
	// Written also when 0, so that the settings a user lists show it.
	p->setParam("multiMode", m_multiMode);
	p->setParamAttribute("multiMode", "values", "Concatenate, Successive Pairs");
	p->setParam("zeroMask", m_zeroMask);
	// Before the first run the blocks hold what the run would make: a
	// settings file lists them, and what it says is what a run does.
	if (m_similarityMeasure)
		m_similarityMeasure->configuration(p->addSubProperties("SimilarityMeasure"));
	else
		ultrasoundCalibrationMeasure()->configuration(p->addSubProperties("SimilarityMeasure"));
	if (m_optimizer)
		m_optimizer->configuration(p->addSubProperties("Optimizer"));
	else
		createDefaultOptimizer()->configuration(p->addSubProperties("Optimizer"));
}

std::shared_ptr<Optimizer> UltrasoundCalibration::createDefaultOptimizer() const
{
	std::vector<std::string> names;
	for (const char* kind : {"Translation ", "Rotation "})
		for (const char* axis : {"X", "Y", "Z"})
			names.push_back(std::string(kind) + axis);
	names.insert(names.end(), {"Temporal Offset", "Image Size X", "Image Size Y"});
	auto optimizer = std::make_shared<OptimizerNL>(9, OptimizerNL::Bobyqa, nullptr, names);
	optimizer->setAbsoluteTolerance(0.01);
	optimizer->setSelection({true, true, true, true, true, true, false, false, false});
	optimizer->setProgress(progress());
	return optimizer;
}

void UltrasoundCalibration::setSimilarityMeasure(int mode, int patchSize)
{
	if (!m_similarityMeasure)
		m_similarityMeasure = ultrasoundCalibrationMeasure();
	m_similarityMeasure->setMode(mode);
	if (patchSize != 0)
		m_similarityMeasure->setPatchSize(patchSize, 1, 0);
}

void UltrasoundCalibration::setMode(int mode)
{
	m_mode = std::clamp(mode, -2, numSweeps() - 1);
}

void UltrasoundCalibration::setZeroMask(bool zeroMask)
{
	m_zeroMask = zeroMask;
	// Every render target, not only the first, and each with a mask for its
	// own pixel type.
	for (auto& [size, targets] : m_renderTargets)
		for (std::unique_ptr<SharedImage>& target : targets)
			if (target)
				target->setMask(zeroMask ? std::make_shared<GlIntensityMask>(target->descriptor().pixelType(), 0.0) : nullptr);
	m_similarityMeasure.reset();
}

int UltrasoundCalibration::numMotionPars(int i) const
{
	const SweepMotion* m = i == 0 ? motion() : m_motion2;
	if (!m)
		return 0;
	std::vector<double> parameters;
	m->parameters(parameters);
	return static_cast<int>(parameters.size());
}

void UltrasoundCalibration::compute()
{
	m_lastRunKeptItsStart = false;
	if (m_mode >= numSweeps() || m_maxFrames < 0)
	{
		if (m_maxFrames < 0)
			Log::logf(Log::Error, kUltrasoundCalibrationCategory, "The frame limit {} is negative; nothing was optimised.", m_maxFrames);
		else
			Log::logf(Log::Error, kUltrasoundCalibrationCategory, "Mode {} names no sweep of {}; nothing was optimised.", m_mode, numSweeps());
		setStatus(Error);
		return;
	}
	if (!m_reconstruction)
		m_reconstruction = std::make_unique<GlSweepReconstruction>();
	m_reconstruction->setMode(m_useBackwardCompounding ? GlSweepReconstruction::Backward : GlSweepReconstruction::Orthogonal);
	if (!m_optimizer)
		m_optimizer = createDefaultOptimizer();
	selectAllFramesWhereNoneAre();
	// Without the panel a user of the command line learns here what the
	// tracking alone says about the pair. That it leaves a mirror image open
	// says nothing of the result: the images mostly tell the two apart, so
	// the warning waits for the result and its mirror's score.
	bool mirrorOpen = false;
	if (m_mode >= -1)
	{
		if (const Solvability verdict = solvability(0.12, 20); verdict == IllPosed)
			Log::log(Log::Warning, kUltrasoundCalibrationCategory, "The calibration problem is ill posed, consider taking new sweeps");
		else if (verdict == FlipAmbiguity && (motion() || m_motion2))
			Log::log(Log::Warning, kUltrasoundCalibrationCategory, "The computed calibration might be flipped");
		else if (verdict == FlipAmbiguity)
			mirrorOpen = true;
	}
	// The rough start from the paths never looks at the images: it rests on
	// passes recorded as it assumes. Where they were recorded otherwise its
	// optimum can lie a hundred millimetres away, with the sweeps no longer
	// showing one anatomy. The images under the calibration the sweeps came
	// with and under the result tell.
	std::optional<ImageAgreement> pathStart;
	if (m_mode < -1 && !motion() && !m_motion2)
		pathStart = imageAgreement();
	m_optimizer->setMinimize(m_mode < -1);
	m_optimizer->setCostFunction(this);
	if (!m_optimizer->progress())
		m_optimizer->setProgress(progress());
	std::vector<double> x(static_cast<size_t>(m_optimizer->dimension()), 0.0);
	// Bounds set in code, not through the settings, may still leave out the
	// start: the method would move it inside them and the result would not
	// describe the sweeps.
	{
		const std::vector<double>& low = m_optimizer->lowerBounds();
		const std::vector<double>& high = m_optimizer->upperBounds();
		for (size_t i = 0; i < x.size(); ++i)
		{
			const bool belowLower = i < low.size() && x[i] < low[i];
			if (!belowLower && !(i < high.size() && x[i] > high[i]))
				continue;
			const std::vector<std::string>& names = m_optimizer->parameterNames();
			Log::logf(Log::Error, kUltrasoundCalibrationCategory,
			          "The setting Optimizer/{} leaves out the start {:g} of parameter {} (\"{}\"), from which every run begins; nothing was optimised.",
			          belowLower ? "lowerBounds" : "upperBounds", x[i], i + 1, i < names.size() ? names[i] : std::string());
			setStatus(Error);
			return;
		}
	}
	// A run that does not end on its own (the method failed, or it was
	// cancelled) leaves the sweeps as they were: its best point so far is no
	// calibration, and a caller told of the failure would not look for one.
	const std::vector<SweepState> before = sweepStates();
	defineReferenceState();
	// Costs are remembered for the calibration's parameters only, and only
	// while this run holds the sweeps (a motion's parameters move more than
	// the applied state tells).
	m_rememberedCosts.clear();
	m_rememberCosts = m_mode >= -1 && !motion() && !m_motion2;
	struct Forget
	{
		UltrasoundCalibration& self;
		~Forget()
		{
			self.m_rememberCosts = false;
			self.m_rememberedCosts.clear();
		}
	} forget{*this};
	if (m_motion2)
	{
		if (!m_secondSweepOptimization)
			m_secondSweepOptimization = std::make_unique<SweepOptimization>(m_sweeps[1]);
		m_secondSweepOptimization->setMotion(m_motion2);
		m_secondSweepOptimization->defineReferenceState();
	}
	const int n = static_cast<int>(x.size());
	m_startCost = std::nan("");
	m_evaluations = 0;
	bool firstRun = true;
	// Why a run of the method ended without a result, empty while none did.
	std::string failure;
	// The sweeps are left as the last evaluation put them, which need not be
	// the best one: the best parameters are applied again.
	auto run = [&] {
		const bool ran = m_optimizer->execute(x.data());
		if (!ran)
			failure = m_optimizer->stopReason().empty() ? std::string("the optimiser could not run") : m_optimizer->stopReason();
		if (std::exchange(firstRun, false))
			m_startCost = m_optimizer->initialCost();
		m_evaluations += m_optimizer->numberOfEvaluations();
		// Zero offsets give the reference state back exactly (calibration
		// parameters only: a motion's, or the geometric mode's centring,
		// leave another state).
		m_lastRunKeptItsStart = ran && !m_optimizer->wasCanceled() && m_mode >= -1 && !motion() && !m_motion2 &&
		                        std::all_of(x.begin(), x.end(), [](double v) { return v == 0.0; });
		if (motion() || m_motion2)
			applyMotionParameters(n, x.data());
		else
			applyCalibrationParameters(n, x.data());
		// The overlap and the frames are those of the parameters kept, not of
		// the last evaluation (nor of a preview drawn since).
		if (const auto kept = m_rememberedCosts.find(x); kept != m_rememberedCosts.end())
		{
			m_overlap = kept->second.overlap;
			m_frameCount = kept->second.frames;
		}
	};
	run();
	// The similarity is flat along the depth and the tilts and ripples at the
	// scale of a pixel: the trust region of a single run can collapse on a
	// slope millimetres short of the top. A fresh run from the best point
	// rebuilds its model at full step; runs follow while one still moves a
	// parameter by more than ten times the tolerance.
	if (m_mode >= -1 && !motion() && !m_motion2)
	{
		const double settled = std::max(0.1, 10.0 * m_optimizer->absoluteTolerance());
		for (int again = 1; again < kUltrasoundCalibrationRuns && !m_optimizer->wasCanceled() && failure.empty(); ++again)
		{
			if (std::none_of(x.begin(), x.end(), [&](double v) { return std::abs(v) > settled; }))
				break;
			// The new reference is the state of the best parameters, which
			// zero offsets give back exactly: their cost is known.
			const auto best = m_rememberedCosts.find(x);
			const std::optional<RememberedCost> start =
			    best != m_rememberedCosts.end() ? std::optional<RememberedCost>(best->second) : std::nullopt;
			m_rememberedCosts.clear();
			std::fill(x.begin(), x.end(), 0.0);
			defineReferenceState();
			if (start)
				m_rememberedCosts.emplace(x, *start);
			run();
		}
	}
	if (const bool canceled = m_optimizer->wasCanceled(); canceled || !failure.empty())
	{
		m_rememberCosts = false;
		if (motion() || m_motion2)
		{
			// One run only in this mode: zero offsets give its start back.
			const std::vector<double> zero(x.size(), 0.0);
			applyMotionParameters(n, zero.data());
		}
		restoreSweepStates(before);
		m_lastRunKeptItsStart = false;
		while (!failure.empty() && (failure.back() == '.' || failure.back() == ' '))
			failure.pop_back();
		const std::string why = canceled ? fmt::format("the optimisation was cancelled after {} evaluations", m_evaluations)
		                                 : fmt::format("the optimisation ended without a result ({})", failure);
		setStatus(Error, why + "; the calibrations are as they were before the run");
		return;
	}
	// A run stopped by its budget of evaluations or time is the user's
	// choice and keeps its best point, but that point need not be near the
	// optimum: say so rather than let it read as a converged result.
	if (const std::string& reason = m_optimizer->stopReason();
	    reason.find("maximum number of evaluations") != std::string::npos || reason.find("maximum time") != std::string::npos ||
	    reason.find("at the limit of") != std::string::npos)
		Log::logf(Log::Warning, kUltrasoundCalibrationCategory,
		          "The optimisation stopped at its budget ({}) after {} evaluations, before it converged: the calibration found may be short "
		          "of the best one. Raise Optimizer/maxEval or Optimizer/maxTime and run again.",
		          reason, m_evaluations);
	if (mirrorOpen)
	{
		m_rememberCosts = false;
		double found = 0.0, mirror = 0.0;
		const std::optional<bool> asGood = mirrorScoresAsWell(20, &found, &mirror);
		if (!asGood || *asGood)
		{
			Log::log(Log::Warning, kUltrasoundCalibrationCategory, "The computed calibration might be flipped");
			if (asGood)
				Log::logf(Log::Warning, kUltrasoundCalibrationCategory,
				          "Its mirror image scores {:.4f} against its {:.4f}; flip it (the Ultrasound Calibration panel's Flip button) and run again.", mirror,
				          found);
		}
		else
			Log::logf(Log::Info, kUltrasoundCalibrationCategory,
			          "The tracking leaves a mirror image of the calibration open; the images rate it lower ({:.4f} against {:.4f}): not flipped.", mirror,
			          found);
	}
	if (m_mode < -1)
		centerSweeps();
	if (pathStart)
		warnIfThePathsMisled(*pathStart);
	setStatus(Success);
}

UltrasoundCalibration::ImageAgreement UltrasoundCalibration::imageAgreement()
{
	ImageAgreement agreement;
	agreement.calibration = m_sweeps[0]->tracking(-1)->calibration();
	const int mode = std::exchange(m_mode, -1);
	const bool preview = std::exchange(m_previewMode, false);
	try
	{
		agreement.similarity = evaluateImages(0);
	}
	catch (...)
	{
		m_mode = mode;
		m_previewMode = preview;
		throw;
	}
	m_mode = mode;
	m_previewMode = preview;
	agreement.overlap = m_overlap;
	return agreement;
}

bool UltrasoundCalibration::pathsMisled(const ImageAgreement& before, const ImageAgreement& after)
{
	// Sweeps of one anatomy overlap under their calibration; a start under
	// which they did and a result under which they hardly do (or agree less)
	// is no calibration of these sweeps.
	if (!(before.overlap > 0.0) || !std::isfinite(before.similarity))
		return false;
	if (after.overlap < 0.5 * before.overlap)
		return true;
	return std::isfinite(after.similarity) && after.similarity < before.similarity;
}

void UltrasoundCalibration::warnIfThePathsMisled(const ImageAgreement& before)
{
	const ImageAgreement after = imageAgreement();
	if (!pathsMisled(before, after))
		return;
	const Eigen::Matrix4d change = before.calibration.inverse() * after.calibration;
	const double turn = Eigen::AngleAxisd(Eigen::Matrix3d(change.topLeftCorner<3, 3>())).angle() * 180.0 / std::numbers::pi;
	Log::logf(Log::Warning, kUltrasoundCalibrationCategory,
	          "The rough start from the sweeps' paths (mode -2) moved the calibration by {:.1f} mm and {:.1f} degrees, to where the sweeps' "
	          "images agree less than under the calibration they came with (similarity {:.4f} against {:.4f}, overlap {:.0f} % against {:.0f} %): "
	          "the paths are not the crossing, rocking passes it assumes, or the sweeps came closer than a rough start gets. Start the "
	          "image-based calibration (mode -1) from the calibration the sweeps came with instead.",
	          (after.calibration.block<3, 1>(0, 3) - before.calibration.block<3, 1>(0, 3)).norm(), turn, after.similarity, before.similarity,
	          100.0 * after.overlap, 100.0 * before.overlap);
}

std::vector<UltrasoundCalibration::SweepState> UltrasoundCalibration::sweepStates() const
{
	std::vector<SweepState> states;
	for (const UltrasoundSweep* sweep : m_sweeps)
	{
		const TrackingSequence* tracking = sweep->tracking(-1);
		states.push_back({tracking->calibration(), tracking->registration(), tracking->temporalOffset(), Eigen::Vector2d(sweep->sizeX(), sweep->sizeY())});
	}
	return states;
}

void UltrasoundCalibration::restoreSweepStates(const std::vector<SweepState>& states)
{
	for (size_t i = 0; i < m_sweeps.size() && i < states.size(); ++i)
	{
		UltrasoundSweep* sweep = m_sweeps[i];
		TrackingSequence* tracking = sweep->tracking(-1);
		const SweepState& state = states[i];
		if (tracking->calibration() != state.calibration)
			tracking->setCalibration(state.calibration);
		if (tracking->temporalOffset() != state.temporalOffset)
			tracking->setTemporalOffset(state.temporalOffset);
		if (sweep->sizeX() != state.size.x() || sweep->sizeY() != state.size.y())
			sweep->setSize(state.size.x(), state.size.y(), true);
		if (tracking->registration() != state.registration)
			sweep->setRegistration(state.registration);
	}
}

void UltrasoundCalibration::selectAllFramesWhereNoneAre()
{
	for (UltrasoundSweep* sweep : m_sweeps)
		if (sweep->selection().isNone())
		{
			Selection all;
			all.setAll(sweep->size());
			sweep->setSelection(all);
		}
}

void UltrasoundCalibration::defineOriginalState()
{
	m_savedCalibrations.clear();
	m_savedSizes.clear();
	m_savedTemporalOffsets.clear();
	m_savedRegistrations.clear();
	for (const UltrasoundSweep* sweep : m_sweeps)
	{
		const TrackingSequence* tracking = sweep->tracking(-1);
		m_savedCalibrations.push_back(tracking->calibration());
		m_savedTemporalOffsets.push_back(tracking->temporalOffset());
		m_savedSizes.emplace_back(sweep->sizeX(), sweep->sizeY());
		m_savedRegistrations.push_back(tracking->registration());
	}
}

void UltrasoundCalibration::resetToOriginalState()
{
	for (size_t i = 0; i < m_sweeps.size(); ++i)
	{
		UltrasoundSweep* sweep = m_sweeps[i];
		TrackingSequence* tracking = sweep->tracking(-1);
		tracking->setCalibration(m_savedCalibrations[i]);
		tracking->setTemporalOffset(m_savedTemporalOffsets[i]);
		sweep->setSize(m_savedSizes[i].x(), m_savedSizes[i].y(), true);
		sweep->setRegistration(m_savedRegistrations[i]);
	}
}

Eigen::Matrix4d UltrasoundCalibration::probeTip(const UltrasoundSweep& sweep)
{
	try
	{
		return sweep.frameGeometry().convertTo(CoordinateSystem::Image)->transformation();
	}
	catch (const std::exception&)
	{
		// A geometry without millimetres places the probe tip at the image centre.
		return Eigen::Matrix4d::Identity();
	}
}

Eigen::Matrix4d UltrasoundCalibration::sharedCalibration(const Eigen::Matrix4d& calibration, const UltrasoundSweep& source,
                                                         const UltrasoundSweep& target) const
{
	if (!optRelativeToProbeTip())
		return calibration;
	return calibration * probeTip(source) * probeTip(target).inverse();
}

void UltrasoundCalibration::transferCalibrationToOtherSweeps(int index, bool transferSize, bool transferTemporal)
{
	const UltrasoundSweep* source = sweep(index);
	if (!source)
		return;
	const size_t s = static_cast<size_t>(index);
	const double fx = source->sizeX() / m_savedSizes[s].x();
	const double fy = source->sizeY() / m_savedSizes[s].y();
	const Eigen::Matrix4d calibration = source->tracking(-1)->calibration();
	const double temporalOffset = source->tracking(-1)->temporalOffset();
	for (size_t j = 0; j < m_sweeps.size(); ++j)
	{
		if (j == s)
			continue;
		UltrasoundSweep* target = m_sweeps[j];
		TrackingSequence* tracking = target->tracking(-1);
		const bool wasBlocked = tracking->trackingChanged.isBlocked();
		tracking->trackingChanged.setBlocked(true);
		if (transferSize)
			target->setSize(fx * m_savedSizes[j].x(), fy * m_savedSizes[j].y(), false);
		tracking->setCalibration(sharedCalibration(calibration, *source, *target));
		if (transferTemporal)
			tracking->setTemporalOffset(temporalOffset);
		tracking->trackingChanged.setBlocked(wasBlocked);
		tracking->emitTrackingChanged();
	}
}

void UltrasoundCalibration::centerSweeps()
{
	Eigen::Matrix4d registration = m_sweeps[0]->tracking(-1)->registration();
	if (m_sweeps[1]->tracking(-1)->registration() != registration)
		m_sweeps[1]->setRegistration(registration);
	const Eigen::Vector3d c0 = m_sweeps[0]->tracking(-1)->center();
	const Eigen::Vector3d c1 = m_sweeps[1]->tracking(-1)->center();
	registration.block<3, 1>(0, 3) -= 0.5 * (c0 + c1);
	for (UltrasoundSweep* sweep : m_sweeps)
		sweep->setRegistration(registration);
	defineReferenceState();
}

SharedImage* UltrasoundCalibration::previewImage(int i)
{
	const int mode = m_mode;
	m_mode = i;
	m_previewMode = true;
	evaluate(0, nullptr, nullptr);
	m_mode = mode;
	m_previewMode = false;
	if (m_renderTargets.empty() || m_renderTargets.begin()->second.empty())
		return nullptr;
	return m_renderTargets.begin()->second.front().get();
}

}    // namespace Talvoren::US
