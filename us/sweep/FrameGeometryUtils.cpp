/*
 * Builds frame geometries from numbers, fits them to a whole image, gives them a default layout,
 * carries values from one kind to another and rescales them. The overloads taking a plain
 * `FrameGeometry` ask it for its kind through the `as...` calls and hand over to the typed
 * overload. Whole-image fits are worked out on a pixel copy and converted back, while default
 * layouts are computed directly in the geometry's own units. Those layouts read the pixel spacing
 * from the geometry itself, so its descriptor has to be set beforehand.
 */
#include "us/sweep/FrameGeometryUtils.h"

#include "sdk/core/Log.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/GeometryMath.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::US::FrameGeometryUtils {

using namespace GeometryMath;

namespace {

/// Default height factor of the convex and sector whole-image fits.
constexpr double kDefaultHeightFactor = 1.2;

/// Sets the descriptor, lets `setFields` fit the kind on a pixel copy and
/// brings the result back into the geometry's own unit system.
template <typename Kind, typename SetFields>
void fitOnPixelCopy(Kind& geometry, const ImageDescriptor& desc, SetFields setFields)
{
	// The descriptor goes in before the conversion, so that the pixel copy starts from the new
	// image and not from the previous one.
	geometry.setImgDesc(desc);
	auto pixels = geometry.convertTo(CoordinateSystem::Pixel);
	// The cast is unchecked and relies on `convertTo` returning the kind it was called on.
	setFields(static_cast<Kind&>(*pixels), static_cast<double>(desc.width()), static_cast<double>(desc.height()));
	auto back = pixels->convertTo(geometry.coordinateSystem());
	// Replaces the whole object, so fields that `setFields` left alone have also been through both
	// conversions.
	geometry = static_cast<const Kind&>(*back);
}

/// Clips a height factor below 1; a fan reaching the side edges needs the image
/// to be at most 2·f·H wide. Returns false (with a log line) when it cannot fit.
bool fanFitsImage(double& heightFactor, const ImageDescriptor& desc)
{
	if (heightFactor < 1.0)
	{
		Log::log(Log::Warning, "", "Clipping long radius height factor to 1.0");
		// Written through the reference, so the caller's fit uses the clipped factor too.
		heightFactor = 1.0;
	}
	const double width = desc.width();
	const double height = desc.height();
	// Keeps the argument of the later asin, w / 2 / (f·H), at 1 or below. With f = 1.2 and H = 500
	// the limit is 1200 pixels of width. The height test also keeps a zero height out of that
	// division.
	if (height > 0.0 && width <= 2.0 * heightFactor * height)
		return true;
	Log::logf(Log::Warning, "", "FrameGeometryUtils::entireImage: a fan with height factor {} cannot reach the sides of a {} x {} image; the geometry is unchanged",
	          heightFactor, desc.width(), desc.height());
	return false;
}

/// Width and height of the descriptor in the geometry's units.
Eigen::Vector2d sizeInUnits(const FrameGeometry& geometry, const ImageDescriptor& desc)
{
	Eigen::Vector2d size(desc.width(), desc.height());
	// Image units need the spacing, which comes from the geometry and not from `desc`; in other
	// systems the size stays a pixel count.
	if (geometry.coordinateSystem() == CoordinateSystem::Image)
		size = size.cwiseProduct(geometry.imgDesc().spacing().head<2>());
	return size;
}

}    // namespace

std::optional<Eigen::Vector2d> apex(const FrameGeometry& geometry)
{
	if (const auto* convex = geometry.asConvex())
		return convex->apex();
	if (const auto* sector = geometry.asSector())
		return sector->apex();
	if (const auto* circular = geometry.asCircular())
		return circular->offset();
	return std::nullopt;
}

std::unique_ptr<FrameGeometryLinear> createLinear(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset, double width,
                                                  double depth, double steeringAngle, bool topDown)
{
	auto g = std::make_unique<FrameGeometryLinear>(cs);
	g->setImgDesc(desc);
	g->setOffset(offset);
	g->setWidth(width);
	g->setDepth(depth);
	g->setSteeringAngle(steeringAngle);
	g->setTopDown(topDown);
	return g;
}

std::unique_ptr<FrameGeometryConvex> createConvex(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset, double openingAngle,
                                                  double shortRadius, double longRadius, bool topDown)
{
	auto g = std::make_unique<FrameGeometryConvex>(cs);
	g->setOffset(offset);
	g->setImgDesc(desc);
	g->setOpeningAngle(openingAngle);
	g->setShortRadius(shortRadius);
	g->setLongRadius(longRadius);
	g->setTopDown(topDown);
	return g;
}

std::unique_ptr<FrameGeometrySector> createSector(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset, double openingAngle,
                                                  double shortRadius, double longRadius, double bottomCurvature, bool topDown)
{
	auto g = std::make_unique<FrameGeometrySector>(cs);
	g->setOffset(offset);
	g->setImgDesc(desc);
	g->setOpeningAngle(openingAngle);
	g->setShortRadius(shortRadius);
	g->setLongRadius(longRadius);
	g->setBottomCurvature(bottomCurvature);
	g->setTopDown(topDown);
	return g;
}

std::unique_ptr<FrameGeometryCircular> createCircular(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset,
                                                      double shortRadius, double longRadius, bool topDown)
{
	auto g = std::make_unique<FrameGeometryCircular>(cs);
	g->setOffset(offset);
	g->setImgDesc(desc);
	g->setShortRadius(shortRadius);
	g->setLongRadius(longRadius);
	g->setTopDown(topDown);
	return g;
}

std::unique_ptr<FrameGeometryLinear> entireImage(const ImageDescriptor& desc)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	entireImage(*g, desc);
	return g;
}

// A kind that matches none of the four branches keeps everything, its old descriptor included.
void entireImage(FrameGeometry& geometry, const ImageDescriptor& desc)
{
	if (auto* linear = geometry.asLinear())
		return entireImage(*linear, desc);
	if (auto* convex = geometry.asConvex())
		return entireImage(*convex, desc, kDefaultHeightFactor);
	if (auto* sector = geometry.asSector())
		return entireImage(*sector, desc, kDefaultHeightFactor);
	if (auto* circular = geometry.asCircular())
		return entireImage(*circular, desc);
}

void entireImage(FrameGeometryLinear& geometry, const ImageDescriptor& desc)
{
	fitOnPixelCopy(geometry, desc, [](FrameGeometryLinear& g, double w, double h) {
		g.setWidth(w);
		g.setDepth(h);
		// Pixel centres lie at whole numbers, so the image starts half a pixel before 0. For 640 x
		// 480 the offset is (319.5, -0.5) and the band spans -0.5 to 639.5.
		g.setOffset({w / 2.0 - 0.5, -0.5});
	});
}

void entireImage(FrameGeometryConvex& geometry, const ImageDescriptor& desc, double heightFactor)
{
	if (!fanFitsImage(heightFactor, desc))
	{
		// Only the descriptor changes here; radii, angle and offset stay as they were.
		geometry.setImgDesc(desc);
		return;
	}
	fitOnPixelCopy(geometry, desc, [heightFactor](FrameGeometryConvex& g, double w, double h) {
		const double longRadius = heightFactor * h;
		// The far corners must touch the sides, so R·sin(angle) = w / 2. With w = 600, h = 500 and
		// factor 1.2, R is 600 and the angle 30 degrees.
		const double angle = std::asin(w / 2.0 / longRadius);
		// The near arc's corners lie at depth r·cos(angle) below the apex, which must equal R - h
		// to meet the top edge. In the same example r = 100 / cos 30° = 115.5, and the offset's y
		// is 15.0.
		const double shortRadius = (longRadius - h) / std::cos(angle);
		g.setShortRadius(shortRadius);
		g.setLongRadius(longRadius);
		g.setOpeningAngle(toDegrees(angle));
		// Apex R above the bottom edge, face corners on the top edge.
		g.setOffset({w / 2.0 - 0.5, h - longRadius + shortRadius - 0.5});
	});
}

void entireImage(FrameGeometrySector& geometry, const ImageDescriptor& desc, double heightFactor)
{
	if (!fanFitsImage(heightFactor, desc))
	{
		geometry.setImgDesc(desc);
		return;
	}
	fitOnPixelCopy(geometry, desc, [heightFactor](FrameGeometrySector& g, double w, double h) {
		const double longRadius = heightFactor * h;
		// The sector's face is flat and its short radius runs along the centre line, so no cosine
		// is needed. With h = 500 and R = 600 it is 100, which puts the apex at y = -100.5 and the
		// far edge at 499.5.
		g.setShortRadius(longRadius - h);
		g.setLongRadius(longRadius);
		g.setOpeningAngle(toDegrees(std::asin(w / 2.0 / longRadius)));
		// Full curvature makes the far edge the circle about the apex, so its middle reaches the
		// bottom edge; a flat chord would end higher.
		g.setBottomCurvature(1.0);
		g.setOffset({w / 2.0 - 0.5, -0.5});
	});
}

void entireImage(FrameGeometryCircular& geometry, const ImageDescriptor& desc)
{
	fitOnPixelCopy(geometry, desc, [](FrameGeometryCircular& g, double w, double h) {
		g.setShortRadius(0.0);
		// The largest circle that fits: 640 x 480 gives radius 240 about (319.5, 239.5).
		g.setLongRadius(std::min(w, h) / 2.0);
		g.setOffset({w / 2.0 - 0.5, h / 2.0 - 0.5});
	});
}

void initialize(FrameGeometry& geometry, const ImageDescriptor& desc)
{
	// Must come before the typed overloads, as `sizeInUnits` reads the spacing from the geometry.
	geometry.setImgDesc(desc);
	if (auto* linear = geometry.asLinear())
		return initialize(*linear, desc);
	if (auto* convex = geometry.asConvex())
		return initialize(*convex, desc);
	if (auto* sector = geometry.asSector())
		return initialize(*sector, desc);
	if (auto* circular = geometry.asCircular())
		return initialize(*circular, desc);
}

void initialize(FrameGeometryLinear& geometry, const ImageDescriptor& desc)
{
	const Eigen::Vector2d size = sizeInUnits(geometry, desc);
	geometry.setOffset({size.x() / 2.0, size.y() / 4.0});
	// One extent for both sides makes the band square. A 640 x 480 pixel image gives 240 x 240,
	// from y = 120 to y = 360.
	const double extent = std::min(size.x() / 2.0, size.y() / 2.0);
	geometry.setWidth(extent);
	geometry.setDepth(extent);
	geometry.setSteeringAngle(0.0);
	geometry.setImgDesc(desc);
}

void initialize(FrameGeometryConvex& geometry, const ImageDescriptor& desc)
{
	const Eigen::Vector2d size = sizeInUnits(geometry, desc);
	geometry.setOffset({size.x() / 2.0, size.y() / 4.0});
	geometry.setShortRadius(0.2 * size.y());
	// Leaves a depth of half the image height, so the fan runs from a quarter to three quarters of
	// it: 480 rows give radii 96 and 336.
	geometry.setLongRadius(0.2 * size.y() + 0.5 * size.y());
	geometry.setOpeningAngle(30.0);
}

void initialize(FrameGeometrySector& geometry, const ImageDescriptor& desc)
{
	const Eigen::Vector2d size = sizeInUnits(geometry, desc);
	geometry.setOffset({size.x() / 2.0, size.y() / 4.0});
	geometry.setShortRadius(0.2 * size.y());
	geometry.setLongRadius(0.2 * size.y() + 0.5 * size.y());
	geometry.setOpeningAngle(30.0);
	// A far edge between the flat chord and the full arc, so along the centre line the fan is a
	// little shorter than the difference of its radii.
	geometry.setBottomCurvature(0.5);
}

void initialize(FrameGeometryCircular& geometry, const ImageDescriptor& desc)
{
	const Eigen::Vector2d size = sizeInUnits(geometry, desc);
	geometry.setOffset({size.x() / 2.0, size.y() / 2.0});
	geometry.setShortRadius(0.0);
	geometry.setLongRadius(std::min(size.x(), size.y()) / 4.0);
}

void initialize(FrameGeometry& target, const FrameGeometry& source)
{
	// Each source branch fills these common values and each target branch takes the ones it needs,
	// so no code per pair of kinds is required. What a source cannot supply stays 0, such as the
	// curvature from anything but a sector.
	double width = 0.0;
	double depth = 0.0;
	double shortRadius = 0.0;
	double longRadius = 0.0;
	double openingAngle = 0.0;
	double bottomCurvature = 0.0;
	Eigen::Vector2d offset = source.offset();

	if (const auto* linear = source.asLinear())
	{
		// The apex one depth behind the face: a sector's face is then as wide as
		// the band and a convex fan as deep.
		width = linear->width();
		depth = linear->depth();
		shortRadius = depth;
		longRadius = 2.0 * depth;
		// Width 40 and depth 50 give radii 50 and 100 and an angle of 21.8 degrees; the half face
		// is 50 · 0.4 = 20.
		openingAngle = toDegrees(std::atan2(width, 2.0 * depth));
	}
	else if (const auto* convex = source.asConvex())
	{
		shortRadius = convex->shortRadius();
		longRadius = convex->longRadius();
		openingAngle = convex->openingAngle();
		// Inverts the linear case: radius 100 at 21.8 degrees gives back width 40.
		width = longRadius * std::tan(toRadians(openingAngle));
		depth = longRadius - shortRadius;
	}
	else if (const auto* sector = source.asSector())
	{
		shortRadius = sector->shortRadius();
		longRadius = sector->longRadius();
		openingAngle = sector->openingAngle();
		bottomCurvature = sector->bottomCurvature();
		width = longRadius * std::tan(toRadians(openingAngle));
		depth = longRadius - shortRadius;
	}
	else if (const auto* circular = source.asCircular())
	{
		const double radius = circular->longRadius();
		width = 2.0 * radius;
		depth = 2.0 * radius;
		// The linear rule applied to the circle's bounding square: radius 10 gives width and depth
		// 20, radii 20 and 40, and 26.6 degrees.
		shortRadius = 2.0 * radius;
		longRadius = 4.0 * radius;
		openingAngle = toDegrees(std::atan2(1.0, 2.0));
		// A ring's offset is its centre, while the other kinds have theirs on the face, so it
		// moves up to the circle's top.
		offset -= Eigen::Vector2d(0.0, radius);
	}
	else
	{
		Log::log(Log::Warning, "", "FrameGeometryUtils::initialize: Unknown frame geometry type. Initialization values might be less accurate");
		// Without a known kind only the bounding box and `depth()` are available; the short radius
		// and angle stay 0.
		width = source.bounds().extent().x();
		depth = source.depth();
		longRadius = depth;
	}

	if (auto* linear = target.asLinear())
	{
		linear->setWidth(width);
		linear->setDepth(depth);
	}
	else if (auto* convex = target.asConvex())
	{
		convex->setShortRadius(shortRadius);
		convex->setLongRadius(longRadius);
		convex->setOpeningAngle(openingAngle);
	}
	else if (auto* steered = target.asConvexSteered())
	{
		// A steered convex fan is a convex fan whose lines leave the near arc
		// tilted: it starts unsteered.
		steered->setShortRadius(shortRadius);
		steered->setLongRadius(longRadius);
		steered->setOpeningAngle(openingAngle);
		steered->setSteeringAngle(0.0);
	}
	else if (auto* sector = target.asSector())
	{
		sector->setShortRadius(shortRadius);
		sector->setLongRadius(longRadius);
		sector->setBottomCurvature(bottomCurvature);
		sector->setOpeningAngle(openingAngle);
	}
	else if (auto* circular = target.asCircular())
	{
		circular->setShortRadius(0.0);
		circular->setLongRadius(depth / 2.0);
		// From the face down to the centre. For a ring copied to a ring this cancels the earlier
		// shift.
		offset.y() += depth / 2.0;
	}

	target.setOffset(offset);
	target.setIndicatorPos(source.indicatorPos());
	target.setTopDown(source.isTopDown());
	target.setImgDesc(source.imgDesc());
}

void scaleLengthParameters(FrameGeometry& geometry, const Eigen::Vector2d& factor)
{
	// The factor divides: binning by 2 turns an offset of 100 into 50. Neither component may be 0.
	geometry.setOffset(geometry.offset().cwiseQuotient(factor));
	// Side edges (sin a, cos a) become (sin a / f.x, cos a / f.y); atan2 keeps a
	// zero opening at zero where the tangent form would pass through tan 90°.
	const double ratio = factor.y() / factor.x();
	// Factor (2, 1) gives ratio 0.5 and turns 45 degrees into 26.6; equal factors leave the angle
	// unchanged.
	auto refit = [ratio](double degrees) { return toDegrees(std::atan2(ratio * std::sin(toRadians(degrees)), std::cos(toRadians(degrees)))); };
	if (auto* linear = geometry.asLinear())
	{
		linear->setWidth(linear->width() / factor.x());
		linear->setDepth(linear->depth() / factor.y());
	}
	else if (auto* convex = geometry.asConvex())
	{
		// Radii follow the depth axis, so they take the y factor; the lateral factor enters
		// through the angle alone.
		convex->setShortRadius(convex->shortRadius() / factor.y());
		convex->setLongRadius(convex->longRadius() / factor.y());
		convex->setOpeningAngle(refit(convex->openingAngle()));
	}
	else if (auto* sector = geometry.asSector())
	{
		// The bottom curvature is a share and not a length, so it is not divided.
		sector->setShortRadius(sector->shortRadius() / factor.y());
		sector->setLongRadius(sector->longRadius() / factor.y());
		sector->setOpeningAngle(refit(sector->openingAngle()));
	}
}

}    // namespace Talvoren::US::FrameGeometryUtils
