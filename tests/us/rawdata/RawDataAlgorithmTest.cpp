// The raw-data algorithm on small sets made here: roles, settings, extraction,
// conversions of sets and points, the reference pixel and the compatibility test.
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/support/TestSupport.h"
#include "tests/us/rawdata/RawDataFixtures.h"
#include "tests/us/rawdata/RawDataTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/RawDataComponent.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

// Exercises RawDataAlgorithm on B-mode sets from bmodeWithRaw(), whose RawDataComponent holds the
// raw sets described by a RawSpec list. A test constructs the algorithm, assigns its settings,
// runs compute() and collects extracted or converted sets with takeOutput(). IQ results take
// another path: compute() appends them to the component of the B-mode set itself, so a later
// algorithm on the same set finds them there. Other tests call convert() directly for sets and
// points, or check the reference pixel, the compatibility test and the settings by key.
const std::vector<RawSpec> kThreeSets = {{"Tissue", UByte, 1}, {"IQ", Float, 2}, {"Float3", Float, 3}};

class RawDataAlgorithmTest : public Talvoren::Test::GlTest
{
	Talvoren::Test::PluginShaderSources m_sources;
};

}    // namespace

TEST_F(RawDataAlgorithmTest, RolesAndTheIqSettingFollowTheRawSets)
{
	// One set of raw data with the roles expected right after construction and the component's
	// size after compute().
	struct Case
	{
		const char* what;
		std::vector<RawSpec> raws;
		const char* iq;    // name of the IQ set, or null
		std::vector<std::string> preConverted;
		bool convertIQ;
		size_t setsAfterCompute;
	};
	// The size grows by two when an IQ set is present and its results are not: 3 + 2 = 5 in the
	// first row. Without an IQ set convertIQ stays on but adds nothing. With both results present
	// it starts switched off. In the last row the frameless set comes first and has the same
	// format as IQ, yet it takes neither role and still counts towards the 5.
	const Case cases[] = {
		{"tissue, IQ and a float set of 3 channels", kThreeSets, "IQ", {"Tissue", "Float3"}, true, 5},
		{"no IQ set", {{"Tissue", UByte, 1}}, nullptr, {"Tissue"}, true, 1},
		{"IQ results present", {{"IQ", Float, 2}, {"IQ Phase", Float, 1}, {"IQ Log Magnitude", Float, 1}}, "IQ", {"IQ Phase", "IQ Log Magnitude"}, false, 3},
		{"a raw set without frames", {{"Empty", Float, 2, 0}, {"IQ", Float, 2}, {"Tissue", UByte, 1}}, "IQ", {"Tissue"}, true, 5},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto bmode = bmodeWithRaw(c.raws);
		RawDataAlgorithm algorithm(*bmode);
		// iqImage() may be null, so "none" stands in for the name on both sides.
		EXPECT_EQ(algorithm.iqImage() ? algorithm.iqImage()->name() : std::string("none"), c.iq ? c.iq : "none");
		std::vector<std::string> names;
		for (SharedImageSet* set : algorithm.preConvImages())
			names.push_back(set->name());
		EXPECT_EQ(names, c.preConverted);
		EXPECT_EQ(algorithm.convertIQ.value(), c.convertIQ);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_EQ(algorithm.rawDataComponent().size(), c.setsAfterCompute);
		// The derived pair goes into the component, not into the output list.
		EXPECT_EQ(algorithm.takeOutput().size(), 0u);
		// A second run adds no second pair.
		algorithm.compute();
		EXPECT_EQ(algorithm.rawDataComponent().size(), c.setsAfterCompute);
	}

	// The derived pair: one float channel per IQ frame, typed and named.
	auto bmode = bmodeWithRaw(kThreeSets);
	RawDataAlgorithm algorithm(*bmode);
	algorithm.compute();
	// A reference to the live component, so it shows what compute() appended: indices 0 to 2 are
	// the given sets, 3 and 4 the derived ones.
	const RawDataComponent& raw = algorithm.rawDataComponent();
	ASSERT_EQ(raw.size(), 5u);
	EXPECT_EQ(raw.type(3), RawDataComponent::IQLogMagnitude);
	EXPECT_EQ(raw.type(4), RawDataComponent::IQPhase);
	EXPECT_EQ(raw[3].name(), "IQ Log Magnitude");
	EXPECT_EQ(raw[4].name(), "IQ Phase");
	// One derived frame for each of the two IQ frames.
	EXPECT_EQ(raw[3].size(), 2);
	EXPECT_EQ(raw[4].modality(), Data::Ultrasound);
	EXPECT_EQ(raw[3].mem(1)->descriptor().channels(), 1);
	// Frame 1 at (2, 3): I = 2 + 3 + 1 = 6, Q = 7.
	EXPECT_NEAR(raw[3].mem(1)->valueAsDouble(2, 3), std::log(std::hypot(6.0, 7.0)), 1e-6);
	// The phase is atan2(Q, I), in that order, with the same I = 6 and Q = 7.
	EXPECT_NEAR(raw[4].mem(1)->valueAsDouble(2, 3), std::atan2(7.0, 6.0), 1e-6);
	// A new algorithm sees the pair as pre-converted sets.
	RawDataAlgorithm again(*bmode);
	EXPECT_FALSE(again.convertIQ.value());
	// Tissue, Float3 and the two IQ results; the IQ set itself is not among them.
	EXPECT_EQ(again.preConvImages().size(), 4u);
}

TEST_F(RawDataAlgorithmTest, ExtractionAndLabelConversionByIndex)
{
	// extractRaw counts the raw sets from 1. 0 stands for the B-mode set in raw layout and -1 for
	// no extraction; other values are out of bounds.
	struct Case
	{
		int index;
		const char* output;    // name of the output, or null
		const char* message;   // level-4 line, or null
	};
	// With three raw sets, 2 and 3 name the second and third, while 4 is the first index past the
	// end.
	const Case cases[] = {
		{2, "IQ", nullptr},
		{3, "Float3", nullptr},
		{4, nullptr, "Index 4 out of bounds."},
		{-2, nullptr, "Index -2 out of bounds."},
		{0, "B-mode Raw", nullptr},
		{-1, nullptr, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.index);
		auto bmode = bmodeWithRaw(kThreeSets);
		RawDataAlgorithm algorithm(*bmode);
		// Keeps the component at three sets. The derived pair would bring it to five, and index 4
		// could then name a real set.
		algorithm.convertIQ = false;
		algorithm.extractRaw = c.index;
		// Starts after construction, so messages from the constructor are not captured.
		US::Test::LogCapture log;
		algorithm.compute();
		// An index out of bounds shows in the log and in the empty output, not in the status.
		EXPECT_EQ(algorithm.status(), 0);
		OwningDataList output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), c.output ? 1u : 0u);
		if (c.output)
		{
			auto* set = output.getImage();
			ASSERT_TRUE(set);
			EXPECT_EQ(set->name(), c.output);
			// The output list owns its sets while the component keeps its own, so handing out the
			// raw set itself would give it two owners.
			for (size_t i = 0; i < algorithm.rawDataComponent().size(); ++i)
				EXPECT_NE(set, &algorithm.rawDataComponent()[i]) << "a copy, not the raw set itself";
		}
		if (c.message)
			EXPECT_TRUE(log.has(Log::Error, c.message));
		else
			EXPECT_FALSE(log.contains(Log::Error, "out of bounds"));
	}

	// The B-mode set in raw layout has the raw set's size, in the B-mode's type.
	auto bmode = bmodeWithRaw(kThreeSets);
	RawDataAlgorithm algorithm(*bmode);
	algorithm.convertIQ = false;
	algorithm.extractRaw = 0;
	algorithm.compute();
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	// 32 x 60 is the size of the raw images, not that of the B-mode frames; the pixel type comes
	// from the B-mode side.
	EXPECT_EQ(output.getImage()->get(0)->dimensions(), Eigen::Vector3i(32, 60, 1));
	EXPECT_EQ(output.getImage()->get(0)->descriptor().pixelType(), UByte);

	// Label maps: none given is logged; a given one comes out in raw layout.
	RawDataAlgorithm noLabels(*bmode);
	noLabels.convertIQ = false;
	// Asking for label conversion without a label map must leave compute() with status 0 and just
	// a logged error.
	noLabels.convertSegmentation = true;
	US::Test::LogCapture log;
	noLabels.compute();
	EXPECT_EQ(noLabels.status(), 0);
	EXPECT_TRUE(log.has(Log::Error, "No label map to convert."));
	// Two frames of the B-mode size, to match the B-mode set. The algorithm receives a plain
	// pointer, so the map is declared before it and outlives it.
	SharedImageSet labels;
	for (int f = 0; f < 2; ++f)
		labels.add(frame(UByte, kWidth, kHeight, 1, Eigen::Vector3d(0.5, 0.5, 1), [](int x, int, int) { return x > 48 ? 1 : 0; }));
	labels.setModality(Data::Label);
	RawDataAlgorithm withLabels(*bmode, &labels);
	withLabels.convertIQ = false;
	withLabels.convertSegmentation = true;
	withLabels.compute();
	OwningDataList converted = withLabels.takeOutput();
	ASSERT_EQ(converted.size(), 1u);
	EXPECT_EQ(converted.getImage()->modality(), Data::Label);
	EXPECT_EQ(converted.getImage()->size(), 2);
}

TEST_F(RawDataAlgorithmTest, OnlyConvexAndSectorFansConvert)
{
	auto convex = bmodeWithRaw(kThreeSets);
	RawDataAlgorithm algorithm(*convex);
	// convert() takes sets as well as points; the cast makes this null a set. The flag is true
	// towards the raw layout and false towards the rendered fan.
	EXPECT_EQ(algorithm.convert(static_cast<const SharedImageSet*>(nullptr), true), nullptr);
	auto rendered = algorithm.convert(algorithm.preConvImages()[0], false);
	ASSERT_TRUE(rendered);
	EXPECT_EQ(rendered->name(), "Tissue Ren.");
	// The rendered set takes the size of the B-mode image, and its name is the raw set's with "
	// Ren." added.
	EXPECT_EQ(rendered->get(0)->dimensions(), Eigen::Vector3i(kWidth, kHeight, 1));
	EXPECT_EQ(rendered->modality(), Data::Ultrasound);

	// The same raw sets under a linear geometry, so the refusal in both directions is due to the
	// geometry alone.
	auto linear = bmodeWithRaw(kThreeSets, FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, bmodeDescriptor(), {48, 10}, 60, 60, 0, true));
	RawDataAlgorithm linearAlgorithm(*linear);
	EXPECT_EQ(linearAlgorithm.convert(linearAlgorithm.preConvImages()[0], false), nullptr);
	EXPECT_EQ(linearAlgorithm.convert(linear.get(), true), nullptr);

	// The fan is convertible here, but an IQ set does not count as pre-converted, so nothing
	// defines the size of a raw layout.
	auto onlyIq = bmodeWithRaw({{"IQ", Float, 2}});
	RawDataAlgorithm iqAlgorithm(*onlyIq);
	EXPECT_EQ(iqAlgorithm.convert(onlyIq.get(), true), nullptr) << "no raw layout without a pre-converted set";
}

TEST_F(RawDataAlgorithmTest, PointsGoIntoTheRawLayoutsCoordinates)
{
	auto bmode = bmodeWithRaw(kThreeSets);
	RawDataAlgorithm algorithm(*bmode);
	const ImageDescriptor desc = bmodeDescriptor();
	// Column 48 is the middle of the fan. Rows 10 and 70 lie 60 pixels apart, which at 0.5 mm is
	// the 30 mm depth of the raw image.
	const Eigen::Vector3d top = desc.pixelToImage({48, 10, 0});
	const Eigen::Vector3d bottom = desc.pixelToImage({48, 70, 0});
	// With the flag false a point comes back unchanged, unlike a set, which would be rendered.
	EXPECT_EQ(algorithm.convert(top, false), top);
	// The raw image spans 16 x 30 mm, as deep as the fan: its top and bottom
	// centre in centred image coordinates.
	EXPECT_TRUE(algorithm.convert(top, true).isApprox(Eigen::Vector3d(0, -15, 0), 1e-9)) << algorithm.convert(top, true).transpose();
	EXPECT_TRUE(algorithm.convert(bottom, true).isApprox(Eigen::Vector3d(0, 15, 0), 1e-9)) << algorithm.convert(bottom, true).transpose();

	// A raw pose is undone.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(0, 3) = 5.0;
	// Set on the live raw set after the algorithm was constructed; the next convert() must already
	// take it into account.
	algorithm.preConvImages()[0]->setMatrix(pose, 0);
	// The pose shifts x by +5 mm and its inverse is applied, so the x of 0 becomes -5.
	EXPECT_TRUE(algorithm.convert(bottom, true).isApprox(Eigen::Vector3d(-5, 15, 0), 1e-9));

	auto onlyIq = bmodeWithRaw({{"IQ", Float, 2}});
	RawDataAlgorithm iqAlgorithm(*onlyIq);
	// Without a pre-converted set there is no raw layout to go to, and the point is returned as it
	// came.
	EXPECT_EQ(iqAlgorithm.convert(bottom, true), bottom);
}

TEST_F(RawDataAlgorithmTest, TheReferencePixelComesFromTheRegion)
{
	auto bmode = bmodeWithRaw(kThreeSets);
	const ImageDescriptor desc = bmodeDescriptor();
	// Without a region the reference is the middle of the image's top row.
	EXPECT_EQ(RawDataAlgorithm(*bmode).referencePixel(), desc.pixelToImage({48, 0, 0}));
	bmode->properties().setParam("dicomRoi", Eigen::Vector4i(100, 40, 399, 500));
	// The region runs from column 100 to 399, both included: 300 columns, so the middle is 100 +
	// 150 = 250. The row is the region's top, 40.
	EXPECT_EQ(RawDataAlgorithm(*bmode).referencePixel(), desc.pixelToImage({250, 40, 0}));
	bmode->properties().setParam("UltrasoundReferencePixel", Eigen::Vector2i(5, 6));
	// A stored reference pixel takes precedence over the middle and counts from the region's
	// corner: 100 + 5 = 105 and 40 + 6 = 46.
	EXPECT_EQ(RawDataAlgorithm(*bmode).referencePixel(), desc.pixelToImage({105, 46, 0}));
}

TEST_F(RawDataAlgorithmTest, CompatibleSelections)
{
	auto bmode = bmodeWithRaw(kThreeSets);
	auto plain = std::make_unique<SharedImageSet>();
	plain->add(frame(UByte, kWidth, kHeight, 1, Eigen::Vector3d(0.5, 0.5, 1), [](int, int, int) { return 0; }));
	plain->setModality(Data::Ultrasound);
	// All pixels are 0, since the cases differ in frame count and width and not in label values.
	auto labels = [](int frames, int width) {
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < frames; ++f)
			set->add(frame(UByte, width, kHeight, 1, Eigen::Vector3d(0.5, 0.5, 1), [](int, int, int) { return 0; }));
		set->setModality(Data::Label);
		return set;
	};
	// The B-mode set has two frames of kWidth columns, so `fewer` fails on the count and
	// `narrower` on the size.
	auto matching = labels(2, kWidth), fewer = labels(1, kWidth), narrower = labels(2, 64);
	struct Case
	{
		const char* what;
		std::vector<Data*> data;
		bool compatible;
	};
	const Case cases[] = {
		{"a B-mode set with raw data", {bmode.get()}, true},
		{"with a matching label map", {bmode.get(), matching.get()}, true},
		{"with a label map of fewer frames", {bmode.get(), fewer.get()}, false},
		{"with a label map of another size", {bmode.get(), narrower.get()}, false},
		{"three items", {bmode.get(), matching.get(), fewer.get()}, false},
		{"no raw data", {plain.get()}, false},
		{"nothing", {}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Filled with plain pointers; the sets stay owned by the unique_ptrs above.
		DataList list;
		for (Data* d : c.data)
			list.add(d);
		// Without the second argument the call answers the question and creates nothing.
		EXPECT_EQ(RawDataAlgorithm::createCompatible(list), c.compatible);
		Algorithm* created = nullptr;
		EXPECT_EQ(RawDataAlgorithm::createCompatible(list, &created), c.compatible);
		// The caller owns a created algorithm. On refusal `created` must still be null, which the
		// next check relies on.
		std::unique_ptr<Algorithm> owned(created);
		EXPECT_EQ(owned != nullptr, c.compatible);
		if (c.data.size() == 2 && owned)
		{
			// Reached for the matching pair alone, as the other two-item cases create nothing. The
			// algorithm refers to the caller's label map rather than to a copy.
			EXPECT_EQ(static_cast<RawDataAlgorithm*>(owned.get())->labelImage(), matching.get());
		}
	}
}

TEST_F(RawDataAlgorithmTest, GeometriesAreKeptOnTheBmodeDescriptor)
{
	auto bmode = bmodeWithRaw(kThreeSets);
	auto& raw = *bmode->components().get<RawDataComponent>();
	auto* meta = raw[0].components().get<FrameGeometryMetadata>();
	auto stale = meta->frameGeometry()->clone();
	// A 10 x 10 descriptor that cannot match the B-mode frames, put on a clone and then stored
	// back in the metadata of the first raw set.
	stale->setImgDesc(ImageDescriptor(UByte, 10, 10));
	meta->setFrameGeometry(std::move(stale));
	// Must exist before the algorithm, because the constructor itself corrects the geometry and
	// logs it; compute() is not called here.
	US::Test::LogCapture log;
	RawDataAlgorithm algorithm(*bmode);
	EXPECT_TRUE(log.has(Log::Warning, "Updating frame geometry descriptor of Tissue"));
	// Read again through `meta`, since the earlier geometry object was replaced by the stale
	// clone.
	EXPECT_EQ(meta->frameGeometry()->imgDesc(), bmode->get(0)->descriptor());
	// Counts entries of every captured level, so one needless update of another set would already
	// fail the test.
	EXPECT_EQ(log.entries.size(), 1u) << "the other geometries were already right";
}

TEST_F(RawDataAlgorithmTest, SettingsAreReadAndWrittenByKey)
{
	auto bmode = bmodeWithRaw(kThreeSets);
	RawDataAlgorithm algorithm(*bmode);
	Properties p;
	// configuration() writes the settings out and configure() further down reads them in. The key
	// strings are the outside names of the settings and have to stay as they are.
	algorithm.configuration(&p);
	for (const char* key : {"fitGeometry", "resultFilename", "convertIQ", "convertSegmentation", "extractRaw"})
		EXPECT_TRUE(p.hasParam(key)) << key;
	// Holds three of the five keys, each with a value of another type: an integer, a flag and a
	// string.
	Properties changed;
	changed.setParam("extractRaw", 2);
	changed.setParam("fitGeometry", true);
	changed.setParam("resultFilename", std::string("/tmp/fit.csv"));
	algorithm.configure(&changed);
	EXPECT_EQ(algorithm.extractRaw.value(), 2);
	EXPECT_TRUE(algorithm.fitGeometry.value());
	EXPECT_EQ(algorithm.resultFilename.value(), "/tmp/fit.csv");
}
