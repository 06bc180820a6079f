/*
 * Stores six pose values per frame in one flat array and turns them into a pose for each frame. In
 * World mode a fit writes the poses straight into that array. In the other modes it keeps the
 * fitted poses and one local frame each, and the array holds only corrections to them.
 * defineMotion therefore depends on the lists left by the last fit, and the mode has to be set
 * before fitting.
 */
#include "us/motion/EveryFrameModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

EveryFrameModel::EveryFrameModel(int frames, int focus)
	: MotionTrajectoryModel(frames)
	, m_focus(focus)
{
	m_parameters.assign(6 * static_cast<size_t>(m_frames), 0.0);
}

void EveryFrameModel::setFocus(int focus)
{
	// With no frames a focus of 0 becomes -1, which focusInside() rejects like any other index.
	if (focus > m_frames - 1)
		focus = m_frames - 1;
	else if (focus < 0)
		focus = 0;
	m_focus = focus;
}

Eigen::Matrix4d EveryFrameModel::matrix(int i) const
{
	if (i < 0 || i >= m_frames || m_parameters.size() < 6 * static_cast<size_t>(i + 1))
		return Eigen::Matrix4d::Identity();
	const double* v = m_parameters.data() + 6 * static_cast<size_t>(i);
	return Pose::eulerToMat(Eigen::Vector3d(v[0], v[1], v[2]), Eigen::Vector3d(v[3], v[4], v[5]));
}

void EveryFrameModel::setMatrix(const Eigen::Matrix4d& m, int i)
{
	if (i < 0 || i >= m_frames || m_parameters.size() < 6 * static_cast<size_t>(i + 1))
		return;
	const auto six = Pose::matToEuler(m);
	std::copy(six.begin(), six.end(), m_parameters.begin() + 6 * static_cast<std::ptrdiff_t>(i));
}

std::vector<double> EveryFrameModel::parameters() const
{
	if (!focusInside())
		return std::vector<double>(6, 0.0);
	const auto first = m_parameters.begin() + 6 * static_cast<std::ptrdiff_t>(m_focus);
	return std::vector<double>(first, first + 6);
}

void EveryFrameModel::setParameters(const std::vector<double>& parameters)
{
	if (!focusInside())
		return;
	const size_t first = 6 * static_cast<size_t>(m_focus);
	for (size_t k = 0; k < parameters.size() && first + k < m_parameters.size(); ++k)
		m_parameters[first + k] = parameters[k];
}

std::pair<int, int> EveryFrameModel::trajectoryWindow(int i, int frames, int k)
{
	// In 64 bits: a large interval must not overflow 2k + 1.
	const long long n = frames, kk = std::max(k, 0);
	// For 10 frames and k = 2, frame 5 gives lo = min(5, 3) = 3 and hi = min(8, 9) = 8. Frame 9
	// gives lo = min(5, 7) = 5 and hi = 9, so the window is moved back at the end of the sweep.
	const long long lo = std::max(0LL, std::min(n - 2 * kk - 1, static_cast<long long>(i) - kk));
	const long long hi = std::min(lo + 2 * kk + 1, n - 1);
	return {static_cast<int>(lo), static_cast<int>(std::max(hi, lo))};
}

Eigen::Matrix4d EveryFrameModel::trajectoryFrame(const std::vector<Eigen::Matrix4d>& m, int i, int k)
{
	const int n = static_cast<int>(m.size());
	const auto [lo, hi] = trajectoryWindow(i, n, k);
	Eigen::Vector3d d = m[static_cast<size_t>(hi)].topRightCorner<3, 1>() - m[static_cast<size_t>(lo)].topRightCorner<3, 1>();
	// The sum stays zero if the window spans fewer than three frames, as with k = 0; y is then
	// zero too and the fitted pose is returned.
	Eigen::Vector3d s = Eigen::Vector3d::Zero();
	for (int j = lo; j <= hi - 2; ++j)
		s += m[static_cast<size_t>(j)].block<3, 1>(0, 1) + m[static_cast<size_t>(j + 1)].block<3, 1>(0, 1);
	Eigen::Matrix4d frame = m[static_cast<size_t>(i)];
	// A probe standing still (no path) or an axis along the path gives no
	// frame of its own: the fitted pose's axes are used instead.
	const double tiny = 1e-12;
	// Written as a negated comparison so that a NaN length also falls back to the fitted pose.
	if (!(d.norm() > tiny))
		return frame;
	d.normalize();
	if (s.norm() > tiny)
		s.normalize();
	// Removes the part of the depth axis along the path, so that y is perpendicular to d; y cross
	// d then completes a right-handed set of axes.
	Eigen::Vector3d y = s - s.dot(d) * d;
	if (!(y.norm() > tiny))
		return frame;
	y.normalize();
	frame.setIdentity();
	frame.block<3, 1>(0, 0) = y.cross(d);
	frame.block<3, 1>(0, 1) = y;
	frame.block<3, 1>(0, 2) = d;
	frame.topRightCorner<3, 1>() = m[static_cast<size_t>(i)].topRightCorner<3, 1>();
	return frame;
}

Eigen::Matrix4d EveryFrameModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices)
{
	m_localFrames.clear();
	m_fittedPoses.clear();
	const int n = std::min(m_frames, static_cast<int>(matrices.size()));
	if (n < m_frames)
		Log::logf(Log::Warning, "EveryFrameModel", "{} matrices were passed for {} frames; the others keep their values.", matrices.size(), m_frames);
	const int k = std::clamp(m_averageInterval, 0, std::max(m_frames, 0));
	// Cut to the first n matrices, so that the averaging windows cannot reach into matrices beyond
	// the sweep.
	const std::vector<Eigen::Matrix4d> used(matrices.begin(), matrices.begin() + n);
	for (int i = 0; i < n; ++i)
	{
		const Eigen::Matrix4d& m = used[static_cast<size_t>(i)];
		if (m_mode == World)
		{
			setMatrix(m, i);
			continue;
		}
		m_localFrames.push_back(m_mode == Trajectory ? trajectoryFrame(used, i, k) : m);
		// The correction starts at the identity, so that defineMotion gives back the fitted poses
		// right after a fit.
		setMatrix(Eigen::Matrix4d::Identity(), i);
		m_fittedPoses.push_back(m);
	}
	return Eigen::Matrix4d::Identity();
}

std::vector<Eigen::Matrix4d> EveryFrameModel::defineMotion() const
{
	const size_t n = static_cast<size_t>(m_frames);
	// A World fit leaves both lists empty, so switching to another mode afterwards needs a new
	// fit; until then the result is an empty list.
	if (m_mode != World && (m_localFrames.size() < n || m_fittedPoses.size() < n))
	{
		Log::log(Log::Error, "EveryFrameModel",
				 "Trying to use non-default CoordinateMode but the matrices data is insufficient. Please check if you call fitMatrices on "
				 "model beforehand");
		return {};
	}
	std::vector<Eigen::Matrix4d> poses(n);
	for (size_t i = 0; i < n; ++i)
	{
		// The correction e acts in the axes of the local frame L before the fitted pose F is
		// restored: L * e * L^-1 * F. In Local mode L equals F, which reduces this to F * e.
		const Eigen::Matrix4d e = matrix(static_cast<int>(i));
		if (m_mode == World)
			poses[i] = e;
		else
			poses[i] = m_localFrames[i] * e * m_localFrames[i].inverse() * m_fittedPoses[i];
	}
	return poses;
}

}    // namespace Talvoren::US
