#pragma once

#include "us/sweep/GlGeometricTransform.h"

#include <Eigen/Core>

namespace Talvoren::US {

/// The GPU transform of a linear geometry ("TalvorenUS/ScanConversionLinearGeometricTransform.glh").
class GlScanConversionLinearGeometricTransform : public GlGeometricTransform
{
public:
	/// Angles in degrees; the other values in the geometry's units.
	GlScanConversionLinearGeometricTransform(bool isTopDown, double steeringAngle, const Eigen::Vector2d& offset,
	                                         const Eigen::Vector2d& imageSize, const Eigen::Vector2i& prescanSize);

	/// Sets "u_" + prefix + IsTopDown, SteeringAngleRad, Offset, ImageSize, PrescanSize; returns 0.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;

	bool isTopDown() const { return m_isTopDown; }
	float steeringAngleRad() const { return m_steeringAngleRad; }
	const Eigen::Vector2f& offset() const { return m_offset; }
	const Eigen::Vector2f& imageSize() const { return m_imageSize; }
	const Eigen::Vector2f& prescanSize() const { return m_prescanSize; }

private:
	bool m_isTopDown;
	float m_steeringAngleRad;
	Eigen::Vector2f m_offset;
	Eigen::Vector2f m_imageSize;
	Eigen::Vector2f m_prescanSize;
};

}    // namespace Talvoren::US
