#pragma once

#include "us/sweep/FrameGeometry.h"

namespace Talvoren::US {

/// Fan of a curved-array probe with steered beams: every scan line starts on the
/// near arc of a convex fan but leaves it tilted by `steeringAngle` degrees
/// (positive towards increasing x) against the direction from the apex. Scan
/// lines all have the length `depth()`. The outline is for display only:
/// dragging it changes nothing. Not a `FrameGeometryConvex`.
class FrameGeometryConvexSteered : public FrameGeometry
{
public:
	explicit FrameGeometryConvexSteered(CoordinateSystem coordinateSystem);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
	std::unique_ptr<FrameGeometry> clone() const override;
	/// Below 0.001 degrees of steering the plain convex mapping is used. A point
	/// nearer the apex than any scan line reaches maps to NaN.
	Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
	std::unique_ptr<GlGeometricTransform> glGeometricTransform() const override;
	bool contains(const Eigen::Vector2d& point) const override;
	double depth() const override { return m_longRadius - m_shortRadius; }
	void setDepth(double depth) override { m_longRadius = m_shortRadius + depth; }
	FrameGeometryConvexSteered* asConvexSteered() override { return this; }
	using FrameGeometry::asConvexSteered;
	bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;
	/// The outline in frame coordinates with one inert handle at the apex.
	Fan createFan() override;

	double shortRadius() const { return m_shortRadius; }
	void setShortRadius(double radius) { m_shortRadius = radius; }
	double longRadius() const { return m_longRadius; }
	void setLongRadius(double radius) { m_longRadius = radius; }
	double openingAngle() const { return m_openingAngle; }
	void setOpeningAngle(double degrees) { m_openingAngle = degrees; }
	double steeringAngle() const { return m_steeringAngle; }
	void setSteeringAngle(double degrees) { m_steeringAngle = degrees; }

	Eigen::Vector2d apex() const;

protected:
	bool isEqual(const FrameGeometry& other) const override;
	Fan createFanImpl() override;

private:
	double m_shortRadius = 0.0;
	double m_longRadius = 0.0;
	double m_openingAngle = 0.0;
	double m_steeringAngle = 0.0;
};

}    // namespace Talvoren::US
