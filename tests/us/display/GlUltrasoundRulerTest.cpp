/*
 * Checks a ruler drawn beside ultrasound frames, first through its computed numbers and then
 * through rendered pictures. The plain tests feed it geometry, metadata or a whole sweep and
 * compare tick steps, end points in pixels, focal depths and regions. The picture tests share a
 * fixture that puts one ruler into a plane view and finds its ticks as runs of red pixels in a
 * column. The DPI scale is global state that affects the steps, so tests that depend on it set it
 * to 1 first and put it back afterwards.
 */
#include "tests/us/display/FanViewSupport.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/gl/DpiScale.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <cmath>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;
using US::Test::PlaneView;
using Ruler = GlUltrasoundRuler;

namespace {

/// 100 x 80 pixels of 0.5 x 0.25 mm.
ImageDescriptor frame() { return US::Test::frameDescriptor(100, 80, Eigen::Vector2d(0.5, 0.25)); }

/// A linear fan 15 mm deep whose probe tip lies 8 mm above (top-down) or
/// below (bottom-up) the image centre.
std::unique_ptr<FrameGeometry> linearFan(bool topDown, OrientationIndicatorPosition indicator = OrientationIndicatorPosition::Left)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	g->setWidth(10.0);
	g->setDepth(15.0);
	g->setTopDown(topDown);
	// The image is 20 mm high, so both fans stay inside it: top-down from y = -8 to 7 mm,
	// bottom-up from 8 to -7 mm.
	g->setOffset(Eigen::Vector2d(0.0, topDown ? -8.0 : 8.0));
	g->setIndicatorPos(indicator);
	return g;
}

/// A kind whose fan has no edges.
struct EdgelessGeometry : FrameGeometry
{
	EdgelessGeometry() : FrameGeometry(CoordinateSystem::Image) {}
	std::unique_ptr<FrameGeometry> clone() const override { return std::make_unique<EdgelessGeometry>(*this); }
	Eigen::Vector2d transformPoint(const Eigen::Vector2d& p, TransformationMode) const override { return p; }
	bool contains(const Eigen::Vector2d&) const override { return false; }
	double depth() const override { return 10.0; }
	void setDepth(double) override {}
	// Never similar, not even to itself, so a comparison made through this object cannot report an
	// unchanged geometry.
	bool isSimilar(const FrameGeometry*, bool, double) const override { return false; }

protected:
	// The empty fan is the point of this type: it leaves no edge point at which an orientation
	// mark could stand.
	Fan createFanImpl() override { return {}; }
};

}    // namespace

TEST(GlUltrasoundRulerTest, StepsLabelledStepsAndHalfStepsFollowLengthAndScreenSize)
{
	GL::setDpiScale(1.0);
	Ruler ruler;
	EXPECT_EQ(ruler.rulerLengthTolerance(), 0.25);
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	struct Case
	{
		// Length and step are in centimetres. A negative step means the step is not compared, and
		// null numbers mean the labels are not compared.
		double length, pixelsPerCm, step;
		int labelled, halfSteps;
		const char* numbers;
	};
	// The counts fit a tick being kept if it passes the end by at most a quarter of a step. 9.9 cm
	// in steps of 1 gives 10 labels, as the tenth lies only 0.1 step beyond, while 0.5 cm in steps
	// of 0.2 gives 2, as a third would lie half a step beyond. Half steps follow the same limit:
	// 6.3 cm holds 12.6 of them and gets 13.
	const Case cases[] = {
	    {6.3, 60, 1, 6, 13, "0 1 2 3 4 5 6 cm"},
	    {6.3, 30, 2, 3, 6, "0 2 4 6 cm"},
	    {6.3, 5, 5, 1, 3, "0 5 cm"},          // the 50-pixel pass ends without a labelled step
	    {6.3, 3, -1, 0, 0, "0 cm"},           // too small on screen: the zero tick alone
	    {3, 100, 0.5, 6, 12, "0 0.5 1 1.5 2 2.5 3 cm"},
	    {9.9, 400, 1, 10, 20, "0 1 2 3 4 5 6 7 8 9 10 cm"},    // 0.1, 0.2, 0.5 give more than 15
	    {0.5, 200, 0.2, 2, 5, "0 2 4 mm"},
	    {0.08, 2000, 0.02, 4, 8, "0 200 400 600 800 \xC2\xB5m"},
	    {0, 100, 0, 0, 0, "0 \xC2\xB5m"},    // a ruler without length: no logarithm of zero
	    {nan, 100, 0, 0, 0, nullptr},
	    {inf, 100, 0, 0, 0, nullptr},
	    {5, nan, 0, 0, 0, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.length << " cm at " << c.pixelsPerCm);
		const Ruler::Steps steps = ruler.rulerSteps(c.length, c.pixelsPerCm);
		if (c.step >= 0)
		{
			EXPECT_NEAR(steps.step, c.step, 1e-12);
		}
		EXPECT_EQ(steps.labelled, c.labelled);
		EXPECT_EQ(steps.halfSteps, c.halfSteps);
		if (!c.numbers)
			continue;
		// The unit follows from the ruler's length, not from the step, so all labels of one ruler
		// share it.
		const Ruler::Unit unit = Ruler::unitFor(c.length);
		std::string numbers;
		// Tick 0 is included, so a ruler without labelled steps still yields its zero. Values go
		// in as centimetres and come out in the unit: 0.2 cm is written as 2 in mm.
		for (int i = 0; i <= steps.labelled; ++i)
			numbers += Ruler::formatValue(i * steps.step, unit) + " ";
		EXPECT_EQ(numbers + Ruler::unitText(unit), c.numbers);
	}
	// On a screen of twice the density the same ruler shows coarser steps.
	GL::setDpiScale(2.0);
	// At scale 1 a step of 1 cm, 60 pixels, was enough; at scale 2 the step becomes 2 cm, 120
	// pixels.
	EXPECT_EQ(ruler.rulerSteps(6.3, 60).step, 2.0);
	GL::setDpiScale(1.0);
}

TEST(GlUltrasoundRulerTest, PlacementFollowsTheProbeTipDepthSideAndOrientation)
{
	struct Case
	{
		bool topDown, right;
		Eigen::Vector2d start, end;
	};
	// Tip at y = -8 mm: pixel 39.5 - 32 = 7.5; 15 mm deeper is 60 pixels on.
	const Case cases[] = {
	    {true, false, {0, 7.5}, {0, 67.5}},
	    {true, true, {100, 7.5}, {100, 67.5}},
	    {false, false, {0, 71.5}, {0, 11.5}},
	    {false, true, {100, 71.5}, {100, 11.5}},
	};
	// The bottom-up rows mirror the arithmetic: a tip at 8 mm is pixel 39.5 + 32 = 71.5, and 60
	// pixels upwards ends at 11.5. The x value is the image's left border, 0, or its right border,
	// 100.
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "top-down " << c.topDown << " right " << c.right);
		Ruler ruler;
		ruler.setDrawOnRightSide(c.right);
		ruler.setImageWithGeometry(frame(), linearFan(c.topDown));
		EXPECT_TRUE(US::Test::near(ruler.start(), c.start, 1e-9));
		EXPECT_TRUE(US::Test::near(ruler.end(), c.end, 1e-9));
		// The side can be changed after the geometry was set; the placement follows at once,
		// without another setImageWithGeometry().
		ruler.setDrawOnRightSide(!c.right);
		EXPECT_EQ(ruler.start().x(), c.right ? 0.0 : 100.0) << "switching sides moves the ruler";
		EXPECT_EQ(ruler.start().y(), c.start.y());
	}

	// The orientation mark: at the first edge's first point pointing up and
	// left, or at its last point pointing up and right.
	Ruler ruler;
	ruler.setRenderOrientationIndicator(true);
	ruler.setImageWithGeometry(frame(), linearFan(true, OrientationIndicatorPosition::Left));
	EXPECT_TRUE(ruler.orientationMarkShown());
	EXPECT_TRUE(US::Test::near(ruler.indicatorPosition(), Eigen::Vector2d(39.5, 7.5), 1e-5));    // x = -5 mm
	// Image y grows downwards, so a y of -1 points up.
	EXPECT_EQ(ruler.indicatorDirection(), Eigen::Vector2d(-1, -1));
	ruler.setImageWithGeometry(frame(), linearFan(true, OrientationIndicatorPosition::Right));
	// The right edge is at x = 5 mm, which is pixel 49.5 + 10 = 59.5.
	EXPECT_TRUE(US::Test::near(ruler.indicatorPosition(), Eigen::Vector2d(59.5, 7.5), 1e-5));
	EXPECT_EQ(ruler.indicatorDirection(), Eigen::Vector2d(1, -1));
	// Whether the mark is shown depends on both the switch and the current fan, so it comes back
	// with the next fan that has edges.
	ruler.setImageWithGeometry(frame(), std::make_unique<EdgelessGeometry>());
	EXPECT_FALSE(ruler.orientationMarkShown()) << "a fan without edges has nowhere to put it";
	ruler.setImageWithGeometry(frame(), linearFan(true));
	EXPECT_TRUE(ruler.orientationMarkShown()) << "the switch itself stays on";

	// The same descriptor and an equal geometry keep the placement as it was.
	const Eigen::Vector2d start = ruler.start();
	auto equal = linearFan(true);
	// Recomputing would shift the start by 1e-9 / 0.25 = 4e-9 pixels. The exact comparison below
	// would notice that, so it shows that the old placement was kept.
	equal->setOffset(equal->offset() + Eigen::Vector2d(0, 1e-9));
	ruler.setImageWithGeometry(frame(), std::move(equal));
	EXPECT_EQ(ruler.start(), start);
	// The result is true when the descriptor differs from the stored one, not when it matches.
	EXPECT_FALSE(ruler.compareImageDescriptor(frame()));
	ImageDescriptor finer = frame();
	// Halving the row spacing doubles the ruler's length in pixels: 15 mm / 0.125 mm = 120.
	finer.setSpacing(Eigen::Vector3d(0.5, 0.125, 1.0), true);
	EXPECT_TRUE(ruler.compareImageDescriptor(finer));
	ruler.setImageWithGeometry(finer, linearFan(true));
	EXPECT_NEAR(ruler.end().y() - ruler.start().y(), 120.0, 1e-9);
	ruler.setImageWithGeometry(frame(), nullptr);
	EXPECT_NEAR(ruler.end().y() - ruler.start().y(), 120.0, 1e-9) << "null changes nothing";
	EXPECT_TRUE(Ruler().compareImageDescriptor(frame())) << "no descriptor yet";

	// A pixel geometry without a usable descriptor is refused with a message.
	Log::CaptureSink log(Log::Warning);
	// Pixel coordinates mean nothing in millimetres without a spacing, and the default descriptor
	// passed below does not provide a usable one.
	auto pixels = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	pixels->setWidth(10);
	pixels->setDepth(10);
	ruler.setImageWithGeometry(ImageDescriptor(), std::move(pixels));
	EXPECT_EQ(log.count(Log::Warning), 1u);
	// The refused call must leave the earlier placement of 120 pixels untouched.
	EXPECT_NEAR(ruler.end().y() - ruler.start().y(), 120.0, 1e-9);
}

TEST(GlUltrasoundRulerTest, MetadataGivesFocalDepthsAndRegionsOfEvenLength)
{
	Ruler ruler;
	UltrasoundMetadata metadata;
	metadata.focalDepth = 30.0;
	// The region is a flat list of x, y pairs; six values become three points with z = 0.
	metadata.roi = {1, 2, 3, 4, 5, 6};
	ruler.updateFromMetaData(&metadata);
	EXPECT_EQ(ruler.focalDepths(), std::vector<double>{30.0});
	ASSERT_EQ(ruler.regionOfInterest().size(), 3u);
	EXPECT_EQ(ruler.regionOfInterest()[2], Eigen::Vector3d(5, 6, 0));

	// A seventh value leaves one x without its y. The whole region is dropped then, not just the
	// last value.
	metadata.roi.push_back(7);
	// A focal depth of 0 means there is none, so the list of depths becomes empty instead of
	// holding a zero.
	metadata.focalDepth = 0.0;
	metadata.startDepth = 2.0;
	Log::CaptureSink log(Log::Warning);
	ruler.updateFromMetaData(&metadata);
	EXPECT_TRUE(ruler.regionOfInterest().empty()) << "an odd list is ignored";
	EXPECT_TRUE(ruler.focalDepths().empty());
	const auto warnings = log.entries(Log::Warning, "");
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0].message, "Non-zero start depth in ultrasound metadata is no longer supported by ultrasound ruler.");
	// The start depth is still 2 here, so this update meets the unsupported value again and must
	// read the focal depth all the same.
	metadata.focalDepth = 12.0;
	ruler.updateFromMetaData(&metadata);
	EXPECT_EQ(ruler.focalDepths(), std::vector<double>{12.0}) << "the update goes on after the message";
	// Null metadata clears what was taken over before, unlike a null geometry, which changes
	// nothing.
	ruler.updateFromMetaData(nullptr);
	EXPECT_TRUE(ruler.focalDepths().empty());
}

TEST(GlUltrasoundRulerTest, SweepGivesPoseGeometryAndMetadataOfItsFocusFrame)
{
	Ruler ruler;
	ruler.setSweep(nullptr);
	EXPECT_FALSE(ruler.hasImage());
	auto sweep = US::Test::makeSweep(3, 100, 80, Eigen::Vector3d(0.5, 0.25, 1.0), 2.0);
	sweep->setFrameGeometry(linearFan(true));
	auto metadata = std::make_unique<UltrasoundMetadata>();
	metadata->focalDepth = 9.0;
	sweep->components().add(std::move(metadata));
	Selection focus = sweep->selection();
	// Focusing the last of the three frames lets the pose check below tell the focus frame's
	// matrix from the first one's.
	focus.setFocus(2);
	sweep->setSelection(focus);
	ruler.setSweep(sweep.get());
	ASSERT_TRUE(ruler.hasImage());
	EXPECT_TRUE(ruler.framePose().isApprox(sweep->matrix(2)));
	EXPECT_TRUE(US::Test::near(ruler.start(), Eigen::Vector2d(0, 7.5), 1e-9));
	EXPECT_EQ(ruler.focalDepths(), std::vector<double>{9.0});

	// Scanline frames of a convex probe as deep as the image: measured straight down it.
	auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
	convex->setShortRadius(10);
	// Radii from 10 to 30 mm make the probe 20 mm deep, the same as the end depth and the image
	// height set up below.
	convex->setLongRadius(30);
	convex->setOpeningAngle(30);
	convex->setOffset(Eigen::Vector2d(0, -5));
	sweep->setFrameGeometry(std::move(convex));
	auto& meta = *sweep->components().get<UltrasoundMetadata>();
	meta.scanConverted = false;
	meta.endDepth = 20.0;    // the image is 80 x 0.25 = 20 mm high
	// The sweep is the same object as before, so setting it again must read its geometry and
	// metadata afresh: the length goes from the linear fan's 60 pixels to the full 80 rows.
	ruler.setSweep(sweep.get());
	EXPECT_NEAR(ruler.end().y() - ruler.start().y(), 80.0, 1e-6);

	// A sweep without frames must also reset what the previous sweep left behind, including its
	// pose.
	UltrasoundSweep empty;
	ruler.setSweep(&empty);
	EXPECT_FALSE(ruler.hasImage());
	EXPECT_TRUE(ruler.framePose().isIdentity());
}

namespace {

/// A frame of 20 x 80 pixels of 0.4 mm (8 x 32 mm) centred in the view,
/// whose linear fan reaches from 14 mm above the centre 25 mm down.
class RulerPictureTest : public Talvoren::Test::ViewFixture
{
protected:
	void SetUp() override
	{
		Talvoren::Test::ViewFixture::SetUp();
		GL::setDpiScale(1.0);
		// Pure red for the scale and pure green for the frame marks let the tests tell them apart
		// by colour channel alone.
		ruler.setColor(Eigen::Vector4d(1, 0, 0, 1));
		ruler.setSecondaryColor(Eigen::Vector4d(0, 1, 0, 1));
		plane.view.glView().addObject(&ruler);
	}
	void TearDown() override
	{
		// One of the tests raises the scale, and without this it would carry over into later
		// tests.
		GL::setDpiScale(1.0);
		Talvoren::Test::ViewFixture::TearDown();
	}
	static ImageDescriptor narrowFrame() { return US::Test::frameDescriptor(20, 80, Eigen::Vector2d(0.4, 0.4)); }
	static std::unique_ptr<FrameGeometry> fan()
	{
		auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		g->setWidth(6);
		g->setDepth(25);
		g->setOffset(Eigen::Vector2d(0, -14));
		return g;
	}
	/// Centres of the runs of rows whose red exceeds `threshold` in the
	/// column at world x, with their brightest red.
	std::vector<std::pair<double, int>> redRuns(const QImage& picture, double x, int threshold = 30) const
	{
		const int column = int(plane.screen(Eigen::Vector3d(x, 0, 0)).x());
		std::vector<std::pair<double, int>> runs;
		int first = -1, brightest = 0;
		// The loop goes one row past the picture and treats that row as dark, so a run touching
		// the bottom edge is closed too.
		for (int y = 0; y <= picture.height(); ++y)
		{
			const int red = y < picture.height() ? qRed(picture.pixel(column, y)) : 0;
			if (red > threshold)
			{
				if (first < 0)
					first = y, brightest = 0;
				brightest = std::max(brightest, red);
			}
			else if (first >= 0)
			{
				// The run ended at row y - 1; rows 23 and 24, for example, give a centre of 23.5.
				runs.emplace_back(0.5 * (first + y - 1), brightest);
				first = -1;
			}
		}
		return runs;
	}

	PlaneView plane;
	Ruler ruler;
};

}    // namespace

TEST_F(RulerPictureTest, TicksStandAtTheStepSpacingWithTheFocalDiamondAndTheDashedRegion)
{
	{
		QImage black = plane.picture();
		// The copy keeps the rendered pixels: filling the other image detaches it from the shared
		// data.
		const QImage drawn = black;
		black.fill(Qt::black);
		EXPECT_EQ(drawn, black) << "nothing before it has an image";
	}
	ruler.setImageWithGeometry(narrowFrame(), fan());
	UltrasoundMetadata metadata;
	metadata.focalDepth = 7.5;
	metadata.roi = {2, 20, 17, 20, 17, 60, 2, 60};
	ruler.updateFromMetaData(&metadata);
	const QImage picture = plane.picture();

	// 2.5 cm at 40 pixels per centimetre: steps of 1 cm (40 view pixels),
	// half steps every 20, from the tip's row 24 on; the ruler stands 2.5 u
	// (4.7 mm) left of the image, its ticks reach 2 u (3.75 mm) towards it.
	const auto runs = redRuns(picture, -7.0);
	// Six runs are the ticks at 0, 0.5, 1, 1.5, 2 and 2.5 cm. Column -7 mm crosses them because
	// they reach from about -8.7 to -4.9 mm.
	ASSERT_EQ(runs.size(), 6u);
	for (size_t i = 0; i < runs.size(); ++i)
	{
		EXPECT_NEAR(runs[i].first, 24.0 + 20.0 * i, 1.0) << i;
		// Even indices are the whole centimetres at rows 24, 64 and 104; odd ones are the half
		// steps between them.
		EXPECT_EQ(runs[i].second > 100, i % 2 == 0) << "major ticks are brighter, row " << runs[i].first;
	}
	EXPECT_TRUE(redRuns(picture, -4.0).empty()) << "ticks end before the image";
	int labelPixels = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < int(plane.screen(Eigen::Vector3d(-9.5, 0, 0)).x()); ++x)
			labelPixels += qRed(picture.pixel(x, y)) > 100;
	EXPECT_GT(labelPixels, 30) << "numbers and unit outside the ruler";

	// The focal diamond: centred 7.5 mm below the tip, 1 u towards the image.
	const double ruler = -4.0 - 4.6875, u = 1.875, focal = -14.0 + 7.5;
	// The diamond's centre is at about (-6.8, -6.5) mm and its corners are one u = 1.875 mm away,
	// so the top is at y = -8.4, the bottom at -4.6 and the inner corner at x = -4.9.
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(ruler + u, focal - u, 0), 1), 255) << "top corner";
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(ruler + u, focal + u, 0), 1), 255) << "bottom corner";
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(ruler + 2 * u, focal, 0), 1), 255) << "inner corner";
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(ruler + u, focal, 0), 1), 0) << "hollow";

	// The region's top edge, from frame pixel (2, 20) to (17, 20): dashed.
	const int row = int(plane.screen(Eigen::Vector3d(0, (20 - 39.5) * 0.4, 0)).y());
	// Starting with -1 keeps the first pixel from counting as a change. The edge runs from -3 to 3
	// mm, so scanning only -2 to 2 mm stays clear of the corners.
	int lit = 0, changes = 0, previous = -1;
	for (int x = int(plane.screen(Eigen::Vector3d(-2, 0, 0)).x()); x < int(plane.screen(Eigen::Vector3d(2, 0, 0)).x()); ++x)
	{
		// The line may fall on either of two neighbouring rows, so the brighter of the two counts.
		const int on = std::max(qGreen(picture.pixel(x, row)), qGreen(picture.pixel(x, row - 1))) > 128;
		lit += on;
		changes += previous >= 0 && on != previous;
		previous = on;
	}
	EXPECT_GT(lit, 4);
	EXPECT_GT(changes, 6) << "a solid line";
}

TEST_F(RulerPictureTest, CircularFanIsMeasuredBothWaysFromItsCentreAndNothingAboveTheTipOtherwise)
{
	// The long radius of 10 mm gives a ruler across the whole circle, 20 mm long, with its zero in
	// the middle.
	auto circle = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Image);
	circle->setShortRadius(2);
	circle->setLongRadius(10);
	circle->setOffset(Eigen::Vector2d(0, 0));
	ruler.setImageWithGeometry(narrowFrame(), std::move(circle));
	// Half of 2 cm at 40 pixels per centimetre: -1, 0 and 1 cm around the centre's row 80.
	auto runs = redRuns(plane.picture(), -7.0);
	std::vector<double> majors;
	for (const auto& [row, red] : runs)
		if (red > 100)
			majors.push_back(row);
	ASSERT_EQ(majors.size(), 3u);
	EXPECT_NEAR(majors[0], 40, 1.0);
	EXPECT_NEAR(majors[1], 80, 1.0);
	EXPECT_NEAR(majors[2], 120, 1.0);

	// A depth offset moves the zero towards the probe, but no tick lies above the tip.
	ruler.setImageWithGeometry(narrowFrame(), fan());
	// At 4 pixels per millimetre the offset moves the zero 20 pixels up, from row 24 to row 4. The
	// ticks above the tip must be left out, so the first run may not start above row 23.
	ruler.setDepthOffset(5.0);
	runs = redRuns(plane.picture(), -7.0);
	ASSERT_FALSE(runs.empty());
	EXPECT_GE(runs.front().first, 23.0);
}

TEST_F(RulerPictureTest, LabelCacheIsRebuiltWhenTheDpiScaleOrTheColourChanges)
{
	ruler.setImageWithGeometry(narrowFrame(), fan());
	plane.picture();
	// This is a running total over all pictures, while the cache size counts only the labels held
	// now; after the first picture the two agree.
	const size_t labels = ruler.labelsRendered();
	ASSERT_GT(labels, 3u);
	EXPECT_EQ(ruler.labelCacheSize(), labels);
	plane.picture();
	EXPECT_EQ(ruler.labelsRendered(), labels) << "drawn again from the cache";

	ruler.setColor(Eigen::Vector4d(0, 0, 1, 1));
	EXPECT_EQ(ruler.labelCacheSize(), 0u) << "labels in the old colour are gone";
	const QImage blue = plane.picture();
	// The colour does not change the steps, so exactly the same number of labels is rendered a
	// second time.
	EXPECT_EQ(ruler.labelsRendered(), 2 * labels);
	int red = 0;
	for (int y = 0; y < blue.height(); ++y)
		for (int x = 0; x < blue.width(); ++x)
			red += qRed(blue.pixel(x, y)) > 0;
	EXPECT_EQ(red, 0) << "nothing is left in the old colour";

	GL::setDpiScale(1.5);
	plane.picture();
	EXPECT_GT(ruler.labelsRendered(), 2 * labels);
	// Everything in the cache must have been rendered since the colour test. A larger size would
	// mean that labels of the old scale were still held.
	EXPECT_LE(ruler.labelCacheSize(), ruler.labelsRendered() - 2 * labels);
}

TEST_F(RulerPictureTest, ViewFromTheFramesSideShowsTheScaleButNoFrameMarks)
{
	// Looking along the frame's x axis: world z to the right, y down.
	Eigen::Matrix4d side = Eigen::Matrix4d::Identity();
	// The columns are the slice's axes in world space: x becomes world z, y stays y and the normal
	// becomes -x, which keeps the system right-handed.
	side.block<3, 3>(0, 0) << 0, 0, -1, 0, 1, 0, 1, 0, 0;
	plane.view.sliceView().slice().setSlice(Slice(side, 20.0, 20.0));
	ruler.setImageWithGeometry(narrowFrame(), fan());
	// The mark is switched on and the metadata filled in so that the absence of green below says
	// something about all three frame marks.
	ruler.setRenderOrientationIndicator(true);
	UltrasoundMetadata metadata;
	metadata.focalDepth = 7.5;
	metadata.roi = {2, 20, 17, 20, 17, 60, 2, 60};
	ruler.updateFromMetaData(&metadata);
	const QImage picture = plane.picture();
	int red = 0, green = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			red += qRed(picture.pixel(x, y)) > 30;
			green += qGreen(picture.pixel(x, y)) > 30;
		}
	EXPECT_GT(red, 50) << "ticks and numbers";
	EXPECT_EQ(green, 0) << "focal depth, orientation and region belong to the frame's own plane";
}

TEST_F(RulerPictureTest, SweepsDisplayOptionsHideTheRulerInMprViewsOnly)
{
	auto sweep = US::Test::makeSweep(1, 20, 80, Eigen::Vector3d(0.4, 0.4, 1.0));
	sweep->setFrameGeometry(fan());
	sweep->components().getOrCreate<SweepDisplayOptions>().showInMPR = false;
	ruler.setSweep(sweep.get());
	// Each call renders a new picture, so it sees the options and the view type as they are at
	// that moment.
	auto anythingRed = [&] {
		const QImage picture = plane.picture();
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				if (qRed(picture.pixel(x, y)) > 30)
					return true;
		return false;
	};
	EXPECT_FALSE(anythingRed()) << "hidden in MPR views";
	// The option is still false here, which shows that it does not apply to the frame view.
	plane.view.glView().setType(GlView::FrameView);
	EXPECT_TRUE(anythingRed()) << "the frame view shows it";
	plane.view.glView().setType(GlView::Mpr);
	sweep->components().get<SweepDisplayOptions>()->showInMPR = true;
	EXPECT_TRUE(anythingRed());

	// The options go with their sweep; the ruler keeps what it measured.
	sweep->components().get<SweepDisplayOptions>()->showInMPR = false;
	sweep.reset();
	EXPECT_TRUE(anythingRed());
}
