#include "tools/phantom/ConvexProbe.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Talvoren::Tools {

namespace {

constexpr int border = 2;    // pixels between the fan and the frame's edges

double degreesToRadians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

}    // namespace

ConvexProbe::ConvexProbe()
	: ConvexProbe(Shape())
{
}

ConvexProbe ConvexProbe::withWidth(int width)
{
	if (width < 16 || width > 4096)
		throw std::invalid_argument("A frame is 16 to 4096 pixels wide.");
	const ConvexProbe standard;
	const double fanWidth = 2.0 * standard.m_longRadius * std::sin(degreesToRadians(standard.m_openingAngle));
	Shape shape;
	// A hair coarser than exact, so that rounding the fan up never adds a column.
	shape.pixelSpacing = fanWidth / (width - 1 - 2 * border) * (1.0 + 1e-9);
	return ConvexProbe(shape);
}

ConvexProbe::ConvexProbe(Kind kind)
	: ConvexProbe(Shape(), kind)
{
}

ConvexProbe::ConvexProbe(const Shape& shape, Kind kind)
	: m_kind(kind)
	, m_spacing(shape.pixelSpacing)
	, m_shortRadius(shape.shortRadius)
	, m_longRadius(shape.longRadius)
	, m_openingAngle(shape.openingAngle)
{
	if (isLinear())
	{
		m_width = static_cast<int>(std::ceil(m_faceWidth / m_spacing)) + 1 + 2 * border;
		m_height = static_cast<int>(std::ceil(m_depth / m_spacing)) + 1 + 2 * border;
		m_apexPixel = {0.5 * (m_width - 1), static_cast<double>(border)};
		return;
	}
	const double halfWidth = m_longRadius * std::sin(degreesToRadians(m_openingAngle));
	const double top = m_shortRadius * std::cos(degreesToRadians(m_openingAngle));
	m_width = static_cast<int>(std::ceil(2.0 * halfWidth / m_spacing)) + 1 + 2 * border;
	m_height = static_cast<int>(std::ceil((m_longRadius - top) / m_spacing)) + 1 + 2 * border;
	m_apexPixel = {0.5 * (m_width - 1), border - top / m_spacing};
}

Eigen::Vector3d ConvexProbe::imagePoint(double i, double j) const
{
	return {(i - 0.5 * (m_width - 1)) * m_spacing, (j - 0.5 * (m_height - 1)) * m_spacing, 0.0};
}

Eigen::Vector3d ConvexProbe::apex() const
{
	return imagePoint(m_apexPixel.x(), m_apexPixel.y());
}

bool ConvexProbe::insideFan(const Eigen::Vector3d& point, double margin) const
{
	return insideFan(point.x(), point.y(), margin);
}

bool ConvexProbe::insideFan(double x, double y, double margin) const
{
	const Eigen::Vector3d a = apex();
	const double dx = x - a.x(), dy = y - a.y();
	if (isLinear())
		return std::abs(dx) <= 0.5 * m_faceWidth - margin && dy >= margin && dy <= m_depth - margin;
	const double r = std::sqrt(dx * dx + dy * dy);
	if (r < m_shortRadius + margin || r > m_longRadius - margin)
		return false;
	// The side edges run through the apex; shrinking them by a distance is
	// an angle that grows towards the apex.
	const double angle = std::atan2(std::abs(dx), dy);
	return angle <= degreesToRadians(m_openingAngle) - std::asin(std::min(1.0, margin / r));
}

Eigen::Matrix4d ConvexProbe::imageToFace() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = -(apex() + Eigen::Vector3d(0.0, shortRadius(), 0.0));
	return m;
}

std::vector<double> ConvexProbe::calibrationParameters()
{
	// The sensor sits on the handle, some 6 cm above the face and turned
	// against the image plane, as it would be clamped onto a real probe.
	return {-4.2, -61.5, 18.3, 88.5, 1.2, -177.0};
}

Eigen::Matrix4d ConvexProbe::calibration()
{
	return Pose::eulerToMat(calibrationParameters());
}

Properties ConvexProbe::geometryProperties() const
{
	Properties p("Geometry");
	if (isLinear())
	{
		// The band's centre, its width and its depth in pixels.
		p.setParam("geometry", 0);
		p.setParam("centerX", m_apexPixel.x());
		p.setParam("centerY", m_height - (m_apexPixel.y() + 0.5 * m_depth / m_spacing));
		p.setParam("length1", m_faceWidth / m_spacing);
		p.setParam("length2", m_depth / m_spacing);
		return p;
	}
	p.setParam("geometry", 2);    // convex
	p.setParam("centerX", m_apexPixel.x());
	// The legacy description counts rows up from the bottom edge.
	p.setParam("centerY", m_height - m_apexPixel.y());
	p.setParam("length1", m_shortRadius / m_spacing);
	p.setParam("length2", m_longRadius / m_spacing);
	p.setParam("angle", m_openingAngle);
	return p;
}

std::unique_ptr<US::FrameGeometry> ConvexProbe::frameGeometry() const
{
	ImageDescriptor descriptor(5121, m_width, m_height);
	descriptor.setSpacing(Eigen::Vector3d(m_spacing, m_spacing, 1.0), true);
	return US::FrameGeometryUtils::fromUltrasoundGeometryProperties(geometryProperties(), descriptor);
}

}    // namespace Talvoren::Tools
