/*
 * Exercises the conversion of legacy geometry descriptions, held as Properties, into pixel-based
 * frame geometries, and the separate check that names the key at fault. A test fills a Description
 * with the keys it wants present, and convert() turns it into Properties and passes it on together
 * with a frame descriptor. Two tables then run largely the same broken descriptions: one expects a
 * null result and a single error line, the other expects the offending key. The last test ties
 * both together by converting whatever the check accepts.
 */
#include "us/sweep/FrameGeometryUtils.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;

namespace {

// An unset optional leaves its key out of the Properties altogether, which is different from
// writing zero: a missing length2 is an error, while a linear length1 of 0 is usable. Designated
// initialisers must follow the order of declaration, so new fields have to be placed with the
// existing cases in mind.
struct Description
{
	std::optional<bool> linear{};
	std::optional<int> geometry{};
	std::optional<double> centerX{}, centerY{}, length1{}, length2{}, angle{}, bottomCurvature{};

	Properties properties() const
	{
		Properties p;
		if (linear)
			p.setParam("linear", *linear);
		if (geometry)
			p.setParam("geometry", *geometry);
		auto set = [&](const char* key, const std::optional<double>& v) {
			if (v)
				p.setParam(key, *v);
		};
		set("centerX", centerX);
		set("centerY", centerY);
		set("length1", length1);
		set("length2", length2);
		set("angle", angle);
		set("bottomCurvature", bottomCurvature);
		return p;
	}
};

// The frame size matters to the result: the legacy centerY counts upwards from the bottom edge, so
// the height is needed to turn it into a pixel row.
std::unique_ptr<FrameGeometry> convert(const Description& d, int width = 640, int height = 480)
{
	return FrameGeometryUtils::fromUltrasoundGeometryProperties(d.properties(), frameDescriptor(width, height));
}

}    // namespace

// Expected offsets follow from y = height - centerY, then a step from the legacy centre to the
// middle of the face. The linear band has 480 - 300 = 180, less half the depth of 200, which gives
// 80.
TEST(FrameGeometryLegacy, ConvertsEachKindIntoPixels)
{
	{
		SCOPED_TRACE("a linear band, centre half a depth below the face");
		const auto g = convert({.geometry = 0, .centerX = 100, .centerY = 300, .length1 = 40, .length2 = 200});
		ASSERT_TRUE(g && g->asLinear());
		EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Pixel);
		EXPECT_EQ(g->offset(), Eigen::Vector2d(100, 80));
		EXPECT_EQ(g->asLinear()->width(), 40);
		EXPECT_EQ(g->asLinear()->depth(), 200);
		EXPECT_TRUE(g->isTopDown());
		EXPECT_EQ(g->imgDesc(), frameDescriptor(640, 480));
	}
	{
		SCOPED_TRACE("a linear band without lengths covers the frame whatever the centre");
		// One zero length is enough to select the whole frame: length2 = 50 is dropped too. The
		// offset is the middle pixel column, (641 - 1) / 2 = 320.
		const auto g = convert({.linear = true, .centerX = 5, .centerY = 7, .length1 = 0, .length2 = 50}, 641, 480);
		ASSERT_TRUE(g && g->asLinear());
		EXPECT_EQ(g->offset(), Eigen::Vector2d(320, 0));
		EXPECT_EQ(g->asLinear()->width(), 641);
		EXPECT_EQ(g->asLinear()->depth(), 480);
	}
	{
		SCOPED_TRACE("the bool wins over the type number");
		// Type 1 alone would give a sector, as the last block shows, but linear = false yields a
		// convex. Its apex is at 480 - 500 = -20, and adding the short radius of 20 puts the face
		// at row 0.
		const auto g = convert({.linear = false, .geometry = 1, .centerX = 320, .centerY = 500, .length1 = 20, .length2 = 300, .angle = 35});
		ASSERT_TRUE(g && g->asConvex());
		EXPECT_TRUE(g->isTopDown()) << "apex above the top edge in legacy terms";
		EXPECT_EQ(g->offset(), Eigen::Vector2d(320, -20 + 20));
		EXPECT_EQ(g->asConvex()->openingAngle(), 35);
		EXPECT_EQ(g->asConvex()->longRadius(), 300);
	}
	{
		SCOPED_TRACE("an apex exactly halfway is bottom-up");
		// The apex row is 480 - 240 = 240, exactly half the height, and the tie goes to bottom-up.
		// The face then lies above the apex, so the short radius is subtracted: 240 - 30 = 210.
		const auto g = convert({.geometry = 2, .centerX = 320, .centerY = 240, .length1 = 30, .length2 = 200, .angle = 30});
		ASSERT_TRUE(g && g->asConvex());
		EXPECT_FALSE(g->isTopDown());
		EXPECT_EQ(g->offset(), Eigen::Vector2d(320, 240 - 30));
	}
	{
		SCOPED_TRACE("a sector keeps its bottom curvature");
		const auto g = convert({.geometry = 1, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400, .angle = 40, .bottomCurvature = 0.8});
		ASSERT_TRUE(g && g->asSector());
		EXPECT_EQ(g->asSector()->bottomCurvature(), 0.8);
		// Apex at 480 - 490 = -10, plus the short radius of 10, gives row 0.
		EXPECT_EQ(g->offset(), Eigen::Vector2d(320, 0));
	}
}

// A refused description must give null and exactly one error with an empty category. The expected
// text is a fragment, searched for within the message, so a case can pin the whole line or just
// the word that tells the reason.
TEST(FrameGeometryLegacy, BrokenDescriptionsGiveNoGeometryAndOneLogLine)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		const char* name;
		Description description;
		const char* message;
	};
	// Cases vary one thing at a time where possible. The opening angle must be present and below
	// 90 degrees, and equal radii (50 and 50) are refused because they leave no depth. A missing
	// type and an out-of-range type number carry different messages.
	const Case cases[] = {
	    {"no type", {.centerX = 1, .centerY = 1, .length1 = 1, .length2 = 2}, "FrameGeometryUtils::fromUltrasoundGeometryProperties(): Unknown geometry type."},
	    {"missing length2", {.linear = true, .centerX = 1, .centerY = 1, .length1 = 1},
	     "FrameGeometryUtils::fromUltrasoundGeometryProperties(): Missing parameter to create FrameGeometry."},
	    {"type 3", {.geometry = 3, .centerX = 1, .centerY = 1, .length1 = 1, .length2 = 2}, "FrameGeometryUtils::createFromLegacyUSGeometry(): Unknown geometry type."},
	    {"type -1", {.geometry = -1, .centerX = 1, .centerY = 1, .length1 = 1, .length2 = 2}, "createFromLegacyUSGeometry(): Unknown geometry type."},
	    {"sector without angle", {.geometry = 1, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400}, "opening angle"},
	    {"convex at 90 degrees", {.geometry = 2, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400, .angle = 90}, "opening angle"},
	    {"NaN radius", {.geometry = 2, .centerX = 320, .centerY = 490, .length1 = nan, .length2 = 400, .angle = 30}, "finite"},
	    {"negative radius", {.geometry = 1, .centerX = 320, .centerY = 490, .length1 = -5, .length2 = 400, .angle = 30}, "radii"},
	    {"zero depth", {.geometry = 2, .centerX = 320, .centerY = 490, .length1 = 50, .length2 = 50, .angle = 30}, "radii"},
	    {"NaN centre", {.linear = true, .centerX = nan, .centerY = 1, .length1 = 1, .length2 = 2}, "centre"},
	    {"infinite curvature", {.geometry = 1, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400, .angle = 30,
	                            .bottomCurvature = std::numeric_limits<double>::infinity()}, "finite"},
	};
	for (const auto& c : cases)
	{
		// A new sink for each case keeps the count of one from including errors of earlier cases.
		Log::CaptureSink log;
		EXPECT_EQ(convert(c.description), nullptr) << c.name;
		const auto errors = log.entries(Log::Error);
		// Guards the access to errors[0]; a failure here also ends the loop, so later cases are
		// not run.
		ASSERT_EQ(errors.size(), 1u) << c.name;
		EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << c.name << ": " << errors[0].message;
		EXPECT_EQ(errors[0].category, "") << c.name;
	}
}

// The check of descriptions given as settings names the key at fault for
// whatever the conversion cannot make, and passes what it converts; it
// also refuses negative linear lengths, which the conversion would
// quietly take as the whole frame.
TEST(FrameGeometryLegacy, TheSettingsCheckNamesTheKeyAtFault)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		Description description;
		const char* key;    // empty: usable
	};
	// The first four entries repeat descriptions that the conversion test accepts. Of the refused
	// ones, a missing type is reported under "geometry" rather than "linear", and equal radii are
	// blamed on "length2". A linear length1 of 0 passes, while -40 does not.
	const Case cases[] = {
	    {{.geometry = 0, .centerX = 100, .centerY = 300, .length1 = 40, .length2 = 200}, ""},
	    {{.linear = true, .centerX = 5, .centerY = 7, .length1 = 0, .length2 = 50}, ""},
	    {{.linear = false, .geometry = 1, .centerX = 320, .centerY = 500, .length1 = 20, .length2 = 300, .angle = 35}, ""},
	    {{.geometry = 1, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400, .angle = 40, .bottomCurvature = 0.8}, ""},
	    {{.centerX = 1, .centerY = 1, .length1 = 1, .length2 = 2}, "geometry"},
	    {{.linear = true, .centerX = 1, .centerY = 1, .length1 = 1}, "length2"},
	    {{.geometry = 3, .centerX = 1, .centerY = 1, .length1 = 1, .length2 = 2}, "geometry"},
	    {{.geometry = 1, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400}, "angle"},
	    {{.geometry = 2, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400, .angle = 90}, "angle"},
	    {{.geometry = 2, .centerX = 320, .centerY = 490, .length1 = nan, .length2 = 400, .angle = 30}, "length1"},
	    {{.geometry = 2, .centerX = 320, .centerY = 490, .length1 = 50, .length2 = 50, .angle = 30}, "length2"},
	    {{.linear = true, .centerX = nan, .centerY = 1, .length1 = 1, .length2 = 2}, "centerX"},
	    {{.geometry = 1, .centerX = 320, .centerY = 490, .length1 = 10, .length2 = 400, .angle = 30,
	      .bottomCurvature = std::numeric_limits<double>::infinity()}, "bottomCurvature"},
	    {{.geometry = 0, .centerX = 100, .centerY = 300, .length1 = -40, .length2 = 200}, "length1"},
	};
	for (const Case& c : cases)
	{
		const Properties p = c.description.properties();
		const auto problem = FrameGeometryUtils::ultrasoundGeometryPropertiesProblem(p);
		// No problem becomes an empty string, which matches the "" of the usable cases.
		EXPECT_EQ(problem ? problem->key : std::string(), c.key) << (problem ? problem->reason : "");
		// Checked in one direction only: an accepted description must convert, but a refused one
		// may still do so, as the negative linear length would.
		if (!problem)
			EXPECT_NE(convert(c.description), nullptr) << "accepted but not converted";
	}
}
