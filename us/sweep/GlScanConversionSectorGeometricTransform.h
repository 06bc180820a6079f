#pragma once

#include "us/sweep/GlGeometricTransform.h"

#include <Eigen/Core>

namespace Talvoren::US {

/// The GPU transform of a sector geometry ("TalvorenUS/ScanConversionSectorGeometricTransform.glh").
class GlScanConversionSectorGeometricTransform : public GlGeometricTransform
{
public:
	/// Angles in degrees; the other values in the geometry's units.
	GlScanConversionSectorGeometricTransform(bool isTopDown, double openingAngle, const Eigen::Vector2d& apex, double depth,
	                                         double shortRadius, const Eigen::Vector2i& prescanSize);

	/// Sets "u_" + prefix + IsTopDown, OpeningAngleRad, Apex, Depth, ShortRadius, PrescanSize; returns 0.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;

	bool isTopDown() const { return m_isTopDown; }
	float openingAngleRad() const { return m_openingAngleRad; }
	const Eigen::Vector2f& apex() const { return m_apex; }
	float depth() const { return m_depth; }
	float shortRadius() const { return m_shortRadius; }
	const Eigen::Vector2f& prescanSize() const { return m_prescanSize; }

private:
	bool m_isTopDown;
	float m_openingAngleRad;
	Eigen::Vector2f m_apex;
	float m_depth;
	float m_shortRadius;
	Eigen::Vector2f m_prescanSize;
};

}    // namespace Talvoren::US
