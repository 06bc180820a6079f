#include "us/sweep/SweepFanOutline.h"

#include "sdk/lib/SharedImageSet.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;

// The fan drawn over a frame by hosts without views: every outline point lies
// on the fan's border, in the frame's pixels, whatever unit the sweep keeps
// its geometry in.
TEST(SweepFanOutline, TracesTheConvexFanInPixelsAndNothingForOtherSets)
{
	auto sweep = US::Test::makeSweep(3, 200, 120, Eigen::Vector3d(0.5, 0.5, 1.0));
	FrameGeometryConvex convex(CoordinateSystem::Pixel);
	convex.setOffset({100.0, 5.0});
	convex.setShortRadius(40.0);
	convex.setLongRadius(150.0);
	convex.setOpeningAngle(25.0);
	convex.setImgDesc(sweep->img(0)->descriptor());
	const Eigen::Vector2d apex = convex.apex();
	sweep->setFrameGeometry(*convex.convertTo(CoordinateSystem::Image));

	const auto outlines = SweepFanOutline::outlines(*sweep, 1);
	ASSERT_FALSE(outlines.empty());
	int points = 0;
	for (const auto& outline : outlines)
		for (const Eigen::Vector2d& p : outline.points)
		{
			++points;
			const Eigen::Vector2d d = p - apex;
			const double radius = d.norm();
			const double angle = std::atan2(std::abs(d.x()), d.y()) * 180.0 / M_PI;
			const bool onArc = std::abs(radius - 40.0) < 1e-6 || std::abs(radius - 150.0) < 1e-6;
			const bool onSide = std::abs(angle - 25.0) < 1e-6 && radius > 40.0 - 1e-6 && radius < 150.0 + 1e-6;
			EXPECT_TRUE(onArc || onSide) << p.transpose() << ": radius " << radius << ", angle " << angle;
		}
	EXPECT_GE(points, 8);

	EXPECT_TRUE(SweepFanOutline::outlines(*sweep, 3).empty());
	SharedImageSet plain;
	plain.add(US::Test::makeFrame(20, 10));
	EXPECT_TRUE(SweepFanOutline::outlines(plain, 0).empty());

	// Any image set with a fan of its own (a B-mode image read with raw data) is outlined too.
	auto meta = std::make_unique<FrameGeometryMetadata>();
	meta->setFrameGeometry(convex);
	plain.components().add(std::move(meta));
	EXPECT_EQ(SweepFanOutline::outlines(plain, 0).size(), outlines.size());

	// Scan-line frames (not scan converted) get no fan drawn over their lines.
	sweep->components().getOrCreate<UltrasoundMetadata>().scanConverted = false;
	EXPECT_TRUE(SweepFanOutline::outlines(*sweep, 1).empty());
	sweep->components().getOrCreate<UltrasoundMetadata>().scanConverted = true;
	EXPECT_EQ(SweepFanOutline::outlines(*sweep, 1).size(), outlines.size());
}
