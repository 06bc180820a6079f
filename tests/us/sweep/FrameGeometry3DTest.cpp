/*
 * Checks how a 3D geometry with two optional parts is written to Properties, read back, compared
 * and copied. The presence of a part is mirrored by the presence of its sub-block: reading engages
 * or empties the part, and writing adds or removes the block. Changes inside a part travel up
 * through the owning object's signals, and a copy must have parts and signal connections of its
 * own. The last test uses the parts alone, as components with their own id and parameters.
 */
#include "us/sweep/FrameGeometry3D.h"

#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;

TEST(FrameGeometry3D, DefaultWritesOnlyTheDepths)
{
	FrameGeometry3D g;
	EXPECT_EQ(g.id(), "FrameGeometry3D");
	Properties p;
	g.configuration(&p);
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"beamStartDepth", "beamEndDepth"}));
	// The fallback of 0.0 differs from the expected default, so a missing key cannot pass
	// unnoticed.
	EXPECT_EQ(p.param<double>("beamStartDepth", 0.0), 50.0);
	EXPECT_EQ(p.param<double>("beamEndDepth", 0.0), 140.0);
	EXPECT_EQ(p.numSubProperties(), 0u);
}

TEST(FrameGeometry3D, OptionalPartsAppearAndGoWithTheirSubBlocks)
{
	Properties block;
	// Only some values are given, both here and in the sub-block. What is left out must come from
	// the defaults, such as the end depth of 140.
	block.setParam("beamStartDepth", 20.0);
	Properties* convexBlock = block.addSubProperties("convex");
	convexBlock->setParam("steeringLateralSpan", 60.0);
	convexBlock->setParam("pyramidMode", true);

	FrameGeometry3D g;
	int changes = 0;
	// Connected before the first configure, so engaging the part may already count. That is why
	// the later check compares with a saved count instead of a fixed number.
	g.convex.changed.connect([&] { ++changes; });
	g.configure(&block);
	// Fatal, because the checks below dereference the optional part.
	ASSERT_TRUE(g.convex.has_value());
	EXPECT_FALSE(g.scanlineDimensions.has_value());
	EXPECT_EQ(g.beamStartDepth.value(), 20.0);
	EXPECT_EQ(g.beamEndDepth.value(), 140.0);
	// Engaged from the defaults, then the sub-block's values.
	EXPECT_EQ(g.convex->steeringLateralMin.value(), -35.0);
	EXPECT_EQ(g.convex->steeringLateralSpan.value(), 60.0);
	EXPECT_EQ(g.convex->steeringElevationalMin.value(), -35.0);
	EXPECT_EQ(g.convex->steeringElevationalSpan.value(), 70.0);
	EXPECT_EQ(g.convex->zAxialMin.value(), 10.0);
	EXPECT_TRUE(g.convex->pyramidMode.value());

	Properties written;
	g.configuration(&written);
	const Properties* sub = written.subProperties("convex");
	ASSERT_NE(sub, nullptr);
	EXPECT_EQ(sub->attribute("doNotDeleteIfEmpty"), "1");
	// All six parameters are written, including those that kept their defaults, although the input
	// block held only two.
	EXPECT_EQ(sub->numParams(), 6u);

	// A block without "convex" empties the part and says so; writing then
	// removes the stale sub-block from the target.
	const int before = changes;
	Properties withoutConvex;
	withoutConvex.setParam("beamStartDepth", 20.0);
	g.configure(&withoutConvex);
	EXPECT_FALSE(g.convex.has_value());
	EXPECT_GT(changes, before);
	// Writes into the same target as before, which still holds the "convex" block from the first
	// write.
	g.configuration(&written);
	EXPECT_EQ(written.subProperties("convex"), nullptr);
}

TEST(FrameGeometry3D, ScanlineDimensionsRoundTrip)
{
	FrameGeometry3D g;
	// The reference points into the optional part and stays valid only while that part is engaged.
	auto& dims = g.scanlineDimensions.emplace();
	dims.numSamples = 512;
	dims.numBeamsLateral = 64;
	dims.numBeamsElevational = 32;
	g.beamEndDepth = 120.0;

	Properties p;
	g.configuration(&p);
	const Properties* sub = p.subProperties("scanlineDimensions");
	ASSERT_NE(sub, nullptr);
	EXPECT_EQ(sub->param<int>("numSamples", 0), 512);
	EXPECT_EQ(sub->attribute("doNotDeleteIfEmpty"), "1");

	FrameGeometry3D read;
	read.configure(&p);
	EXPECT_TRUE(read == g);
	// Reading must not engage a part for which the block has no entry.
	EXPECT_FALSE(read.convex.has_value());
}

TEST(FrameGeometry3D, EqualityAndCopiesAreExactAndDeep)
{
	FrameGeometry3D a;
	FrameGeometry3D b;
	EXPECT_TRUE(a == b);
	a.scanlineDimensions.emplace();
	b.scanlineDimensions.emplace();
	EXPECT_TRUE(a == b);
	b.scanlineDimensions->numSamples = 1;
	EXPECT_TRUE(a != b);
	b.scanlineDimensions->numSamples = 0;
	b.convex.emplace();
	EXPECT_FALSE(a == b);

	FrameGeometry3D nan;
	// Depths compare as floating-point numbers, not bit by bit: NaN makes a geometry unequal even
	// to itself, while 0.0 and -0.0 are equal despite their different bits.
	nan.beamStartDepth = std::numeric_limits<double>::quiet_NaN();
	EXPECT_FALSE(nan == nan);
	FrameGeometry3D zero;
	zero.beamStartDepth = 0.0;
	FrameGeometry3D negativeZero;
	negativeZero.beamStartDepth = -0.0;
	EXPECT_TRUE(zero == negativeZero);

	// A copy owns its parts and keeps forwarding their changes.
	b.convex->zAxialMin = 12.0;
	FrameGeometry3D copy(b);
	EXPECT_TRUE(copy == b);
	int changes = 0;
	copy.parameterChanged.connect([&](ParameterBase*) { ++changes; });
	// Changes the copy from 12 to 13. The source must keep 12, and the signal must come from the
	// copy, which shows that its part is neither shared nor still wired to the source.
	copy.convex->zAxialMin = 13.0;
	EXPECT_EQ(b.convex->zAxialMin.value(), 12.0);
	EXPECT_GT(changes, 0);
	Properties p;
	copy.configuration(&p);
	EXPECT_EQ(p.subProperties("convex")->param<double>("zAxialMin", 0.0), 13.0);

	// Assignment engages, copies or empties each part to match.
	copy = a;
	EXPECT_TRUE(copy == a);
	EXPECT_FALSE(copy.convex.has_value());

	// The component interface of the platform.
	auto cloned = b.clone();
	EXPECT_TRUE(cloned->equals(b));
	EXPECT_TRUE(cloned->assign(a));
	EXPECT_TRUE(cloned->equals(a));
}

TEST(FrameGeometry3D, PartsAreComponentsOfTheirOwn)
{
	ScanlineConfiguration3D s;
	EXPECT_EQ(s.id(), "ScanlineConfiguration3D");
	Properties p;
	s.configuration(&p);
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"numSamples", "numBeamsLateral", "numBeamsElevational"}));

	FrameGeometryConvex3D c;
	EXPECT_EQ(c.id(), "FrameGeometryConvex3D");
	Properties q;
	c.configuration(&q);
	EXPECT_EQ(q.paramKeys(), (std::vector<std::string>{"steeringLateralMin", "steeringLateralSpan",
														"steeringElevationalMin", "steeringElevationalSpan",
														"zAxialMin", "pyramidMode"}));
	FrameGeometryConvex3D d(c);
	d.pyramidMode = true;
	EXPECT_TRUE(c != d);
	d = c;
	EXPECT_TRUE(c == d);
}
