#pragma once

#include "us/sweep/FrameGeometry.h"

namespace Talvoren::US {

/// Fan of a linear-array probe: a band of constant width from the probe face to
/// a fixed depth. A steering angle tilts every scan line alike, shifting the far
/// edge sideways (positive angles towards increasing x). `offset` is the middle
/// of the probe face; the steering angle stays in degrees in every unit system.
class FrameGeometryLinear : public FrameGeometry
{
public:
	explicit FrameGeometryLinear(CoordinateSystem coordinateSystem);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
	std::unique_ptr<FrameGeometry> clone() const override;
	Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
	std::unique_ptr<GlGeometricTransform> glGeometricTransform() const override;
	bool contains(const Eigen::Vector2d& point) const override;
	double depth() const override { return m_depth; }
	Eigen::Vector2d frameCenter() const override;
	void setDepth(double depth) override { m_depth = depth; }
	FrameGeometryLinear* asLinear() override { return this; }
	using FrameGeometry::asLinear;
	bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;

	double width() const { return m_width; }
	void setWidth(double width) { m_width = width; }
	double steeringAngle() const { return m_steeringAngle; }
	void setSteeringAngle(double degrees) { m_steeringAngle = degrees; }

protected:
	bool isEqual(const FrameGeometry& other) const override;
	Fan createFanImpl() override;

	void onTopEdgeChanged(Eigen::Vector2d displacement);
	void onBottomEdgeChanged(Eigen::Vector2d displacement);
	void onLeftEdgeChanged(Eigen::Vector2d displacement);
	void onRightEdgeChanged(Eigen::Vector2d displacement);
	void onTopLeftChanged(Eigen::Vector2d displacement);
	void onTopRightChanged(Eigen::Vector2d displacement);
	void onBottomLeftChanged(Eigen::Vector2d displacement);
	void onBottomRightChanged(Eigen::Vector2d displacement);
	void onSteeringAngleChanged(Eigen::Vector2d displacement);

private:
	/// tan of the steering angle.
	double steeringSlope() const;

	double m_width = 0.0;
	double m_depth = 0.0;
	double m_steeringAngle = 0.0;
};

}    // namespace Talvoren::US
