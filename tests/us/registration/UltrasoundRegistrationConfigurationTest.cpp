// Settings of the registration to CT/MR: what it accepts, its older keys,
// the setters' refusals and the deformation models the settings attach.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/deformation/GlSweepStretchDeformation.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Registration = UltrasoundRegistrationAlgorithm;

namespace {

constexpr const char* kConfigCategory = "US.UltrasoundRegistrationAlgorithm";

// A registration works on the sweep and CT it is given and may attach deformation models to them,
// so data and settings are linked both ways: settings attach models, and models found at
// construction switch settings on. The members are built anew for each test, which keeps a model
// left by one test out of the next.
class UltrasoundRegistrationConfigurationTest : public RegistrationGlTest
{
protected:
	std::unique_ptr<UltrasoundSweep> sweep = makeSweep(6);
	std::unique_ptr<SharedImageSet> ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
};

}    // namespace

TEST_F(UltrasoundRegistrationConfigurationTest, CompatibleSelectionsAreTwoOrThreeItemsOfTheRightKinds)
{
	auto mr = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::MR);
	auto secondCt = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::CT);
	auto usVolume = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::Ultrasound);
	auto distance = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::AnyModality);
	auto labels = makeVolume<uint8_t>({8, 8, 8}, Eigen::Vector3d::Ones(), Data::Label);
	auto bytes = makeVolume<uint8_t>({8, 8, 8}, Eigen::Vector3d::Ones(), Data::AnyModality);
	struct Case
	{
		const char* what;
		DataList list;
		bool accepted;
		// The third volume the algorithm should take as its distance map, or null if the list has
		// none.
		const SharedImageSet* distanceVolume;
	};
	// Order does not matter, and an ultrasound volume can stand in for the sweep. A third item
	// passes only as a float map without a special modality; label maps and 8-bit maps are turned
	// down, and so is a list of four even though its first three items would pass.
	const Case cases[] = {
		{"sweep and CT", DataList{sweep.get(), ct.get()}, true, nullptr},
		{"CT and sweep, other order", DataList{ct.get(), sweep.get()}, true, nullptr},
		{"ultrasound volume and MR", DataList{usVolume.get(), mr.get()}, true, nullptr},
		{"sweep, CT and a float map", DataList{sweep.get(), ct.get(), distance.get()}, true, distance.get()},
		{"sweep, CT and a label map", DataList{sweep.get(), ct.get(), labels.get()}, false, nullptr},
		{"sweep, CT and an 8-bit map", DataList{sweep.get(), ct.get(), bytes.get()}, false, nullptr},
		{"two CT volumes", DataList{ct.get(), secondCt.get()}, false, nullptr},
		{"a sweep alone", DataList{sweep.get()}, false, nullptr},
		{"sweep and ultrasound volume, no CT", DataList{sweep.get(), usVolume.get()}, false, nullptr},
		{"four items", DataList{sweep.get(), ct.get(), distance.get(), mr.get()}, false, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Without the second argument the call only answers whether the selection fits; with it,
		// an algorithm is created as well. Both forms must agree.
		EXPECT_EQ(Registration::createCompatible(c.list), c.accepted);
		Algorithm* made = nullptr;
		EXPECT_EQ(Registration::createCompatible(c.list, &made), c.accepted);
		// The caller owns the created algorithm. On refusal made stays null, so the cast below
		// fails and the distance check is skipped.
		std::unique_ptr<Algorithm> owned(made);
		EXPECT_EQ(owned != nullptr, c.accepted);
		if (auto* r = dynamic_cast<Registration*>(owned.get()))
		{
			EXPECT_EQ(r->distanceVolume(), c.distanceVolume);
		}
	}
}

TEST_F(UltrasoundRegistrationConfigurationTest, GlobalInitPicksPredictionMapsOnlyWithARegistrationMode)
{
	struct Case
	{
		const char* what;
		int initialMode;
		// Without a value the key is left out of the properties altogether, which must give the
		// same result as an explicit 0.
		std::optional<int> transformationMode;
		int expected;
	};
	// globalInit chooses only while the initialization mode is still 0: a non-zero transformation
	// mode leads to prediction maps, otherwise DISA is taken. A mode already set survives, as in
	// the last case, where DISA stays in spite of transformation mode 2.
	const Case cases[] = {
		{"no transformation mode", 0, std::nullopt, Registration::DisaGlobal},
		{"transformation mode 2", 0, 2, Registration::PredictionMaps},
		{"transformation mode 0", 0, 0, Registration::DisaGlobal},
		{"already prediction maps", 1, std::nullopt, 1},
		{"already DISA", 2, 2, 2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*sweep, *ct, nullptr);
		r.p_initializationMode.setValue(c.initialMode);
		Properties p;
		p.setParam("globalInit", true);
		if (c.transformationMode)
			p.setParam("transformationMode", *c.transformationMode);
		// Both keys arrive in one call, so the choice has to take the transformation mode from the
		// same properties into account and not just the mode held before.
		r.configure(&p);
		EXPECT_EQ(int(r.p_initializationMode), c.expected);
	}
	// The same choice through the setters, where the order of calls counts: the mode must be set
	// before setGlobalInit(true) to get prediction maps.
	Registration r(*sweep, *ct, nullptr);
	r.setGlobalInit(true);
	EXPECT_EQ(int(r.p_initializationMode), Registration::DisaGlobal);
	// Switches the DISA choice off first, so that the next setGlobalInit(true) has to choose
	// again.
	r.setGlobalInit(false);
	r.setMode(Registration::LocalRigid);
	r.setGlobalInit(true);
	EXPECT_EQ(int(r.p_initializationMode), Registration::PredictionMaps);
	EXPECT_TRUE(r.globalInit());
}

TEST_F(UltrasoundRegistrationConfigurationTest, OlderSegmentationKeysPassTheSetterChecks)
{
	struct Case
	{
		const char* what;
		std::vector<std::pair<std::string, std::string>> keys;
		int bits;
		std::string path;
		double strength, maxDistance;
		bool error;
	};
	// A non-empty path turns the weighting on, and a strength or distance that is not given
	// becomes 1.0 or 20.0 instead of keeping the current value. An empty path makes the other keys
	// count for nothing. One refused value rejects the whole group, so the path is not stored
	// either.
	const Case cases[] = {
		{"path only: strength and distance reset", {{"usSegModelPath", "bone.yaml"}}, 1, "bone.yaml", 1.0, 20.0, false},
		{"all three", {{"usSegModelPath", "bone.yaml"}, {"usSegWeightStrength", "0.25"}, {"usSegWeightMaxDist", "5"}}, 1, "bone.yaml", 0.25, 5.0, false},
		{"empty path", {{"usSegModelPath", ""}, {"usSegWeightStrength", "0.25"}}, 0, "", 0.5, 8.0, false},
		{"distance 0 refused", {{"usSegModelPath", "bone.yaml"}, {"usSegWeightMaxDist", "0"}}, 0, "", 0.5, 8.0, true},
		{"strength 2 refused", {{"usSegModelPath", "bone.yaml"}, {"usSegWeightStrength", "2"}}, 0, "", 0.5, 8.0, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*sweep, *ct, nullptr);
		// Neither value is a default, so "reset" (1.0 and 20.0) and "left alone" (0.5 and 8.0) can
		// be told apart below.
		r.p_segmentationWeighting->strength.setValue(0.5);
		r.p_segmentationWeighting->maxDistance.setValue(8.0);
		Properties p;
		for (const auto& [key, value] : c.keys)
			p.setParamText(key, value);
		Log::CaptureSink log;
		r.configure(&p);
		// Bit value 1 is the segmentation weighting; the path and the bit have to change together.
		EXPECT_EQ(int(r.p_weightingMode), c.bits);
		EXPECT_EQ(std::string(r.p_segmentationWeighting->modelPath), c.path);
		EXPECT_EQ(double(r.p_segmentationWeighting->strength), c.strength);
		EXPECT_EQ(double(r.p_segmentationWeighting->maxDistance), c.maxDistance);
		EXPECT_EQ(log.contains(Log::Error, "Segmentation weighting maxDistance must be non-negative and strength must be in [0, 1]"), c.error);
		// Older keys are read, never written again.
		Properties out;
		r.configuration(&out);
		EXPECT_FALSE(out.contains("usSegModelPath"));
	}
}

TEST_F(UltrasoundRegistrationConfigurationTest, ValuesThatSizeGridsOrPickModesAreRefusedAndKeepThePreviousOne)
{
	// A spacing of 0 or below used to skip the reduction without a word and
	// register at full resolution; a huge one registered on a grid of one
	// voxel; modes outside their values ran as some other mode.
	struct Case
	{
		const char* key;
		const char* value;
		bool refused;
	};
	// The accepted values mark the edges where they can: weightingMode is a set of three bits, so
	// 7 turns all of them on and 8 is out of range; weightingCombinationMode ends at 2. Each
	// refused key is tried alone, so exactly one refusal is expected.
	const Case cases[] = {
		{"targetVolumeSpacing", "0", true},          {"targetVolumeSpacing", "-1", true},
		{"targetVolumeSpacing", "1e300", true},      {"targetVolumeSpacing", "2.5", false},
		{"relativeSweepSpacingPercent", "0", true},  {"relativeSweepSpacingPercent", "-5", true},
		{"relativeSweepSpacingPercent", "70", false}, {"weightingMode", "-1", true},
		{"weightingMode", "8", true},                {"weightingMode", "7", false},
		{"weightingCombinationMode", "3", true},     {"weightingCombinationMode", "-1", true},
		{"weightingCombinationMode", "2", false},    {"initializationMode", "42", true},
		{"initializationMode", "1", false},          {"transformationMode", "-1", true},
		{"transformationMode", "8", true},           {"transformationMode", "5", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		Registration r(*sweep, *ct, nullptr);
		// A mode other than the default 0 shows whether a refused value keeps the previous mode or
		// falls back to the default.
		r.setMode(Registration::LocalRigid);
		Properties before;
		r.configuration(&before);
		Properties p;
		p.setParamText(c.key, c.value);
		// Must exist before configure() runs, since it gathers the refusals made during that call.
		SettingRefusals::Collector collector;
		r.configure(&p);
		Properties after;
		r.configuration(&after);
		if (c.refused)
		{
			ASSERT_EQ(collector.refusals().size(), 1u);
			EXPECT_EQ(collector.refusals()[0].key, c.key);
			// Compares the whole configuration, so a refusal that disturbs some other setting
			// fails as well.
			EXPECT_TRUE(after == before);
		}
		else
		{
			EXPECT_TRUE(collector.refusals().empty());
			// Compared as text: the value must be written back just as it was given, "2.5" and not
			// "2.500000".
			EXPECT_EQ(after.paramText(c.key), c.value);
		}
	}
}

TEST_F(UltrasoundRegistrationConfigurationTest, EveryTopLevelSettingHasAHelpLine)
{
	// The command line's help showed a meaning for the blocks' fields only.
	Registration r(*sweep, *ct, nullptr);
	Properties written;
	r.configuration(&written);
	// The keys come from the written configuration itself, so a newly added setting without a
	// description fails here with no change to the test.
	for (const std::string& key : written.paramKeys())
		EXPECT_FALSE(r.settingDescription(key).empty()) << key;
}

TEST_F(UltrasoundRegistrationConfigurationTest, SettersRefuseWithTheirMessagesAndChangeNothingElse)
{
	struct Case
	{
		const char* what;
		int bitsBefore;
		std::function<void(Registration&)> call;
		int bitsAfter;
		// 0 together with a null message means that the call must log neither a warning nor an
		// error.
		int level;
		const char* message;
	};
	// The bits are 1 for segmentation, 2 for landmarks and 4 for custom, so clearing custom turns
	// 7 into 3 and clearing landmarks turns 7 into 5. A landmark width of 0 drops all bits,
	// segmentation included, but setLandmarkWeighting(0) does so only when landmarks are on;
	// otherwise it is a quiet no-op. setUseLandmarkWeighting(0) warns and clears in either state.
	const Case cases[] = {
		{"landmark 0 with only segmentation", 1, [](Registration& r) { r.setLandmarkWeighting(0); }, 1, 0, nullptr},
		{"landmark 0 with landmarks on", 3, [](Registration& r) { r.setLandmarkWeighting(0); }, 0, Log::Warning,
		 "Landmark weighting FWHM must be positive. Fall back to default weighting."},
		{"use landmark 0 with only segmentation", 1, [](Registration& r) { r.setUseLandmarkWeighting(0); }, 0, Log::Warning,
		 "Landmark weighting FWHM must be positive. Fall back to default weighting."},
		{"landmark 12", 1, [](Registration& r) { r.setLandmarkWeighting(12); }, 3, 0, nullptr},
		{"segmentation distance 0", 0, [](Registration& r) { r.setUseSegmentationWeighting("m.yaml", 0.0, 0.5); }, 0, Log::Error,
		 "Segmentation weighting maxDistance must be non-negative and strength must be in [0, 1]"},
		{"segmentation strength -0.1", 0, [](Registration& r) { r.setUseSegmentationWeighting("m.yaml", 5.0, -0.1); }, 0, Log::Error,
		 "Segmentation weighting maxDistance must be non-negative and strength must be in [0, 1]"},
		{"segmentation accepted", 2, [](Registration& r) { r.setUseSegmentationWeighting("m.yaml", 5.0, 1.0); }, 3, 0, nullptr},
		{"custom", 0, [](Registration& r) { r.setCustomWeighting([](const SharedImageSet&) { return nullptr; }); }, 4, 0, nullptr},
		{"clear custom", 7, [](Registration& r) { r.clearCustomWeighting(); }, 3, 0, nullptr},
		{"clear landmarks", 7, [](Registration& r) { r.clearLandmarkWeighting(); }, 5, 0, nullptr},
		{"dot product", 0, [](Registration& r) { r.setDotProductSimilarity(true); }, 0, Log::Error,
		 "Dot product similarity has been deprecated and is no longer supported. Use 'UltrasoundDISARegistrationAlgorithm' or the DISA "
		 "initialization mode instead"},
		{"keep zeros false", 0, [](Registration& r) { r.setKeepZerosDuringDownsampling(false); }, 0, Log::Warning,
		 "setKeepZerosDuringDownsampling(false) is deprecated. Keep zeros is always true now."},
		{"set mask", 0, [](Registration& r) { r.setSetMask(true); }, 0, Log::Warning, "SetMask is deprecated and always assumed false now."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*sweep, *ct, nullptr);
		// Set directly and not through the setters, so that only the call under test can write to
		// the log.
		r.p_weightingMode.setValue(c.bitsBefore);
		Log::CaptureSink log;
		c.call(r);
		EXPECT_EQ(int(r.p_weightingMode), c.bitsAfter);
		if (c.message)
		{
			EXPECT_TRUE(log.contains(c.level, c.message));
		}
		else
		{
			EXPECT_EQ(log.count(Log::Warning) + log.count(Log::Error), 0u);
		}
	}
	Registration r(*sweep, *ct, nullptr);
	// The order is path, distance, strength. Both numbers are doubles, so swapping them would
	// still compile.
	r.setUseSegmentationWeighting("m.yaml", 7.5, 0.3);
	EXPECT_EQ(std::string(r.p_segmentationWeighting->modelPath), "m.yaml");
	EXPECT_DOUBLE_EQ(r.p_segmentationWeighting->maxDistance, 7.5);
	EXPECT_DOUBLE_EQ(r.p_segmentationWeighting->strength, 0.3);
	EXPECT_TRUE(r.keepZerosDuringDownsampling());
	EXPECT_FALSE(r.dotProductSimilarity());
}

TEST_F(UltrasoundRegistrationConfigurationTest, AFreshConfigurationWritesTheDefaultsAndNoModel)
{
	Registration r(*sweep, *ct, nullptr);
	Properties p;
	r.configuration(&p);
	// The fallbacks passed in this test differ from the expected values, so a key that was not
	// written cannot pass for a default.
	EXPECT_EQ(p.param<int>("transformationMode", -1), 0);
	EXPECT_EQ(p.paramDefaultText("transformationMode").value_or(""), "0");
	EXPECT_EQ(p.param<std::string>("resultFilename", "x"), "");
	EXPECT_EQ(p.param<std::string>("caseName", "x"), "");
	EXPECT_EQ(p.param<double>("targetVolumeSpacing", 0), 1.0);
	EXPECT_EQ(p.param<int>("relativeSweepSpacingPercent", 0), 100);
	// Stops the test on a missing block, because the next line dereferences it.
	ASSERT_NE(p.subProperties("segmentationWeighting"), nullptr);
	EXPECT_EQ(p.subProperties("segmentationWeighting")->param<double>("maxDistance", 0), 20.0);
	ASSERT_NE(p.subProperties("landmarkWeighting"), nullptr);
	EXPECT_EQ(p.subProperties("landmarkWeighting")->param<double>("landmarkFWHM", 0), 100.0);
	ASSERT_NE(p.subProperties("advanced"), nullptr);
	EXPECT_EQ(p.subProperties("advanced")->param<int>("lc2PatchRadius", 0), 3);
	// These blocks are written only once there is something to describe: a model attached to the
	// data, or properties handed on to the inner registration.
	EXPECT_EQ(p.subProperties("ProbeCompressionModel"), nullptr);
	EXPECT_EQ(p.subProperties("SweepStretchModel"), nullptr);
	EXPECT_EQ(p.subProperties("Registration Algorithm"), nullptr);
	// Nested ranges hold when read.
	Properties bad;
	// Nested fields are limited on reading: 3.0 lies above the range [0, 1] and ends as 1.0.
	bad.addSubProperties("segmentationWeighting")->setParam("strength", 3.0);
	r.configure(&bad);
	EXPECT_EQ(double(r.p_segmentationWeighting->strength), 1.0);
}

TEST_F(UltrasoundRegistrationConfigurationTest, ConfigurationRoundTripsWithEitherDeformationModel)
{
	for (const char* model : {"ProbeCompressionModel", "SweepStretchModel"})
	{
		SCOPED_TRACE(model);
		// Each pass needs its own data. Models stay on the volume or sweep they were attached to,
		// and a constructor that finds one switches the matching settings on, so the second model
		// would be tested on top of the first.
		auto localSweep = makeSweep(6);
		auto localCt = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
		Registration first(*localSweep, *localCt, nullptr);
		Properties in;
		// The values differ from the defaults, so a setting lost on the way cannot come back right
		// by chance.
		in.setParam("targetVolumeSpacing", 2.5);
		in.setParam("relativeSweepSpacingPercent", 70);
		in.setParam("weightingMode", 6);
		in.setParam("transformationMode", 5);
		in.setParam("caseName", std::string("case 7"));
		in.setParam("resultFilename", std::string("out.csv"));
		in.addSubProperties("landmarkWeighting")->setParam("landmarkFWHM", 30.0);
		in.addSubProperties(model)->setParam("parameters", std::vector<double>{12.0, 30.0});
		in.addSubProperties("Registration Algorithm")->setParam("optimizer", 3);
		first.configure(&in);
		EXPECT_EQ(first.mode().value(), 5);
		ASSERT_NE(first.registrationAlgorithmProperties(), nullptr);
		Properties out;
		first.configuration(&out);

		// Fresh data again: with the first registration's sweep and CT the model would already be
		// there, and the test could not tell whether configure() had attached it.
		auto otherSweep = makeSweep(6);
		auto otherCt = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
		Registration second(*otherSweep, *otherCt, nullptr);
		second.configure(&out);
		Properties again;
		second.configuration(&again);
		// Writing, reading and writing again must give the same properties, including the nested
		// blocks.
		EXPECT_TRUE(again == out);
		EXPECT_EQ(second.targetVolumeSpacing(), 2.5);
		EXPECT_EQ(second.relativeSweepSpacing(), 70);
		EXPECT_EQ(second.caseName(), "case 7");
		ASSERT_NE(again.subProperties(model), nullptr);
		const std::vector<double> written = again.subProperties(model)->param<std::vector<double>>("parameters", {});
		// Guards the two index accesses below.
		ASSERT_EQ(written.size(), 2u);
		EXPECT_NEAR(written[0], 12.0, 1e-9);
		EXPECT_NEAR(written[1], 30.0, 1e-9);
		// The two models live on different data: probe compression deforms the CT, the stretch
		// model deforms the sweep frames.
		if (std::string(model) == "ProbeCompressionModel")
		{
			EXPECT_NE(dynamic_cast<GlProbeDeformation*>(otherCt->deformation(0).get()), nullptr);
		}
		else
		{
			EXPECT_NE(dynamic_cast<GlSweepStretchDeformation*>(otherSweep->deformation(0).get()), nullptr);
		}
		EXPECT_NE(second.deformation(), nullptr);
	}
}

TEST_F(UltrasoundRegistrationConfigurationTest, ProbeCompressionAttachesAndRemovesTheModelsOnChangeOnly)
{
	// Construction attaches nothing.
	{
		// Before this the data carry no model, so the settings must start switched off.
		Registration r(*sweep, *ct, nullptr);
		EXPECT_FALSE(r.probeCompression());
		EXPECT_EQ(ct->deformation(0), nullptr);
		EXPECT_EQ(sweep->deformation(0), nullptr);

		// Volume-based: the compression model goes on every volume frame and off again.
		r.setProbeCompression(true);
		EXPECT_NE(dynamic_cast<GlProbeDeformation*>(ct->deformation(0).get()), nullptr);
		EXPECT_EQ(sweep->deformation(0), nullptr);
		r.setProbeCompression(false);
		EXPECT_EQ(ct->deformation(0), nullptr);

		// Slice-based: the stretch model goes on every sweep frame; toggling
		// slice-based alone moves nothing.
		r.setSliceBased(true);
		// Slice-based only decides which model a later setProbeCompression(true) attaches.
		EXPECT_EQ(sweep->deformation(0), nullptr);
		r.setProbeCompression(true);
		for (int i = 0; i < sweep->size(); ++i)
			EXPECT_NE(dynamic_cast<GlSweepStretchDeformation*>(sweep->deformation(i).get()), nullptr) << i;
		EXPECT_EQ(ct->deformation(0), nullptr);
		// Takes the models off again, which the next block relies on to start from clean data.
		r.setProbeCompression(false);
		EXPECT_EQ(sweep->deformation(0), nullptr);
	}
	// Models already on the data switch the settings on.
	{
		// Attached without a registration, so the constructor has to derive both settings from the
		// sweep alone.
		GlSweepStretchDeformation::createAndApply(*sweep, 40.0, nullptr);
		Registration r(*sweep, *ct, nullptr);
		EXPECT_TRUE(r.sliceBased());
		EXPECT_TRUE(r.probeCompression());
		// Must go before the next block: a stretch model left on the sweep would make that
		// registration slice-based and break its last check.
		GlSweepStretchDeformation::remove(*sweep);
	}
	{
		// A compression model on the volume speaks for the volume-based form, so sliceBased() has
		// to stay false.
		ct->setDeformation(std::make_shared<GlProbeDeformation>(), 0);
		Registration r(*sweep, *ct, nullptr);
		EXPECT_TRUE(r.probeCompression());
		EXPECT_FALSE(r.sliceBased());
	}
}
