/*
 * Scales one rigid or affine motion by how close each frame's phase lies to a chosen point of the
 * cycle. defineMotion takes the phases from the gating data, turns each into a weight and builds a
 * pose from the weighted parameters. The gating data is only borrowed, so it must outlive its use
 * here.
 */
#include "us/motion/GatingMotionModel.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"

#include <cmath>

namespace Talvoren::US {

GatingMotionModel::GatingMotionModel(int frames, const GatingMetadata* gating)
	: SimpleMotionModel(frames)
	, m_gating(gating)
{
}

double GatingMotionModel::weight(double phase, const Eigen::Vector3d& g)
{
	// Wrapped whole into [0, 1): offsets and phases of any size land in the cycle.
	double phi = phase - g[2];
	phi -= std::floor(phi);
	// Catches a NaN phase, and a tiny negative one that rounding lifts to exactly 1.
	if (!(phi >= 0.0 && phi < 1.0))
		phi = 0.0;
	// The strict comparisons also keep a zero width from being divided by, since phi is below 1
	// and not below 0.
	if (phi > 1.0 - g[0])
		return (phi - (1.0 - g[0])) / g[0];
	if (phi < g[1])
		return 1.0 - phi / g[1];
	return 0.0;
}

void GatingMotionModel::configure(const Properties* properties)
{
	if (!properties)
		return;
	SimpleMotionModel::configure(properties);
	properties->param("gatingConfig", m_gatingConfig);
}

void GatingMotionModel::configuration(Properties* properties) const
{
	if (!properties)
		return;
	SimpleMotionModel::configuration(properties);
	properties->setParam("gatingConfig", m_gatingConfig);
}

std::vector<Eigen::Matrix4d> GatingMotionModel::defineMotion() const
{
	std::vector<Eigen::Matrix4d> poses(static_cast<size_t>(m_frames), Eigen::Matrix4d::Identity());
	if (!m_gating || !m_gating->hasPhase(m_frames))
		return poses;
	std::vector<double> p = m_parameters.size() < 6 ? rigidParameters() : m_parameters;
	Eigen::Vector3d g = m_gatingConfig;
	// A seventh value of 2.8 gives a rise of 0.28; the stored configuration itself stays
	// unchanged.
	for (size_t k = 6; k < p.size() && k < 9; ++k)
		g[static_cast<Eigen::Index>(k - 6)] = 0.1 * p[k];
	for (int i = 0; i < m_frames; ++i)
	{
		const double w = weight(m_gating->phase(i), g);
		if (!(w > 0.0))
			continue;
		std::vector<double> q = p;
		for (double& v : q)
			v *= w;
		poses[static_cast<size_t>(i)] = q.size() < 12 ? Pose::eulerToMat(q) : Pose::affineToMat(q, false);
	}
	return poses;
}

Eigen::Matrix4d GatingMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>&)
{
	return Eigen::Matrix4d::Identity();
}

}    // namespace Talvoren::US
