/*
 * Tests the hybrid simulation without its panel: how settings are read, refused and written back
 * as a property tree, how label names turn into tissue numbers, when cached data is dropped, and
 * what the processing steps do to known numbers. Most cases use a 4x4x4 label map holding valid
 * tissue numbers, which the constructor accepts without converting it. Log messages are checked
 * through capture sinks, which have to exist before the call that logs. Cases that need OpenGL run
 * under a fixture of their own; the others work on plain memory.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/support/PixelsLeftUnread.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// A 4x4xN 8-bit volume whose voxels take `values` in turn; labels named by `names`.
std::unique_ptr<SharedImageSet> ultrasoundSimulationHybridLabelMap(const std::vector<std::uint8_t>& values, std::initializer_list<std::pair<int, const char*>> names,
                                         bool withComponent = true, int pixelType = UByte)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::Label);
	auto image = MemImage::create(ImageDescriptor(pixelType, 4, 4, 4));
	// Voxels are written for 8-bit maps alone. Other pixel types serve the tests that look at the
	// layout, so their content is left unset.
	if (pixelType == UByte)
	{
		auto* p = static_cast<std::uint8_t*>(image->data());
		for (size_t i = 0; i < 64; ++i)
			p[i] = values[i % values.size()];
	}
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	// Leaving the component out differs from adding an empty one: a map that needs converting
	// makes the constructor throw when the component is missing.
	if (withComponent)
	{
		auto labels = std::make_unique<LabelDataComponent>();
		for (const auto& [value, name] : names)
			labels->setLabel(value, {name, Eigen::Vector4d(1, 1, 1, 1)});
		set->components().add(std::move(labels));
	}
	return set;
}

const std::uint8_t* voxels(SharedImageSet& set)
{
	return static_cast<const std::uint8_t*>(set.mem(-1)->data());
}

// Keeps the order of the blocks, so callers can check the first and the last.
std::vector<std::string> blockNames(const Properties& p)
{
	std::vector<std::string> names;
	for (const Properties* b : p.subPropertiesList())
		names.push_back(b->name());
	return names;
}

}    // namespace

TEST(UltrasoundSimulationHybrid, DefaultConfigurationHoldsEveryKeyTissueAndTheSyntheticSweepOnlyWithoutASweep)
{
	auto map = ultrasoundSimulationHybridLabelMap({1, 11}, {});
	UltrasoundSimulationHybrid withoutSweep(map.get(), nullptr);
	Properties tree;
	withoutSweep.configuration(&tree);
	const std::vector<std::string> keys = {
	    "attenuationCoefficient", "gain", "depth", "elementsHeight", "soundSpeed", "signalFreq", "noiseSizeScale", "noiseIntensityScale",
	    "waveWidth", "SxFactor", "SyFactor", "wavePerPulse", "intensityThreshold", "RFNoise", "TGCScaleFactor", "TGCAlpha",
	    "rejectThreshold", "scaleExponent1", "scaleExponent2", "focusDepth", "reflectFactor", "hilbertLength", "elevationRayCount",
	    "linesCount", "axialSamplePoints", "rayCount", "multReflection", "beamSmoothness", "convolutionParallelRuns", "sliceFlipX",
	    "sliceFlipY", "dataFlipX", "dataFlipY"};
	// The vectors are compared element by element, so the order in which the keys are written
	// counts too.
	EXPECT_EQ(tree.paramKeys(), keys);
	EXPECT_EQ(tree.param<double>("attenuationCoefficient", 0), 0.1);
	EXPECT_EQ(tree.param<double>("intensityThreshold", 0), 0.000001);
	EXPECT_EQ(tree.param<double>("RFNoise", 0), 0.00001);
	EXPECT_EQ(tree.param<int>("rayCount", 0), 5376);
	EXPECT_EQ(tree.param<int>("convolutionParallelRuns", 0), 2);
	// The fallback is true, the opposite of the expected value, so a missing key would fail.
	EXPECT_EQ(tree.param<bool>("dataFlipY", true), false);
	ASSERT_TRUE(tree.subProperties("SyntheticUltrasoundSweepAlgorithm"));
	const Properties* tissues = tree.subProperties("AcousticParameters");
	ASSERT_TRUE(tissues);
	const std::vector<std::string> names = blockNames(*tissues);
	ASSERT_EQ(names.size(), 17u);
	EXPECT_EQ(names.front(), "1_Background");
	// Blocks are numbered from 1 and stored from index 0, which puts tissue 11 at index 10.
	EXPECT_EQ(names[10], "11_Liver");
	EXPECT_EQ(names.back(), "17_Air");
	EXPECT_EQ(tissues->subProperties("13_Bone")->param<float>("SoundSpeed_m_s", 0), 3600.0f);
	EXPECT_EQ(tissues->subProperties("15_Vessel")->param<float>("Speckle_s0", 0), 0.24f);

	UltrasoundSweep sweep;
	UltrasoundSimulationHybrid withSweep(map.get(), &sweep);
	EXPECT_FALSE(withSweep.syntheticSweepAlgorithm());
	Properties sweepTree;
	withSweep.configuration(&sweepTree);
	EXPECT_FALSE(sweepTree.subProperties("SyntheticUltrasoundSweepAlgorithm"));

	// Round trip through another algorithm with every setting changed.
	Properties edited = tree;
	// Flips become true, and the ray and sample counts and the real numbers grow by 3. Three
	// integer settings are set by hand below because they have narrow rules: an odd Hilbert length
	// is refused, for instance, so adding 3 is no safe general step.
	for (const std::string& key : keys)
		if (key.find("Flip") != std::string::npos)
			edited.setParam(key, true);
		else if (key == "elevationRayCount" || key == "linesCount" || key == "axialSamplePoints" || key == "rayCount")
			edited.setParam(key, edited.param<int>(key, 0) + 3);
		else if (key != "convolutionParallelRuns" && key != "multReflection" && key != "hilbertLength")
			edited.setParam(key, edited.param<double>(key, 0) + 3);
	edited.setParam("multReflection", 2);
	edited.setParam("hilbertLength", 12);
	edited.setParam("convolutionParallelRuns", 4);
	edited.subProperties("AcousticParameters")->subProperties("11_Liver")->setParam("Speckle_m0", 0.25f);
	UltrasoundSimulationHybrid other(map.get(), nullptr);
	other.configure(&edited);
	// The default of 128 lines plus 3.
	EXPECT_EQ(other.linesCount, 131);
	EXPECT_EQ(other.hilbertLength, 12);
	EXPECT_EQ(other.tissueProperties(Liver)->simulation.m0, 0.25f);
	Properties again;
	other.configuration(&again);
	// Reading a tree and writing it out again must give the same tree, including the changed liver
	// constant and the block of the synthetic sweep.
	EXPECT_EQ(again, edited);
	Properties fresh;
	UltrasoundSimulationHybrid third(map.get(), nullptr);
	// The unchanged defaults must survive the same trip through a new object.
	third.configure(&tree);
	third.configuration(&fresh);
	EXPECT_EQ(fresh, tree);
}

TEST(UltrasoundSimulationHybrid, OlderFormsAndFrameGeometryBlocks)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	struct ConvolutionCase
	{
		// An empty optional leaves the older key out of the tree.
		std::optional<bool> notUseConvolution;
		int expected;
	};
	// When the older key is present it overrides the count of 3: true gives 0 and false gives the
	// default of 2. Without it, the 3 is taken as given.
	for (const ConvolutionCase& c : {ConvolutionCase{true, 0}, ConvolutionCase{false, 2}, ConvolutionCase{std::nullopt, 3}})
	{
		UltrasoundSimulationHybrid algorithm(map.get(), nullptr);
		Properties p;
		p.setParam("convolutionParallelRuns", 3);
		if (c.notUseConvolution)
			p.setParam("notUseConvolution", *c.notUseConvolution);
		algorithm.configure(&p);
		EXPECT_EQ(algorithm.convolutionParallelRuns, c.expected);
	}

	UltrasoundSimulationHybrid algorithm(map.get(), nullptr);
	// Type names are matched with their case: "convex" in small letters and a block without a type
	// both end up linear, while "Convex" further down is accepted.
	for (const char* type : {"convex", ""})
	{
		Properties p;
		Properties* block = p.addSubProperties("FrameGeometry");
		if (*type)
			block->setParam("type", std::string(type));
		algorithm.configure(&p);
		EXPECT_TRUE(algorithm.frameGeometry().isLinear()) << type;
	}
	{
		Log::CaptureSink capture(Log::Warning);
		Properties p;
		Properties* block = p.addSubProperties("FrameGeometry");
		block->setParam("type", std::string("Convex"));
		block->setParam("openingAngle", 30.0);
		// Both block names are present here. The newer one decides, and the older one is passed
		// over without the error it causes when it stands alone.
		p.addSubProperties("Geometry")->setParam("type", std::string("Linear"));
		algorithm.configure(&p);
		EXPECT_TRUE(algorithm.frameGeometry().isConvex());
		EXPECT_EQ(capture.count(Log::Error), 0u);
		// The geometry is handed on to the synthetic sweep as well, which takes over its kind and
		// its opening angle.
		EXPECT_EQ(algorithm.syntheticSweepAlgorithm()->frameGeometry, SyntheticUltrasoundSweepAlgorithm::Convex);
		EXPECT_EQ(algorithm.syntheticSweepAlgorithm()->angle, 30.0);
	}
	{
		// Without a sweep the older geometry block cannot be converted; the rest is read.
		Log::CaptureSink capture(Log::Error);
		Properties p;
		p.addSubProperties("Geometry");
		p.setParam("depth", 70.0);
		algorithm.configure(&p);
		EXPECT_TRUE(capture.contains(Log::Error, "This requires a valid UltrasoundSweep as input."));
		// Still convex from the block read just before: the same algorithm object is used, and the
		// failed conversion leaves its geometry alone.
		EXPECT_TRUE(algorithm.frameGeometry().isConvex());
		EXPECT_EQ(algorithm.depth, 70.0);
	}

	// Flat keys serve both the simulation and its synthetic sweep; with a sweep input only the simulation.
	Properties flat;
	flat.setParam("linesCount", 64);
	flat.setParam("axialSamplePoints", 256);
	flat.setParam("frameCount", 7);
	flat.setParam("slicesPerp", false);
	flat.setParam("probeWidth", 33.0);
	flat.setParam("duration", 5.0);
	UltrasoundSimulationHybrid synthetic(map.get(), nullptr);
	synthetic.configure(&flat);
	EXPECT_EQ(synthetic.linesCount, 64);
	const SyntheticUltrasoundSweepAlgorithm& s = *synthetic.syntheticSweepAlgorithm();
	// The simulation's scan lines become the sweep's pixels across, and its axial samples the
	// pixels down. The keys "slicesPerp" and "duration" also land in fields with longer names.
	EXPECT_EQ(s.pixelsX, 64);
	EXPECT_EQ(s.pixelsY, 256);
	EXPECT_EQ(s.frameCount, 7);
	EXPECT_EQ(s.slicesPerpendicular, false);
	EXPECT_EQ(s.probeWidth, 33.0);
	EXPECT_EQ(s.sweepDuration, 5.0);
	UltrasoundSweep sweep;
	UltrasoundSimulationHybrid withSweep(map.get(), &sweep);
	withSweep.configure(&flat);
	EXPECT_EQ(withSweep.linesCount, 64);
	EXPECT_EQ(withSweep.axialSamplePoints, 256);
}

TEST(UltrasoundSimulationHybrid, TissueBlocksAddReplaceAndSkipBadOnes)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid algorithm(map.get(), nullptr);
	// Gives all six constants the same value, so a stored 5 or 6 would show which block it came
	// from. The block is returned so that a caller can take one constant out again.
	auto block = [](Properties& parent, const std::string& name, float value) {
		Properties* b = parent.addSubProperties(name);
		for (const char* key : {"SoundSpeed_m_s", "AcousticImpedance_g_cm2s", "AttenuationCoeff_dB_MHzcm", "Speckle_m0", "Speckle_m1", "Speckle_s0"})
			b->setParam(key, value);
		return b;
	};
	Properties p;
	Properties* tissues = p.addSubProperties("AcousticParameters");
	// A new number, a block with a constant missing, two names without a usable leading number,
	// two bad constants and a good replacement are mixed, so that one bad block can be seen not to
	// stop the rest.
	block(*tissues, "20_Custom", 2.0f);
	block(*tissues, "11_Liver", 5.0f)->removeParam("Speckle_s0");
	block(*tissues, "Kidney_7", 6.0f);
	block(*tissues, "99999999999_Huge", 6.0f);
	block(*tissues, "8_Muscle", -1.0f);
	block(*tissues, "9_Grey", std::numeric_limits<float>::quiet_NaN());
	block(*tissues, "12_Soft", 4.0f);
	p.setParam("depth", 80.0);
	Log::CaptureSink capture(Log::Warning);
	algorithm.configure(&p);
	EXPECT_TRUE(capture.contains(Log::Error, "Some properties are missing in 11_Liver: Speckle_s0 (a tissue block gives all of"));
	// The first bad constant of a block names it, with its block, and the block is skipped.
	EXPECT_TRUE(capture.contains(Log::Warning, "'AcousticParameters/8_Muscle/SoundSpeed_m_s'"));
	EXPECT_TRUE(capture.contains(Log::Warning, "'AcousticParameters/9_Grey/SoundSpeed_m_s'"));
	// Two blocks with unusable names and two with bad constants make four. The incomplete liver
	// block is reported as an error instead.
	EXPECT_EQ(capture.count(Log::Warning), 4u);
	ASSERT_TRUE(algorithm.tissueProperties(static_cast<Medium>(20)));
	EXPECT_EQ(algorithm.tissueProperties(static_cast<Medium>(20))->acoustic.name, "Custom");
	// The skipped blocks leave the earlier constants whole: liver stays at 1540, not the 5 from
	// its incomplete block.
	EXPECT_EQ(algorithm.tissueProperties(Liver)->acoustic.speedOfSound, 1540.0f);
	EXPECT_EQ(algorithm.tissueProperties(Muscle)->acoustic.speedOfSound, 1568.0f);
	EXPECT_EQ(algorithm.tissueProperties(SoftTissue)->acoustic.name, "Soft");    // blocks after the bad ones are still read
	EXPECT_EQ(algorithm.depth, 80.0);
	// The 17 standard tissues plus number 20. The soft tissue block replaced an entry and so adds
	// none.
	EXPECT_EQ(algorithm.tissues().size(), 18u);

	Properties written;
	algorithm.configurationTissues(&written);
	EXPECT_EQ(blockNames(written).back(), "20_Custom");

	algorithm.setTissueProperties(Kidney, 1.0f, 2.0f, 3.0f, 0.1f, 0.2f, 0.3f);
	// Setting the constants of a known tissue keeps its name.
	EXPECT_EQ(algorithm.tissueProperties(Kidney)->acoustic.name, "Kidney");
	EXPECT_EQ(algorithm.tissueProperties(Kidney)->simulation.s0, 0.3f);
	capture.clear();
	Log::CaptureSink info(Log::Info);
	algorithm.setTissueProperties(static_cast<Medium>(21), 1.0f, 2.0f, 3.0f, 0.1f, 0.2f, 0.3f);
	EXPECT_TRUE(info.contains(Log::Info, "Ultrasound Simulation: new tissue type is added to the list!"));
	written.clear();
	algorithm.configurationTissues(&written);
	// A number without a known name gets an empty one, so nothing follows the underscore in its
	// block name.
	EXPECT_EQ(blockNames(written).back(), "21_");

	// Resetting drops the added tissues 20 and 21 and also undoes the renaming of soft tissue.
	algorithm.reinitTissues();
	EXPECT_EQ(algorithm.tissues().size(), 17u);
	EXPECT_EQ(algorithm.tissueProperties(SoftTissue)->acoustic.name, "Soft Tissue");
	EXPECT_FALSE(algorithm.tissueProperties(static_cast<Medium>(20)));
}

TEST(UltrasoundSimulationHybrid, SettersAndConfigureDiscardCachedDataExactlyWhenTheModelChanges)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid a(map.get(), nullptr);
	struct Case
	{
		const char* what;
		std::function<void()> change;
		bool discards;
	};
	// The cases run in order on one object, so each is judged against the state left by the one
	// before. The sub-run cases show that the count itself does not matter, but switching
	// convolution on or off does: 2 to 3 keeps the data, while 3 to 0 and 0 to 1 drop it. NaN
	// counts as a change from 1500.
	const std::vector<Case> cases = {
	    {"same integers, new floats", [&] { a.setRayTracingParams(128, 10, 512, 0, 0.5f, 0.5f); }, false},
	    {"multReflection", [&] { a.setRayTracingParams(128, 10, 512, 1, 0.5f, 0.5f); }, true},
	    {"2 to 3 sub-runs", [&] { a.setConvolutionParams(2, 2, 4, 1, 6, 3, 0.1, 6, 3); }, false},
	    {"3 to 0 sub-runs", [&] { a.setConvolutionParams(2, 2, 4, 1, 6, 3, 0.1, 6, 0); }, true},
	    {"0 to 1 sub-runs", [&] { a.setConvolutionParams(2, 2, 4, 1, 6, 3, 0.1, 6, 1); }, true},
	    {"element height", [&] { a.setSimulationParams(3, 2, 0, 1540, 40); }, false},
	    {"sound speed", [&] { a.setSimulationParams(3, 2, 0, 1500, 40); }, true},
	    {"NaN sound speed", [&] { a.setSimulationParams(3, 2, 0, std::nan(""), 40); }, true},
	    {"post-processing", [&] { a.setPostProcessingParams(1, 1, 1, 1, 1, 1); }, false},
	    {"flips", [&] { a.setFlip(true, false, true, false); }, false},
	    {"tissue", [&] { a.setTissueProperties(Fat, 1, 1, 1, 0, 0, 0); }, true},
	    {"scatter textures", [&] { a.setScatterTextures(std::make_unique<SharedImageSet>()); }, true},
	    {"configure gain only",
	     [&] {
		     Properties p;
		     p.setParam("gain", 5.0);
		     a.configure(&p);
	     },
	     false},
	    {"configure depth",
	     [&] {
		     Properties p;
		     p.setParam("depth", 60.0);
		     a.configure(&p);
	     },
	     true},
	    {"configure lines",
	     [&] {
		     Properties p;
		     p.setParam("linesCount", 32);
		     a.configure(&p);
	     },
	     true},
	};
	for (const Case& c : cases)
	{
		// The difference of the counter is checked, so dropping the data twice for one change
		// would fail as well.
		const int before = a.cachedDataDiscards();
		c.change();
		EXPECT_EQ(a.cachedDataDiscards() - before, c.discards ? 1 : 0) << c.what;
	}
	// The gain survives the two later configure calls, whose trees do not mention it. A missing
	// key leaves its setting as it was.
	EXPECT_EQ(a.gain, 5.0);
	EXPECT_EQ(a.linesCount, 32);
}

// A negative attenuation amplified the echoes with depth, numbers past
// single precision became infinities in the ray tracer, and a depth, speed
// of sound or frequency of 0 or less was found only by the run: all are
// refused while configuring, before any data is read, and the old value stays.
TEST(UltrasoundSimulationHybrid, ConfigureRefusesNumbersTheSimulationCannotUse)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	struct Case
	{
		const char* key;
		const char* text;
		bool refused;
	};
	// Refused values stand beside accepted ones to mark the limits: attenuation may be 0 but not
	// negative, a gain may be negative, reflections stop below 16, and a Hilbert length of 16
	// passes while 7 does not. 1e300 is a valid double but far beyond the largest float, about
	// 3.4e38.
	const Case cases[] = {
	    {"attenuationCoefficient", "-1", true},
	    {"attenuationCoefficient", "1e300", true},
	    {"attenuationCoefficient", "0", false},
	    {"attenuationCoefficient", "1", false},
	    {"depth", "1e300", true},
	    {"depth", "-1", true},
	    {"soundSpeed", "0", true},
	    {"signalFreq", "-1", true},
	    {"soundSpeed", "1480", false},
	    {"noiseSizeScale", "0", true},
	    {"waveWidth", "-2", true},
	    {"convolutionParallelRuns", "-1", true},
	    {"convolutionParallelRuns", "4", false},
	    {"gain", "-6", false},
	    {"linesCount", "0", true},
	    {"elevationRayCount", "-1", true},
	    {"axialSamplePoints", "1", false},
	    {"multReflection", "16", true},
	    {"multReflection", "0", false},
	    {"hilbertLength", "7", true},
	    {"hilbertLength", "16", false},
	    {"beamSmoothness", "0", true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + "=" + c.text);
		UltrasoundSimulationHybrid h(map.get(), nullptr);
		Properties before;
		h.configuration(&before);
		Properties p;
		p.setParamText(c.key, c.text);
		// The collector has to exist before configure() runs so that it receives the refusals.
		SettingRefusals::Collector collector;
		h.configure(&p);
		Properties after;
		h.configuration(&after);
		if (c.refused)
		{
			// One bad value must give one refusal, not a second from a later check. The assertion
			// also guards the access to element 0.
			ASSERT_EQ(collector.refusals().size(), 1u);
			EXPECT_EQ(collector.refusals()[0].key, c.key);
			EXPECT_EQ(after.paramText(c.key), before.paramText(c.key));
		}
		else
		{
			EXPECT_TRUE(collector.refusals().empty());
			// The fallback of -99 is not among the accepted values, so a key missing from the
			// output cannot pass unnoticed.
			EXPECT_EQ(after.param<double>(c.key, -99), std::stod(c.text));
		}
	}
}

TEST(UltrasoundSimulationHybrid, ComputeRefusesSettingsItCannotSimulate)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid a(map.get(), nullptr);
	// An empty text means that the settings can be used, as the defaults can.
	EXPECT_EQ(a.invalidSetting(), "");
	struct Case
	{
		const char* setting;
		std::function<void(UltrasoundSimulationHybrid&)> set;
	};
	// The fields are written directly, which goes past the checks in configure(). compute()
	// therefore has to check them again.
	const std::vector<Case> cases = {
	    {"linesCount", [](auto& h) { h.linesCount = 0; }},
	    {"elevationRayCount", [](auto& h) { h.elevationRayCount = -1; }},
	    {"multReflection", [](auto& h) { h.multReflection = 16; }},
	    {"multReflection", [](auto& h) { h.multReflection = -1; }},
	    {"hilbertLength", [](auto& h) { h.hilbertLength = 7; }},
	    {"hilbertLength", [](auto& h) { h.hilbertLength = 0; }},
	    {"depth", [](auto& h) { h.depth = 0; }},
	    {"soundSpeed", [](auto& h) { h.soundSpeed = std::nan(""); }},
	    {"signalFreq", [](auto& h) { h.signalFreq = -2; }},
	    {"beamSmoothness", [](auto& h) { h.beamSmoothness = 0; }},
	};
	for (const Case& c : cases)
	{
		UltrasoundSimulationHybrid h(map.get(), nullptr);
		c.set(h);
		Log::CaptureSink capture(Log::Error);
		// This is a plain TEST without the GL fixture, so the run has to stop at the settings. The
		// message must name the field at fault.
		h.compute();
		EXPECT_EQ(h.status(), Algorithm::InvalidInput) << c.setting;
		EXPECT_TRUE(capture.contains(Log::Error, c.setting)) << c.setting;
	}
}

TEST(UltrasoundSimulationHybrid, ComputeRefusesARayTreeTheMemoryCannotHold)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid h(map.get(), nullptr);
	EXPECT_TRUE(h.rayTreeFits());
	// 2^20 rays with 15 reflection orders: past 32-bit node counts.
	h.linesCount = 1024;
	h.elevationRayCount = 1024;
	// With 16 orders the setting itself would be invalid. At 15 it passes that check, so the run
	// is refused for its size, with a status of its own.
	h.multReflection = 15;
	EXPECT_FALSE(h.rayTreeFits());
	Log::CaptureSink capture(Log::Error);
	h.compute();
	EXPECT_EQ(h.status(), Algorithm::OutOfMemoryHost);
	EXPECT_TRUE(capture.contains(Log::Error, "does not fit in memory"));
}

TEST(UltrasoundSimulationHybrid, LabelsBecomeTissuesByTheirNames)
{
	{
		// The value 0 is not a tissue number, so the map has to be converted. Label 1 becomes
		// liver (11), label 2 becomes vessel (15), and the unnamed 0 becomes background (1).
		auto map = ultrasoundSimulationHybridLabelMap({0, 1, 2}, {{1, "Liver"}, {2, "Aorta"}});
		map->setMatrixToWorld(Eigen::Matrix4d::Identity());
		// The conversion and its messages happen in the constructor, so the sink comes first.
		Log::CaptureSink capture(Log::Diagnostic);
		UltrasoundSimulationHybrid a(map.get(), nullptr);
		ASSERT_TRUE(a.tissueVolume());
		EXPECT_EQ(a.labelMap(), a.tissueVolume());
		const std::uint8_t* v = voxels(*a.tissueVolume());
		EXPECT_EQ(v[0], 1);
		EXPECT_EQ(v[1], 11);
		EXPECT_EQ(v[2], 15);
		EXPECT_EQ(voxels(*map)[1], 1);    // the label map itself is untouched
		const auto entries = capture.entries(Log::Info, "");
		EXPECT_EQ(capture.entries(Log::Warning).size() + capture.entries(Log::Error).size(), 0u);
		// One message for each named label. The 0 has no name and is converted without one.
		ASSERT_EQ(entries.size(), 2u);
		EXPECT_EQ(entries[0].message, "Using label \"Liver\" (pixel value 1) as tissue type \"Liver\" (pixel value 11)");
		EXPECT_EQ(entries[1].message.rfind("Using label \"Aorta\"", 0), 0u);

		// The tissue volume follows the label map's pose.
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		// The pose is changed after construction, which shows that the tissue volume is kept in
		// step and not just given the pose once.
		pose(0, 3) = 12.5;
		map->setMatrixToWorld(pose);
		EXPECT_EQ(a.tissueVolume()->matrixToWorld(), pose);
	}
	{
		// Tissue indices already: used as they stand, whatever the labels say.
		auto map = ultrasoundSimulationHybridLabelMap({1, 2, 17}, {{2, "Liver"}});
		Log::CaptureSink capture(Log::Diagnostic);
		UltrasoundSimulationHybrid a(map.get(), nullptr);
		EXPECT_FALSE(a.tissueVolume());
		EXPECT_EQ(a.labelMap(), map.get());
		EXPECT_EQ(capture.entries(Log::Info, "").size() + capture.entries(Log::Warning).size(), 0u);
	}
	struct NameCase
	{
		const char* name;
		std::uint8_t tissue;
		bool warns;
	};
	// Matching ignores case and outer blanks and also finds parts of words: "Ribbon" counts as
	// bone. A vessel word wins over an organ, so "Liver vessel" gives 15. "Label 7" quietly
	// becomes background, while "Label7" gets the same tissue with a warning.
	for (const NameCase& c : {NameCase{" Right Kidney \t", 6, false}, NameCase{"Portal Vein", 15, false}, NameCase{"Liver vessel", 15, false},
	                          NameCase{"Fatty liver", 11, false}, NameCase{"Ribbon", 13, false}, NameCase{"Myocardium", 8, false},
	                          NameCase{"Esophagus", 12, false}, NameCase{"Label 7", 1, false}, NameCase{"Tumor", 1, true},
	                          NameCase{"Label7", 1, true}})
	{
		// The voxel value 30 is no tissue number and forces the conversion. The labels 300 and -1
		// do not fit an 8-bit pixel, and each adds a warning of its own.
		auto map = ultrasoundSimulationHybridLabelMap({0, 30}, {{30, c.name}, {300, "Liver"}, {-1, "Liver"}});
		Log::CaptureSink capture(Log::Warning);
		UltrasoundSimulationHybrid a(map.get(), nullptr);
		EXPECT_EQ(voxels(*a.tissueVolume())[1], c.tissue) << c.name;
		EXPECT_EQ(capture.contains(Log::Warning, std::string("No tissue match for label ") + c.name + ", simulation might not work correctly"),
		          c.warns)
		    << c.name;
		// "Tumor" therefore gives 1 + 2 = 3 warnings, and "Ribbon" gives 2.
		EXPECT_EQ(capture.count(Log::Warning), (c.warns ? 1u : 0u) + 2u) << c.name;    // the two out-of-range values
	}
	{
		// The values need converting, but there are no label names to do it with.
		auto map = ultrasoundSimulationHybridLabelMap({0, 3}, {}, false);
		Log::CaptureSink capture(Log::Error);
		EXPECT_THROW(UltrasoundSimulationHybrid(map.get(), nullptr), std::runtime_error);
		EXPECT_TRUE(capture.contains(Log::Error, "Label map is missing LabelDataComponent, aborting"));
		Algorithm* created = nullptr;
		// For the same map the factory function answers false and leaves the pointer null, where
		// the constructor throws.
		EXPECT_FALSE(UltrasoundSimulationHybrid::createCompatible(DataList{map.get()}, &created));
		EXPECT_FALSE(created);
	}
}

TEST(UltrasoundSimulationHybrid, CompatibleSelections)
{
	auto map = ultrasoundSimulationHybridLabelMap({0}, {{0, "background"}});
	auto wide = ultrasoundSimulationHybridLabelMap({0}, {}, true, UShort);
	UltrasoundSweep sweep;
	SharedImageSet other;
	// Without a second argument the function only answers whether the selection fits. With one, it
	// also creates the algorithm.
	EXPECT_TRUE(UltrasoundSimulationHybrid::createCompatible(DataList{map.get()}));
	EXPECT_FALSE(UltrasoundSimulationHybrid::createCompatible(DataList{wide.get()}));
	EXPECT_FALSE(UltrasoundSimulationHybrid::createCompatible(DataList{map.get(), &other}));
	EXPECT_FALSE(UltrasoundSimulationHybrid::createCompatible(DataList{map.get(), &sweep, &other}));
	{
		// Offered from the layouts alone: a label map whose pixels are not in
		// memory (a volume made in the window lies on the GPU) is not read.
		auto unread = ultrasoundSimulationHybridLabelMap({0}, {{0, "background"}});
		// The counters rise when pixels are fetched. They are shared pointers, so they can be read
		// here after the calls.
		const std::shared_ptr<int> reads = Talvoren::Test::leavePixelsUnread(*unread);
		const std::shared_ptr<int> wideReads = Talvoren::Test::leavePixelsUnread(*wide);
		EXPECT_TRUE(UltrasoundSimulationHybrid::createCompatible(DataList{unread.get()}));
		EXPECT_FALSE(UltrasoundSimulationHybrid::createCompatible(DataList{wide.get()}));
		// Counts of reads are not negative, so a sum of 0 means that neither map was read.
		EXPECT_EQ(*reads + *wideReads, 0);
	}
	Algorithm* created = nullptr;
	ASSERT_TRUE(UltrasoundSimulationHybrid::createCompatible(DataList{map.get()}, &created));
	// The caller owns the created algorithm, and the unique_ptr takes it before the next check.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_TRUE(dynamic_cast<UltrasoundSimulationHybrid*>(created));
}

// Tests that need a GL context get a separate suite, because googletest does not allow TEST and
// TEST_F to share a suite name.
class UltrasoundSimulationHybridGpu : public Talvoren::Test::GlTest
{
};

TEST_F(UltrasoundSimulationHybridGpu, GradientPointsAcrossTheBoundaryPerMillimetreAndIsMadeOnce)
{
	// Two halves along x: Water (4) then Bone (13), spacing 2 mm in x.
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::Label);
	ImageDescriptor d(UByte, 16, 4, 4);
	d.setSpacing(Eigen::Vector3d(2, 1, 1), true);
	auto image = MemImage::create(d);
	auto* p = static_cast<std::uint8_t*>(image->data());
	// 16 * 16 covers the 16 * 4 * 4 voxels. x runs fastest, so i % 16 is the x position, and the
	// edge lies between x = 7 and x = 8 in every row.
	for (int i = 0; i < 16 * 16; ++i)
		p[i] = (i % 16) < 8 ? 4 : 13;
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	UltrasoundSimulationHybrid a(set.get(), nullptr);
	ASSERT_TRUE(a.computeGradient());
	SharedImage* shared = a.gradientVolume();
	ASSERT_TRUE(shared && shared->gl());
	EXPECT_EQ(shared->gl()->pixelType(), static_cast<unsigned>(Float));
	const MemImage* g = shared->mem();
	ASSERT_TRUE(g);
	EXPECT_EQ(g->descriptor().channels(), 4);
	EXPECT_EQ(g->descriptor().spacing(), Eigen::Vector3d(2, 1, 1));
	const auto* v = static_cast<const float*>(g->data());
	// Four channels lie together for each voxel. At (7, 1, 1), channel 0, the index is 4 * (7 + 16
	// * (1 + 4)) = 348.
	auto at = [&](int x, int y, int z, int c) { return v[4 * (x + 16 * (y + 4 * z)) + c]; };
	float peak = 0;
	int peakX = -1;
	for (int x = 0; x < 16; ++x)
	{
		EXPECT_NEAR(at(x, 1, 1, 1), 0.0f, 1e-4f);
		EXPECT_NEAR(at(x, 1, 1, 2), 0.0f, 1e-4f);
		EXPECT_GE(at(x, 1, 1, 0), 0.0f);
		// The fourth channel holds the length of the gradient. As the y and z parts are zero here,
		// it equals the size of the x part.
		EXPECT_NEAR(at(x, 1, 1, 3), std::abs(at(x, 1, 1, 0)), 1e-5f);
		if (at(x, 1, 1, 0) > peak)
			peak = at(x, 1, 1, 0), peakX = x;
	}
	// The edge is symmetric about the gap between 7 and 8, so rounding may decide which of the two
	// is found as the peak.
	EXPECT_TRUE(peakX == 7 || peakX == 8);
	// The 9-step jump spread over the smoothed edge: well below the raw 9 / (2 * 2 mm) and above a third of it.
	EXPECT_LT(peak, 9.0f / 4.0f);
	EXPECT_GT(peak, 0.75f);
	// At the border the neighbourhood is uniform water, so the gradient is exactly zero and does
	// not react to the end of the volume.
	EXPECT_EQ(at(0, 1, 1, 0), 0.0f);
	EXPECT_TRUE(a.computeGradient());
	// The same pointer shows that the second call kept the volume it had made.
	EXPECT_EQ(a.gradientVolume(), shared);
}

TEST_F(UltrasoundSimulationHybridGpu, ScatterTexturesAreTwoDifferentRepeatableNoiseVolumes)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid a(map.get(), nullptr);
	auto textures = a.generateRandomTextures(8, 6, 4);
	ASSERT_EQ(textures->size(), 2);
	// Copies the 8 * 6 * 4 = 192 numbers out, so they remain valid after the textures are gone.
	// The last use below passes a temporary set and relies on this.
	auto values = [](SharedImageSet& set, int i) {
		const MemImage* m = set.mem(i);
		EXPECT_EQ(m->dimensions(), Eigen::Vector3i(8, 6, 4));
		EXPECT_EQ(m->descriptor().pixelType(), Float);
		const auto* v = static_cast<const float*>(m->data());
		return std::vector<float>(v, v + 8 * 6 * 4);
	};
	const std::vector<float> first = values(*textures, 0);
	EXPECT_NE(values(*textures, 1), first);
	EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](float v) { return v >= 0.0f && v < 1.0f; }));
	// A second call must repeat the same noise, so that simulations can be compared with one
	// another.
	EXPECT_EQ(values(*a.generateRandomTextures(8, 6, 4), 0), first);
	EXPECT_THROW(a.generateRandomTextures(0, 6, 4), std::invalid_argument);
}

TEST(UltrasoundSimulationHybrid, GainGrowsWithDepthFromTheSecondRowOn)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid h(map.get(), nullptr);
	// Two lines make the indices easy to follow: row r starts at 2 * r, so frame[2] is the second
	// row and frame[1023] the end of the last of the 512 rows.
	h.linesCount = 2;
	// Noise is switched off so that the exact gain can be checked.
	h.RFNoise = 0.0;
	std::vector<float> frame(2 * 512, 1.0f);
	h.TGC(frame.data());
	EXPECT_EQ(frame[0], 1.0f);
	EXPECT_EQ(frame[1], 1.0f);
	// The gain compounds from row to row: about 1.00078 in the second row, and that factor to the
	// power of 511 gives about 1.4906 in the last.
	EXPECT_NEAR(frame[2], 1.00078154, 1e-6);
	EXPECT_NEAR(frame[511 * 2 + 1], 1.490646, 1e-5);

	h.TGCScaleFactor = 0.0;
	std::vector<float> flat(2 * 512, 0.25f);
	h.TGC(flat.data());
	EXPECT_EQ(flat, std::vector<float>(2 * 512, 0.25f));

	// With a zero frame and no gain, what remains is the noise itself. It lies from -0.5 up to but
	// not including 0.5, and the first row stays free of it.
	h.RFNoise = 0.5;
	std::vector<float> noisy(2 * 512, 0.0f);
	h.TGC(noisy.data());
	EXPECT_EQ(noisy[0], 0.0f);
	EXPECT_EQ(noisy[1], 0.0f);
	EXPECT_TRUE(std::any_of(noisy.begin() + 2, noisy.end(), [](float v) { return v != 0.0f; }));
	EXPECT_TRUE(std::all_of(noisy.begin(), noisy.end(), [](float v) { return v >= -0.5f && v < 0.5f; }));
}

TEST(UltrasoundSimulationHybrid, EnvelopeOfASinusoidIsItsAmplitudeAndItsEdgesAreZero)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid h(map.get(), nullptr);
	// Longer than the 8000 samples a fixed buffer would hold.
	const unsigned n = 9000;
	std::vector<double> line(n);
	// The sine has 0.1 cycles per sample, a period of 10 samples, and an amplitude of 1, which is
	// the envelope expected below.
	for (unsigned i = 0; i < n; ++i)
		line[i] = std::sin(2.0 * 3.14159265358979 * 0.1 * i);
	h.envelopeDetectionConv(line.data(), n, 8);
	// The filter of length 8 needs 4 neighbours on both sides. The first and last 4 samples lack
	// them and are set to zero.
	for (unsigned i = 0; i < 4; ++i)
	{
		EXPECT_EQ(line[i], 0.0);
		EXPECT_EQ(line[n - 1 - i], 0.0);
	}
	for (unsigned i = 4; i < n - 4; ++i)
		ASSERT_NEAR(line[i], 1.0, 0.1) << i;

	// Three samples are too few for a filter of length 4, so the line stays untouched and an error
	// is logged.
	std::vector<double> shortLine = {1, 2, 3};
	Log::CaptureSink capture(Log::Error);
	h.envelopeDetectionConv(shortLine.data(), 3, 4);
	EXPECT_EQ(shortLine, (std::vector<double>{1, 2, 3}));
	EXPECT_TRUE(capture.contains(Log::Error, "Hilbert transform: Insufficient data."));
}

TEST(UltrasoundSimulationHybrid, CompressionScalesTheBufferToOneAndLeavesSilenceBlack)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid h(map.get(), nullptr);
	h.rfFrame() = {0.0f, 4.0f, 16.0f, 1.0f};
	h.logCompress();
	// Despite the name, the values follow a square root of the share of the maximum: with a
	// maximum of 16, the 4 becomes sqrt(4 / 16) = 0.5 and the 1 becomes 0.25.
	EXPECT_EQ(h.rfFrame(), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.25f}));
	// A silent frame has a maximum of 0, and dividing by it would give NaN. The zeros must stay
	// zeros.
	h.rfFrame() = {0.0f, 0.0f};
	h.logCompress();
	EXPECT_EQ(h.rfFrame(), (std::vector<float>{0.0f, 0.0f}));
}

TEST(UltrasoundSimulationHybrid, LinearFramesAreEightBitLinesMirroredOnRequest)
{
	auto map = ultrasoundSimulationHybridLabelMap({1}, {});
	UltrasoundSimulationHybrid h(map.get(), nullptr);
	h.linesCount = 3;
	h.axialSamplePoints = 2;
	h.slice().setWidth(6.0);
	h.slice().setHeight(4.0);
	// Three lines by two samples, stored row by row: the first three numbers are the upper row.
	const std::vector<float> lines = {-1.0f, 0.5f, 1.0f, 2.0f, 0.0f, 0.1f};
	h.scanlinesToFrame(lines.data());
	const MemImage* image = h.outputFrame()->mem();
	const auto* p = static_cast<const std::uint8_t*>(image->data());
	// Values are limited to 0 to 1, scaled by 255 and rounded: -1 gives 0, 2 gives 255, 0.5 gives
	// 127.5 and so 128, and 0.1 gives 25.5 and so 26.
	EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{0, 128, 255, 255, 0, 26}));
	// The spacing is the slice size divided by the pixel count: 6 / 3 = 2 across and 4 / 2 = 2
	// down.
	EXPECT_EQ(image->spacing(), Eigen::Vector3d(2.0, 2.0, 1.0));
	// The third flag mirrors the data from left to right. Each row is reversed, while the order of
	// the rows stays.
	h.setFlip(false, false, true, false);
	h.scanlinesToFrame(lines.data());
	// The pointer is fetched again, since the second call may have put a new image in place of the
	// first.
	p = static_cast<const std::uint8_t*>(h.outputFrame()->mem()->data());
	EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{255, 128, 0, 26, 0, 255}));
}
