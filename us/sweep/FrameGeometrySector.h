#pragma once

#include "us/sweep/FrameGeometry.h"

namespace Talvoren::US {

/// Fan of a phased-array probe: scan lines fan out from a virtual apex behind a
/// small flat face. Two side edges through the apex at `openingAngle` degrees
/// from the centre line, the flat face (where `offset` lies, on the centre
/// line) and a far edge: the straight chord between the far corners when
/// `bottomCurvature` is 0 or less, an arc through them bowed away from the apex
/// otherwise (1 makes it the circle of radius `longRadius` about the apex).
class FrameGeometrySector : public FrameGeometry
{
public:
	explicit FrameGeometrySector(CoordinateSystem coordinateSystem);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
	std::unique_ptr<FrameGeometry> clone() const override;
	Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
	std::unique_ptr<GlGeometricTransform> glGeometricTransform() const override;
	bool contains(const Eigen::Vector2d& point) const override;
	/// Along the centre line, from the face to the far edge.
	double depth() const override;
	/// Solves `depth()` for the long radius, keeping the other values.
	void setDepth(double depth) override;
	FrameGeometrySector* asSector() override { return this; }
	using FrameGeometry::asSector;
	bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;

	double shortRadius() const { return m_shortRadius; }
	void setShortRadius(double radius) { m_shortRadius = radius; }
	double longRadius() const { return m_longRadius; }
	void setLongRadius(double radius) { m_longRadius = radius; }
	double openingAngle() const { return m_openingAngle; }
	void setOpeningAngle(double degrees) { m_openingAngle = degrees; }
	double bottomCurvature() const { return m_bottomCurvature; }
	void setBottomCurvature(double curvature) { m_bottomCurvature = curvature; }

	Eigen::Vector2d apex() const;

	/// Bows the far edge so that every scan line, face to far edge, is as long as
	/// the outermost ones. Needs the radii and the angle set first.
	void fitBottomCurvatureToUniformScanlines();

protected:
	bool isEqual(const FrameGeometry& other) const override;
	Fan createFanImpl() override;

	void onTopEdgeChanged(Eigen::Vector2d displacement);
	void onBottomEdgeChanged(Eigen::Vector2d displacement);
	void onLeftEdgeChanged(Eigen::Vector2d displacement);
	void onRightEdgeChanged(Eigen::Vector2d displacement);
	void onSideEdgeChanged(Eigen::Vector2d displacement, bool rightEdge);
	void onTopLeftChanged(Eigen::Vector2d displacement);
	void onTopRightChanged(Eigen::Vector2d displacement);
	void onTopVertexChanged(Eigen::Vector2d displacement);
	void onBottomLeftChanged(Eigen::Vector2d displacement);
	void onBottomRightChanged(Eigen::Vector2d displacement);
	void onBottomCurvatureChanged(Eigen::Vector2d displacement);

private:
	/// The far edge's shape: sagitta h beyond the chord, and, when curved, the
	/// arc's radius and the local depth of its centre.
	struct FarEdge
	{
		double halfChord;
		double chordDepth;    ///< local y of the chord
		double sagitta;
		bool curved;
		double arcRadius;
		double arcCentreDepth;    ///< local y of the arc's centre
	};
	FarEdge farEdge() const;

	double m_shortRadius = 0.0;
	double m_longRadius = 0.0;
	double m_openingAngle = 0.0;
	double m_bottomCurvature = 0.0;
};

}    // namespace Talvoren::US
