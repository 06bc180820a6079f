/*
 * Checks what the geometry kinds have in common: comparison, placement, unit conversion, reading
 * settings, the scanline mapping and the transform handed to the GPU. Linear bands serve for the
 * behaviour of the shared base, while the last two tests go through the concrete kinds. Conversion
 * between pixels and millimetres relies on the spacing in the image descriptor, so tests that
 * convert set a descriptor first, except where its absence is the point.
 */
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/GlScanConversionConvexGeometricTransform.h"
#include "us/sweep/GlScanConversionLinearGeometricTransform.h"
#include "us/sweep/GlScanConversionSectorGeometricTransform.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <numbers>
#include <random>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace {

// The band is 30 wide and 40 deep, with the offset at the middle of its near side. It has no image
// descriptor, which the conversion test relies on to provoke the exception.
std::unique_ptr<FrameGeometryLinear> linear(Eigen::Vector2d offset)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	g->setOffset(offset);
	g->setWidth(30);
	g->setDepth(40);
	return g;
}

}    // namespace

TEST(FrameGeometry, ConvertingNeedsAValidDescriptorOnlyToChangeUnits)
{
	const auto g = linear({1, 2});
	// Staying in the same unit system needs no spacing, so this has to succeed without a
	// descriptor.
	const auto same = g->convertTo(CoordinateSystem::Pixel);
	EXPECT_TRUE(*same == *g);
	try
	{
		g->convertTo(CoordinateSystem::Image);
		// Reached only if nothing was thrown. An exception of an unrelated type passes the handler
		// below and is reported by GoogleTest as a failure.
		FAIL() << "expected an exception";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_STREQ(e.what(), "FrameGeometry::convertTo: Invalid image descriptor.");
	}
}

TEST(FrameGeometry, OffsetsCompareWithRelativePrecision)
{
	struct Case
	{
		Eigen::Vector2d a, b;
		bool equal;
	};
	// The tolerance scales with the size of the offset. At (100, 50) a difference of 1e-6 is about
	// 1e-8 in relative terms and passes, while 1e-4 is about 1e-6 and does not. Against a zero
	// offset there is no scale, so even 1e-9 counts as different.
	const Case cases[] = {
	    {{0, 0}, {0, 0}, true},
	    {{0, 0}, {1e-9, 0}, false},
	    {{100, 50}, {100.000001, 50}, true},
	    {{100, 50}, {100.0001, 50}, false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(*linear(c.a) == *linear(c.b), c.equal) << c.a.transpose() << " vs " << c.b.transpose();
}

TEST(FrameGeometry, EqualityIgnoresUnitSystemAndPrescanDescriptor)
{
	auto g = linear({10, 5});
	g->setImgDesc(frameDescriptor(64, 48, {0.3, 0.2}));
	// The converted copy stores other numbers, for example the offset (10, 5) becomes (3, 1) mm,
	// yet both describe the same area. Equality is checked from both sides because either operand
	// may be the one in other units.
	auto other = g->convertTo(CoordinateSystem::Image);
	other->setImgDescPrescan(frameDescriptor(128, 256));
	EXPECT_TRUE(*g == *other);
	EXPECT_TRUE(*other == *g);
	auto flipped = g->clone();
	flipped->setTopDown(false);
	EXPECT_TRUE(*g != *flipped);
	auto marked = g->clone();
	marked->setIndicatorPos(OrientationIndicatorPosition::Right);
	EXPECT_TRUE(*g != *marked);
	auto otherFrame = g->clone();
	// One more row is enough to differ: the frame's own descriptor takes part in the comparison,
	// unlike the prescan one.
	otherFrame->setImgDesc(frameDescriptor(64, 49, {0.3, 0.2}));
	EXPECT_TRUE(*g != *otherFrame);
}

TEST(FrameGeometry, PlacementFollowsTheOrientation)
{
	for (bool topDown : {true, false})
	{
		const double s = topDown ? 1 : -1;
		auto g = linear({7, 9});
		g->setTopDown(topDown);
		// Half the depth of 40 is added or subtracted along y. The tolerance is zero because these
		// small whole numbers are represented exactly.
		EXPECT_TRUE(near(g->frameCenter(), {7, 9 + s * 20}, 0));
		const Eigen::Matrix4d m = g->transformation();
		// The y and z axes flip together. Flipping y alone would give a determinant of -1, a
		// mirror image instead of a rotation.
		EXPECT_EQ(m(1, 1), s);
		EXPECT_EQ(m(2, 2), s);
		EXPECT_DOUBLE_EQ((m.topLeftCorner<3, 3>().determinant()), 1.0);
		// In local coordinates the origin is the middle of the near side and y runs along the
		// depth, so (0, 40) must land where scanline coordinates (0.5, 1) do.
		const Eigen::Vector4d farCentre = m * Eigen::Vector4d(0, 40, 0, 1);
		EXPECT_TRUE(near(farCentre.head<2>(), g->transformPoint({0.5, 1}, FrameGeometry::PrescanToScanConverted), 1e-12));
	}
}

TEST(FrameGeometry, MillimetreGeometryWarnsAboutANonMetricDescriptor)
{
	Log::CaptureSink log;
	auto desc = frameDescriptor(64, 64);
	desc.setMetric(false);
	FrameGeometryLinear pixels(CoordinateSystem::Pixel);
	pixels.setImgDesc(desc);
	// Pixel geometries do not depend on metric spacing, so the same descriptor must pass silently.
	// The log is checked before the millimetre geometry exists, which ties the later warning to
	// that one.
	EXPECT_TRUE(log.entries(Log::Warning).empty());
	FrameGeometryLinear mm(CoordinateSystem::Image);
	mm.setImgDesc(desc);
	const auto warnings = log.entries(Log::Warning, "FrameGeometry");
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0].message, "Setting image coordinate frame but image is not metric");
	EXPECT_EQ(mm.imgDesc(), desc) << "the descriptor is set anyway";
}

TEST(FrameGeometry, ReadingKeepsWhatTheBlockLacks)
{
	Properties p;
	// Just the width is stored, so the unit system, offset and descriptor have to survive the read
	// instead of falling back to defaults.
	p.setParam("width", 12.0);
	FrameGeometryLinear g(CoordinateSystem::Image);
	g.setImgDesc(frameDescriptor(32, 32));
	g.setOffset({3, 4});
	g.configure(&p);
	EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Image);
	EXPECT_EQ(g.offset(), Eigen::Vector2d(3, 4));
	EXPECT_EQ(g.imgDesc(), frameDescriptor(32, 32));
	EXPECT_EQ(g.width(), 12.0);
	// Both directions have to accept a null block and return.
	g.configure(nullptr);
	g.configuration(nullptr);
}

TEST(FrameGeometry, CentreHandleMovesTheFanBySpacingPerPixel)
{
	FrameGeometrySector g(CoordinateSystem::Image);
	g.setImgDesc(frameDescriptor(64, 64, {0.5, 0.25}));
	g.setShortRadius(10);
	g.setLongRadius(50);
	g.setOpeningAngle(40);
	g.setTopDown(false);
	const auto fan = g.createFan();
	// The handle's displacement is in pixels and the offset in millimetres: 4 * 0.5 = 2 and 4 *
	// 0.25 = 1. The y part stays positive although the fan is bottom-up.
	fan.controlPoints.back().onChanged({4, 4});
	EXPECT_TRUE(near(g.offset(), {2, 1}, 1e-12)) << "the centre handle is not mirrored";
}

// Every kind with a scanline layout must undo its own mapping, in both
// orientations and both unit systems, at random points of the layout.
TEST(FrameGeometry, InverseMappingUndoesTheForwardOneForEveryKind)
{
	// A fixed seed repeats the same points on every run, so a failure can be reproduced.
	std::mt19937 random(20261212);
	std::uniform_real_distribution<double> unit(0.0, 1.0);

	std::vector<std::unique_ptr<FrameGeometry>> kinds;
	{
		auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		g->setOffset({320, 10});
		g->setWidth(400);
		g->setDepth(300);
		g->setSteeringAngle(-12);
		kinds.push_back(std::move(g));
	}
	{
		auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
		g->setOffset({320, 40});
		g->setShortRadius(60);
		g->setLongRadius(420);
		g->setOpeningAngle(35);
		kinds.push_back(std::move(g));
	}
	// Both signs are covered, since steering to one side could hide a sign error in the inverse.
	for (double steering : {-15.0, 20.0})
	{
		auto g = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixel);
		g->setOffset({320, 40});
		g->setShortRadius(60);
		g->setLongRadius(420);
		g->setOpeningAngle(35);
		g->setSteeringAngle(steering);
		kinds.push_back(std::move(g));
	}
	// The flat, intermediate and round far edges give scanlines of different lengths, so each
	// needs its own check of the inverse.
	for (double curvature : {0.0, 0.6, 1.0})
	{
		auto g = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
		g->setOffset({320, 5});
		g->setShortRadius(15);
		g->setLongRadius(450);
		g->setOpeningAngle(40);
		g->setBottomCurvature(curvature);
		kinds.push_back(std::move(g));
	}

	for (const auto& kind : kinds)
	{
		for (bool topDown : {true, false})
		{
			for (CoordinateSystem cs : {CoordinateSystem::Pixel, CoordinateSystem::Image})
			{
				// Works on a copy, so the orientation and descriptor set here do not carry over to
				// the next combination. The descriptor has to be in place before convertTo, which
				// takes the spacing from it; the unequal spacing also makes the converted angles
				// differ from the pixel ones.
				auto pixels = kind->clone();
				pixels->setTopDown(topDown);
				pixels->setImgDesc(frameDescriptor(640, 480, {0.2, 0.15}));
				const auto g = pixels->convertTo(cs);
				// Gives typeid a plain reference to a polymorphic object, so the message names the
				// concrete kind.
				const FrameGeometry& converted = *g;
				for (int i = 0; i < 200; ++i)
				{
					// One draw per statement (last first): a call's arguments have no fixed order.
					Eigen::Vector2d prescan;
					prescan.y() = unit(random);
					prescan.x() = unit(random);
					const Eigen::Vector2d frame = g->transformPoint(prescan, FrameGeometry::PrescanToScanConverted);
					ASSERT_TRUE(near(g->transformPoint(frame, FrameGeometry::ScanConvertedToPrescan), prescan, 1e-9))
					    << typeid(converted).name() << " topDown " << topDown << " unit system " << static_cast<int>(cs);
				}
			}
		}
	}
}

TEST(FrameGeometry, GpuTransformCarriesTheFanOfEachKind)
{
	const auto prescan = frameDescriptor(128, 512);
	{
		Log::CaptureSink log;
		FrameGeometryConvex convex(CoordinateSystem::Pixel);
		// The transform carries the prescan size, so without a valid prescan descriptor the result
		// is null and an error is logged.
		EXPECT_EQ(convex.glGeometricTransform(), nullptr);
		EXPECT_TRUE(log.contains(Log::Error, "FrameGeometryConvex::glGeometricTransform: invalid prescan image descriptor"));
	}
	{
		FrameGeometryConvex convex(CoordinateSystem::Pixel);
		convex.setOffset({100, 20});
		convex.setShortRadius(30);
		convex.setLongRadius(130);
		convex.setOpeningAngle(30);
		convex.setTopDown(false);
		convex.setImgDescPrescan(prescan);
		// Keeps the transform alive while the raw pointer from the cast is in use.
		const auto include = convex.glGeometricTransform();
		const auto* t = dynamic_cast<const GlScanConversionConvexGeometricTransform*>(include.get());
		ASSERT_NE(t, nullptr);
		// Bottom-up, the apex is one short radius further along y: 20 + 30 = 50. Top-down it would
		// be at -10.
		EXPECT_EQ(t->apex(), Eigen::Vector2f(100, 50)) << "bottom-up apex lies below the face";
		EXPECT_FALSE(t->isTopDown());
		EXPECT_EQ(t->steering(), 0.0f);
		EXPECT_FLOAT_EQ(t->depth(), 100);
		EXPECT_FLOAT_EQ(t->openingAngleRad(), static_cast<float>(std::numbers::pi / 6));
		EXPECT_EQ(t->prescanSize(), Eigen::Vector2f(128, 512));
	}
	{
		FrameGeometryConvexSteered steered(CoordinateSystem::Pixel);
		steered.setSteeringAngle(10);
		steered.setImgDescPrescan(prescan);
		const auto include = steered.glGeometricTransform();
		// The steered fan shares the convex transform and differs by a nonzero steering, passed in
		// radians: 10 degrees is pi / 18.
		const auto* t = dynamic_cast<const GlScanConversionConvexGeometricTransform*>(include.get());
		ASSERT_NE(t, nullptr);
		EXPECT_FLOAT_EQ(t->steering(), static_cast<float>(std::numbers::pi / 18));
	}
	{
		FrameGeometryLinear linear(CoordinateSystem::Pixel);
		linear.setWidth(40);
		linear.setDepth(60);
		linear.setImgDescPrescan(prescan);
		const auto include = linear.glGeometricTransform();
		const auto* t = dynamic_cast<const GlScanConversionLinearGeometricTransform*>(include.get());
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->imageSize(), Eigen::Vector2f(40, 60)) << "carries width and depth, not an image size";
	}
	{
		FrameGeometrySector sector(CoordinateSystem::Pixel);
		sector.setImgDescPrescan(prescan);
		EXPECT_NE(dynamic_cast<const GlScanConversionSectorGeometricTransform*>(sector.glGeometricTransform().get()), nullptr);
	}
	FrameGeometryCircular circular(CoordinateSystem::Pixel);
	circular.setImgDescPrescan(prescan);
	// Null in spite of a valid prescan descriptor: this kind offers no GPU transform, so callers
	// have to handle null even for a fully set up geometry.
	EXPECT_EQ(circular.glGeometricTransform(), nullptr);
}
