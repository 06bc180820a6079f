/*
 * Holds what the fan geometries have in common: the origin, the depth direction, the image
 * descriptors and the unit in which positions are kept. Derived types describe their shape in a
 * local frame through createFanImpl, and createFan places it using the offset and depthSign.
 * convertTo changes between pixels and millimetres, and comparableGeometry uses it to bring two
 * geometries to one unit before they are compared. Settings are read and written here, and
 * frameGeometrySettingMeanings explains their keys.
 */
#include "us/sweep/FrameGeometry.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/sweep/FrameGeometrySettingMeanings.h"

#include <stdexcept>
#include <typeinfo>

namespace Talvoren::US {

FrameGeometry::FrameGeometry(CoordinateSystem coordinateSystem)
    : m_coordinateSystem(coordinateSystem)
{
}

FrameGeometry::FrameGeometry(const FrameGeometry& other) = default;
FrameGeometry& FrameGeometry::operator=(const FrameGeometry& other) = default;
FrameGeometry::~FrameGeometry() = default;

bool FrameGeometry::isEqual(const FrameGeometry& other) const
{
	// Compares the dynamic types, so a linear and a convex fan with the same origin are not equal.
	if (typeid(*this) != typeid(other))
		return false;
	// Relative precision 1e-7: an offset of exactly zero equals only zero.
	const double difference = (m_offset - other.m_offset).squaredNorm();
	// Both sides are squared, so 1e-14 stands for a relative 1e-7. For offsets of length 100 the
	// limit is 1e-5: a difference of 1e-6 passes and one of 1e-4 does not.
	if (difference > 1e-14 * std::min(m_offset.squaredNorm(), other.m_offset.squaredNorm()))
		return false;
	return m_isTopDown == other.m_isTopDown && m_indicatorPosition == other.m_indicatorPosition && m_imgDesc == other.m_imgDesc;
}

// Converts the offset only; lengths kept by a derived type come out of this step as cloned. The
// same unit needs no descriptor and yields a plain copy.
std::unique_ptr<FrameGeometry> FrameGeometry::convertTo(CoordinateSystem target) const
{
	if (target == m_coordinateSystem)
		return clone();
	if (!m_imgDesc.isValid())
		throw std::runtime_error("FrameGeometry::convertTo: Invalid image descriptor.");

	auto result = clone();
	// With the target set, conversionSpacing() called on the result gives the factor from the old
	// unit to the new one.
	result->m_coordinateSystem = target;
	const Eigen::Vector3d position(m_offset.x(), m_offset.y(), 1.0);
	const Eigen::Vector3d converted = target == CoordinateSystem::Image ? m_imgDesc.pixelToImage(position) : m_imgDesc.imageToPixel(position);
	result->m_offset = converted.head<2>();
	return result;
}

// Lies half of depth() from the origin along the depth direction: offset (0, 0) and depth 100 give
// (0, 50) for a depthSign of 1 and (0, -50) for -1.
Eigen::Vector2d FrameGeometry::frameCenter() const
{
	return m_offset + Eigen::Vector2d(0.0, depthSign() * depth() / 2.0);
}

FrameGeometry::Fan FrameGeometry::createFan()
{
	Fan fan = createFanImpl();
	const double s = depthSign();
	// The z of a local point acts as a weight for the offset: 1 marks a position, 0 something that
	// must not be shifted. With offset (5, 3) and s = -1, (10, 20, 1) becomes (15, -17, 0), while
	// (10, 20, 0) becomes (10, -20, 0).
	auto place = [&](const Eigen::Vector3d& p) { return Eigen::Vector3d(p.x() + p.z() * m_offset.x(), s * p.y() + p.z() * m_offset.y(), 0.0); };
	for (auto& edge : fan.edges)
	{
		for (auto& point : edge.points)
		{
			point = place(point);
			fan.bounds.addPoint(point);
		}
	}
	// Control points are placed like the edges but do not enlarge the bounds.
	for (auto& controlPoint : fan.controlPoints)
		controlPoint.position = place(controlPoint.position);
	// The callback captures this, so the fan's control points must not be used after the geometry
	// is gone.
	fan.controlPoints.push_back({Eigen::Vector3d(m_offset.x(), m_offset.y(), 0.0), [this](const Eigen::Vector2d& d) { onCenterChanged(d); }});
	return fan;
}

void FrameGeometry::setImgDesc(const ImageDescriptor& desc)
{
	m_imgDesc = desc;
	// Only a warning: the descriptor has been stored by then, and the offset is not rescaled to
	// it.
	if (m_coordinateSystem == CoordinateSystem::Image && !desc.isMetric())
		Log::log(Log::Warning, "FrameGeometry", "Setting image coordinate frame but image is not metric");
}

Geometry::AlignedBox FrameGeometry::bounds() const
{
	// The fan's callbacks are not used, so building it on a copy keeps this const.
	auto copy = clone();
	return copy->createFan().bounds;
}

Eigen::Matrix4d FrameGeometry::transformation() const
{
	const double s = depthSign();
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(1, 1) = s;
	// Flipping z along with y keeps the determinant at 1, so an upward fan is a half turn about x
	// and not a mirror image.
	m(2, 2) = s;
	m(0, 3) = m_offset.x();
	m(1, 3) = m_offset.y();
	return m;
}

// Keys that are absent keep their present values. The offset is taken as it stands, in the unit
// named by coordinateSystem, without conversion.
void FrameGeometry::configure(const Properties* p)
{
	if (!p)
		return;
	Configurable::configure(p);
	p->param("offset", m_offset);
	p->param("isTopDown", m_isTopDown);
	int value = 0;
	if (p->param("indicatorPosition", value))
		m_indicatorPosition = static_cast<OrientationIndicatorPosition>(value);
	if (p->param("coordinateSystem", value))
		m_coordinateSystem = static_cast<CoordinateSystem>(value);
	if (const Properties* sub = p->subProperties("imgDesc"))
		m_imgDesc.configure(sub);
	if (const Properties* sub = p->subProperties("imgDescPrescan"))
		m_imgDescPrescan.configure(sub);
}

void FrameGeometry::configuration(Properties* p) const
{
	if (!p)
		return;
	Configurable::configuration(p);
	p->setParam("offset", m_offset);
	p->setParam("isTopDown", m_isTopDown);
	p->setParam("indicatorPosition", static_cast<int>(m_indicatorPosition));
	p->setParam("coordinateSystem", static_cast<int>(m_coordinateSystem));
	// An invalid descriptor is left out, so reading the settings back leaves the reader's own
	// descriptor in place.
	if (m_imgDesc.isValid())
		m_imgDesc.configuration(p->subProperties("imgDesc", true));
	if (m_imgDescPrescan.isValid())
		m_imgDescPrescan.configuration(p->subProperties("imgDescPrescan", true));
}

// Factor that brings a length from the other unit into this geometry's unit. With 0.2 mm pixels it
// is 0.2 for a geometry in millimetres and 5 for one in pixels. Throws without a valid descriptor.
Eigen::Vector2d FrameGeometry::conversionSpacing() const
{
	if (!m_imgDesc.isValid())
		throw std::runtime_error("FrameGeometry::conversionSpacing: Invalid image descriptor.");
	const Eigen::Vector2d spacing = m_imgDesc.spacing().head<2>();
	if (m_coordinateSystem == CoordinateSystem::Image)
		return spacing;
	return spacing.cwiseInverse();
}

Eigen::Matrix2d FrameGeometry::localCoordinateFrame() const
{
	const Eigen::Vector2d c = conversionSpacing();
	Eigen::Matrix2d m;
	m << c.x(), 0.0, 0.0, depthSign() * c.y();
	return m;
}

// The displacement arrives in the other unit: at 0.2 mm spacing, a move of 10 pixels shifts a
// millimetre geometry by 2.
void FrameGeometry::onCenterChanged(Eigen::Vector2d displacement)
{
	m_offset += displacement.cwiseProduct(conversionSpacing());
}

// The result is either other itself or the converted copy owned by holder, so holder must live as
// long as the pointer is used. Null means the units differ and other has no valid descriptor to
// convert with.
const FrameGeometry* FrameGeometry::comparableGeometry(const FrameGeometry& other, std::unique_ptr<FrameGeometry>& holder) const
{
	if (other.m_coordinateSystem == m_coordinateSystem)
		return &other;
	if (!other.m_imgDesc.isValid())
		return nullptr;
	holder = other.convertTo(m_coordinateSystem);
	return holder.get();
}

// Compares raw numbers, so both geometries must be in the same unit; comparableGeometry provides
// that. A distance equal to the tolerance still counts as within.
bool FrameGeometry::offsetsWithin(const FrameGeometry& other, double tolerance) const
{
	return (m_offset - other.m_offset).norm() <= tolerance;
}

const std::vector<std::pair<std::string, std::string>>& frameGeometrySettingMeanings()
{
	// Built once, on the first call, and kept until the program ends, so the returned reference
	// stays valid.
	static const std::vector<std::pair<std::string, std::string>> meanings = [] {
		std::vector<std::pair<std::string, std::string>> out = {
			{"offset", "origin of the fan (its apex, or the top centre of a linear fan), x y in the coordinate system"},
			{"isTopDown", "the fan opens downwards from the probe at the top of the frame"},
			{"indicatorPosition", "side of the probe's orientation mark: 0 left, 1 right"},
			{"coordinateSystem", "unit of positions and lengths: 0 pixels, 1 millimetres"},
			{"width", "lateral width of a linear fan"},
			{"depth", "depth of a linear fan"},
			{"steeringAngle", "steering of the scan lines, degrees"},
			{"shortRadius", "distance from the origin to the fan's top arc"},
			{"longRadius", "distance from the origin to the fan's bottom arc"},
			{"openingAngle", "opening angle of the fan, degrees"},
			{"bottomCurvature", "share of the bottom that is curved (0 flat, 1 an arc)"},
		};
		// The frames the geometry was described on: a geometry in pixels
		// means these pixels. The prescan block describes the scan lines
		// before scan conversion.
		for (const char* block : {"imgDesc", "imgDescPrescan"})
		{
			const std::string of = std::string(block) == "imgDesc" ? "of the frames the fan belongs to" : "of the scan lines before conversion";
			// The prefix keeps nested keys apart from the fan's own: "width" is the width of a
			// linear fan, "imgDesc/width" that of the image in pixels.
			const std::string prefix = std::string(block) + "/";
			out.insert(out.end(), {
				{prefix + "pixelType", "pixel type " + of + " (5121 8-bit, 5123 16-bit, 5126 float)"},
				{prefix + "width", "width in pixels " + of},
				{prefix + "height", "height in pixels " + of},
				{prefix + "slices", "slices " + of + " (1 for frames)"},
				{prefix + "channels", "channels " + of + " (1 gray, 3 colour)"},
				{prefix + "spacing", "pixel size " + of + ", x y z"},
				{prefix + "isMetric", "that pixel size is in millimetres"},
				{prefix + "shift", "value mapping " + of + ": a stored value stands for stored / scale - shift"},
				{prefix + "scale", "value mapping " + of + ": a stored value stands for stored / scale - shift"},
			});
		}
		return out;
	}();
	return meanings;
}

}    // namespace Talvoren::US
