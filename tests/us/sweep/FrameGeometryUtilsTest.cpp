/*
 * Checks the helpers that fit a geometry to an image, give it a default layout, carry it over to
 * another kind, rescale it and find its apex. Many calls pass the object as its base class, so the
 * helper has to work out the concrete kind itself. Fitting treats pixel centres as whole numbers,
 * which puts the image border half a pixel outside them, whereas default layouts are plain
 * fractions of the image size. Some kinds are deliberately unsupported by a helper and are left
 * untouched, yield no result or cause a warning.
 */
#include "us/sweep/FrameGeometryUtils.h"

#include "sdk/core/Log.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace GU = Talvoren::US::FrameGeometryUtils;

namespace {
// Opening angles are stored in degrees, while std::asin returns radians.
double degrees(double radians)
{
	return radians * 180.0 / std::numbers::pi;
}
}    // namespace

TEST(FrameGeometryUtils, EntireImageIsALinearBandOverEveryPixelCentre)
{
	const auto g = GU::entireImage(frameDescriptor(640, 480));
	EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Pixel);
	EXPECT_EQ(g->width(), 640);
	EXPECT_EQ(g->depth(), 480);
	// The image spans -0.5 to 639.5 in x and starts at -0.5 in y, so the middle of its top border
	// is (319.5, -0.5).
	EXPECT_EQ(g->offset(), Eigen::Vector2d(319.5, -0.5));
	EXPECT_EQ(g->steeringAngle(), 0);
	EXPECT_TRUE(g->isTopDown());
	for (Eigen::Vector2d p : {Eigen::Vector2d(0, 0), Eigen::Vector2d(639, 479), Eigen::Vector2d(0, 479), Eigen::Vector2d(639, 0)})
		EXPECT_TRUE(g->contains(p)) << p.transpose();
	// Points exactly on the side borders are outside, although the outermost pixel centres, half a
	// pixel further in, are inside.
	EXPECT_FALSE(g->contains({-0.5, 100}));
	EXPECT_FALSE(g->contains({639.5, 100}));
}

TEST(FrameGeometryUtils, EntireImageFitsEachKind)
{
	const auto desc = frameDescriptor(400, 300, {0.2, 0.1});

	FrameGeometrySector sector(CoordinateSystem::Pixel);
	// The cast makes the call go through the base class, so the choice by concrete kind is tested
	// too.
	GU::entireImage(static_cast<FrameGeometry&>(sector), desc);
	// The long radius is 1.2 times the height of 300, and the short radius is the 60 that sticks
	// out above the image. The far corners reach the sides where 360 * sin(angle) equals the half
	// width of 200.
	EXPECT_DOUBLE_EQ(sector.longRadius(), 360);
	EXPECT_DOUBLE_EQ(sector.shortRadius(), 60);
	EXPECT_NEAR(sector.openingAngle(), degrees(std::asin(200.0 / 360.0)), 1e-12);
	EXPECT_NEAR(sector.openingAngle(), 33.75, 0.01);
	EXPECT_EQ(sector.bottomCurvature(), 1);
	EXPECT_EQ(sector.offset(), Eigen::Vector2d(199.5, -0.5));
	EXPECT_EQ(sector.imgDesc(), desc);

	FrameGeometrySector sectorMm(CoordinateSystem::Image);
	GU::entireImage(static_cast<FrameGeometry&>(sectorMm), desc);
	// The millimetre fit uses the y spacing for its radii, 360 * 0.1 = 36, and still compares
	// equal because equality looks past the unit system.
	EXPECT_TRUE(sectorMm == sector) << "the same fit, in millimetres";
	EXPECT_NEAR(sectorMm.longRadius(), 36, 1e-12);

	FrameGeometryConvex convex(CoordinateSystem::Pixel);
	GU::entireImage(static_cast<FrameGeometry&>(convex), desc);
	const double x = std::asin(200.0 / 360.0);
	// A convex face is curved, so its corners lie higher than its middle. For them to touch the
	// top border, 60 has to be the radius times cos(x), which gives about 72.2. The apex then sits
	// at y = -60.5, and adding 360 reaches the bottom border at 299.5.
	EXPECT_NEAR(convex.shortRadius(), 60 / std::cos(x), 1e-12);
	EXPECT_DOUBLE_EQ(convex.longRadius(), 360);
	// Far arc touches the bottom edge, its corners the sides, face corners the top.
	EXPECT_NEAR(convex.apex().y() + 360, 299.5, 1e-9);
	const auto fan = convex.createFan();
	EXPECT_NEAR(fan.controlPoints[0].position.y(), -0.5, 1e-9);
	EXPECT_NEAR(fan.controlPoints[2].position.x(), 399.5, 1e-9);
	EXPECT_NEAR(fan.controlPoints[3].position.x(), -0.5, 1e-9);

	FrameGeometryCircular circular(CoordinateSystem::Pixel);
	GU::entireImage(static_cast<FrameGeometry&>(circular), desc);
	EXPECT_EQ(circular.shortRadius(), 0);
	// The largest circle that fits has half the shorter side as its radius: 300 / 2.
	EXPECT_EQ(circular.longRadius(), 150);
	EXPECT_EQ(circular.offset(), Eigen::Vector2d(199.5, 149.5));
}

TEST(FrameGeometryUtils, EntireImageEdgeCases)
{
	Log::CaptureSink log;
	FrameGeometryConvexSteered steered(CoordinateSystem::Pixel);
	GU::entireImage(static_cast<FrameGeometry&>(steered), frameDescriptor(64, 64));
	EXPECT_FALSE(steered.imgDesc().isValid()) << "a steered fan is left entirely alone";

	FrameGeometrySector sector(CoordinateSystem::Pixel);
	// A factor below 1 would make the long radius shorter than the image height and the short
	// radius negative. Clipping it gives a long radius of 100 and a short radius of 0.
	GU::entireImage(sector, frameDescriptor(100, 100), 0.5);
	EXPECT_TRUE(log.contains(Log::Warning, "Clipping long radius height factor to 1.0"));
	EXPECT_EQ(sector.shortRadius(), 0) << "with factor 1 the apex sits on the top edge";

	// Drops the clipping warning, so the count below covers just the next fit.
	log.clear();
	FrameGeometryConvex wide(CoordinateSystem::Pixel);
	// The long radius would be 120 while the half width is 500, and asin(500 / 120) has no
	// solution. The radii keep their initial values, but the descriptor is stored all the same.
	GU::entireImage(wide, frameDescriptor(1000, 100), 1.2);
	EXPECT_EQ(log.count(Log::Warning), 1u);
	EXPECT_EQ(wide.longRadius(), 0) << "no fan reaches the sides: nothing is set";
	EXPECT_EQ(wide.imgDesc(), frameDescriptor(1000, 100));

	FrameGeometryLinear mm(CoordinateSystem::Image);
	// A millimetre geometry needs spacing for the fit, so an invalid descriptor has to throw
	// instead of giving a meaningless size.
	EXPECT_THROW(GU::entireImage(mm, ImageDescriptor()), std::runtime_error);
}

TEST(FrameGeometryUtils, InitializeGivesEachKindADefaultLayout)
{
	const auto desc = frameDescriptor(200, 100, {0.5, 0.2});
	FrameGeometrySector sector(CoordinateSystem::Pixel);
	GU::initialize(static_cast<FrameGeometry&>(sector), desc);
	// The face sits at half the width and a quarter of the height, without the half-pixel shift
	// that entireImage applies.
	EXPECT_EQ(sector.offset(), Eigen::Vector2d(100, 25));
	EXPECT_DOUBLE_EQ(sector.shortRadius(), 20);
	EXPECT_DOUBLE_EQ(sector.longRadius(), 70);
	EXPECT_EQ(sector.openingAngle(), 30);
	EXPECT_EQ(sector.bottomCurvature(), 0.5);
	EXPECT_EQ(sector.imgDesc(), desc);

	FrameGeometryLinear linear(CoordinateSystem::Image);
	GU::initialize(static_cast<FrameGeometry&>(linear), desc);
	// In millimetres the image is 200 * 0.5 = 100 wide and 100 * 0.2 = 20 high, so the offset is
	// (50, 5) and the depth is half the height.
	EXPECT_EQ(linear.offset(), Eigen::Vector2d(50, 5));
	EXPECT_EQ(linear.width(), 10);
	EXPECT_EQ(linear.depth(), 10);

	FrameGeometryCircular circular(CoordinateSystem::Pixel);
	GU::initialize(static_cast<FrameGeometry&>(circular), desc);
	EXPECT_EQ(circular.offset(), Eigen::Vector2d(100, 50));
	EXPECT_EQ(circular.longRadius(), 25);
}

TEST(FrameGeometryUtils, CarryingAGeometryIntoAnotherKind)
{
	FrameGeometryLinear linear(CoordinateSystem::Pixel);
	linear.setOffset({30, 5});
	linear.setWidth(40);
	linear.setDepth(60);
	linear.setTopDown(false);
	linear.setIndicatorPos(OrientationIndicatorPosition::Right);
	linear.setImgDesc(frameDescriptor(64, 64));

	FrameGeometrySector sector(CoordinateSystem::Pixel);
	GU::initialize(sector, linear);
	// The band's depth of 60 becomes the short radius and is added again for the long one, so 120
	// - 60 keeps the depth. The angle is atan(20 / 60), from half the band's width.
	EXPECT_EQ(sector.shortRadius(), 60);
	EXPECT_EQ(sector.longRadius(), 120);
	EXPECT_NEAR(sector.openingAngle(), 18.4349, 1e-4);
	EXPECT_NEAR(sector.shortRadius() * std::tan(sector.openingAngle() * std::numbers::pi / 180), 20, 1e-9) << "face as wide as the band";
	EXPECT_EQ(sector.offset(), linear.offset());
	EXPECT_FALSE(sector.isTopDown());
	EXPECT_EQ(sector.indicatorPos(), OrientationIndicatorPosition::Right);
	EXPECT_EQ(sector.imgDesc(), linear.imgDesc());

	FrameGeometryConvex convex(CoordinateSystem::Pixel);
	GU::initialize(convex, linear);
	EXPECT_EQ(convex.depth(), linear.depth());

	// A steered convex fan is a convex fan plus its steering: it takes the
	// convex fan's radii and opening as they are, unsteered.
	FrameGeometryConvexSteered toSteered(CoordinateSystem::Pixel);
	// A nonzero steering is set beforehand to show that the carry-over resets it to 0.
	toSteered.setSteeringAngle(12);
	GU::initialize(toSteered, convex);
	EXPECT_EQ(toSteered.shortRadius(), convex.shortRadius());
	EXPECT_EQ(toSteered.longRadius(), convex.longRadius());
	EXPECT_EQ(toSteered.openingAngle(), convex.openingAngle());
	EXPECT_EQ(toSteered.steeringAngle(), 0);
	EXPECT_EQ(toSteered.offset(), linear.offset());
	EXPECT_EQ(toSteered.imgDesc(), linear.imgDesc());

	FrameGeometryCircular ring(CoordinateSystem::Pixel);
	ring.setOffset({50, 40});
	ring.setLongRadius(12);
	FrameGeometryCircular copy(CoordinateSystem::Pixel);
	GU::initialize(copy, ring);
	EXPECT_EQ(copy.longRadius(), 12);
	EXPECT_EQ(copy.offset(), ring.offset());

	// Capturing starts here, so the warning can come only from the steered source below. For that
	// source just the depth, 50 - 10, and the width of its bounding box are carried over.
	Log::CaptureSink log;
	FrameGeometryConvexSteered steered(CoordinateSystem::Pixel);
	steered.setShortRadius(10);
	steered.setLongRadius(50);
	steered.setOpeningAngle(20);
	FrameGeometryLinear fromSteered(CoordinateSystem::Pixel);
	GU::initialize(fromSteered, steered);
	EXPECT_TRUE(log.contains(Log::Warning, "FrameGeometryUtils::initialize: Unknown frame geometry type. Initialization values might be less accurate"));
	EXPECT_EQ(fromSteered.depth(), 40);
	EXPECT_NEAR(fromSteered.width(), steered.bounds().extent().x(), 1e-12);
}

TEST(FrameGeometryUtils, ScalingLengthsKeepsOrRefitsAngles)
{
	auto sector = GU::createSector(CoordinateSystem::Pixel, frameDescriptor(64, 64), {40, 20}, 45, 10, 80, 0.5, true);
	// The first scaling works on a copy because the original values are needed again for the
	// unequal scaling.
	auto halved = sector->clone();
	// The factors are divisors: the offset (40, 20) becomes (20, 10). Equal factors leave the
	// shape, and so the angle, unchanged.
	GU::scaleLengthParameters(*halved, {2, 2});
	EXPECT_EQ(halved->offset(), Eigen::Vector2d(20, 10));
	EXPECT_EQ(halved->asSector()->shortRadius(), 5);
	EXPECT_EQ(halved->asSector()->longRadius(), 40);
	EXPECT_NEAR(halved->asSector()->openingAngle(), 45, 1e-12);
	EXPECT_EQ(halved->asSector()->bottomCurvature(), 0.5);

	GU::scaleLengthParameters(*sector, {1, 2});
	// Halving just the y lengths doubles the slope of the side edges: tan(45°) = 1 becomes 2, and
	// atan(2) is 63.43 degrees.
	EXPECT_NEAR(sector->openingAngle(), 63.4349, 1e-4);

	auto linear = GU::createLinear(CoordinateSystem::Pixel, frameDescriptor(64, 64), {40, 20}, 30, 50, 10, true);
	GU::scaleLengthParameters(*linear, {2, 5});
	EXPECT_EQ(linear->width(), 15);
	EXPECT_EQ(linear->depth(), 10);
	// Width is divided by the x factor and depth by the y factor, but the steering angle is kept
	// even when the two differ.
	EXPECT_EQ(linear->steeringAngle(), 10);

	auto ring = GU::createCircular(CoordinateSystem::Pixel, frameDescriptor(64, 64), {40, 20}, 3, 9, true);
	GU::scaleLengthParameters(*ring, {2, 2});
	EXPECT_EQ(ring->offset(), Eigen::Vector2d(20, 10));
	// For this kind just the centre is scaled; a caller that wants another radius has to set it.
	EXPECT_EQ(ring->longRadius(), 9);

	auto thin = GU::createConvex(CoordinateSystem::Pixel, frameDescriptor(64, 64), {0, 0}, 0, 10, 20, true);
	// A zero opening has no side slope to refit and has to come out as exactly 0, even with
	// unequal factors.
	GU::scaleLengthParameters(*thin, {1, 3});
	EXPECT_EQ(thin->openingAngle(), 0);
}

TEST(FrameGeometryUtils, ApexByKind)
{
	const auto desc = frameDescriptor(64, 64);
	// A band has no point where its scanlines meet, so the result is empty and callers must test
	// it before use. The steered fan below gives an empty result as well.
	EXPECT_FALSE(GU::apex(*GU::createLinear(CoordinateSystem::Pixel, desc, {1, 2}, 3, 4, 0, true)));
	EXPECT_EQ(GU::apex(*GU::createCircular(CoordinateSystem::Pixel, desc, {1, 2}, 3, 4, true)), Eigen::Vector2d(1, 2));
	// The apex lies one short radius behind the face, and behind depends on the orientation: 2 + 3
	// = 5 for this bottom-up fan, 2 - 3 = -1 for the top-down sector that follows.
	EXPECT_EQ(GU::apex(*GU::createConvex(CoordinateSystem::Pixel, desc, {1, 2}, 30, 3, 40, false)), Eigen::Vector2d(1, 5));
	EXPECT_EQ(GU::apex(*GU::createSector(CoordinateSystem::Pixel, desc, {1, 2}, 30, 3, 40, 0, true)), Eigen::Vector2d(1, -1));
	FrameGeometryConvexSteered steered(CoordinateSystem::Pixel);
	EXPECT_FALSE(GU::apex(steered));
}
