// The fan detector on small synthetic frames: the stages that find the
// changing pixels and the region, and the edge and shape stages that decide
// the kind of probe.
#include "sdk/core/Log.h"
#include "tests/us/cleaning/FanDetectionSupport.h"
#include "us/processing/GeometryDetection.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Talvoren::US {

/// Reaches the detector's stages that users never call alone.
class GeometryDetectionTestAccess
{
public:
	using Points = std::vector<Eigen::Vector2d>;
	// Hands the shape stage ready-made edges and a box, in place of those the pixel stages would
	// have found. boxMax is one past the last column and row, as in boundingBox().
	static void setEdges(GeometryDetection& d, Points left, Points right, Points top, Points bottom, Eigen::Vector2i boxMin, Eigen::Vector2i boxMax)
	{
		d.m_leftEdge = std::move(left);
		d.m_rightEdge = std::move(right);
		d.m_topEdge = std::move(top);
		d.m_bottomEdge = std::move(bottom);
		d.m_boxMin = boxMin;
		d.m_boxMax = boxMax;
	}
	static std::unique_ptr<FrameGeometry> detectGeometry(const GeometryDetection& d, const ImageDescriptor& desc) { return d.detectGeometry(desc); }
	static std::size_t trimmedTopEdge(GeometryDetection& d, Points top)
	{
		d.m_topEdge = std::move(top);
		d.trimTopEdge();
		return d.m_topEdge.size();
	}
	static const Points& leftEdge(const GeometryDetection& d) { return d.m_leftEdge; }
	static const Points& bottomEdge(const GeometryDetection& d) { return d.m_bottomEdge; }
	// prepareImages must run first, as it sets up, from the first frame, the mask that
	// detectChangingPixels then fills. The list must not be empty. The mask returned stays the
	// detector's, and the next call may change or replace it.
	static TypedImage<unsigned char>& changingMask(GeometryDetection& d, const std::vector<const TypedImage<unsigned char>*>& frames)
	{
		d.prepareImages(*frames.front());
		d.detectChangingPixels(*d.m_ultrasoundMask, frames);
		return *d.m_ultrasoundMask;
	}
	// Works on the mask in place, clearing the regions it drops, and leaves the box of those it
	// keeps for boundingBox().
	static bool keepRegions(GeometryDetection& d, TypedImage<unsigned char>& mask)
	{
		return d.detectUltrasoundPixels(mask, Eigen::Vector3i(mask.width(), mask.height(), 1));
	}
};

namespace {

namespace Fan = Talvoren::US::Test;
using Access = GeometryDetectionTestAccess;
using Points = Access::Points;

std::vector<const TypedImage<unsigned char>*> pointers(const std::vector<std::unique_ptr<TypedImage<unsigned char>>>& frames)
{
	std::vector<const TypedImage<unsigned char>*> p;
	for (const auto& f : frames)
		p.push_back(f.get());
	return p;
}

ImageDescriptor descriptor(int w, int h)
{
	ImageDescriptor d(UByte, w, h, 1, 1);
	d.setSpacing(Eigen::Vector3d(0.3, 0.3, 1.0), true);
	return d;
}

// Threshold detection on one bright shape.
std::unique_ptr<FrameGeometry> singleFrame(GeometryDetection& detector, int w, int h, const Fan::FanShape& shape)
{
	// Overrides the radius of the caller's detector, so that closing cannot alter the borders of
	// the shape.
	detector.closeRadius = 0;
	const auto frame = Fan::fanFrame(w, h, shape, 0);
	// The threshold of 35 lies below 40, the darkest speckle of fanFrame, so the whole shape is
	// found. Two zero corners stand for the whole frame.
	return detector.compute(*frame, 35, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero());
}

TEST(GeometryDetection, ShapesOfSyntheticMasks)
{
	struct Case
	{
		const char* name;
		int w, h;
		Fan::FanShape shape;
		GeometryDetection::GeometryType type;
		// Receives null when nothing was detected, so it must test the pointer itself. An ASSERT
		// in it ends only the lambda; the loop goes on to the log check and the next case.
		std::function<void(const FrameGeometry*)> check;
		const char* message;    ///< a level-1 message that must appear ("" for none)
	};
	const double pi = 3.14159265358979323846;
	// In the row with slopes 0.5 and 0.6 the left border moves 2 columns right per row and the
	// right border 1 / 0.6 = 1.67. Both lean to the right, while a fan's sides lean apart by equal
	// amounts.
	const Case cases[] = {
		{"a rectangle is linear, both border pixels included", 100, 90, Fan::rectangle(20, 10, 79, 69), GeometryDetection::Detect,
		 [](const FrameGeometry* g) {
			 ASSERT_TRUE(g && g->isLinear());
			 EXPECT_DOUBLE_EQ(g->asLinear()->width(), 60.0);
			 EXPECT_DOUBLE_EQ(g->asLinear()->depth(), 60.0);
			 // Columns 20 to 79 span 20 to 80 with their middle at 50; the depth starts half a
			 // pixel into row 10, at 10.5.
			 EXPECT_DOUBLE_EQ(g->offset().x(), 50.0);
			 EXPECT_DOUBLE_EQ(g->offset().y(), 10.5);
			 EXPECT_TRUE(g->isTopDown());
		 },
		 "Slopes: "},
		{"slopes 0.5 and 0.6 lean the same way", 160, 60,
		 [](int x, int y) { return y >= 5 && y <= 45 && x >= 10 + 2 * (y - 5) && x <= 60 + (y - 5) / 0.6; }, GeometryDetection::Detect,
		 [](const FrameGeometry* g) { EXPECT_EQ(g, nullptr); }, "The detected vertical edges are neither vertical nor symmetric."},
		{"a flat top is a sector with a round bottom", 200, 130, Fan::sectorFan(100, 0, 20, 110, 30), GeometryDetection::Detect,
		 [&](const FrameGeometry* g) {
			 ASSERT_TRUE(g && g->isSector());
			 const auto* s = g->asSector();
			 EXPECT_NEAR(s->openingAngle(), 30.0, 1.0);
			 EXPECT_NEAR(g->offset().x(), 100.0, 1.0);
			 // The offset is the middle of the probe face, so going up by the short radius leads
			 // back to the apex, here at row 0.
			 EXPECT_NEAR(g->offset().y() - s->shortRadius(), 0.0, 2.0);    // the apex
			 EXPECT_NEAR(s->longRadius(), 110.0, 2.0);
			 EXPECT_NEAR(s->bottomCurvature(), 1.0, 0.05);
		 },
		 ""},
		{"a convex fan", 200, 130, Fan::convexFan(100, -30, 60, 150, 40), GeometryDetection::Detect,
		 [&](const FrameGeometry* g) {
			 ASSERT_TRUE(g && g->isConvex());
			 const auto* c = g->asConvex();
			 EXPECT_NEAR(c->openingAngle(), 40.0, 1.0);
			 EXPECT_NEAR(g->offset().x(), 100.0, 1.0);
			 EXPECT_NEAR(g->offset().y() - c->shortRadius(), -30.0, 2.0);
			 EXPECT_NEAR(c->shortRadius(), 60.0, 2.0);
			 EXPECT_NEAR(c->longRadius(), 150.0, 2.0);
		 },
		 ""},
		{"forcing Linear on a fan gives the fan's extent", 200, 130, Fan::sectorFan(100, 0, 20, 110, 30), GeometryDetection::Linear,
		 [&](const FrameGeometry* g) {
			 ASSERT_TRUE(g && g->isLinear());
			 // A side of 110 pixels at 30 degrees reaches 110 * sin(30) = 55 pixels to either
			 // side, so the widest row measures about 110.
			 EXPECT_NEAR(g->asLinear()->width(), 2 * 110 * std::sin(pi / 6), 3.0);
			 EXPECT_NEAR(g->offset().x(), 100.0, 1.0);
		 },
		 "left: "},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GeometryDetection detector;
		detector.geometryType = c.type;
		Log::CaptureSink log;
		const auto g = singleFrame(detector, c.w, c.h, c.shape);
		c.check(g.get());
		if (*c.message)
		{
			EXPECT_TRUE(log.contains(Log::Diagnostic, c.message));
		}
	}
}

TEST(GeometryDetection, SideEdgesEndWhereTheBottomEdgeBegins)
{
	GeometryDetection detector;
	ASSERT_TRUE(singleFrame(detector, 200, 130, Fan::convexFan(100, -30, 60, 150, 40)));
	// Becomes the topmost point of the bottom edge. Side points below it would already belong to
	// the far arc and would bend the line fitted to the side.
	double bottomTop = std::numeric_limits<double>::max();
	for (const auto& p : Access::bottomEdge(detector))
		bottomTop = std::min(bottomTop, p.y());
	ASSERT_FALSE(Access::leftEdge(detector).empty());
	for (const auto& p : Access::leftEdge(detector))
		EXPECT_LE(p.y(), bottomTop);
}

TEST(GeometryDetection, FitsOfGivenEdges)
{
	// Side lines of a fan with its apex at (100, 0) and 30 degrees either side.
	const double t = std::tan(3.14159265358979323846 / 6);
	Points left, right, top, bottom;
	for (int y = 40; y < 100; ++y)
	{
		left.emplace_back(100 - y * t, y);
		right.emplace_back(100 + y * t, y);
	}
	// Top and bottom arcs about centres 10 pixels apart across.
	for (int a = -50; a <= 50; ++a)
	{
		const double r = a * 3.14159265358979323846 / 180.0;
		// The top arc covers 50 degrees to either side about (110, 0) with radius 40; the bottom
		// one covers 25, because of r / 2, about (100, 0) with radius 120.
		top.emplace_back(110 + 40 * std::sin(r), 40 * std::cos(r));
		bottom.emplace_back(100 + 120 * std::sin(r / 2), 120 * std::cos(r / 2));
	}
	{
		SCOPED_TRACE("circle centres 10 pixels apart: the fallback convex");
		GeometryDetection detector;
		Access::setEdges(detector, left, right, top, bottom, {40, 34}, {161, 121});
		Log::CaptureSink log;
		const auto g = Access::detectGeometry(detector, descriptor(200, 130));
		ASSERT_TRUE(g && g->isConvex());
		EXPECT_TRUE(log.contains(Log::Diagnostic, "Detected fully convex but the centers of the fitted top/bottom circles do not match"));
		// The apex comes from where the side lines cross, so x is 100 and the top circle's centre
		// at 110 has no say. The long radius below is measured to the end of the box, 121, and not
		// to the bottom circle's 120.
		EXPECT_NEAR(g->offset().x(), 100.0, 0.01);
		EXPECT_NEAR(g->asConvex()->longRadius(), 121.0, 0.01);    // yMax - apex y
	}
	{
		SCOPED_TRACE("a side edge scattered beyond 2 pixels: no slope");
		Points zigzag;
		// The points jump 3.5 pixels to either side of the true line on alternate rows, so even
		// the best line stays more than 2 pixels away from them.
		for (int y = 40; y < 100; ++y)
			zigzag.emplace_back(100 - y * t + ((y % 2) ? 3.5 : -3.5), y);
		GeometryDetection detector;
		Access::setEdges(detector, zigzag, right, top, bottom, {40, 34}, {161, 121});
		Log::CaptureSink log;
		EXPECT_EQ(Access::detectGeometry(detector, descriptor(200, 130)), nullptr);
		EXPECT_TRUE(log.contains(Log::Diagnostic, "Error during vertical edge fitting too large."));
	}
	{
		SCOPED_TRACE("parallel sides meet at infinity: not built");
		Points l, r;
		for (int y = 40; y < 100; ++y)
		{
			// Both sides move half a column per row and stay 100 columns apart, so they have no
			// crossing that could serve as the apex.
			l.emplace_back(50 + 0.5 * y, y);
			r.emplace_back(150 + 0.5 * y, y);
		}
		GeometryDetection detector;
		// Convex is forced so that the refusal does not depend on the detector's own choice of a
		// kind.
		detector.geometryType = GeometryDetection::Convex;
		Access::setEdges(detector, l, r, top, bottom, {40, 34}, {161, 121});
		Log::CaptureSink log;
		EXPECT_EQ(Access::detectGeometry(detector, descriptor(200, 130)), nullptr);
	}
}

TEST(GeometryDetection, TopEdgeTrimmingStartsAtElevenPoints)
{
	// Flat middle, steep ends: eleven points are cut to the flat part, ten are kept whole.
	Points eleven;
	// Seven of the points lie at height 10, yet five remain after trimming, so two flat points go
	// along with the four steep ones.
	const double ys[] = {40, 25, 10, 10, 10, 10, 10, 10, 10, 25, 40};
	for (int i = 0; i < 11; ++i)
		eleven.emplace_back(i, ys[i]);
	Points ten = eleven;
	// Takes out a flat point, so the steep ends are the same in both lists and only the count
	// decides.
	ten.erase(ten.begin() + 5);
	GeometryDetection detector;
	EXPECT_EQ(Access::trimmedTopEdge(detector, ten), 10u);
	EXPECT_EQ(Access::trimmedTopEdge(detector, eleven), 5u);
}

TEST(GeometryDetection, MultiFrameRunsNeedTwoUsableFrames)
{
	const auto shape = Fan::convexFan(80, -40, 70, 135, 35);
	std::vector<std::unique_ptr<TypedImage<unsigned char>>> frames;
	frames.push_back(Fan::fanFrame(160, 100, shape, 0));
	frames.push_back(Fan::fanFrame(150, 100, shape, 1));    // another size
	GeometryDetection detector;
	Log::CaptureSink log;
	auto list = pointers(frames);
	list.push_back(nullptr);
	EXPECT_EQ(detector.compute(list), nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "Need at least 2 frames as input."));

	// Still frames: nothing changes.
	frames[1] = Fan::fanFrame(160, 100, shape, 0);
	log.clear();
	// fanFrame seeds its generator with the frame number, so asking twice for frame 0 gives equal
	// speckle. The pointers are fetched anew because replacing the entry deleted the frame that
	// list still points to.
	EXPECT_EQ(detector.compute(pointers(frames)), nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "Could not detect a single US pixel"));

	// Speckle that changes: the fan, in the frames' orientation.
	frames[1] = Fan::fanFrame(160, 100, shape, 1);
	frames.push_back(Fan::fanFrame(160, 100, shape, 2));
	const auto g = detector.compute(pointers(frames));
	ASSERT_TRUE(g && g->isConvex());
	EXPECT_TRUE(g->isTopDown());
	EXPECT_NEAR(g->offset().x(), 80.0, 1.0);
	const auto [lo, hi] = detector.boundingBox();
	EXPECT_NEAR(lo.y(), 70 * std::cos(35 * 3.14159265358979323846 / 180) - 40, 1.0);    // the near arc's ends
	EXPECT_EQ(hi.y(), 96);    // the far arc's lowest row, 135 - 40, plus one
}

TEST(GeometryDetection, ProbeAtTheBottomGivesABottomUpGeometry)
{
	const auto up = Fan::convexFan(80, -40, 70, 135, 35);
	// Row y reads the fan at 99 - y, so the far arc's lowest row moves from 95 to 4 and the near
	// arc's middle from 30 to 69.
	const auto shape = [&](int x, int y) { return up(x, 99 - y); };
	std::vector<std::unique_ptr<TypedImage<unsigned char>>> frames;
	for (int f = 0; f < 3; ++f)
		frames.push_back(Fan::fanFrame(160, 100, shape, f));
	GeometryDetection detector;
	detector.enableDebugImage = true;
	const auto g = detector.compute(pointers(frames));
	ASSERT_TRUE(g && g->isConvex());
	EXPECT_FALSE(g->isTopDown());
	EXPECT_NEAR(g->offset().x(), 80.0, 1.0);
	EXPECT_NEAR(g->offset().y(), 100 - (-40 + 70), 2.0);    // the near arc's middle, counted from the top
	// The box stays in the frames' orientation: the fan reaches down to the near arc.
	const auto [lo, hi] = detector.boundingBox();
	EXPECT_EQ(lo.y(), 100 - 96);
	EXPECT_NEAR(hi.y(), 100 - (70 * std::cos(35 * 3.14159265358979323846 / 180) - 40), 1.0);
	ASSERT_TRUE(detector.debugImage());
	EXPECT_EQ(detector.debugImage()->width(), 160);
}

TEST(GeometryDetection, ChangingPixelsByChannelRangeAndColour)
{
	// Pixel (1, 0) moves by (1, 1, 1): a range sum of 3; pixel (2, 0) by (2, 1, 1): 4.
	ImageDescriptor d(UByte, 4, 1, 1, 3);
	TypedImage<unsigned char> a(d), b(d);
	a.fill(100);
	b.fill(100);
	for (int c = 0; c < 3; ++c)
	{
		b.at(1, 0, 0, c) = 101;
		b.at(2, 0, 0, c) = c == 0 ? 102 : 101;
	}
	// Pixel (3, 0) changes a lot but is red in one frame.
	a.at(3, 0, 0, 0) = 200;
	a.at(3, 0, 0, 1) = 20;
	a.at(3, 0, 0, 2) = 20;
	// For each channel the difference between the highest and lowest value over the frames is
	// taken, and the sum has to exceed 3. Pixel (3, 0) comes to 100 + 80 + 80 = 260, so only the
	// colour filter can remove it.
	GeometryDetection detector;
	{
		const auto& mask = Access::changingMask(detector, {&a, &b});
		EXPECT_EQ(mask.at(0, 0), 0);
		EXPECT_EQ(mask.at(1, 0), 0);
		EXPECT_EQ(mask.at(2, 0), 255);
		EXPECT_EQ(mask.at(3, 0), 255);
	}
	detector.enableGrayscaleFilter = true;
	{
		const auto& mask = Access::changingMask(detector, {&a, &b});
		EXPECT_EQ(mask.at(2, 0), 255);
		EXPECT_EQ(mask.at(3, 0), 0);
	}
	// The filter does nothing on single-channel frames.
	ImageDescriptor grey(UByte, 2, 1, 1, 1);
	TypedImage<unsigned char> g1(grey), g2(grey);
	g2.at(1, 0) = 200;
	EXPECT_EQ(Access::changingMask(detector, {&g1, &g2}).at(1, 0), 255);
}

TEST(GeometryDetection, RegionsOfSimilarSizeAreBothKept)
{
	struct Case
	{
		int secondWidth;
		int expectedMaxX;
	};
	// The first region is 10 x 10; a second one of 10 x 10 is kept, one of 2 x 5 (a tenth) is not.
	for (const Case c : {Case{10, 40}, Case{2, 10}})
	{
		SCOPED_TRACE(c.secondWidth);
		ImageDescriptor d(UByte, 50, 20, 1, 1);
		TypedImage<unsigned char> mask(d);
		for (int y = 0; y < 10; ++y)
			for (int x = 0; x < 10; ++x)
				mask.at(x, y) = 255;
		// Either 10 x 10 = 100 pixels, equal to the first region, or 2 x 5 = 10, a tenth of it.
		// The gap of 20 columns keeps the two regions separate.
		for (int y = 0; y < (c.secondWidth == 10 ? 10 : 5); ++y)
			for (int x = 30; x < 30 + c.secondWidth; ++x)
				mask.at(x, y) = 255;
		GeometryDetection detector;
		detector.closeRadius = 0;
		ASSERT_TRUE(Access::keepRegions(detector, mask));
		EXPECT_EQ(detector.boundingBox().second.x(), c.expectedMaxX);
		EXPECT_EQ(detector.boundingBox().first, Eigen::Vector2i(0, 0));
		// A dropped region is also erased from the mask, so a later stage that reads it does not
		// meet those pixels.
		EXPECT_EQ(mask.at(30, 0), c.secondWidth == 10 ? 255 : 0);
	}
}

TEST(GeometryDetection, AnisotropicFramesAreResampledAndTheResultRescaled)
{
	// A fan drawn in millimetres on 0.2 x 0.1 mm pixels, and on 0.1 mm pixels.
	const auto fanMm = Fan::convexFan(10.0, -4.0, 7.0, 16.0, 35);
	// Maps pixel centres to millimetres, so both pixel sizes draw the same fan. Both kinds of
	// frame cover 20 x 13 mm: 100 * 0.2 or 200 * 0.1 across, 130 * 0.1 down.
	const auto at = [&](double sx, double sy) { return [=](int x, int y) { return fanMm((x + 0.5) * sx, (y + 0.5) * sy); }; };
	std::vector<std::unique_ptr<TypedImage<unsigned char>>> wide, square;
	for (int f = 0; f < 3; ++f)
	{
		wide.push_back(Fan::fanFrame(100, 130, at(0.2, 0.1), f, 1, {0.2, 0.1}));
		square.push_back(Fan::fanFrame(200, 130, at(0.1, 0.1), f, 1, {0.1, 0.1}));
	}
	GeometryDetection detector;
	Log::CaptureSink log;
	const auto g = detector.compute(pointers(wide));
	ASSERT_TRUE(g && g->isConvex());
	EXPECT_TRUE(log.contains(Log::Diagnostic, "anisotropic images: we are going to resample them to isotropic images"));
	// The detection runs on resampled images, but the result must describe the frames that were
	// passed in, with their own width and spacing.
	EXPECT_EQ(g->imgDesc().width(), 100);
	EXPECT_EQ(g->imgDesc().spacing().x(), 0.2);
	const auto reference = detector.compute(pointers(square));
	ASSERT_TRUE(reference && reference->isConvex());
	// Across, the pixels are twice as wide: the scale is (2, 1).
	EXPECT_NEAR(g->offset().x(), reference->offset().x() / 2, 1.0);
	// Row spacing is 0.1 mm in both sets, so y needs no scaling; across, the apex at 10 mm is
	// column 50 on the wide pixels and 100 on the square ones.
	EXPECT_NEAR(g->offset().y(), reference->offset().y(), 1.5);
	// Pixels twice as coarse across draw the near arc in coarser steps.
	EXPECT_NEAR(g->asConvex()->shortRadius(), reference->asConvex()->shortRadius(), 4.0);
}

TEST(GeometryDetection, SingleFrameRunThresholdsTheWholeFrameOrARegion)
{
	const auto frame = Fan::fanFrame(100, 90, Fan::rectangle(20, 10, 79, 69), 0);
	GeometryDetection detector;
	const auto whole = detector.compute(*frame, 35, {0, 0}, {0, 0});
	ASSERT_TRUE(whole && whole->isLinear());
	EXPECT_EQ(detector.boundingBox().first, Eigen::Vector2i(20, 10));
	// The second corner is one past the last pixel: columns 20 to 79 and rows 10 to 69 end at (80,
	// 70).
	EXPECT_EQ(detector.boundingBox().second, Eigen::Vector2i(80, 70));
	// A region cuts the rectangle; one beyond the frame is cut to it.
	ASSERT_TRUE(detector.compute(*frame, 35, {0, 0}, {60, 200}));
	// The region stops at column 60, inside the rectangle. Its end at row 200 is cut to the
	// frame's 90 rows, and the rectangle ends before that, at 70.
	EXPECT_EQ(detector.boundingBox().second, Eigen::Vector2i(60, 70));
	// Nothing above the threshold.
	Log::CaptureSink log;
	EXPECT_EQ(detector.compute(*frame, 255, {0, 0}, {0, 0}), nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "Could not detect a single US pixel"));
}

TEST(GeometryDetection, ParametersAndTheirSettings)
{
	GeometryDetection detector;
	Properties p;
	detector.configuration(&p);
	// The fallback -1 matches none of the expected values, so a missing key would show.
	EXPECT_EQ(p.param<int>("geometryType", -1), 0);
	EXPECT_EQ(p.param<int>("closeRadius", -1), 2);
	EXPECT_EQ(p.param<int>("intensityThreshold", -1), 35);
	EXPECT_EQ(detector.geometryType.attribute("values"), "Detect, Linear, Convex, Sector");
	EXPECT_EQ(detector.enableGrayscaleFilter.label(), "Filter colored pixels");
	EXPECT_EQ(detector.enableDebugImage.label(), "Show debug image");
	EXPECT_EQ(detector.geometryType.paramType(), 8);
	std::vector<std::string> keys;
	for (const auto* parameter : detector.parameters())
		keys.push_back(parameter->key());
	// The order counts: the algorithm's flat list of settings ends with these five keys in the
	// same order.
	EXPECT_EQ(keys, (std::vector<std::string>{"enableGrayscaleFilter", "enableDebugImage", "geometryType", "closeRadius", "intensityThreshold"}));
}

}    // namespace
}    // namespace Talvoren::US
