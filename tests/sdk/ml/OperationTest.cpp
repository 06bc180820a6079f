#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/OperationException.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/ml/ParamException.h"
#include "sdk/ml/ParameterReading.h"
#include "sdk/ml/ReplaceLabelsValuesOperation.h"
#include "sdk/ml/ResampleOperation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

using namespace Talvoren;
using namespace Talvoren::ML;

namespace {

/// A label map of 8-bit frames holding the labels 0, 1 and 2 in bands (with
/// `step` 1; other steps give the values 0, step and 2·step).
std::shared_ptr<SharedImageSet> labelMap(int frames = 2, int step = 1)
{
	auto set = std::make_shared<SharedImageSet>();
	for (int f = 0; f < frames; ++f)
	{
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, 30, 20));
		for (int y = 0; y < 20; ++y)
			for (int x = 0; x < 30; ++x)
				image->at(x, y) = static_cast<uint8_t>((x + y + f) % 3 * step);
		image->setSpacing(Eigen::Vector3d(0.4, 0.4, 1.0), true);
		const int i = set->add(std::static_pointer_cast<MemImage>(image));
		set->setMatrix(Pose::eulerToMat(std::vector<double>{5.0, 3.0 * f, -2.0, 10.0, 0.0, -7.0 * f}), i);
	}
	set->setModality(Data::Label);
	return set;
}

std::vector<int> values(const SharedImageSet& set, int frame)
{
	std::vector<int> v;
	const MemImage* mem = set.mem(frame);
	for (int y = 0; y < mem->height(); ++y)
		for (int x = 0; x < mem->width(); ++x)
			v.push_back(static_cast<int>(mem->valueAsDouble(x, y)));
	return v;
}

/// Exposes the protected helpers of the base.
class ProbeOperation : public Operation
{
public:
	ProbeOperation()
		: Operation("ProbeOperation", ProcessingPolicy::Everything)
	{
	}
	void warn(const std::string& message) { warnOperationUnexpectedBehaviour(message); }
	std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override
	{
		++processed;
		return input;
	}
	int processed = 0;
};

}    // namespace

// The target spacing's change signal fires once per change, whether set in
// code or read from settings, and not at all when the value stays.
TEST(ResampleOperation, TheSpacingSignalsEachChangeOnce)
{
	ResampleOperation resample(Eigen::Vector3d(0.3, 0.3, 1.0));
	int signals = 0;
	resample.targetSpacing.changed.connect([&] { ++signals; });
	struct Step
	{
		const char* name;
		std::function<void()> change;
		int signals;
		Eigen::Vector3d spacing;
	};
	const Step steps[] = {
		{"DoubledInCode", [&] { resample.targetSpacing = Eigen::Vector3d(resample.targetSpacing.value() * 2.0); }, 1, {0.6, 0.6, 2.0}},
		{"SetUnchanged", [&] { resample.targetSpacing = Eigen::Vector3d(0.6, 0.6, 2.0); }, 0, {0.6, 0.6, 2.0}},
		{"ReadAsOneNumber", [&] {
			 Properties p;
			 p.setParamText("target_spacing", "0.5");
			 EXPECT_TRUE(resample.configure(p));
		 },
			1, {0.5, 0.5, 0.5}},
		{"ReadUnchanged", [&] {
			 Properties p;
			 p.setParamText("target_spacing", "0.5 0.5 0.5");
			 EXPECT_TRUE(resample.configure(p));
		 },
			0, {0.5, 0.5, 0.5}},
	};
	for (const Step& step : steps)
	{
		SCOPED_TRACE(step.name);
		signals = 0;
		step.change();
		EXPECT_EQ(signals, step.signals);
		EXPECT_TRUE(resample.targetSpacing.value().isApprox(step.spacing));
	}
}

TEST(ResampleOperation, RefusesSpacingsThatAreNotPositiveNumbers)
{
	for (const char* text : {"0", "1 -1 1", "a b c", "1 2 3 4", "", "inf"})
	{
		SCOPED_TRACE(text);
		ResampleOperation resample(Eigen::Vector3d(0.3, 0.3, 1.0));
		Properties p;
		p.setParamText("target_spacing", text);
		Log::CaptureSink log(Log::Error);
		EXPECT_FALSE(resample.configure(p));
		EXPECT_EQ(resample.targetSpacing.value(), Eigen::Vector3d(0.3, 0.3, 1.0));
		EXPECT_EQ(log.count(Log::Error), 1u);
	}
}

// A spacing beyond the frames' extent once gave one pixel per axis spread
// over the whole frame, and a run that looked like any other. Frames of
// 12 mm × 8 mm: half a pixel's width still rounds to one pixel.
TEST(ResampleOperation, RefusesASpacingThatLeavesLessThanOnePixel)
{
	struct Case
	{
		Eigen::Vector3d spacing;
		const char* said;    // empty: resampled
	};
	const Case cases[] = {
		{{1e300, 0.4, 1.0}, "the value 1e+300 mm of 'target_spacing' along x leaves less than one pixel of image 0, which spans 12 mm"},
		{{0.4, 17.0, 1.0}, "the value 17 mm of 'target_spacing' along y leaves less than one pixel"},
		{{0.4, 15.0, 1.0}, ""},
		{{0.4, 0.4, 1e300}, ""},    // frames have no extent along z to resample
	};
	const auto input = labelMap();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.spacing.transpose());
		ResampleOperation resample(c.spacing);
		if (*c.said)
		{
			try
			{
				resample.process(input);
				ADD_FAILURE() << "resampled";
			}
			catch (const OperationException& e)
			{
				EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
			}
			continue;
		}
		const std::shared_ptr<SharedImageSet> output = resample.process(input);
		ASSERT_TRUE(output);
		EXPECT_GE(output->mem(0)->height(), 1);
	}
}

// A spacing a thousand times finer than meant once made frames of a hundred
// million pixels, and a bone model ran on them for over ten minutes and
// gigabytes. Such frames are refused before anything is resampled. Frames of
// 110 mm × 65 mm in 4 × 3 pixels (the size counts, not the pixels given).
TEST(ResampleOperation, RefusesFramesTooLargeToPredictOn)
{
	struct Case
	{
		Eigen::Vector3d spacing;
		const char* said;    // empty: resampled
	};
	const Case cases[] = {
		{{1e-4, 0.6, 1.0},
			"the spacing 0.0001 × 0.6 × 1 mm of 'target_spacing' would make image 0 (110 × 65 mm) 1100000 × 108 pixels, 118.8 million values, "
			"above the 4.2 million a resampled frame may have"},
		{{0.6, 1e-4, 1.0}, "183 × 650000 pixels"},
		{{0.6, 2e-4, 1.0}, "183 × 325000 pixels"},    // once 12 GB through a bone model
		{{0.009, 0.009, 1.0}, "12222 × 7222 pixels"},
		{{0.02, 0.02, 1.0}, "5500 × 3250 pixels, 17.9 million values"},    // once 4.1 GB and minutes
		{{0.6, 0.6, 1e-9}, ""},       // frames have no extent along z to resample
		{{0.055, 0.05, 1.0}, ""},     // 2000 × 1300 pixels
	};
	auto input = std::make_shared<SharedImageSet>();
	for (int f = 0; f < 2; ++f)
	{
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, 4, 3));
		image->setSpacing(Eigen::Vector3d(27.5, 65.0 / 3.0, 1.0), true);
		input->add(std::static_pointer_cast<MemImage>(image));
	}
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.spacing.transpose());
		ResampleOperation resample(c.spacing);
		if (*c.said)
		{
			try
			{
				resample.process(input);
				ADD_FAILURE() << "resampled";
			}
			catch (const OperationException& e)
			{
				if (std::string(e.what()).find(c.said) == std::string::npos)
					ADD_FAILURE() << e.what();
			}
			continue;
		}
		const std::shared_ptr<SharedImageSet> output = resample.process(input);
		ASSERT_TRUE(output);
		EXPECT_EQ(output->mem(0)->width(), std::lround(110.0 / c.spacing.x()));
	}
}

// Resampled frames keep their extent, centre and pose, so a map predicted on
// them lies over the original pixels; label maps keep their labels.
TEST(ResampleOperation, FramesKeepTheirExtentCentreAndPose)
{
	const auto labels = labelMap();
	auto grey = labelMap(2, 100);
	grey->setModality(Data::Ultrasound);
	for (const auto& input : {labels, grey})
	{
		SCOPED_TRACE(input->modality());
		ResampleOperation resample(Eigen::Vector3d(0.7, 0.7, 1.0));
		const std::shared_ptr<SharedImageSet> output = resample.process(input);
		ASSERT_TRUE(output);
		ASSERT_NE(output, input);
		ASSERT_EQ(output->size(), 2);
		for (int i = 0; i < 2; ++i)
		{
			const MemImage* in = input->mem(i);
			const MemImage* out = output->mem(i);
			EXPECT_EQ(out->dimensions(), Eigen::Vector3i(17, 11, 1));    // 12 mm / 0.7 and 8 mm / 0.7, rounded
			EXPECT_NEAR(out->descriptor().extent().x(), in->descriptor().extent().x(), 1e-12);    // 12 mm
			EXPECT_NEAR(out->descriptor().extent().y(), in->descriptor().extent().y(), 1e-12);    // 8 mm
			EXPECT_EQ(output->matrix(i), input->matrix(i));
		}
		std::set<int> seen;
		for (int v : values(*output, 0))
			seen.insert(v);
		if (input->modality() == Data::Label)
		{
			EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
		}
		else
			EXPECT_GT(seen.size(), 3u);    // blended between the bands of 0, 100 and 200
		EXPECT_EQ(input->mem(0)->dimensions(), Eigen::Vector3i(30, 20, 1));
	}
}

TEST(ReplaceLabelsValuesOperation, ReplacesListedValuesAndOptionallyTheRest)
{
	struct Case
	{
		const char* name;
		std::vector<int> oldValues, newValues;
		std::optional<int> fallback;
		std::vector<int> expected;    // what 0, 1 and 2 become
	};
	const Case cases[] = {
		{"OneToZero", {1}, {0}, std::nullopt, {0, 0, 2}},
		{"OneToZeroOthersToFive", {1}, {0}, 5, {5, 0, 5}},
		{"Swapped", {1, 2}, {2, 1}, std::nullopt, {0, 2, 1}},
		{"Nothing", {}, {}, std::nullopt, {0, 1, 2}},
	};
	const auto input = labelMap();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ReplaceLabelsValuesOperation replace(c.oldValues, c.newValues, true, c.fallback);
		const auto output = replace.process(input->clone());
		ASSERT_TRUE(output);
		const std::vector<int> before = values(*input, 1), after = values(*output, 1);
		for (size_t i = 0; i < before.size(); ++i)
		{
			ASSERT_EQ(after[i], c.expected[static_cast<size_t>(before[i])]) << i;
		}
		EXPECT_EQ(output->modality(), Data::Label);
	}
	ReplaceLabelsValuesOperation mismatched({1, 2}, {0}, true);
	EXPECT_THROW(mismatched.process(input), OperationException);
	// A new value the pixels cannot hold would merge the label into another;
	// an old one matches no pixel, and the run would change nothing.
	const std::pair<int, int> unfit[] = {{2, 300}, {2, -5}, {300, 1}, {-1, 0}};
	for (const auto& [oldValue, newValue] : unfit)
	{
		SCOPED_TRACE(std::to_string(oldValue) + " to " + std::to_string(newValue));
		ReplaceLabelsValuesOperation outOfType({1, oldValue}, {0, newValue}, true);
		try
		{
			outOfType.process(input->clone());
			ADD_FAILURE() << "replaced";
		}
		catch (const OperationException& e)
		{
			const std::string key = oldValue == 2 ? "new_values" : "old_values";
			const std::string value = std::to_string(oldValue == 2 ? newValue : oldValue);
			EXPECT_NE(std::string(e.what()).find("the value " + value + " of '" + key + "' does not fit the 8-bit pixels"), std::string::npos)
				<< e.what();
		}
	}
}

// Registered parameters are read by `configure` and written by
// `configuration`, which a second operation reads back to the same values.
TEST(Operation, RegisteredParametersRoundTripThroughTheirConfiguration)
{
	Properties settings;
	settings.setParamText("old_values", "1 4");
	settings.setParamText("new_values", "0 2");
	settings.setParamText("default_value", "7");
	ReplaceLabelsValuesOperation first;
	ASSERT_TRUE(first.configure(settings));
	EXPECT_EQ(first.oldValues.value(), (std::vector<int>{1, 4}));
	EXPECT_EQ(first.defaultValue.value(), 7);
	ASSERT_EQ(first.parameters().size(), 3u);

	ReplaceLabelsValuesOperation second;
	ASSERT_TRUE(second.configure(first.configuration()));
	EXPECT_EQ(second.oldValues.value(), first.oldValues.value());
	EXPECT_EQ(second.newValues.value(), first.newValues.value());
	EXPECT_EQ(second.defaultValue.value(), first.defaultValue.value());
	EXPECT_TRUE(second.configuration().compareWith(first.configuration(), 16));

	// A copy has parameters of its own.
	ReplaceLabelsValuesOperation copy = first;
	Properties other;
	other.setParamText("old_values", "9");
	other.setParamText("new_values", "8");
	ASSERT_TRUE(copy.configure(other));
	EXPECT_EQ(copy.oldValues.value(), (std::vector<int>{9}));
	EXPECT_EQ(first.oldValues.value(), (std::vector<int>{1, 4}));

	// Counts that do not pair up, and values that are no whole numbers, are refused whole.
	for (auto [key, text] : std::vector<std::pair<std::string, std::string>>{{"old_values", "1 2 3"}, {"new_values", "0 x"}, {"default_value", "2.5"}})
	{
		SCOPED_TRACE(key + " = " + text);
		Properties refused;
		refused.setParamText(key, text);
		EXPECT_FALSE(first.configure(refused));
		EXPECT_EQ(first.oldValues.value(), (std::vector<int>{1, 4}));
		EXPECT_EQ(first.newValues.value(), (std::vector<int>{0, 2}));
		EXPECT_EQ(first.defaultValue.value(), 7);
	}
	// Settings that leave nothing to replace would copy every pixel as it is.
	Properties nothing;
	for (const char* key : {"old_values", "new_values", "default_value"})
		nothing.setParamText(key, "");
	Log::CaptureSink log(Log::Error);
	EXPECT_FALSE(first.configure(nothing));
	EXPECT_EQ(first.oldValues.value(), (std::vector<int>{1, 4}));
	EXPECT_EQ(first.defaultValue.value(), 7);
	ASSERT_GE(log.count(Log::Error), 1u);
	EXPECT_NE(log.entries().front().message.find("'old_values' and 'new_values' are both empty and there is no 'default_value'"), std::string::npos)
		<< log.entries().front().message;
	// A default value alone sets every pixel: something to do.
	Properties fill = nothing;
	fill.setParamText("default_value", "3");
	EXPECT_TRUE(first.configure(fill));
}

TEST(Operation, SeedsGiveTheirOwnSequences)
{
	auto draws = [](Operation& op) {
		std::vector<float> v;
		for (int i = 0; i < 8; ++i)
			v.push_back(op.randomGenerator().getUniformReal<float>(0.0f, 180.0f));
		return v;
	};
	ProbeOperation a, b, c;
	a.seedRandomEngine(42);
	b.seedRandomEngine(42);
	c.seedRandomEngine(43);
	const auto first = draws(a);
	EXPECT_EQ(first, draws(b));
	EXPECT_NE(first, draws(c));
	ProbeOperation copy = a;    // the copy goes on where the original is
	EXPECT_EQ(draws(copy), draws(a));
}

TEST(Operation, UnexpectedBehaviourWarnsOrFailsByTheFlag)
{
	ProbeOperation op;
	op.setRecordIdentifier("case 12");
	Log::CaptureSink log(Log::Warning);
	op.warn("No element to work on.");
	ASSERT_EQ(log.entries(Log::Warning, "ML.ProbeOperation").size(), 1u);
	EXPECT_EQ(log.entries()[0].message, "No element to work on. (record case 12)");
	op.setErrorOnUnexpectedBehaviour(true);
	try
	{
		op.warn("No element to work on.");
		FAIL() << "no exception";
	}
	catch (const OperationException& e)
	{
		EXPECT_STREQ(e.what(), "No element to work on. (record case 12)");
		EXPECT_EQ(e.operation(), "ProbeOperation");
	}
}

// A data item keeps its elements' order and target flags; `process` visits
// the elements its processing policy and active fields admit.
TEST(Operation, DataItemsKeepTheirOrderAndTargets)
{
	DataItem item;
	item.set("image", std::make_shared<DataElement>(labelMap(1)));
	item.set("label", std::make_shared<DataElement>(labelMap(1), true));
	item.set("boxes", std::make_shared<DataElement>(std::make_shared<BoundingBoxSet>()));
	item.set("image", std::make_shared<DataElement>(labelMap(1)));    // replaced in place
	ASSERT_EQ(item.size(), 3u);
	const std::vector<std::pair<std::string, bool>> expected{{"image", false}, {"label", true}, {"boxes", false}};
	for (size_t i = 0; i < expected.size(); ++i)
	{
		EXPECT_EQ(item.elements()[i].first, expected[i].first);
		EXPECT_EQ(item.elements()[i].second->isTarget(), expected[i].second);
	}
	EXPECT_EQ(item.get("boxes")->type(), ElementType::BoundingBoxes);
	EXPECT_FALSE(item.get("boxes")->images());

	struct Case
	{
		const char* name;
		ProcessingPolicy policy;
		std::optional<std::set<std::string>> fields;
		int processed;
	};
	const Case cases[] = {
		{"Everything", ProcessingPolicy::Everything, std::nullopt, 2},
		{"ButLabels", ProcessingPolicy::EverythingButLabels, std::nullopt, 1},
		{"OnlyLabels", ProcessingPolicy::OnlyLabels, std::nullopt, 1},
		{"ActiveFieldsOnly", ProcessingPolicy::Everything, std::set<std::string>{"label"}, 1},
		{"NoActiveField", ProcessingPolicy::Everything, std::set<std::string>{}, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ProbeOperation op;
		op.setProcessingPolicy(c.policy);
		op.setActiveFields(c.fields);
		op.process(item);
		EXPECT_EQ(op.processed, c.processed);
	}

	// Replacing labels only in targets leaves the image element as it was.
	const auto image = item.get("image")->images();
	ReplaceLabelsValuesOperation({1}, {0}, true).process(item);
	EXPECT_EQ(item.get("image")->images(), image);
	EXPECT_EQ(values(*item.get("label")->images(), 0)[1], 0);
}

TEST(OperationFactory, KeepsTheFirstCreatorUnlessReRegistrationIsAllowed)
{
	OperationFactory factory;
	auto named = [](const char* name) {
		return std::function<std::unique_ptr<Operation>(std::optional<const Properties>)>(
			[name](std::optional<const Properties>) { return std::make_unique<Operation>(name); });
	};
	Log::CaptureSink log(Log::Info);
	EXPECT_TRUE(factory.registerType("Step", named("First")));
	EXPECT_FALSE(factory.registerType("Step", named("Second")));
	EXPECT_TRUE(log.contains(Log::Warning, "Skipping type registration: 'Step' is already registered"));
	EXPECT_EQ(factory.create("Step", std::nullopt)->logDomain(), "First");

	EXPECT_TRUE(factory.registerType("Step", named("Third"), true, true));
	EXPECT_TRUE(log.contains(Log::Warning, "Re-registration: 'Step' is already registered"));
	EXPECT_TRUE(log.contains(Log::Info, "Registering type: Step"));
	EXPECT_EQ(factory.create("Step", std::nullopt)->logDomain(), "Third");
	EXPECT_EQ(factory.registeredTypes(), std::vector<std::string>{"Step"});
	EXPECT_FALSE(factory.create("Unknown", std::nullopt));
}

TEST(OperationFactory, CreatorsTurnRefusalsIntoNullAndLetParameterErrorsThrough)
{
	/// Refuses, raises the operation error or a parameter error as its settings say.
	class Picky : public Operation
	{
	public:
		Picky()
			: Operation("Picky")
		{
		}
		bool configure(const Properties& properties) override
		{
			const std::string how = properties.paramText("how").value_or("");
			if (how == "refuse")
				return false;
			if (how == "operation")
				throwOperationError("Cannot work like this.");
			if (how == "parameter")
				throw ParamException("Parameter 'how' could not be parsed, please check the syntax");
			return Operation::configure(properties);
		}
		using Operation::configure;
	};
	struct Case
	{
		const char* how;
		bool created;
		const char* logged;    // level 4 in "ML.Picky"
	};
	const Case cases[] = {
		{"fine", true, nullptr},
		{"refuse", false, "Failed to configure operation with the given properties."},
		{"operation", false, "Cannot work like this."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.how);
		Properties settings;
		settings.setParamText("how", c.how);
		Log::CaptureSink log;
		auto operation = configuredOperation(std::make_unique<Picky>(), settings);
		EXPECT_EQ(operation != nullptr, c.created);
		const auto errors = log.entries(Log::Error, "ML.Picky");
		ASSERT_EQ(errors.size(), c.logged ? 1u : 0u);
		if (c.logged)
		{
			EXPECT_EQ(errors[0].message, c.logged);
		}
	}
	Properties parameter;
	parameter.setParamText("how", "parameter");
	EXPECT_THROW(configuredOperation(std::make_unique<Picky>(), parameter), ParamException);
	// Without settings the operation comes as it was built, unconfigured.
	EXPECT_NE(configuredOperation(std::make_unique<Picky>(), std::nullopt), nullptr);
}

TEST(OperationFactory, FlagsOfTheFactoryApplyToEveryRegistration)
{
	auto named = [](const char* name) {
		return std::function<std::unique_ptr<Operation>(std::optional<const Properties>)>(
			[name](std::optional<const Properties>) { return std::make_unique<Operation>(name); });
	};
	OperationFactory factory;
	EXPECT_EQ(factory.flags(), 0);
	factory.setFlags(OperationFactory::AllowReRegistration);
	Log::CaptureSink log(Log::Info);
	EXPECT_TRUE(factory.registerType("Step", named("First")));
	EXPECT_FALSE(log.contains(Log::Info, "Registering type: Step"));
	EXPECT_TRUE(factory.registerType("Step", named("Second")));
	EXPECT_EQ(factory.create("Step", std::nullopt)->logDomain(), "Second");
	factory.setFlags(OperationFactory::Verbose);
	EXPECT_FALSE(factory.registerType("Step", named("Third")));
	EXPECT_TRUE(factory.registerType("Other", named("Other")));
	EXPECT_TRUE(log.contains(Log::Info, "Registering type: Other"));
	EXPECT_EQ(factory.create("Step", std::nullopt)->logDomain(), "Second");
	// The process's factory keeps the first creator of a name.
	EXPECT_EQ(getCppOperationFactory().flags(), 0);
}

TEST(OperationFactory, CreatesTheLibrarysOperationsFromSettings)
{
	OperationFactory& factory = getCppOperationFactory();
	Properties settings;
	settings.setParamText("target_spacing", "0.5 0.25");
	auto resample = factory.create("Resample", settings);
	ASSERT_TRUE(resample);
	EXPECT_EQ(dynamic_cast<ResampleOperation&>(*resample).targetSpacing.value(), Eigen::Vector3d(0.5, 0.25, 1.0));
	EXPECT_TRUE(dynamic_cast<ReplaceLabelsValuesOperation*>(factory.create("ReplaceLabelsValues", std::nullopt).get()));

	Properties refused;
	refused.setParamText("target_spacing", "-1");
	Log::CaptureSink log(Log::Error);
	EXPECT_FALSE(factory.create("Resample", refused));
	EXPECT_TRUE(log.contains(Log::Error, "Failed to configure operation with the given properties."));
}

TEST(ParameterReading, ReadsThreeTwoOrOneNumbers)
{
	const Eigen::Vector3d fallback(7.0, 8.0, 9.0);
	struct Case
	{
		const char* text;
		bool read;
		Eigen::Vector3d value;
	};
	const Case cases[] = {
		{"1", true, {1, 1, 1}},
		{"1 2", true, {1, 2, 9}},
		{"1 2 3", true, {1, 2, 3}},
		{"", false, fallback},
		{"1 2 3 4", false, fallback},
		{"1 x", false, fallback},
		{"nan", false, fallback},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		Properties p;
		p.setParamText("axis", c.text);
		Eigen::Vector3d out(0, 0, 0);
		EXPECT_EQ(detail::readVec3OrVec2OrScalar(p, "axis", out, fallback), c.read);
		EXPECT_EQ(out, c.value);
	}
	Eigen::Vector3d out;
	EXPECT_FALSE(detail::readVec3OrVec2OrScalar(Properties(), "axis", out, fallback));
}
