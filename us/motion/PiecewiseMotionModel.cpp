/*
 * Corrects a sweep through control points, each a frame with a pose relative to the first selected
 * frame. `fitMatrices` must come first: it places two points at the ends of the selection and
 * stores the relative matrices from which `addPiece` takes the poses of later points. Until then
 * `setParameters` is ignored and `defineMotion` gives identities. Afterwards `defineMotion` runs a
 * spline through the parameters of all points, not through their stored poses, so tuned values
 * take effect at once.
 */
#include "us/motion/PiecewiseMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/MotionModel.h"

#include <algorithm>

namespace Talvoren::US {

PiecewiseMotionModel::PiecewiseMotionModel(int frames)
	: MotionTrajectoryModel(frames)
{
}

bool PiecewiseMotionModel::acceptsParameterCount(size_t count) const
{
	// Before a fit any list is kept: the fit resizes it, keeping its leading values.
	return m_controlPoints.empty() || count == 6 * m_controlPoints.size();
}

int PiecewiseMotionModel::numberOfParameters() const
{
	if (m_exposeAll)
		return static_cast<int>(m_parameters.size());
	return m_controlPoints.empty() ? 0 : 12;
}

std::vector<double> PiecewiseMotionModel::parameters() const
{
	if (m_exposeAll)
		return m_parameters;
	if (m_controlPoints.empty())
		return {};
	const size_t count = std::min<size_t>(12, m_parameters.size());
	if (m_currentPiece == 0)
		return std::vector<double>(m_parameters.begin(), m_parameters.begin() + static_cast<std::ptrdiff_t>(count));
	// The newest piece is then the last two points. With 4 points these are entries 12 to 23 of
	// 24, starting at 6 · m_currentPiece, which is also where `setParameters` writes.
	return std::vector<double>(m_parameters.end() - static_cast<std::ptrdiff_t>(count), m_parameters.end());
}

void PiecewiseMotionModel::setParameters(const std::vector<double>& parameters)
{
	if (m_controlPoints.empty())
		return;
	if (m_exposeAll)
	{
		if (!acceptsParameterCount(parameters.size()))
		{
			Log::logf(Log::Warning, "PiecewiseMotionModel", "{} parameters were passed for {} control points; ignoring them.", parameters.size(),
					  m_controlPoints.size());
			return;
		}
		m_parameters = parameters;
		return;
	}
	const size_t first = 6 * static_cast<size_t>(m_currentPiece);
	// Surplus values are dropped, and a short list changes only the leading entries of the piece.
	for (size_t k = 0; k < parameters.size() && first + k < m_parameters.size(); ++k)
		m_parameters[first + k] = parameters[k];
}

// Overwrites tuned values with those of the stored poses, which is why `addPiece` saves the list
// before calling this.
void PiecewiseMotionModel::parametersFromControlPoints()
{
	m_parameters.resize(6 * m_controlPoints.size(), 0.0);
	for (size_t c = 0; c < m_controlPoints.size(); ++c)
	{
		const auto six = Pose::matToEuler(m_controlPoints[c].pose);
		std::copy(six.begin(), six.end(), m_parameters.begin() + static_cast<std::ptrdiff_t>(6 * c));
	}
}

Eigen::Matrix4d PiecewiseMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices)
{
	if (matrices.empty())
	{
		Log::log(Log::Error, "", "The vector of matrices is empty!");
		return refuseFit();
	}
	if (m_selection.size() == 0)
	{
		Log::log(Log::Error, "", "Cannot fit PiecewiseMotionModel with empty selection!");
		return refuseFit();
	}
	const int a = m_selection.firstSelected(), b = m_selection.lastSelected();
	// The ends of the selection serve both as model frames and as indices into the matrices, so
	// the smaller count is the limit.
	const int limit = std::min(m_frames, static_cast<int>(matrices.size()));
	if (a < 0 || b >= limit)
	{
		Log::logf(Log::Error, "PiecewiseMotionModel", "The selection (frames {} to {}) reaches beyond the {} frames and {} matrices.", a, b, m_frames,
				  matrices.size());
		return refuseFit();
	}
	const Eigen::Matrix4d reference = matrices[static_cast<size_t>(a)];
	const Eigen::Matrix4d inverse = reference.inverse();
	const Eigen::Matrix4d e = inverse * matrices[static_cast<size_t>(b)];

	// Entries an optimiser set for the first control point stay.
	m_parameters.resize(12, 0.0);
	const auto six = Pose::matToEuler(e);
	std::copy(six.begin(), six.end(), m_parameters.begin() + 6);

	m_controlPoints = {{a, Eigen::Matrix4d::Identity()}, {b, e}};
	m_currentPiece = 0;
	// Matrices outside the selection are kept as well, so that `addPiece` can later reach frames
	// beyond it.
	m_relativeMatrices.clear();
	m_relativeMatrices.reserve(matrices.size());
	for (const auto& m : matrices)
		m_relativeMatrices.push_back(inverse * m);
	return reference;
}

bool PiecewiseMotionModel::addPiece(const Selection& sel, int step)
{
	if (m_controlPoints.empty())
	{
		Log::log(Log::Warning, "", "There are no control points yet.");
		return false;
	}
	if (step == 0 || sel.size() == 0)
		return false;
	// These references hold only until a point is inserted below; the vector may then move its
	// elements.
	const ControlPoint& front = m_controlPoints.front();
	const ControlPoint& back = m_controlPoints.back();
	if ((step > 0 && back.frame == sel.range() - 1) || (step < 0 && front.frame == sel.firstSelected()))
		return false;

	// The step is cut at the edge of the selection: from a last point at 40, a step of 20 with the
	// last selected frame at 50 gives 50.
	const int f = step < 0 ? std::max(front.frame + step, sel.firstSelected()) : std::min(sel.lastSelected(), back.frame + step);
	// The new point must extend the outer one: a point on or inside it would
	// be duplicated or out of order.
	if ((step < 0 && f >= front.frame) || (step > 0 && f <= back.frame))
		return false;
	if (f < 0 || f >= m_frames)
	{
		Log::logf(Log::Error, "PiecewiseMotionModel", "Cannot add a control point at frame {} of {} frames.", f, m_frames);
		return false;
	}

	Eigen::Matrix4d pose;
	const bool known = f < static_cast<int>(m_relativeMatrices.size());
	if (known)
		pose = m_relativeMatrices[static_cast<size_t>(f)];
	Selection next;
	if (step < 0)
	{
		if (!known)
		{
			const Eigen::Matrix4d& p0 = m_controlPoints[0].pose;
			// Without a matrix for this frame, the motion from the second point to the first is
			// repeated once beyond the first.
			pose = p0 * m_controlPoints[1].pose.inverse() * p0;
			Log::log(Log::Error, "", "THis should not be used!!");
		}
		m_controlPoints.insert(m_controlPoints.begin(), {f, pose});
		m_currentPiece = 0;
		// After the insertion index 2 is the former second point, so the selection spans the new
		// piece and its neighbour: points 20 and 40 with a new one at 0 select 0 to 40.
		next = Selection::fromFirstLastSkip(f, m_controlPoints[2].frame, 0);
	}
	else
	{
		const size_t n = m_controlPoints.size();
		if (!known)
		{
			const Eigen::Matrix4d& last = m_controlPoints[n - 1].pose;
			pose = last * m_controlPoints[n - 2].pose.inverse() * last;
			Log::log(Log::Error, "", "THis should not be used!!");
		}
		m_controlPoints.push_back({f, pose});
		m_currentPiece = static_cast<int>(m_controlPoints.size()) - 2;
		next = Selection::fromFirstLastSkip(m_controlPoints[m_controlPoints.size() - 3].frame, f, 0);
	}
	next.setFocus(next.firstSelected() + step / 2);
	// The points there were keep the values an optimiser gave them: fitting
	// piece after piece builds on the pieces fitted before. Only the new
	// point starts from its pose.
	std::vector<double> kept = m_parameters;
	// The saved list is one point shorter than the new one. After an insertion in front it is
	// copied back from entry 6, so that each value stays with its point.
	kept.resize(6 * (m_controlPoints.size() - 1), 0.0);
	parametersFromControlPoints();
	std::copy(kept.begin(), kept.end(), m_parameters.begin() + (step < 0 ? 6 : 0));
	m_selection = next;
	return true;
}

std::vector<Eigen::Matrix4d> PiecewiseMotionModel::defineMotion() const
{
	std::vector<Eigen::Matrix4d> poses(static_cast<size_t>(m_frames), Eigen::Matrix4d::Identity());
	if (m_controlPoints.empty() || m_frames == 0)
		return poses;
	const auto p = paddedParameters(6 * m_controlPoints.size());
	const int f0 = m_controlPoints.front().frame, fl = m_controlPoints.back().frame;
	if (fl == f0)
	{
		// Control points on one frame: that frame's pose holds everywhere.
		std::fill(poses.begin(), poses.end(), Pose::eulerToMat(p));
		return poses;
	}
	// The spline covers only the frames between the outer points. With points at 10, 20 and 50 it
	// has 41 frames, and the middle point sits at position 0.25.
	MotionModel spline(fl - f0 + 1);
	spline.setNumberOfControlPoints(static_cast<int>(m_controlPoints.size()));
	std::vector<double> positions;
	for (const auto& c : m_controlPoints)
		positions.push_back(static_cast<double>(c.frame - f0) / static_cast<double>(fl - f0));
	spline.setControlPoints(positions);
	// Here the end points carry parameters of their own, unlike in ParametricMotionModel.
	spline.setUseBorderPoints(true, true);
	spline.applyParameters(static_cast<int>(p.size()), p.data());
	const auto d = spline.matrices();
	for (int i = 0; i < m_frames; ++i)
	{
		// Frames outside the points hold the nearest end pose: with points from 10 to 50, frame 5
		// takes entry 0 and frame 60 entry 40.
		const int j = std::clamp(i - f0, 0, static_cast<int>(d.size()) - 1);
		poses[static_cast<size_t>(i)] = d[static_cast<size_t>(j)];
	}
	return poses;
}

}    // namespace Talvoren::US
