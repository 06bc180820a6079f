/*
 * Checks that a factory filled by registerLearningOperations builds the learning operations by
 * name. Each test registers into a factory of its own, calls create with or without settings, and
 * casts the result back to its concrete class to read the parameters. Refused settings are
 * expected to leave create as a ParamException. The last test covers a name that is registered
 * twice, which depends on the flags the factory was built with.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/ml/ParamException.h"
#include "us/learning/FrameFromVolumeOperation.h"
#include "us/learning/LearningOperations.h"
#include "us/learning/RandomFrameFromVolumeOperation.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

TEST(LearningOperationCreators, WithoutSettingsGiveTheDefaults)
{
	ML::OperationFactory factory;
	registerLearningOperations(factory);
	EXPECT_EQ(factory.registeredTypes(), (std::vector<std::string>{"FrameFromVolume", "RandomFrameFromVolume"}));

	auto plain = factory.create("FrameFromVolume", std::nullopt);
	auto* frames = dynamic_cast<FrameFromVolumeOperation*>(plain.get());
	ASSERT_NE(frames, nullptr);
	EXPECT_EQ(frames->angles.value(), std::vector<double>{60.0});

	auto random = factory.create("RandomFrameFromVolume", std::nullopt);
	auto* randomFrames = dynamic_cast<RandomFrameFromVolumeOperation*>(random.get());
	ASSERT_NE(randomFrames, nullptr);
	// The range starts as 0 to 0, so a draw has one possible result whatever the random engine
	// yields.
	EXPECT_EQ(randomFrames->anglesRange.value(), Eigen::Vector2d::Zero());
	EXPECT_EQ(randomFrames->probability.value(), 1.0);
	// So every item is cut at 0°.
	ML::DataItem item;
	// An empty image set leaves nothing to cut, so process runs here without a GPU context and
	// still draws its angle.
	item.set("image", std::make_shared<ML::DataElement>(std::make_shared<SharedImageSet>()));
	for (unsigned seed : {1u, 2u, 3u})
	{
		// Several seeds show that the 0° comes from the range and not from one lucky draw.
		randomFrames->seedRandomEngine(seed);
		randomFrames->process(item);
		EXPECT_EQ(randomFrames->operation().angles.value(), std::vector<double>{0.0});
	}
}

TEST(LearningOperationCreators, ConfigureFromSettingsAndLetRefusedValuesReachTheCaller)
{
	ML::OperationFactory factory;
	registerLearningOperations(factory);
	Properties settings;
	settings.setParamText("angles", "0 45 90");
	settings.setParamText("output_size", "128 64");
	auto plain = factory.create("FrameFromVolume", settings);
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(dynamic_cast<FrameFromVolumeOperation&>(*plain).angles.value(), (std::vector<double>{0.0, 45.0, 90.0}));

	Properties random;
	random.setParamText("angles_range", "-20 20");
	random.setParamText("probability", "0.3");
	auto randomFrames = factory.create("RandomFrameFromVolume", random);
	ASSERT_NE(randomFrames, nullptr);
	EXPECT_EQ(dynamic_cast<RandomFrameFromVolumeOperation&>(*randomFrames).probability.value(), 0.3);

	struct Case
	{
		const char* name;
		const char* key;
		const char* text;
		const char* message;
	};
	// The expected messages differ by cause: "wide" fails while being parsed, whereas a
	// probability of "2" is read as a number and then refused as a value.
	const Case refused[] = {
		{"FrameFromVolume", "output_size", "wide", "Parameter 'output_size' could not be parsed, please check the syntax"},
		{"FrameFromVolume", "angles", "", "Parameter 'angles' cannot take the value ''"},
		{"RandomFrameFromVolume", "angles_range", "90 0", "the lower bound exceeds the upper"},
		{"RandomFrameFromVolume", "probability", "2", "Parameter 'probability' cannot take the value '2'"},
	};
	for (const Case& c : refused)
	{
		SCOPED_TRACE(std::string(c.name) + " " + c.key);
		Properties bad;
		// Good values for both required keys come first, so the case's own key is the only thing
		// wrong. For the "angles" case the later call replaces "10" with the empty text.
		bad.setParamText("angles", "10");
		bad.setParamText("angles_range", "0 10");
		bad.setParamText(c.key, c.text);
		try
		{
			factory.create(c.name, bad);
			// ADD_FAILURE does not leave the loop, so the remaining cases still run.
			ADD_FAILURE() << "created";
		}
		catch (const ML::ParamException& e)
		{
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
		}
	}
	// A missing required setting is a refused value as well.
	EXPECT_THROW(factory.create("FrameFromVolume", Properties()), ML::ParamException);
	EXPECT_THROW(factory.create("RandomFrameFromVolume", Properties()), ML::ParamException);
}

TEST(LearningOperationCreators, ASecondRegistrationKeepsTheFirstUnlessTheFactoryAllowsIt)
{
	// Its product is recognised by the log domain "Other", which tells a replaced creator from a
	// kept one.
	auto other = [](std::optional<const Properties>) { return std::make_unique<ML::Operation>("Other"); };
	{
		ML::OperationFactory factory;
		registerLearningOperations(factory);
		// Capturing starts after the first registration, so the warning found below can only stem
		// from the second.
		Log::CaptureSink log(Log::Info);
		EXPECT_FALSE(factory.registerType("FrameFromVolume", other));
		EXPECT_TRUE(log.contains(Log::Warning, "Skipping type registration: 'FrameFromVolume' is already registered"));
		// The temporary pointer returned by create lives until the end of the full expression, so
		// the cast result is compared while its object still exists.
		EXPECT_NE(dynamic_cast<FrameFromVolumeOperation*>(factory.create("FrameFromVolume", std::nullopt).get()), nullptr);
		// Registering the plug-in's operations again changes nothing.
		registerLearningOperations(factory);
		EXPECT_EQ(factory.registeredTypes(), (std::vector<std::string>{"FrameFromVolume", "RandomFrameFromVolume"}));
	}
	ML::OperationFactory replacing(ML::OperationFactory::AllowReRegistration | ML::OperationFactory::Verbose);
	// The sink has to exist before the registration, because the verbose message is logged during
	// that call.
	Log::CaptureSink log(Log::Info);
	registerLearningOperations(replacing);
	EXPECT_TRUE(log.contains(Log::Info, "Registering type: FrameFromVolume"));
	EXPECT_TRUE(replacing.registerType("FrameFromVolume", other));
	EXPECT_TRUE(log.contains(Log::Warning, "Re-registration: 'FrameFromVolume' is already registered"));
	EXPECT_EQ(replacing.create("FrameFromVolume", std::nullopt)->logDomain(), "Other");
}
