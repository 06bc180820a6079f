#pragma once

#include "us/motion/MotionTrajectoryModel.h"

namespace Talvoren::US {

/// The simple model's rigid drift refined by a smooth deviation per frame:
/// the platform's spline `MotionModel` through a few control points.
///
/// Parameters 0 to 5 are the drift in the simple model's rigid layout, and
/// six per inner control point follow from entry 6 on. The spline has two
/// more points, one at each end, pinned at the identity, so the deviation
/// vanishes at the first and the last frame.
///
/// A fit with position optimisation moves the inner control points; the model
/// then keeps their positions (written as "ctrlPointPositions") so that its
/// poses follow the fitted deviation. Otherwise they are evenly spaced.
class ParametricMotionModel : public MotionTrajectoryModel
{
public:
	explicit ParametricMotionModel(int frames);

	std::string name() const override { return "ParametricMotion"; }

	int numberOfControlPoints() const { return m_controlPoints; }
	bool optimizeControlPoints() const { return m_optimize; }
	/// Resizes the parameters to (n + 1) · 6, keeping the leading ones.
	/// Refused (level-4 error) for n below 0 or above the frame count.
	void setNumberOfControlPoints(int n, bool optimize);
	/// Positions in [0, 1] of all n + 2 spline points; empty when evenly spaced.
	const std::vector<double>& controlPointPositions() const { return m_positions; }

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::vector<Eigen::Matrix4d> defineMotion() const override;
	Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

protected:
	bool acceptsParameterCount(size_t count) const override { return count >= 6; }
	std::string parameterLayout() const override { return "at least 6"; }

private:
	bool controlPointsFit(int n) const;

	int m_controlPoints = 1;
	bool m_optimize = false;
	std::vector<double> m_positions;
};

}    // namespace Talvoren::US
