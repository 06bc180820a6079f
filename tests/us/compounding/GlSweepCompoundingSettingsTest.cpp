/*
 * Checks how the compounding's settings are stored, written, read back and refused, without ever
 * running compute(). Values travel through Properties: configuration() writes them and configure()
 * reads them, and a missing or refused key leaves the present value alone. Refusals while reading
 * are gathered by a collector and messages from setters by a log sink, both of which must exist
 * before the call they watch. The last part concerns which data lists an algorithm can be created
 * from.
 */
#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Talvoren::US {
namespace {

TEST(GlSweepCompoundingSettings, ConfigurationWritesBackwardKeysOnlyInBackwardMode)
{
	auto sweep = US::Test::makeSweep(4);
	struct Case
	{
		GlSweepCompounding::Mode mode;
		double spacing;
		bool backwardKeys;
		bool spacingKey;
	};
	const Case cases[] = {
	    {GlSweepCompounding::GPU, 0.0, false, false},
	    {GlSweepCompounding::GPU_NEAREST, 0.4, false, true},
	    {GlSweepCompounding::GPU_BACKWARD, 0.4, true, true},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.mode);
		GlSweepCompounding source(*sweep);
		source.setMode(c.mode);
		source.setBackgroundIntensity(12.0);
		// The thickness is set in all modes, also where it has no effect, to show that the mode
		// and not the value decides whether the key is written.
		source.setFrameThickness(2.5);
		source.setSpacing(c.spacing);
		source.setBoundingBoxMode(GlSweepCompounding::MINIMAL_FIT);
		Properties p;
		source.configuration(&p);
		EXPECT_EQ(p.hasParam("backgroundIntensity"), c.backwardKeys);
		EXPECT_EQ(p.hasParam("frameThickness"), c.backwardKeys);
		EXPECT_EQ(p.hasParam("spacing"), c.spacingKey);
		EXPECT_TRUE(p.hasParam("maximumBlendingDistance"));

		GlSweepCompounding target(*sweep);
		// Both values differ from the source's, so a kept value can be told from one that was
		// read. In the GPU case neither key is written and the target stays at 3 and 0.7;
		// GPU_NEAREST passes on the spacing of 0.4 but no background.
		target.setBackgroundIntensity(3.0);
		target.setSpacing(0.7);
		target.configure(&p);
		EXPECT_EQ(target.mode(), c.mode);
		EXPECT_EQ(target.boundingBoxMode(), GlSweepCompounding::MINIMAL_FIT);
		EXPECT_DOUBLE_EQ(target.backgroundIntensity(), c.backwardKeys ? 12.0 : 3.0);
		EXPECT_DOUBLE_EQ(target.spacing(), c.spacingKey ? 0.4 : 0.7);
	}
}

// The volume takes the frames' pixel type: a background it cannot hold is
// refused, keeping the value before, instead of being clamped unseen; so is
// a fraction on whole-numbered frames, which was cut to the number below.
TEST(GlSweepCompoundingSettings, ABackgroundTheFramesTypeCannotHoldIsRefused)
{
	auto sweep = US::Test::makeSweep(3);
	ASSERT_EQ(sweep->img(0)->descriptor().pixelType(), 5121);    // 8-bit unsigned
	struct Case
	{
		const char* value;
		double taken;    // 3 (the value before): refused
	};
	// 0 and 255 are the ends of the range, -1 and 256 the first whole numbers beyond them. 17.5
	// lies within the range and fails only for its fraction.
	const Case cases[] = {{"0", 0.0}, {"255", 255.0}, {"17.5", 3.0}, {"17", 17.0}, {"256", 3.0}, {"-1", 3.0}, {"1e300", 3.0}, {"nan", 3.0}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.value);
		GlSweepCompounding algorithm(*sweep);
		algorithm.setBackgroundIntensity(3.0);
		Properties p;
		p.setParam("backgroundIntensity", std::string(c.value));
		SettingRefusals::Collector refusals;
		algorithm.configure(&p);
		EXPECT_DOUBLE_EQ(algorithm.backgroundIntensity(), c.taken);
		// An expected value of 3 doubles as the sign of a refusal, so 3 itself cannot be added as
		// an accepted case.
		EXPECT_EQ(refusals.refusals().size(), c.taken == 3.0 ? 1u : 0u);
	}
}

TEST(GlSweepCompoundingSettings, GuardedSettersRefuseWithTheirMessages)
{
	auto a = US::Test::makeSweep(3);
	auto b = US::Test::makeSweep(3);
	SharedImageSet container;
	// One sink gathers the messages of the whole test; the expected texts all differ, so an
	// earlier one cannot stand in for a later one.
	Log::CaptureSink capture;

	GlSweepCompounding single(*a);
	single.setFrameThickness(1.5);
	EXPECT_TRUE(capture.contains(Log::Warning, "Setting frame thickness has no effect if mode is not GPU_BACKWARD."));
	// The warning does not stop the setter: the value is stored all the same.
	EXPECT_DOUBLE_EQ(single.frameThickness(), 1.5);
	single.setIndividualCompoundings(true);
	single.setContainerImage(&container);    // one sweep: accepted even so
	EXPECT_EQ(single.containerImage(), &container);
	// Refused although it passes false: while a container is set the flag cannot be changed, so it
	// stays true.
	single.setIndividualCompoundings(false);
	EXPECT_TRUE(capture.contains(Log::Error, "Can not enable individual compounding mode when a container image is set."));
	EXPECT_TRUE(single.individualCompoundings());
	// Taking the output drops the reference to the container, even though nothing was computed.
	single.takeOutput();
	EXPECT_EQ(single.containerImage(), nullptr);

	// Null entries are dropped and the order of the others is kept. A list with nothing but null
	// leaves no sweep and throws, as the last line checks.
	GlSweepCompounding both(std::vector<UltrasoundSweep*>{nullptr, a.get(), b.get()});
	EXPECT_EQ(both.sweeps(), (std::vector<UltrasoundSweep*>{a.get(), b.get()}));
	both.setIndividualCompoundings(true);
	both.setContainerImage(&container);
	EXPECT_TRUE(capture.contains(Log::Error, "Can not set a container image if individual compounding mode is enabled."));
	EXPECT_EQ(both.containerImage(), nullptr);

	EXPECT_THROW(GlSweepCompounding(std::vector<UltrasoundSweep*>{static_cast<UltrasoundSweep*>(nullptr)}), std::invalid_argument);
}

TEST(GlSweepCompoundingSettings, CompatibleWithSweepsOnly)
{
	auto a = US::Test::makeSweep(3);
	auto b = US::Test::makeSweep(3);
	auto c = US::Test::makeSweep(3);
	SharedImageSet other;
	// The modality alone is not enough: an ultrasound image set that is not a sweep makes the
	// whole list incompatible.
	other.setModality(Data::Ultrasound);

	DataList three;
	three.add(b.get());
	three.add(a.get());
	three.add(c.get());
	Algorithm* created = nullptr;
	ASSERT_TRUE(GlSweepCompounding::createCompatible(three, &created));
	// The caller owns the created algorithm. It is taken over before the next fatal check, which
	// could leave the test early.
	std::unique_ptr<Algorithm> owned(created);
	auto* algorithm = dynamic_cast<GlSweepCompounding*>(owned.get());
	ASSERT_TRUE(algorithm);
	EXPECT_EQ(algorithm->sweeps(), (std::vector<UltrasoundSweep*>{b.get(), a.get(), c.get()}));

	DataList mixed;
	mixed.add(a.get());
	mixed.add(&other);
	EXPECT_FALSE(GlSweepCompounding::createCompatible(mixed, nullptr));
	DataList none;
	EXPECT_FALSE(GlSweepCompounding::createCompatible(none, nullptr));
}

// Printed settings write 0 for no blending, so 0 reads back as none; a
// negative distance in the settings is refused and changes nothing, while
// the setter still takes anything not above 0 as none.
TEST(GlSweepCompoundingSettings, ABlendingDistanceOfZeroOrLessMeansNone)
{
	auto sweep = US::Test::makeSweep(4);
	for (const double value : {0.0, -1.0, 2.5})
	{
		SCOPED_TRACE(value);
		GlSweepCompounding algorithm(*sweep);
		// Starting from 1 tells the outcomes apart: -1 is refused and leaves 1, 0 clears it to
		// none, and 2.5 replaces it.
		algorithm.setMaximumBlendingDistance(1.0);
		Properties p;
		p.setParam("maximumBlendingDistance", value);
		SettingRefusals::Collector collector;
		algorithm.configure(&p);
		EXPECT_EQ(collector.refusals().size(), value < 0.0 ? 1u : 0u);
		EXPECT_EQ(algorithm.maximumBlendingDistance(), value < 0.0 ? std::optional<double>(1.0)
		                                               : value > 0.0 ? std::optional<double>(value) : std::nullopt);
		// The setter has no refusal: -1, which configure() just turned down, means none here.
		algorithm.setMaximumBlendingDistance(value);
		EXPECT_EQ(algorithm.maximumBlendingDistance(), value > 0.0 ? std::optional<double>(value) : std::nullopt);
	}
}

}    // namespace
}    // namespace Talvoren::US
