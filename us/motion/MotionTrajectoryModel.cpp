/*
 * Supplies what the motion models share: a frame count, a parameter list, a relative shift, and
 * the reading and writing of these as properties. Models are created by name through a registry of
 * factories, which ComposedMotionModel also uses to build its layers. tryFit wraps the virtual
 * fitMatrices and turns a refusal signalled by refuseFit into an empty result. rigidMotion spreads
 * a motion between two poses over a range of frames.
 */
#include "us/motion/MotionTrajectoryModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "us/motion/ComposedMotionModel.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/KeyframeMotionModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

/// The tolerance of "relShift": a matrix this close to the identity is not written.
bool isIdentity(const Eigen::Matrix4d& m)
{
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
		{
			const double v = m(r, c);
			// A diagonal value of 1.0000005 passes and 1.000002 does not. The negated comparisons
			// make a NaN count as different from the identity, so such a matrix is written out.
			if (r == c ? !(std::abs(v - 1.0) <= 1e-6 * std::min(std::abs(v), 1.0)) : !(std::abs(v) <= 1e-6))
				return false;
		}
	return true;
}

}    // namespace

MotionTrajectoryModel::MotionTrajectoryModel(int frames)
	: m_frames(std::max(frames, 0))
{
}

MotionTrajectoryModel::~MotionTrajectoryModel() = default;

void MotionTrajectoryModel::configure(const Properties* properties)
{
	if (!properties)
		return;
	Configurable::configure(properties);
	std::vector<double> parameters;
	if (properties->param("parameters", parameters))
	{
		// A list of the wrong length is refused as a whole and the previous parameters stay in
		// force.
		if (acceptsParameterCount(parameters.size()))
			m_parameters = std::move(parameters);
		else
			SettingRefusals::refuse(name(), "parameters", properties->paramText("parameters").value_or(""),
				fmt::format("it holds {} value{}; {} takes {}", parameters.size(), parameters.size() == 1 ? "" : "s", name(), parameterLayout()),
				SettingRefusals::AnyData);
	}
	properties->param("relShift", m_relShift);
}

void MotionTrajectoryModel::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Configurable::configuration(properties);
	properties->setParam("parameters", m_parameters);
	if (!isIdentity(m_relShift))
		properties->setParam("relShift", m_relShift);
}

int MotionTrajectoryModel::numberOfParameters() const
{
	return static_cast<int>(m_parameters.size());
}

std::vector<double> MotionTrajectoryModel::parameters() const
{
	return m_parameters;
}

void MotionTrajectoryModel::setParameters(const std::vector<double>& parameters)
{
	// No length check happens here, unlike in configure, so code that reads m_parameters has to
	// allow for short lists.
	m_parameters = parameters;
}

std::vector<double> MotionTrajectoryModel::paddedParameters(size_t count) const
{
	// Works on a copy and only ever lengthens it: two values padded to six gain four zeros, while
	// twelve stay twelve.
	std::vector<double> p = m_parameters;
	if (p.size() < count)
		p.resize(count, 0.0);
	return p;
}

std::vector<Eigen::Matrix4d> MotionTrajectoryModel::rigidMotion(const Eigen::Matrix4d& start, const Eigen::Matrix4d& end, int first,
																	int last) const
{
	std::vector<Eigen::Matrix4d> poses(static_cast<size_t>(m_frames), Eigen::Matrix4d::Identity());
	// Must come before the clamps, whose upper limit would be -1 without frames.
	if (m_frames == 0)
		return poses;
	if (last == -1)
		last = m_frames - 1;
	// Callers pass frames within the sweep; anything else is clamped so that
	// no entry outside the list is touched.
	last = std::clamp(last, 0, m_frames - 1);
	// Clamped after last, which is its upper limit, so first <= last holds from here on.
	first = std::clamp(first, 0, last);
	// For 10 frames with first = 2 and last = 6, this sets frames 6 to 9 to the end pose and the
	// next line sets 0 and 1 to the start pose. The loop below then fills 2 to 6.
	std::fill(poses.begin() + last, poses.end(), end);
	std::fill(poses.begin(), poses.begin() + first, start);
	// A range of one frame would divide by zero in the loop; that frame takes the start pose,
	// replacing the end pose filled in above.
	if (first == last)
	{
		poses[static_cast<size_t>(first)] = start;
		return poses;
	}
	const Eigen::Matrix4d shift = m_relShift;
	const Eigen::Matrix4d shiftInverse = shift.inverse();
	// The shift is taken off both end poses and put back after interpolating, so the ends still
	// meet start and end while the path between follows the shifted frame. The shift must
	// therefore be invertible.
	const Eigen::Matrix4d a = start * shiftInverse, b = end * shiftInverse;
	for (int i = first; i <= last; ++i)
	{
		const double t = static_cast<double>(i - first) / static_cast<double>(last - first);
		poses[static_cast<size_t>(i)] = Pose::interpolate(Pose::LocalToWorld, a, b, t, -1.0) * shift;
	}
	return poses;
}

MotionTrajectoryModel::Registry& MotionTrajectoryModel::supportedModels()
{
	static Registry registry;
	// Filled on first use, and again if a caller has emptied the list, since it is handed out as a
	// modifiable reference.
	if (registry.empty())
	{
		registry.emplace_back("SimpleMotion", [](int n) { return std::make_unique<SimpleMotionModel>(n); });
		registry.emplace_back("ParametricMotion", [](int n) { return std::make_unique<ParametricMotionModel>(n); });
		registry.emplace_back("EveryFrame", [](int n) { return std::make_unique<EveryFrameModel>(n, 0); });
		registry.emplace_back("PiecewiseMotion", [](int n) { return std::make_unique<PiecewiseMotionModel>(n); });
		registry.emplace_back("ComposedMotion", [](int n) { return std::make_unique<ComposedMotionModel>(n); });
		registry.emplace_back("KeyframeMotion", [](int n) { return std::make_unique<KeyframeMotionModel>(n); });
		// Created without gating data, this model gives identity poses until setGatingData
		// supplies some.
		registry.emplace_back("GatingMotion", [](int n) { return std::make_unique<GatingMotionModel>(n, nullptr); });
	}
	return registry;
}

std::unique_ptr<MotionTrajectoryModel> MotionTrajectoryModel::create(const std::string& name, int frames)
{
	for (const auto& [entryName, factory] : supportedModels())
		if (entryName == name && factory)
			return factory(frames);
	return nullptr;
}

std::optional<Eigen::Matrix4d> MotionTrajectoryModel::tryFit(const std::vector<Eigen::Matrix4d>& matrices)
{
	// Cleared before each fit, so that an earlier refusal does not spoil a later success.
	m_fitRefused = false;
	const Eigen::Matrix4d reference = fitMatrices(matrices);
	if (m_fitRefused)
		return std::nullopt;
	return reference;
}

Eigen::Matrix4d MotionTrajectoryModel::refuseFit()
{
	// The flag carries the refusal, because the identity returned with it is also a valid result
	// of a successful fit.
	m_fitRefused = true;
	return Eigen::Matrix4d::Identity();
}

}    // namespace Talvoren::US
