#pragma once

#include "tests/us/sweep/GeometryTestSupport.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"

#include <memory>

namespace Talvoren::US::Test {

/// Fans in millimetres of an 80 x 80 image of 0.5 mm pixels (40 x 40 mm
/// around the origin), so that a drag of 1 mm is 2 of the image's pixels.
template <typename Kind>
std::unique_ptr<Kind> fanInMillimetres(const Eigen::Vector2d& offset)
{
	auto g = std::make_unique<Kind>(CoordinateSystem::Image);
	g->setImgDesc(frameDescriptor(80, 80, Eigen::Vector2d(0.5, 0.5)));
	g->setOffset(offset);
	return g;
}

/// `width` wide, 25 deep, probe tip at (0, -15).
inline std::unique_ptr<FrameGeometryLinear> linearFan(double width = 20.0)
{
	auto g = fanInMillimetres<FrameGeometryLinear>({0.0, -15.0});
	g->setWidth(width);
	g->setDepth(25.0);
	return g;
}

/// Radii 10 and 35, 30 degrees either side, tip at (0, -15): corners at
/// (+-5, -16.34) and (+-17.5, 5.31).
template <typename Kind = FrameGeometryConvex>
std::unique_ptr<FrameGeometry> convexFan(CoordinateSystem cs = CoordinateSystem::Image)
{
	auto g = fanInMillimetres<Kind>({0.0, -15.0});
	g->setShortRadius(10.0);
	g->setLongRadius(35.0);
	g->setOpeningAngle(30.0);
	return cs == CoordinateSystem::Image ? std::unique_ptr<FrameGeometry>(std::move(g)) : g->convertTo(cs);
}

inline std::unique_ptr<FrameGeometry> sectorFan()
{
	auto g = fanInMillimetres<FrameGeometrySector>({0.0, -15.0});
	g->setShortRadius(2.0);
	g->setLongRadius(30.0);
	g->setOpeningAngle(40.0);
	g->setBottomCurvature(1.0);
	return g;
}

/// Radii 5 and 15 around (1, 2).
inline std::unique_ptr<FrameGeometry> circularFan()
{
	auto g = fanInMillimetres<FrameGeometryCircular>({1.0, 2.0});
	g->setShortRadius(5.0);
	g->setLongRadius(15.0);
	return g;
}

}    // namespace Talvoren::US::Test
