/*
 * Spreads one rigid motion over the frames of a sweep. `fitMatrices` derives it from the first and
 * last matrix alone and returns the reference that the poses of `defineMotion` are relative to.
 * The symmetric flag must be the same in both, because it moves that reference from the first
 * frame to the middle of the motion. The list's length and m_type go together, two values for
 * ShiftRotation and six for Rigid.
 */
#include "us/motion/SimpleMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Talvoren::US {

namespace {

const char* const simpleMotionModelCategory = "SimpleMotionModel";

Eigen::Matrix4d rigid(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotation;
	m.topRightCorner<3, 1>() = translation;
	return m;
}

}    // namespace

SimpleMotionModel::SimpleMotionModel(int frames)
	: MotionTrajectoryModel(frames)
{
	m_parameters.assign(6, 0.0);
}

void SimpleMotionModel::setMotionType(SimpleMotionType type)
{
	if (type == m_type)
		return;
	if (type == Rigid)
	{
		const auto p = paddedParameters(2);
		m_parameters = {0.0, 0.0, p[0], p[1], 0.0, 0.0};
	}
	else
	{
		const auto p = paddedParameters(6);
		// Only the z shift and the x rotation survive this direction; the other four values are
		// lost.
		m_parameters = {p[2], p[3]};
	}
	m_type = type;
}

double SimpleMotionModel::shift() const
{
	const size_t i = m_type == ShiftRotation ? 0 : 2;
	return i < m_parameters.size() ? m_parameters[i] : 0.0;
}

double SimpleMotionModel::rotation() const
{
	const size_t i = m_type == ShiftRotation ? 1 : 3;
	return i < m_parameters.size() ? m_parameters[i] : 0.0;
}

void SimpleMotionModel::setParameters(const std::vector<double>& parameters)
{
	if (!acceptsParameterCount(parameters.size()))
	{
		Log::logf(Log::Warning, simpleMotionModelCategory, "{} parameters were passed to setParameters; ignoring", parameters.size());
		return;
	}
	m_type = parameters.size() == 2 ? ShiftRotation : Rigid;
	m_parameters = parameters;
}

void SimpleMotionModel::configure(const Properties* properties)
{
	if (!properties)
		return;
	MotionTrajectoryModel::configure(properties);
	// The list just read may have the other length; passing it through `setParameters` brings
	// m_type in line with it.
	if (properties->hasParam("parameters"))
		setParameters(m_parameters);
	properties->param("distributeSymmetrically", m_symmetric);
}

void SimpleMotionModel::configuration(Properties* properties) const
{
	if (!properties)
		return;
	MotionTrajectoryModel::configuration(properties);
	properties->setParam("distributeSymmetrically", m_symmetric);
}

std::vector<double> SimpleMotionModel::rigidParameters() const
{
	if (m_type == ShiftRotation)
	{
		const auto p = paddedParameters(2);
		return {0.0, 0.0, p[0], p[1], 0.0, 0.0};
	}
	return paddedParameters(6);
}

Eigen::Matrix3d SimpleMotionModel::halfRotation(const Eigen::Matrix3d& rotation)
{
	const Eigen::Quaterniond q(rotation);
	const Eigen::Vector3d v = q.vec();
	const double length = v.norm();
	// Without a rotation there is no axis, and the division below would be by zero.
	if (length == 0.0)
		return Eigen::Matrix3d::Identity();
	// A quaternion and its negative are the same rotation. Using |w|, and flipping the axis for
	// negative w, picks the turn of at most 180 degrees: 270 degrees about z counts as 90 about
	// -z, and half of it is 45 about -z.
	const double angle = 2.0 * std::atan2(length, std::abs(q.w()));
	Eigen::Vector3d axis = v / length;
	if (q.w() < 0.0)
		axis = -axis;
	return Eigen::AngleAxisd(angle / 2.0, axis).toRotationMatrix();
}

std::vector<Eigen::Matrix4d> SimpleMotionModel::defineMotion() const
{
	const auto p = rigidParameters();
	const Eigen::Vector3d t(p[0], p[1], p[2]), r(p[3], p[4], p[5]);
	Eigen::Matrix4d start = Eigen::Matrix4d::Identity(), end;
	if (m_symmetric)
	{
		const Eigen::Matrix3d h = halfRotation(Pose::eulerToMat(r));
		// A pure drift of 4 mm along z runs from -2 to +2 mm around the reference.
		start = rigid(h.transpose(), -t / 2.0);
		end = rigid(h, t / 2.0);
	}
	else
		end = Pose::eulerToMat(t, r);
	return rigidMotion(start, end, 0, -1);
}

Eigen::Matrix4d SimpleMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices)
{
	if (matrices.empty())
	{
		// The identity, not a zero matrix: callers install the result as a registration.
		Log::log(Log::Error, simpleMotionModelCategory, "fitMatrices() was passed an empty vector!");
		return refuseFit();
	}
	if (matrices.size() == 1)
		Log::log(Log::Warning, simpleMotionModelCategory, "a single matrix was passed to fitMatrices(): the resulting motion will be null");
	const Eigen::Matrix4d d = matrices.front().inverse() * matrices.back();
	m_parameters = Pose::matToEuler(d);
	m_type = Rigid;
	if (!m_symmetric)
		return matrices.front();
	const Eigen::Matrix3d h = halfRotation(d.topLeftCorner<3, 3>());
	const Eigen::Vector3d t = d.topRightCorner<3, 1>();
	// Going from start to end in `defineMotion` translates by h · t, so the fitted translation is
	// turned back by h before it is stored. The returned reference times start then gives the
	// first matrix, and times end the last.
	const Eigen::Vector3d spread = h.transpose() * t;
	m_parameters[0] = spread[0];
	m_parameters[1] = spread[1];
	m_parameters[2] = spread[2];
	return matrices.front() * rigid(h, t / 2.0);
}

}    // namespace Talvoren::US
