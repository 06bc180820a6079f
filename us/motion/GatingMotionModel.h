#pragma once

#include "us/motion/SimpleMotionModel.h"

namespace Talvoren {
class GatingMetadata;
}

namespace Talvoren::US {

/// A motion that happens only near one phase of a physiological cycle (a
/// heart beat): frames far from that phase keep their pose, frames near it
/// get the simple model's end pose scaled by a weight in [0, 1].
///
/// The weight rises linearly from 0 to 1 over the last `rise` of the cycle,
/// is 1 at the cycle's start and falls to 0 over its first `decay`; the
/// phase offset moves the cycle's start. Parameters beyond the sixth replace
/// (rise, decay, offset), each times 0.1, for the poses only.
class GatingMotionModel : public SimpleMotionModel
{
public:
	/// `gating` is not owned and may be null (then every pose is the identity).
	GatingMotionModel(int frames, const GatingMetadata* gating);

	std::string name() const override { return "GatingMotion"; }

	void setGatingData(const GatingMetadata* gating) { m_gating = gating; }
	const GatingMetadata* gatingData() const { return m_gating; }
	/// (rise width, decay width, phase offset) in fractions of one cycle.
	const Eigen::Vector3d& gatingConfiguration() const { return m_gatingConfig; }
	void setGatingConfiguration(const Eigen::Vector3d& config) { m_gatingConfig = config; }

	/// The weight of a frame at this phase under the configuration g.
	static double weight(double phase, const Eigen::Vector3d& g);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::vector<Eigen::Matrix4d> defineMotion() const override;
	/// Gated motion is not fitted: returns the identity and changes nothing.
	Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

protected:
	/// Beyond the sixth value come the gating's own three (and a twelve-value
	/// affine form): the simple model's two or six are not all it takes.
	bool acceptsParameterCount(size_t count) const override { return count == 2 || count >= 6; }
	std::string parameterLayout() const override { return "2 or at least 6"; }

private:
	const GatingMetadata* m_gating;
	Eigen::Vector3d m_gatingConfig{0.28, 0.12, 0.0};
};

}    // namespace Talvoren::US
