/*
 * Models probe motion as a rigid drift multiplied, frame by frame, by a spline deviation.
 * `defineMotion` rebuilds both factors from the parameter list through temporary models.
 * `fitMatrices` runs the same product backwards: it fits the drift first, then fits the spline to
 * what the drift leaves over. Stored control point positions belong to one point count, so a
 * changed count drops them.
 */
#include "us/motion/ParametricMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/MotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <algorithm>

namespace Talvoren::US {

namespace {

const char* const parametricMotionModelCategory = "ParametricMotionModel";

}    // namespace

ParametricMotionModel::ParametricMotionModel(int frames)
	: MotionTrajectoryModel(frames)
{
	m_parameters.assign(12, 0.0);
}

bool ParametricMotionModel::controlPointsFit(int n) const
{
	// Every inner point needs a frame of its own; the model's first point is
	// allowed on sweeps too short for it (it then only carries zeros).
	return n >= 0 && (n <= m_frames || n <= 1);
}

void ParametricMotionModel::setNumberOfControlPoints(int n, bool optimize)
{
	if (!controlPointsFit(n))
	{
		Log::logf(Log::Error, parametricMotionModelCategory, "Cannot place {} control points on {} frames.", n, m_frames);
		return;
	}
	m_controlPoints = n;
	m_optimize = optimize;
	m_positions.clear();
	// With n = 3 the list has 24 entries, 6 for the drift and 18 for the inner points; added
	// points start at zero.
	m_parameters.resize(static_cast<size_t>(n + 1) * 6, 0.0);
}

void ParametricMotionModel::configure(const Properties* properties)
{
	if (!properties)
		return;
	MotionTrajectoryModel::configure(properties);
	int n = m_controlPoints;
	if (properties->param("numCtrlPoints", n))
	{
		if (controlPointsFit(n))
		{
			if (n != m_controlPoints)
				m_positions.clear();
			// The parameter list keeps its length here, so values the base class has just read are
			// neither cut nor padded. The count must be settled before the positions are checked:
			// 3 inner points need 5 positions.
			m_controlPoints = n;
		}
		else
			Log::logf(Log::Warning, parametricMotionModelCategory, "Cannot place {} control points on {} frames; keeping {}.", n, m_frames, m_controlPoints);
	}
	std::vector<double> positions;
	if (properties->param("ctrlPointPositions", positions))
	{
		// A scratch spline, used only to test whether the positions are acceptable.
		MotionModel check(std::max(m_frames, 2));
		if (positions.empty())
			m_positions.clear();
		else if (positions.size() == static_cast<size_t>(m_controlPoints + 2) && check.setControlPoints(positions))
			m_positions = positions;
		else
			Log::log(Log::Warning, parametricMotionModelCategory, "The configured control point positions do not fit the control points; keeping the previous ones.");
	}
}

void ParametricMotionModel::configuration(Properties* properties) const
{
	if (!properties)
		return;
	MotionTrajectoryModel::configuration(properties);
	properties->setParam("numCtrlPoints", m_controlPoints);
	if (!m_positions.empty())
		properties->setParam("ctrlPointPositions", m_positions);
}

std::vector<Eigen::Matrix4d> ParametricMotionModel::defineMotion() const
{
	SimpleMotionModel drift(m_frames);
	drift.setDistributeSymmetrically(true);
	// Padding makes missing drift entries read as zero and keeps the count handed to the spline,
	// size minus 6, from going negative.
	const auto p = paddedParameters(6);
	drift.setParameters(std::vector<double>(p.begin(), p.begin() + 6));
	std::vector<Eigen::Matrix4d> poses = drift.defineMotion();

	MotionModel deviation(m_frames);
	deviation.setNumberOfControlPoints(m_controlPoints + 2);
	if (!m_positions.empty())
		deviation.setControlPoints(m_positions);
	deviation.setUseBorderPoints(false, false);
	deviation.applyParameters(static_cast<int>(p.size()) - 6, p.data() + 6);
	const auto d = deviation.matrices();
	// The deviation acts in the drifted frame's own coordinates, so it multiplies from the right;
	// `fitMatrices` relies on this order.
	for (size_t i = 0; i < poses.size() && i < d.size(); ++i)
		poses[i] = poses[i] * d[i];
	return poses;
}

Eigen::Matrix4d ParametricMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices)
{
	if (matrices.empty())
	{
		Log::log(Log::Error, "SimpleMotionModel", "fitMatrices() was passed an empty vector!");
		return refuseFit();
	}
	// The loop below indexes the drift's poses, one per model frame, by matrix number; more
	// matrices than frames would read past their end.
	if (matrices.size() > static_cast<size_t>(m_frames))
	{
		Log::logf(Log::Error, parametricMotionModelCategory, "Cannot fit {} matrices to a motion of {} frames.", matrices.size(), m_frames);
		return refuseFit();
	}
	if (!controlPointsFit(m_controlPoints))
	{
		Log::logf(Log::Error, parametricMotionModelCategory, "Cannot place {} control points on {} frames.", m_controlPoints, m_frames);
		return refuseFit();
	}
	SimpleMotionModel drift(m_frames);
	drift.setDistributeSymmetrically(true);
	// A single matrix is reported by the drift's fit.
	const Eigen::Matrix4d reference = drift.fitMatrices(matrices);
	const auto rigid = drift.parameters();
	if (m_parameters.size() < 6)
		m_parameters.resize(6, 0.0);
	std::copy(rigid.begin(), rigid.begin() + 6, m_parameters.begin());

	const auto poses = drift.defineMotion();
	const Eigen::Matrix4d referenceInverse = reference.inverse();
	std::vector<Eigen::Matrix4d> deviations;
	deviations.reserve(matrices.size());
	// Solves matrix = reference · drift · deviation for the deviation.
	for (size_t i = 0; i < matrices.size(); ++i)
		deviations.push_back(poses[i].inverse() * referenceInverse * matrices[i]);

	MotionModel deviation(static_cast<int>(matrices.size()));
	deviation.setNumberOfControlPoints(m_controlPoints + 2);
	deviation.fit(deviations, m_optimize);
	const auto fitted = deviation.parameters();
	// Entries 0 to 5 already hold the drift, so copying starts at 6.
	for (size_t k = 6; k < fitted.size() && k < m_parameters.size(); ++k)
		m_parameters[k] = fitted[k];
	m_positions.clear();
	if (m_optimize && deviation.controlPoints().size() == static_cast<size_t>(m_controlPoints + 2))
		m_positions = deviation.controlPoints();
	return reference;
}

}    // namespace Talvoren::US
