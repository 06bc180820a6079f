/*
 * Checks how ultrasound metadata is written to and read from a Properties tree, and how two
 * objects compare. A helper fills an object with values that the tests send through
 * configuration() and configure(), then compare with the equality operators. The round trip
 * therefore leans on the equality that the last test covers on its own.
 */
#include "us/sweep/UltrasoundMetadata.h"

#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

UltrasoundMetadata everyField()
{
	UltrasoundMetadata m;
	m.scanMode = 3;
	m.device = "Scanner";
	m.probe = "C5-2";
	m.preset = "Abdomen";
	// This flag and the next are the opposites of their defaults, so a key lost in writing or
	// reading shows up as a difference.
	m.scanConverted = false;
	m.imageEnhanced = true;
	m.numberOfBeams = 128;
	m.samplesPerBeam = 2048;
	m.startDepth = 5;
	m.endDepth = 145.5;
	m.focalDepth = 60;
	m.brightness = 0.1;
	m.dynamicRange = 60;
	m.frequency = 3.5;
	m.speedOfSound = 1540;
	m.roi = {1, 2, 300, 400};
	return m;
}

}    // namespace

TEST(UltrasoundMetadata, DefaultWritesOnlyTheAlwaysWrittenKeys)
{
	Properties p;
	UltrasoundMetadata().configuration(&p);
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"scanMode", "scanConverted", "imageEnhanced"}));
	EXPECT_EQ(p.paramValue<int>("scanMode"), 0);
	EXPECT_EQ(p.paramValue<bool>("scanConverted"), true);
	EXPECT_EQ(p.paramValue<bool>("imageEnhanced"), false);
	EXPECT_EQ(UltrasoundMetadata().id(), "UltrasoundMetadata");
}

TEST(UltrasoundMetadata, RoundTripsAndReadsOverExistingValues)
{
	const auto full = everyField();
	Properties p;
	full.configuration(&p);
	// The depth is derived, here 145.5 - 5 = 140.5, and is not stored under a key of its own.
	EXPECT_FALSE(p.hasParam("depth"));
	UltrasoundMetadata read;
	read.configure(&p);
	EXPECT_EQ(read, full);
	EXPECT_DOUBLE_EQ(read.depth(), 140.5);

	// A sparse tree leaves what it does not hold, except the always-written keys.
	Properties sparse;
	// A default object still writes three keys, so reading it resets scan mode 3 to 0 and flips
	// both flags, while the device and region survive.
	UltrasoundMetadata().configuration(&sparse);
	auto target = everyField();
	target.configure(&sparse);
	EXPECT_EQ(target.device, "Scanner");
	EXPECT_EQ(target.roi.size(), 4u);
	EXPECT_EQ(target.scanMode, 0);
	EXPECT_TRUE(target.scanConverted);
	EXPECT_FALSE(target.imageEnhanced);
}

TEST(UltrasoundMetadata, OlderDepthKey)
{
	struct Case
	{
		std::optional<double> start;
		double start_, end;
	};
	// The older key holds the end depth, not an extent: start 5 with depth 40 ends at 40, not 45.
	const Case cases[] = {{std::nullopt, 0, 40}, {5.0, 5, 40}};
	for (const auto& c : cases)
	{
		Properties p;
		p.setParam("depth", 40.0);
		if (c.start)
			p.setParam("startDepth", *c.start);
		UltrasoundMetadata m;
		// A stale start shows that reading the older key without a start resets it to 0 instead of
		// leaving 99.
		m.startDepth = 99;
		m.configure(&p);
		EXPECT_EQ(m.startDepth, c.start_);
		EXPECT_EQ(m.endDepth, c.end);
		Properties written;
		m.configuration(&written);
		EXPECT_FALSE(written.hasParam("depth"));
		EXPECT_EQ(written.paramValue<double>("endDepth"), 40.0);
		// A start of 0 is left out when writing.
		EXPECT_EQ(written.hasParam("startDepth"), c.start_ != 0);
	}
}

TEST(UltrasoundMetadata, EqualityIsFieldByField)
{
	auto a = everyField();
	auto b = everyField();
	EXPECT_TRUE(a == b);
	b.roi.push_back(0);
	EXPECT_TRUE(a != b);
	a.frequency = std::numeric_limits<double>::quiet_NaN();
	const auto copy = a;
	EXPECT_FALSE(copy == a) << "NaN never equals, itself included";
	EXPECT_TRUE(everyField().equals(everyField()));

	auto moved = everyField();
	UltrasoundMetadata target(std::move(moved));
	EXPECT_EQ(target, everyField());
}
