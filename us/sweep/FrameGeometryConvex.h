#pragma once

#include "us/sweep/FrameGeometry.h"

namespace Talvoren::US {

/// Fan of a curved-array probe: an annular sector about a virtual apex behind the
/// probe face, between a near arc (`shortRadius`) and a far arc (`longRadius`),
/// bounded by two side edges at `openingAngle` degrees from the centre line.
/// `offset` is where the near arc crosses the centre line.
class FrameGeometryConvex : public FrameGeometry
{
public:
	explicit FrameGeometryConvex(CoordinateSystem coordinateSystem);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
	std::unique_ptr<FrameGeometry> clone() const override;
	Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
	std::unique_ptr<GlGeometricTransform> glGeometricTransform() const override;
	bool contains(const Eigen::Vector2d& point) const override;
	double depth() const override { return m_longRadius - m_shortRadius; }
	void setDepth(double depth) override { m_longRadius = m_shortRadius + depth; }
	FrameGeometryConvex* asConvex() override { return this; }
	using FrameGeometry::asConvex;
	bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;

	double shortRadius() const { return m_shortRadius; }
	void setShortRadius(double radius) { m_shortRadius = radius; }
	double longRadius() const { return m_longRadius; }
	void setLongRadius(double radius) { m_longRadius = radius; }
	double openingAngle() const { return m_openingAngle; }
	void setOpeningAngle(double degrees) { m_openingAngle = degrees; }

	/// Centre of both arcs, in frame coordinates.
	Eigen::Vector2d apex() const;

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

private:
	/// Refits the fan after the near-left (`nearCorner` true) or far-left corner
	/// moved by a local (lateral, depth) change, keeping it symmetric.
	void refitFromLeftCorner(const Eigen::Vector2d& localChange, bool nearCorner);

	double m_shortRadius = 0.0;
	double m_longRadius = 0.0;
	double m_openingAngle = 0.0;
};

}    // namespace Talvoren::US
