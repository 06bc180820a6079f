/*
 * Decides for one pixel at a time whether its value equals a stored marker, giving 0 on a match
 * and 1 otherwise, and carries the marker and pixel type through property trees under the same two
 * keys in both directions.
 */
#include "sdk/lib/IntensityMask.h"

#include "sdk/core/Properties.h"

#include <cmath>

namespace Talvoren {

IntensityMask::IntensityMask(int pixelType, double marker)
    : m_pixelType(pixelType)
    , m_marker(marker)
{
}

bool IntensityMask::isMarker(double value) const
{
	// NaN equals nothing, itself included, so a NaN marker needs this separate test.
	if (std::isnan(m_marker))
		return std::isnan(value);
	return value == m_marker;
}

unsigned char IntensityMask::maskValue(const Eigen::Vector3i&, const Eigen::Vector4f& value) const
{
	// Pixel values arrive as floats; compare in that precision.
	const float marker = static_cast<float>(m_marker);
	if (std::isnan(marker))
		return std::isnan(value[0]) ? 0 : 1;
	return value[0] == marker ? 0 : 1;
}

void IntensityMask::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("pixelType", m_pixelType);
	p->setParam("marker", m_marker);
}

void IntensityMask::configure(const Properties* p)
{
	if (!p)
		return;
	p->param("pixelType", m_pixelType);
	p->param("marker", m_marker);
}

}    // namespace Talvoren
