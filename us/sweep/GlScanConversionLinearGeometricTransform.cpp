/*
 * Holds a linear geometry's values for the shader include and uploads them as uniforms. The
 * constructor converts degrees to radians and doubles to floats once, so each upload only passes
 * stored members; a changed geometry needs a new object.
 */
#include "us/sweep/GlScanConversionLinearGeometricTransform.h"

#include "sdk/gl/Program.h"

#include <cmath>

namespace Talvoren::US {

GlScanConversionLinearGeometricTransform::GlScanConversionLinearGeometricTransform(bool isTopDown, double steeringAngle,
                                                                                   const Eigen::Vector2d& offset,
                                                                                   const Eigen::Vector2d& imageSize,
                                                                                   const Eigen::Vector2i& prescanSize)
    : GlGeometricTransform("TalvorenUS/ScanConversionLinearGeometricTransform.glh")
    , m_isTopDown(isTopDown)
    , m_steeringAngleRad(static_cast<float>(steeringAngle * M_PI / 180.0))
    , m_offset(offset.cast<float>())
    , m_imageSize(imageSize.cast<float>())
    , m_prescanSize(prescanSize.cast<float>())
{
}

int GlScanConversionLinearGeometricTransform::setIncludeArguments(GL::Program& program, const std::string& prefix) const
{
	// The prefix keeps several linked transforms apart: "transform" gives "u_transformOffset". The
	// suffixes below must match the uniform names in the include, or the values miss their target.
	const std::string u = "u_" + prefix;
	program.setArgument(u + "IsTopDown", m_isTopDown);
	program.setArgument(u + "SteeringAngleRad", m_steeringAngleRad);
	program.setArgument(u + "Offset", m_offset);
	program.setArgument(u + "ImageSize", m_imageSize);
	program.setArgument(u + "PrescanSize", m_prescanSize);
	return 0;
}

}    // namespace Talvoren::US
