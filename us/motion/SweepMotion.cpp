/*
 * Rewrites the poses of one sweep from a motion model or another tracking stream, replacing,
 * blending or composing them with the tracked ones. The constructor takes a snapshot of the
 * tracked poses and chooses the output sequence. `compute` then checks the parameters, has
 * `defineMotion` write the poses, and measures the error against the snapshot or the first stream.
 * A fit puts its reference matrix into the output's registration, so the model itself supplies
 * only relative poses. `setSweepMotion` changes the model without writing frame poses; that
 * happens when `compute` runs.
 */
#include "us/motion/SweepMotion.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackerID.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace Talvoren::US {

namespace {

bool rawTrackingStandsStill(const TrackingSequence& s)
{
	if (s.size() <= 1)
		return true;
	const Eigen::Matrix4d first = s.rawMatrix(0);
	// The comparison is exact, so even a difference of rounding size counts as movement.
	for (int i = 1; i < s.size(); ++i)
		if (s.rawMatrix(i) != first)
			return false;
	return true;
}

/// Recordings whose clock never ran carry only zeros, which would put every
/// frame at the first tracking sample.
void repairZeroTimestamps(UltrasoundSweep& sweep, TrackingSequence& s)
{
	const int n = sweep.size();
	// Frame indices can stand in for times only when there is exactly one sample per frame.
	if (n != s.size() || !s.hasTimestamps())
		return;
	for (int i = 0; i < n; ++i)
		if (std::abs(s.timestamp(i)) > 1e-6 || std::abs(sweep.timestamp(i)) > 1e-6)
			return;
	for (int i = 0; i < n; ++i)
	{
		// Both clocks get the same values, so that a lookup by time pairs frame i with sample i.
		sweep.setTimestamp(static_cast<double>(i), i);
		s.setTimestamp(i, static_cast<double>(i));
	}
	Log::log(Log::Warning, "", "Detected that all timestamps were zero, set them to frame indices.");
}

}    // namespace

SweepMotion::SweepMotion(UltrasoundSweep& sweep)
	: m_sweep(sweep)
	, m_referenceTrackingUsed(sweep.trackingUsed())
{
	if (m_sweep.numTracking() > 0)
	{
		TrackingSequence* s = m_sweep.tracking(-1);
		if (rawTrackingStandsStill(*s))
		{
			// Tracking that stands still has nothing to blend with, so the model gets full weight
			// and writes into this very sequence. The snapshot stays empty, which keeps
			// `fitMotionModel` from fitting a sweep that has frames.
			m_replace = 1.0;
			m_outputTracking = s;
			m_constantTracking = true;
			if (s->size() > 0)
				m_constantPose = s->rawMatrix(0);
		}
		else
		{
			// The repair comes before the snapshot because the sweep's matrices may be looked up
			// by timestamp.
			repairZeroTimestamps(m_sweep, *s);
			for (int i = 0; i < m_sweep.size(); ++i)
				m_trackedMatrices.push_back(m_sweep.matrix(i));
			s->trackingChanged.connect(this, [this, s]() { onTrackingChanged(s); });
		}
	}
	// Moving tracking stays as recorded: the results go into a new sequence, which becomes the one
	// the sweep uses.
	if (!m_outputTracking)
	{
		auto output = std::make_unique<TrackingSequence>("");
		m_outputTracking = output.get();
		m_sweep.addTracking(std::move(output));
		m_sweep.setUseTracking(m_sweep.numTracking() - 1);
	}
	// Read before timestamps are switched off below, since `trackingMatrices` still needs the
	// earlier setting for the other streams. The output has one pose per frame and is addressed by
	// index.
	for (int k = 0; k + 1 < m_sweep.numTracking(); ++k)
		m_trackingUseTimestamps.push_back(m_sweep.useTimestamps());
	m_sweep.setUseTimestamps(false);
	// Creates the first model and, if there are tracked poses, fits it, so that the output has a
	// registration before poses are written.
	setSweepMotion(0.0, 0.0, true);
	setSettingDescription("replace", "0 to 1: weight of the modelled pose against the tracked one (0 keeps the tracking, 1 the model alone)");
	setSettingDescription("addMotion", "compose the modelled poses with the tracked ones instead of replacing them");
	setSettingDescription("topShift", "express the model about the frames' top edge (half the frame height along y) instead of their centre");
	// The model's block is named by the model ("SimpleMotion", ...).
	setSettingDescription("*/parameters", "the motion model's parameters; how many and what they mean depends on the model");
	setSettingDescription("SimpleMotion/parameters",
		"drift from the first frame to the last: 2 values, shift along the frames' normal (mm) and rotation about their x axis (degrees); "
		"or 6, translation x y z (mm) and Euler angles x y z (degrees)");
	setSettingDescription("*/relShift", "4 x 4 matrix, row by row: the point in frame coordinates the motion turns about (topShift sets it)");
	setSettingDescription("SimpleMotion/distributeSymmetrically", "the drift's middle lies at the sweep's middle frame (off: it starts at the first frame)");
	setSettingDescription("GatingMotion/distributeSymmetrically", "the drift's middle lies at the sweep's middle frame (off: it starts at the first frame)");
}

SweepMotion::~SweepMotion() = default;

// With a null `algorithm` this only tests whether the data fits: exactly one sweep that has
// tracking.
bool SweepMotion::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data[0]);
	if (!sweep || sweep->numTracking() == 0)
		return false;
	if (algorithm)
		*algorithm = new SweepMotion(*sweep);
	return true;
}

void SweepMotion::onTrackingChanged(TrackingSequence* source)
{
	// A source of another length leaves the old snapshot in place, as frames and poses would no
	// longer pair up by index; the poses are recomputed either way.
	if (source->size() == m_sweep.size())
	{
		m_trackedMatrices.clear();
		for (int i = 0; i < m_sweep.size(); ++i)
			m_trackedMatrices.push_back(source->matrix(i));
	}
	compute();
}

// Gives one pose per sweep frame, or an empty list when the index is negative or there is no such
// stream. The result has the sweep's length even if the stream has another number of samples.
std::vector<Eigen::Matrix4d> SweepMotion::trackingMatrices(int index) const
{
	const TrackingSequence* t = index >= 0 ? m_sweep.tracking(index) : nullptr;
	if (!t)
		return {};
	const bool timed = m_sweep.hasTimestamps() && static_cast<size_t>(index) < m_trackingUseTimestamps.size() &&
					   m_trackingUseTimestamps[static_cast<size_t>(index)];
	std::vector<Eigen::Matrix4d> m;
	m.reserve(static_cast<size_t>(m_sweep.size()));
	for (int f = 0; f < m_sweep.size(); ++f)
		m.push_back(timed ? t->matrix(m_sweep.timestamp(f)) : t->matrix(f));
	return m;
}

// Returns the present model if it is a T or derived from T, and otherwise replaces it, carrying
// its parameters over. `created` tells callers whether a new model still needs a fit.
template <typename T>
T* SweepMotion::ensureMotionModel(bool& created)
{
	if (auto* model = dynamic_cast<T*>(m_motionModel.get()))
	{
		created = false;
		return model;
	}
	std::vector<double> carried = m_motionModel ? m_motionModel->parameters() : std::vector<double>();
	std::shared_ptr<T> model;
	if constexpr (std::is_same_v<T, EveryFrameModel>)
		model = std::make_shared<T>(m_sweep.size(), 0);
	else
		model = std::make_shared<T>(m_sweep.size());
	m_motionModel = model;
	// Needs m_motionModel to be the new model already, since the shift is written into that.
	applyTopDownShift();
	// A list of two is shift and rotation, whose places differ from the leading entries of the
	// six-value layout, so it is not carried. Longer lists are cut or padded with zeros: 6 drift
	// values passed to a model with 12 fill its first half.
	if (carried.size() > 2)
	{
		carried.resize(static_cast<size_t>(std::max(model->numberOfParameters(), 0)), 0.0);
		model->setParameters(carried);
	}
	created = true;
	return model.get();
}

// The template's body is in this file, so the types that other source files use must be
// instantiated here.
template SimpleMotionModel* SweepMotion::ensureMotionModel<SimpleMotionModel>(bool&);
template ParametricMotionModel* SweepMotion::ensureMotionModel<ParametricMotionModel>(bool&);
template EveryFrameModel* SweepMotion::ensureMotionModel<EveryFrameModel>(bool&);
template PiecewiseMotionModel* SweepMotion::ensureMotionModel<PiecewiseMotionModel>(bool&);

// With usable gating data the simple model is a GatingMotionModel, which callers handle through
// its base class.
SimpleMotionModel* SweepMotion::ensureSimpleMotionModel(bool& created)
{
	const GatingMetadata* gating = gatingData();
	if (!gating)
		return ensureMotionModel<SimpleMotionModel>(created);
	if (auto* model = dynamic_cast<GatingMotionModel*>(m_motionModel.get()))
	{
		created = false;
		return model;
	}
	auto model = std::make_shared<GatingMotionModel>(m_sweep.size(), gating);
	m_motionModel = model;
	created = true;
	return model.get();
}

void SweepMotion::setSweepMotion(double shift, double rotation, bool distributeSymmetrically)
{
	bool created = false;
	SimpleMotionModel* m = ensureSimpleMotionModel(created);
	const bool refit = created || m->distributeSymmetrically() != distributeSymmetrically;
	m->setDistributeSymmetrically(distributeSymmetrically);
	// The parameters of this fit are overwritten just below. What remains of it is the
	// registration, which depends on the symmetric flag and so must be renewed when the flag
	// changes.
	if (refit)
		fitMotionModel();
	m->setMotionType(SimpleMotionModel::ShiftRotation);
	m->setParameters({shift, rotation});
}

void SweepMotion::fitMotionModel()
{
	// When motion is added, the tracked poses are themselves the base, so no reference is fitted.
	// The size check also covers still tracking, whose snapshot is empty.
	if (m_addMotion || !m_motionModel || m_trackedMatrices.size() != static_cast<size_t>(m_sweep.size()))
		return;
	// A refused fit (no poses, no selection to fit over) keeps the base pose
	// the frames stand on now.
	const auto reference = m_motionModel->tryFit(m_trackedMatrices);
	if (!reference)
		return;
	m_outputTracking->setRegistration(*reference);
	Log::log(Log::Diagnostic, "", "Fitted " + m_motionModel->name());
}

void SweepMotion::applyTopDownShift()
{
	if (!m_motionModel)
		return;
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	if (m_topShift)
	{
		bool topDown = false;
		m_sweep.properties().param("topDown", topDown);
		// A frame height of 40 gives -20, or +20 when the sweep is marked topDown. With topShift
		// off the identity is written, which undoes an earlier shift.
		const double t = (topDown ? 0.5 : -0.5) * m_sweep.sizeY();
		shift = Pose::eulerToMat(Eigen::Vector3d(0.0, t, 0.0), Eigen::Vector3d::Zero());
	}
	m_motionModel->setRelativeShiftMatrix(shift);
}

// Works in three stages: collect the poses, check them all, then write them. Returns false with
// `problem` filled in when a pose is not finite, and true without writing when there is no model.
bool SweepMotion::defineMotion(std::string& problem)
{
	std::vector<Eigen::Matrix4d> poses;
	if (m_otherMotion >= 0)
	{
		poses = trackingMatrices(m_otherMotion);
		// Still tracking writes into the sweep's own sequence, whose
		// registration and calibration stay: the other stream's frame poses
		// are written so that they come out unchanged through both.
		if (m_constantTracking)
		{
			const Eigen::Matrix4d toRaw = m_outputTracking->registration().inverse();
			const Eigen::Matrix4d fromCalibration = m_outputTracking->calibration().inverse();
			for (auto& p : poses)
				p = toRaw * p * fromCalibration;
		}
	}
	else
	{
		if (!m_motionModel)
			return true;
		poses = m_motionModel->defineMotion();
		// Tracking that stood still has no fit to give a base pose: the one
		// recorded pose is that base, or the sweep would jump on opening.
		if (m_constantTracking)
			for (auto& p : poses)
				p = m_constantPose * p;
	}
	// Checked before the first write, so a bad pose late in the sweep does not leave the sequence
	// half rewritten.
	for (size_t i = 0; i < poses.size(); ++i)
		if (!poses[i].allFinite())
		{
			problem = fmt::format("The motion gives frame {} a pose that is not finite; no pose was written.", i);
			return false;
		}
	const size_t n = m_trackedMatrices.size(), m = poses.size();
	// Composing and blending index the snapshot by pose number, so both need equal counts. Poses
	// from another stream are not composed.
	const bool compose = m_addMotion && n == m && m_otherMotion < 0;
	// A rotation weight of -1 means there is no separate one, and m_replace alone then decides.
	const bool blend = n == m && (m_replace < 1.0 || (m_replaceRotation >= 0.0 && m_replaceRotation < 1.0));
	const bool gatingCompose = compose && dynamic_cast<GatingMotionModel*>(m_motionModel.get());
	// The snapshot holds poses with the registration applied while raw poses are written below, so
	// the registration is taken off before blending.
	const Eigen::Matrix4d w = blend ? Eigen::Matrix4d(m_outputTracking->registration().inverse()) : Eigen::Matrix4d::Identity();
	{
		// Holds back the signal while frames are written; the inner scope ends the block before
		// the single signal below is sent.
		SignalBlocker blocker(m_outputTracking->trackingChanged);
		for (size_t i = 0; i < m; ++i)
		{
			Eigen::Matrix4d pose = poses[i];
			if (gatingCompose)
				pose = poses[i] * m_trackedMatrices[i];
			else if (compose)
				pose = m_trackedMatrices[i] * poses[i];
			if (blend)
				pose = Pose::interpolate(Pose::LocalToWorld, w * m_trackedMatrices[i], pose, m_replace, m_replaceRotation);
			// A newly created output is empty, so the first run appends its poses and later runs
			// overwrite them.
			if (static_cast<int>(i) < m_outputTracking->size())
				m_outputTracking->setRawMatrix(static_cast<int>(i), pose);
			else
				m_outputTracking->add(pose);
		}
	}
	m_outputTracking->emitTrackingChanged();
	return true;
}

std::string SweepMotion::parameterProblem(const std::vector<double>& parameters) const
{
	for (size_t i = 0; i < parameters.size(); ++i)
		if (!(std::abs(parameters[i]) <= parameterLimit))
			return fmt::format("Motion parameter {} ({}) must be a finite number within ±{:g}; the parameters were refused.", i + 1,
							   parameters[i], parameterLimit);
	return {};
}

void SweepMotion::compute()
{
	// Three checks come in turn: a refusal stored by `configure`, the model's parameters, and the
	// poses themselves. The first to fail sets the status and ends the run before poses are
	// written. A stored refusal keeps blocking runs until `configure` clears it at its start.
	std::string problem = m_refusal;
	if (problem.empty() && m_otherMotion < 0 && m_motionModel)
		problem = parameterProblem(m_motionModel->parameters());
	if (problem.empty())
		defineMotion(problem);
	if (!problem.empty())
	{
		Log::log(Log::Warning, "", problem);
		setStatus(InvalidInput, problem);
		return;
	}
	const size_t n = static_cast<size_t>(m_sweep.size());
	// Reset before the early return below, so that a run without a reference does not report the
	// errors of an earlier one.
	m_maxError = m_meanError = 0.0;
	m_hasError = false;
	std::vector<Eigen::Matrix4d> first;
	const std::vector<Eigen::Matrix4d>* reference = &m_trackedMatrices;
	if (m_useFirstAsErrorReference && m_referenceTrackingUsed != 0)
	{
		first = trackingMatrices(0);
		if (!first.empty())
			reference = &first;
	}
	// Nothing to write or nothing to measure against is no failure: the
	// poses stand as the settings ask.
	setStatus(Success);
	if (reference->size() != n || n == 0)
		return;
	m_error.resize(n, 0.0);
	for (size_t i = 0; i < n; ++i)
	{
		const Eigen::Matrix4d& a = (*reference)[i];
		// Read back through matrix() rather than taken from the raw poses, so the error includes
		// the output's registration.
		const Eigen::Matrix4d b = m_outputTracking->matrix(static_cast<int>(i));
		double t = 0.0, r = 0.0;
		std::vector<double> p;
		Pose::distance(a, b, t, r, &p, false);
		const Eigen::Vector3d difference = a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3);
		const double d = difference.norm();
		m_maxError = std::max(m_maxError, d);
		m_meanError += d;
		double& e = m_error[i];
		// Selects what is stored per frame; the maximum and mean above use the distance between
		// positions whatever is chosen. Values 8 to 10 pick x, y or z of the difference, so 9
		// reads difference[1], and larger values give the distance.
		if (m_errorParameter <= 5)
			e = p.size() == 6 ? p[static_cast<size_t>(m_errorParameter)] : 0.0;
		else if (m_errorParameter == 6)
			e = t;
		else if (m_errorParameter == 7)
			e = r;
		else if (m_errorParameter <= 10)
			e = difference[m_errorParameter - 8];
		else
			e = d;
	}
	m_meanError /= static_cast<double>(n);
	m_hasError = true;
}

bool SweepMotion::setParameters(const std::vector<double>& parameters)
{
	if (!m_motionModel)
		return false;
	// Checked before the model is touched, so refused values leave both parameters and poses as
	// they were.
	if (const std::string problem = parameterProblem(parameters); !problem.empty())
	{
		Log::log(Log::Warning, "", problem);
		return false;
	}
	m_motionModel->setParameters(parameters);
	compute();
	// Sent after `compute`, so listeners find the updated poses. The result true means that the
	// parameters were taken; whether the run succeeded is in the status.
	parameterChanged.emitSignal(nullptr);
	return true;
}

void SweepMotion::parameters(std::vector<double>& parameters) const
{
	if (m_motionModel)
		parameters = m_motionModel->parameters();
}

int SweepMotion::numberOfParameters() const
{
	return m_motionModel ? m_motionModel->numberOfParameters() : 0;
}

namespace {

// NaN fails both comparisons and so is no weight.
bool isWeight(double w) { return w >= 0.0 && w <= 1.0; }

}    // namespace

bool SweepMotion::setReplace(double replace, double replaceRotation)
{
	// Both weights are checked before either is stored, so a bad one does not leave half of the
	// pair changed.
	if (!isWeight(replace) || !(isWeight(replaceRotation) || replaceRotation == -1.0))
	{
		Log::logf(Log::Warning, "", "The blend weights must lie between 0 and 1 (the rotation's may be -1 for none); {} and {} were refused.",
				  replace, replaceRotation);
		return false;
	}
	m_replace = replace;
	m_replaceRotation = replaceRotation;
	return true;
}

void SweepMotion::setErrorParameter(int parameter)
{
	// `compute` uses the value as an index into the distance parameters, where a negative one
	// would be out of range.
	if (parameter < 0)
	{
		Log::logf(Log::Warning, "", "The error parameter must not be negative; {} was refused.", parameter);
		return;
	}
	m_errorParameter = parameter;
}

// The result 0 is ambiguous: it is the first registry entry, but also stands for no model and for
// a name the registry does not have.
int SweepMotion::mode() const
{
	if (!m_motionModel)
		return 0;
	const auto& registry = MotionTrajectoryModel::supportedModels();
	const std::string name = m_motionModel->name();
	for (size_t i = 0; i < registry.size(); ++i)
		if (registry[i].first == name)
			return static_cast<int>(i);
	return 0;
}

std::vector<std::string> SweepMotion::supportedModels()
{
	std::vector<std::string> names;
	for (const auto& entry : MotionTrajectoryModel::supportedModels())
		names.push_back(entry.first);
	return names;
}

const GatingMetadata* SweepMotion::gatingData() const
{
	const auto* gating = m_sweep.components().get<GatingMetadata>();
	// Gating data counts only if it has a phase for the sweep's full frame count; otherwise
	// callers treat the sweep as not gated.
	return gating && gating->hasPhase(m_sweep.size()) ? gating : nullptr;
}

// Applies the settings in an order that matters: weights and flags, then the model's block, then
// the parameter check, and topShift last, since it overwrites the shift a block has set. Poses are
// written by `compute`, which also reports a refusal stored here.
void SweepMotion::configure(const Properties* properties)
{
	if (!properties)
		return;
	m_refusal.clear();
	if (double replace = m_replace; properties->param("replace", replace))
	{
		if (isWeight(replace))
			m_replace = replace;
		else
			m_refusal = fmt::format("\"replace\" must lie between 0 and 1; {} was refused.", replace);
	}
	// Models the settings bring may carry unusable parameters: the model
	// in place stays then, with its own parameters.
	const std::shared_ptr<MotionTrajectoryModel> previousModel = m_motionModel;
	// Keeping the pointer is not enough to go back: a gating block can configure the present model
	// in place, so its parameters are copied as well.
	const std::vector<double> previousParameters = m_motionModel ? m_motionModel->parameters() : std::vector<double>();
	if (bool on = false; properties->param("addMotion", on))
		setAddMotion(on);
	properties->param("topShift", m_topShift);

	const int frames = m_sweep.size();
	// The point the motion turns about follows topShift; a block's own
	// "relShift" that says otherwise would be replaced without a word.
	std::string givenShiftKey, givenShiftText;
	std::optional<Eigen::Matrix4d> givenShift;
	if (const Properties* gatingBlock = properties->subProperties("GatingMotion"))
	{
		// Gating settings fit no other model: without gating data they go nowhere.
		if (gatingData())
		{
			bool created = false;
			ensureSimpleMotionModel(created)->configure(gatingBlock);
			if (gatingBlock->hasParam("relShift"))
			{
				givenShiftKey = "GatingMotion/relShift";
				givenShiftText = gatingBlock->paramText("relShift").value_or("");
				// Remembered now because `applyTopDownShift` overwrites the model's shift further
				// down.
				givenShift = m_motionModel->relativeShiftMatrix();
			}
		}
		else
			Log::log(Log::Warning, "", "The sweep has no gating data for every frame; the \"GatingMotion\" settings were skipped.");
	}
	else
	{
		for (const auto& [name, factory] : MotionTrajectoryModel::supportedModels())
		{
			const Properties* block = properties->subProperties(name);
			if (!block || !factory)
				continue;
			// Starts from a new model, so keys missing from the block take that model's defaults
			// instead of the previous model's values. If several blocks are given, the last in
			// registry order stays.
			m_motionModel = std::shared_ptr<MotionTrajectoryModel>(factory(frames));
			m_motionModel->configure(block);
			if (block->hasParam("relShift"))
			{
				givenShiftKey = name + "/relShift";
				givenShiftText = block->paramText("relShift").value_or("");
				givenShift = m_motionModel->relativeShiftMatrix();
			}
		}
	}

	int legacyMode = 0;
	if (!m_motionModel && properties->param("mode", legacyMode))
	{
		if (legacyMode == 0 || legacyMode == 1)
		{
			auto model = std::make_shared<SimpleMotionModel>(frames);
			model->setMotionType(legacyMode == 1 ? SimpleMotionModel::Rigid : SimpleMotionModel::ShiftRotation);
			m_motionModel = model;
		}
		else if (legacyMode == 2)
		{
			auto model = std::make_shared<ParametricMotionModel>(frames);
			if (int points = 0; properties->param("modelPoints", points))
				model->setNumberOfControlPoints(points, false);
			m_motionModel = model;
		}
		if (m_motionModel && properties->hasParam("parameters"))
			m_motionModel->configure(properties);
		m_replace = 1.0;
	}
	if (m_motionModel)
		if (std::string problem = parameterProblem(m_motionModel->parameters()); !problem.empty())
		{
			m_motionModel = previousModel;
			if (m_motionModel)
				m_motionModel->setParameters(previousParameters);
			// An earlier refusal of "replace" is kept, as only one message is reported.
			if (m_refusal.empty())
				m_refusal = problem;
		}
	if (!m_refusal.empty())
		Log::log(Log::Warning, "", m_refusal);
	applyTopDownShift();
	// A shift along the frames' y axis alone is what topShift writes, for
	// the frame height of the sweep it was printed from: one from a sweep
	// of other frames is taken as topShift's own.
	const auto alongY = [](const Eigen::Matrix4d& m) {
		// Clears the y translation and compares the rest with the identity. A shift of -20 along y
		// from a 40 high sweep passes on a 60 high one, while a further 5 along x would not.
		Eigen::Matrix4d rest = m;
		rest(1, 3) = 0.0;
		return (rest - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff() <= 1e-6;
	};
	// Complains only if a block gave a shift, topShift has really changed it, and it is not of the
	// kind topShift writes itself.
	if (givenShift && m_motionModel && (m_motionModel->relativeShiftMatrix() - *givenShift).cwiseAbs().maxCoeff() > 1e-6 && !alongY(*givenShift))
		SettingRefusals::refuse("SweepMotion", givenShiftKey, givenShiftText,
			fmt::format("the point the motion turns about follows topShift (the frames' top edge when on, their centre when off, here {}); set "
		                "topShift instead",
				m_topShift ? "on" : "off"));
}

void SweepMotion::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("replace", m_replace);
	properties->setParam("addMotion", m_addMotion);
	properties->setParam("topShift", m_topShift);
	if (m_motionModel)
		m_motionModel->configuration(properties->addSubProperties(m_motionModel->name()));
}

}    // namespace Talvoren::US
