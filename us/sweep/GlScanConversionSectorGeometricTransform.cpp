/*
 * Keeps the parameters of a sector geometry in single precision and hands them to a GL program on
 * request. Construction converts the values and gives the base class the name of the shader
 * include; setIncludeArguments then only copies the stored floats, so it can serve several
 * programs with different prefixes.
 */
#include "us/sweep/GlScanConversionSectorGeometricTransform.h"

#include "sdk/gl/Program.h"

#include <cmath>

namespace Talvoren::US {

// The angle is scaled in double and narrowed afterwards: 90 degrees becomes 90 * pi / 180, about
// 1.5708.
GlScanConversionSectorGeometricTransform::GlScanConversionSectorGeometricTransform(bool isTopDown, double openingAngle,
                                                                                   const Eigen::Vector2d& apex, double depth,
                                                                                   double shortRadius, const Eigen::Vector2i& prescanSize)
    : GlGeometricTransform("TalvorenUS/ScanConversionSectorGeometricTransform.glh")
    , m_isTopDown(isTopDown)
    , m_openingAngleRad(static_cast<float>(openingAngle * M_PI / 180.0))
    , m_apex(apex.cast<float>())
    , m_depth(static_cast<float>(depth))
    , m_shortRadius(static_cast<float>(shortRadius))
    , m_prescanSize(prescanSize.cast<float>())
{
}

int GlScanConversionSectorGeometricTransform::setIncludeArguments(GL::Program& program, const std::string& prefix) const
{
	// With the prefix "Geo" the first argument becomes "u_GeoIsTopDown".
	const std::string u = "u_" + prefix;
	program.setArgument(u + "IsTopDown", m_isTopDown);
	program.setArgument(u + "OpeningAngleRad", m_openingAngleRad);
	program.setArgument(u + "Apex", m_apex);
	program.setArgument(u + "Depth", m_depth);
	program.setArgument(u + "ShortRadius", m_shortRadius);
	program.setArgument(u + "PrescanSize", m_prescanSize);
	return 0;
}

}    // namespace Talvoren::US
