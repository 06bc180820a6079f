// What `talvoren run ID --print-config` prints, fed back through --config,
// must leave every algorithm of the plug-in as it was.

#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/plugin/PluginTestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/display/FrameGrabbingConfigComponent.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/sweep/RawDataComponent.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace Talvoren::US {
namespace {

using ConfigurationRoundTripTest = Talvoren::Test::SettingsFolderTest;

/// Small inputs that each algorithm accepts; they outlive the algorithms.
struct ConfigurationRoundTripInputs
{
	// The sweeps and image sets are owned here, while the lists given to the algorithms hold plain
	// pointers to them. The inputs must therefore stay alive as long as an algorithm built from
	// them.
	std::unique_ptr<UltrasoundSweep> sweep = Test::makeSweep(4);
	std::unique_ptr<UltrasoundSweep> second = Test::makeSweep(4);
	/// A sweep with a tracked needle beside the probe, and two marked tips.
	std::unique_ptr<UltrasoundSweep> needleSweep = Test::makeSweep(4);
	std::unique_ptr<SharedImageSet> frames = std::make_unique<SharedImageSet>();
	std::unique_ptr<SharedImageSet> labels = std::make_unique<SharedImageSet>();
	std::unique_ptr<SharedImageSet> volume = std::make_unique<SharedImageSet>();
	std::unique_ptr<SharedImageSet> ultrasoundVolume = std::make_unique<SharedImageSet>();
	std::unique_ptr<SharedImageSet> ctVolume = std::make_unique<SharedImageSet>();
	// Starts without frames, so that it contains nothing but the RGB frames added in the
	// constructor.
	std::unique_ptr<UltrasoundSweep> colourSweep = Test::makeSweep(0);
	std::unique_ptr<UltrasoundSweep> scanlines = Test::makeSweep(4);
	std::unique_ptr<SharedImageSet> tissueLabels = std::make_unique<SharedImageSet>();
	// Filled by a lambda called on the spot. The set has no image at all and carries just the
	// component that its algorithm edits.
	std::unique_ptr<SharedImageSet> presets = [] {
		auto set = std::make_unique<SharedImageSet>();
		set->components().add(std::make_unique<FrameGrabbingConfigComponent>());
		return set;
	}();

	ConfigurationRoundTripInputs()
	{
		for (int i = 0; i < 4; ++i)
		{
			frames->add(Test::makeFrame(8, 8));
			labels->add(Test::makeFrame(40, 30));
			// Places the four label images one unit apart along z, at 0, 1, 2 and 3, so that they
			// do not all lie in one plane.
			labels->setMatrix(Test::translationMatrix(0, 0, i), i);
		}
		frames->setModality(Data::Ultrasound);
		labels->setModality(Data::Label);
		ImageDescriptor desc(5121, 8, 8, 8, 1);
		// No modality is set for this volume, unlike for the ultrasound and CT volumes of the same
		// size below. Rows that depend on the modality have to use one of those.
		volume->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc))));
		ultrasoundVolume->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc))));
		ultrasoundVolume->setModality(Data::Ultrasound);
		ctVolume->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc))));
		ctVolume->setModality(Data::CT);
		// Grabbed screens: RGB frames.
		ImageDescriptor rgb(5121, 8, 8, 1, 3);
		for (int i = 0; i < 4; ++i)
			colourSweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(rgb))));
		tissueLabels->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc))));
		tissueLabels->setModality(Data::Label);
		// Scan lines as a probe records them: not scan-converted.
		auto metadata = std::make_unique<UltrasoundMetadata>();
		// Set before the metadata is moved into the sweep, since the local pointer is empty after
		// that.
		metadata->scanConverted = false;
		scanlines->components().add(std::move(metadata));
		tissueLabels->components().add(std::make_unique<LabelDataComponent>());
		auto needle = std::make_unique<TrackingSequence>("needle");
		// One needle position for each of the four frames.
		for (int i = 0; i < 4; ++i)
			needle->add(Test::translationMatrix(1, 2, i));
		needleSweep->addTracking(std::move(needle));
	}

	// Returns the inputs for an algorithm's id without its prefix. Their order is part of each
	// row: LabelCompounding, for example, lists the labels before the sweep and ProbeDeformation
	// the CT volume before it. An empty row means that the algorithm starts without input, which
	// is different from having no row.
	DataList forAlgorithm(const std::string& shortId) const
	{
		const std::map<std::string, std::vector<Data*>> table = {
		    {"BoneSegmentation", {sweep.get()}},
		    {"ConvertToSweep", {frames.get()}},
		    {"FreehandUSFileIo", {}},
		    {"FreehandUSFolderIo", {}},
		    {"GlSweepCompounding", {sweep.get()}},
		    {"LabelCompounding", {labels.get(), sweep.get()}},
		    {"MergeSweeps", {sweep.get(), second.get()}},
		    {"UltrasoundCalibration", {sweep.get(), second.get()}},
		    {"UltrasoundConeCalibration", {sweep.get(), second.get()}},
		    {"VolumeReslicing", {volume.get(), sweep.get()}},
		    {"ScanConversion", {scanlines.get()}},
		    {"ScanConversion3D", {ultrasoundVolume.get()}},
		    {"SweepMotion", {sweep.get()}},
		    {"ExtractDoppler", {colourSweep.get()}},
		    {"RemoveDuplicateFrames", {sweep.get()}},
		    {"SweepCropping", {sweep.get()}},
		    {"SweepToMesh", {sweep.get()}},
		    {"SweepWireframe", {sweep.get()}},
		    {"SweepProperties", {sweep.get()}},
		    {"SweepProcessing", {sweep.get()}},
		    {"GeometryDetection", {colourSweep.get()}},
		    {"AcousticProperties", {tissueLabels.get()}},
		    {"SyntheticUltrasoundSweep", {}},
		    {"Geometry3DDetection", {ultrasoundVolume.get()}},
		    {"UltrasoundSimulationHybrid", {tissueLabels.get()}},
		    {"UltrasoundSimulation", {volume.get()}},
		    {"FrameGrabbingConfigEditor", {presets.get()}},
		    {"ProcessUltrasoundClip", {colourSweep.get()}},
		    {"FrameGeometryProperties", {sweep.get()}},
		    {"ExportCalibration", {sweep.get()}},
		    {"ImportCalibration", {sweep.get(), second.get()}},
		    {"SweepCalibrationData", {}},
		    {"NeedleSweepCalibration", {needleSweep.get()}},
		    {"BoneSegmentationBase", {sweep.get()}},
		    {"UltrasoundRegistration", {sweep.get(), ctVolume.get()}},
		    {"SweepPointCorr", {sweep.get(), ctVolume.get()}},
		    {"SweepGlobalInit", {sweep.get(), ctVolume.get()}},
		    {"ProbeDeformation", {ctVolume.get(), sweep.get()}},
		    {"SliceToVolumeRegistration", {sweep.get(), ctVolume.get()}},
		    {"UltrasoundDISARegistration", {sweep.get(), ctVolume.get()}},
		};
		DataList list;
		const auto it = table.find(shortId);
		if (it == table.end())
		{
			// Records the failure without leaving the function, as googletest's fatal assertions
			// cannot be used where a value is returned. The caller goes on with an empty list.
			ADD_FAILURE() << shortId << " has no inputs in this test: add a row for it.";
			return list;
		}
		for (Data* d : it->second)
			list.add(d);
		return list;
	}
};

// For each algorithm one instance prints its settings, the text is parsed, and a second instance
// is configured from it and prints again. The two texts must be identical, so a setting that
// changes its value or its format on the way shows up.
TEST_F(ConfigurationRoundTripTest, PrintedSettingsReadBackChangeNoAlgorithm)
{
	USAlgorithmFactory factory;
	// Declared outside the loop, so that the inputs are destroyed after the algorithms that use
	// them.
	ConfigurationRoundTripInputs inputs;
	int checked = 0;
	for (const auto& descriptor : factory.algorithmDescriptors())
	{
		SCOPED_TRACE(descriptor.id);
		// Cuts everything up to the first dot: "US.SweepMotion" becomes "SweepMotion". For an id
		// without a dot, find() gives npos, adding 1 wraps it to 0, and the whole id is kept.
		const std::string shortId = descriptor.id.substr(descriptor.id.find('.') + 1);
		const DataList data = inputs.forAlgorithm(shortId);
		std::unique_ptr<Algorithm> algorithm = descriptor.create(data);
		// Ends the whole test, so the algorithms after this one are not tried in that run.
		ASSERT_TRUE(algorithm) << "the inputs of this test are not accepted";
		Properties printed(descriptor.id);
		algorithm->configuration(&printed);
		const std::string xml = PropertiesIO::writeXml(printed);

		std::string error;
		const auto read = PropertiesIO::readXml(xml, &error);
		ASSERT_TRUE(read) << error;
		// A fresh instance from the same data, so that nothing set on the first one can reach the
		// second except through the text.
		std::unique_ptr<Algorithm> again = descriptor.create(data);
		ASSERT_TRUE(again);
		again->configure(read.get());
		Properties after(descriptor.id);
		again->configuration(&after);
		EXPECT_EQ(PropertiesIO::writeXml(after), xml);

		// Settings the printed text cannot tell apart.
		if (auto* compounding = dynamic_cast<GlSweepCompounding*>(again.get()))
		{
			// An unset distance is printed as 0. If reading that 0 back set the distance to 0, the
			// second text would still equal the first, so the comparison above cannot notice it
			// and the optional is checked directly.
			EXPECT_FALSE(compounding->maximumBlendingDistance().has_value()) << "blending switched on by its printed 0";
		}
		++checked;
	}
	// Ties the loop to the list of built algorithms. Otherwise a factory that offered no
	// descriptors, or too few, would pass without a word.
	EXPECT_EQ(checked, static_cast<int>(USAlgorithmFactory::builtAlgorithms().size()));
}

// Not in the menu, but its panel keeps and restores its settings the same way.
TEST_F(ConfigurationRoundTripTest, TheRawDataAlgorithmsSettingsReadBackUnchanged)
{
	// Written out in full because inside a TEST_F body the plain name Test means the googletest
	// base class and not the namespace with the helpers.
	auto sweep = ::Talvoren::US::Test::makeSweep(4);
	auto raw = std::make_unique<RawDataComponent>();
	auto tissue = std::make_unique<SharedImageSet>();
	tissue->add(::Talvoren::US::Test::makeFrame(8, 8));
	// The component must hold raw frames before it is moved into the sweep, from which the
	// algorithm is then created.
	raw->addRawData(std::move(tissue), RawDataComponent::Tissue);
	sweep->components().add(std::move(raw));
	DataList data;
	data.add(sweep.get());
	Algorithm* created = nullptr;
	ASSERT_TRUE(RawDataAlgorithm::createCompatible(data, &created));
	// The algorithm comes back through a raw pointer, and from here on the unique_ptr deletes it.
	std::unique_ptr<Algorithm> algorithm(created);
	auto& rawData = static_cast<RawDataAlgorithm&>(*algorithm);
	rawData.fitGeometry = true;
	// The spaces and the semicolon check that a text setting is neither split nor shortened on its
	// way through the XML.
	rawData.resultFilename = std::string("fit results; run 1.csv");
	rawData.extractRaw = 2;
	Properties printed("RawDataAlgorithm");
	algorithm->configuration(&printed);
	const std::string xml = PropertiesIO::writeXml(printed);
	std::string error;
	const auto read = PropertiesIO::readXml(xml, &error);
	ASSERT_TRUE(read) << error;
	// Starts with its own defaults, so the values checked at the end must have come through the
	// text.
	RawDataAlgorithm again(*sweep);
	again.configure(read.get());
	Properties after("RawDataAlgorithm");
	again.configuration(&after);
	EXPECT_EQ(PropertiesIO::writeXml(after), xml);
	// The comparison of the texts would also succeed if a setting were missing from both. Reading
	// two of the values directly rules that out for them.
	EXPECT_EQ(again.resultFilename.value(), "fit results; run 1.csv");
	EXPECT_EQ(again.extractRaw.value(), 2);
}

}    // namespace
}    // namespace Talvoren::US
