/*
 * Writes small DICOM files carrying ultrasound region data, loads them through Loader and checks
 * what the region extension left on the image set: ROI, reference pixel, pixel spacing,
 * timestamps, slice spacing and log lines. Normal and borderline inputs sit in one table, where a
 * callback per row fills in the file and a shared loop saves, loads and compares it. Separate
 * tests cover a malformed region element, direct calls on the extension and registration by the
 * plug-in. Loading depends on the global IOD_Registry, so its content must be set up before a load
 * and cleared between tests.
 */
#include "sdk/core/Log.h"
#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/us/dicom/RegionTestSupport.h"
#include "us/dicom/UltrasoundROIExtension.h"
#include "us/plugin/USPlugin.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace Talvoren;
using namespace Talvoren::Dicom;
using Talvoren::Test::DicomFixture;

namespace {

// The inherited SetUp registers the extension, which is why the tests can call Loader::load
// without any registration of their own.
class RegionExtension : public Talvoren::Test::WithRegionExtension
{
protected:
	Talvoren::Test::TemporaryDirectory m_dir;
};

using Talvoren::Test::dicomRoi;
using Talvoren::Test::referencePixel;

// Corners are inclusive pixel positions: x0=100 and x1=699 span 600 columns. Fields not set here
// keep the fixture's defaults, and the 0.1 spacing expected by the cases comes from those
// defaults. A case that needs another format, unit or delta changes the returned struct before
// adding it.
DicomFixture::Region region(long x0, long y0, long x1, long y1, long rx, long ry)
{
	DicomFixture::Region r;
	r.x0 = x0;
	r.y0 = y0;
	r.x1 = x1;
	r.y1 = y1;
	r.rx = rx;
	r.ry = ry;
	return r;
}

}    // namespace

TEST_F(RegionExtension, RegionCases)
{
	struct Case
	{
		const char* name;
		int width, frames;
		std::function<void(DicomFixture&)> build;
		std::vector<std::string> log;    // every level-2 line without category, in order
		// Stored as x0, y0, x1, y1 after any correction, so it can differ from the region in the
		// file. An empty optional means the property must be absent, which is not the same as an
		// ROI of zeros.
		std::optional<Eigen::Vector4i> roi;
		std::optional<Eigen::Vector2i> reference;
		Eigen::Vector2d spacing;    // 1 1: untouched
		std::vector<double> timestamps;
		std::optional<double> sliceSpacing;
	};
	// The cases capture this lambda by reference, so it has to stay in scope until the loop below
	// has run their callbacks. The transducer name affects horizontal refinement: ML6-15 logs a
	// width of 50.4, while C1-5 logs 0 and keeps its columns unrefined.
	auto ge = [](DicomFixture& f, const char* transducer) { f.text(DCM_Manufacturer, "GE Healthcare").text(DCM_TransducerData, transducer); };
	const std::vector<Case> cases = {
		{"GE ML6-15 on width 800", 800, 1,
			[&](DicomFixture& f) {
				// 600 columns at 0.1 mm give the logged extent of 60, wider than the 50.4 mm
				// transducer. The ROI is therefore narrowed to 504 columns, 150 through 653
				// inclusive. With one frame the rows stay at 10 to 209.
				ge(f, "ML6-15");
				f.addRegion(region(100, 10, 699, 209, 400, 20));
			},
			{"Ultrasound ROI: X0=100, y0=10, x1=699, y1=209", "Ultrasound reference pixel: X0=400, Y0=20",
				"Manufacturer GE Healthcare, machine: , transducer ML6-15", "ROI Extent: 60 x 20, transducer width 50.4", "Refined X ROI (150, 653)"},
			Eigen::Vector4i(150, 10, 653, 209), Eigen::Vector2i(400, 20), {0.1, 0.1}, {}, {}},
		{"X1 equal to the width shifts one column left", 800, 2,
			[&](DicomFixture& f) {
				// Column 800 does not exist in an image 800 wide, whose last column is 799, so
				// both ends move by one: 100..800 becomes 99..799 and the width is kept. The log
				// still shows the values from the file, and the extent of 70.1 counts 701 columns.
				ge(f, "C1-5");
				f.addRegion(region(100, 0, 800, 99, 400, -5));
			},
			{"Ultrasound ROI: X0=100, y0=0, x1=800, y1=99", "Ultrasound reference pixel: X0=400, Y0=-5",
				"Manufacturer GE Healthcare, machine: , transducer C1-5", "ROI Extent: 70.1 x 10, transducer width 0",
				"Corrected vertical ROI, new depth 10 mm"},
			Eigen::Vector4i(99, 5, 799, 103), Eigen::Vector2i(400, -5), {0.1, 0.1}, {}, {}},
		{"all-zero region", 800, 2,
			[&](DicomFixture& f) {
				// A known transducer, two frames and a negative reference row would otherwise
				// invite both corrections. The zero region stops before the manufacturer line is
				// logged, yet its ROI, reference pixel and spacing are still stored.
				ge(f, "ML6-15");
				f.addRegion(region(0, 0, 0, 0, 0, -5));
			},
			{"Ultrasound ROI: X0=0, y0=0, x1=0, y1=0", "Ultrasound reference pixel: X0=0, Y0=-5"}, Eigen::Vector4i(0, 0, 0, 0),
			Eigen::Vector2i(0, -5), {0.1, 0.1}, {}, {}},
		{"single frame without vertical correction", 800, 1,
			[&](DicomFixture& f) {
				// Same region and transducer as the "RY < 0" case; only the frame count differs.
				// One frame leaves rows 0 to 99 alone, two frames move them to 5 to 103.
				ge(f, "C1-5");
				f.addRegion(region(100, 0, 699, 99, 400, -5));
			},
			{"Ultrasound ROI: X0=100, y0=0, x1=699, y1=99", "Ultrasound reference pixel: X0=400, Y0=-5",
				"Manufacturer GE Healthcare, machine: , transducer C1-5", "ROI Extent: 60 x 10, transducer width 0"},
			Eigen::Vector4i(100, 0, 699, 99), Eigen::Vector2i(400, -5), {0.1, 0.1}, {}, {}},
		{"LOGIQS8", 800, 2,
			[&](DicomFixture& f) {
				// Both corrections apply here: columns are refined to 146..657 first, then rows
				// 20..519 shrink to 159..380. The log order in the expectation fixes that
				// sequence.
				ge(f, "9L");
				f.text(DCM_ManufacturerModelName, "LOGIQS8").text(DCM_TransducerType, "LINEAR");
				f.addRegion(region(100, 20, 699, 519, 400, 10));
			},
			{"Ultrasound ROI: X0=100, y0=20, x1=699, y1=519", "Ultrasound reference pixel: X0=400, Y0=10",
				"Manufacturer GE Healthcare, machine: LOGIQS8, transducer 9L", "ROI Extent: 60 x 50, transducer width 51.1", "Refined X ROI (146, 657)",
				"Corrected vertical ROI, new depth 22.3 mm"},
			Eigen::Vector4i(146, 159, 657, 380), Eigen::Vector2i(400, 10), {0.1, 0.1}, {}, {}},
		{"RY < 0", 800, 2,
			[&](DicomFixture& f) {
				// The reference row lies 5 above the image, so the top of the ROI moves from 0
				// down to 5. The stored reference pixel keeps its original -5.
				ge(f, "C1-5");
				f.addRegion(region(100, 0, 699, 99, 400, -5));
			},
			{"Ultrasound ROI: X0=100, y0=0, x1=699, y1=99", "Ultrasound reference pixel: X0=400, Y0=-5",
				"Manufacturer GE Healthcare, machine: , transducer C1-5", "ROI Extent: 60 x 10, transducer width 0",
				"Corrected vertical ROI, new depth 10 mm"},
			Eigen::Vector4i(100, 5, 699, 103), Eigen::Vector2i(400, -5), {0.1, 0.1}, {}, {}},
		// Coordinates no image holds (a damaged file) stay as given: shifting
		// them would overflow.
		{"GE region far beyond any image", 800, 2,
			[&](DicomFixture& f) {
				// Moving y1 down by the negated reference row would give 2130706691 + 1140850689 =
				// 3271557380, above the 32-bit int maximum of 2147483647.
				ge(f, "C1-5");
				f.addRegion(region(11, 0, 268435457, 2130706691, 0, -1140850689));
			},
			{"Ultrasound ROI: X0=11, y0=0, x1=268435457, y1=2130706691", "Ultrasound reference pixel: X0=0, Y0=-1140850689"},
			Eigen::Vector4i(11, 0, 268435457, 2130706691), Eigen::Vector2i(0, -1140850689), {0.1, 0.1}, {}, {}},
		{"Cine Rate 20", 8, 3, [](DicomFixture& f) { f.text(DCM_CineRate, "20"); }, {}, {}, {}, {1, 1}, {0.0, 0.05, 0.1}, {}},
		{"Recommended Display Frame Rate 25", 8, 3,
			[](DicomFixture& f) { f.text(DCM_CineRate, "0").text(DCM_RecommendedDisplayFrameRate, "25"); }, {}, {}, {}, {1, 1}, {0.0, 0.04, 0.08},
			{}},
		{"existing timestamps kept", 8, 3, [](DicomFixture& f) { f.text(DCM_CineRate, "20").text(DCM_FrameTime, "40"); }, {}, {}, {}, {1, 1},
			{0.0, 0.04, 0.08}, {}},
		{"iU22 with (0.2, 0.2, 0.5)", 8, 1,
			[](DicomFixture& f) {
				// A backslash separates values in a DICOM string, so this element holds three
				// numbers. The first two become the pixel spacing and the third the slice spacing
				// of 0.5.
				f.text(DCM_Manufacturer, "Philips Medical Systems").text(DCM_ManufacturerModelName, "iU22");
				auto* e = new DcmLongString(DcmTag(0x200D, 0x3303, EVR_LO));
				e->putString("0.2\\0.2\\0.5");
				// The dataset takes ownership of the inserted element, so the raw pointer must not
				// be deleted here. OFTrue replaces an element already present under the same tag.
				f.dataset().insert(e, OFTrue);
			},
			{}, {}, {}, {0.2, 0.2}, {}, 0.5},
		{"iU22 with two values", 8, 1,
			[](DicomFixture& f) {
				// With the third value missing the element is ignored as a whole: the two values
				// present do not become the pixel spacing, which stays at 1 1.
				f.text(DCM_Manufacturer, "Philips Medical Systems").text(DCM_ManufacturerModelName, "iU22");
				auto* e = new DcmLongString(DcmTag(0x200D, 0x3303, EVR_LO));
				e->putString("0.2\\0.2");
				f.dataset().insert(e, OFTrue);
			},
			{}, {}, {}, {1, 1}, {}, {}},
		{"three regions", 8, 1,
			[](DicomFixture& f) {
				// Three regions, even identical ones, leave the set without ROI, reference pixel
				// or spacing, and nothing is logged.
				for (int i = 0; i < 3; ++i)
					f.addRegion(region(1, 2, 3, 4, 5, 6));
			},
			{}, {}, {}, {1, 1}, {}, {}},
		// The first 2D region is used: an ECG strip ahead of the tissue is passed over.
		{"strip ahead of the tissue", 8, 1,
			[](DicomFixture& f) {
				// The strip's zero delta would leave the spacing at 1 1 if it were picked, so the
				// expected 0.1 also shows that the second region was the one used.
				DicomFixture::Region strip = region(0, 300, 7, 350, -4, -300);
				strip.format = 4;
				strip.unitsY = 0;
				strip.dy = 0.0;
				f.addRegion(strip);
				f.addRegion(region(1, 2, 7, 250, 4, 0));
			},
			{"Ultrasound ROI: X0=1, y0=2, x1=7, y1=250", "Ultrasound reference pixel: X0=4, Y0=0"}, Eigen::Vector4i(1, 2, 7, 250),
			Eigen::Vector2i(4, 0), {0.1, 0.1}, {}, {}},
		// A zero delta gives no spacing, and without spacing no aperture refinement.
		{"zero Physical Delta Y", 800, 1,
			[&](DicomFixture& f) {
				// Same input as the first case apart from the delta. ROI and reference pixel do
				// not depend on spacing and are still stored as given.
				ge(f, "ML6-15");
				DicomFixture::Region r = region(100, 10, 699, 209, 400, 20);
				r.dy = 0.0;
				f.addRegion(r);
			},
			{"Ultrasound ROI: X0=100, y0=10, x1=699, y1=209", "Ultrasound reference pixel: X0=400, Y0=20"}, Eigen::Vector4i(100, 10, 699, 209),
			Eigen::Vector2i(400, 20), {1, 1}, {}, {}},
		// A region of no width is not refined (its extent would be negative).
		{"region of negative width", 800, 1,
			[&](DicomFixture& f) {
				// x0 lies right of x1. The corners are stored unswapped, and the spacing is still
				// taken from the region.
				ge(f, "ML6-15");
				f.addRegion(region(600, 10, 100, 209, 400, 20));
			},
			{"Ultrasound ROI: X0=600, y0=10, x1=100, y1=209", "Ultrasound reference pixel: X0=400, Y0=20"}, Eigen::Vector4i(600, 10, 100, 209),
			Eigen::Vector2i(400, 20), {0.1, 0.1}, {}, {}},
		{"reference pixel absent", 8, 1, [](DicomFixture& f) {
			 // A region without a reference pixel yields (0, 0) as a present property, not an
			 // empty optional.
			 DicomFixture::Region r = region(1, 2, 3, 4, 0, 0);
			 r.withReference = false;
			 f.addRegion(r);
		 },
			{"Ultrasound ROI: X0=1, y0=2, x1=3, y1=4", "Ultrasound reference pixel: X0=0, Y0=0"}, Eigen::Vector4i(1, 2, 3, 4), Eigen::Vector2i(0, 0),
			{0.1, 0.1}, {}, {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DicomFixture f(c.width, 2, c.frames);
		c.build(f);
		const auto path = f.save(m_dir / "case.dcm");
		// The sink has to exist before the load, since the expected lines are logged while the
		// file is read.
		Log::CaptureSink log;
		auto list = Loader::load(path);
		// The assertion guards the front() call below. A failure ends the test, so later cases do
		// not run.
		ASSERT_EQ(list->size(), 1);
		const SharedImageSet& set = *list->getImages().front();
		std::vector<std::string> lines;
		for (const auto& e : log.entries(Log::Info, ""))
			lines.push_back(e.message);
		EXPECT_EQ(lines, c.log);
		EXPECT_EQ(dicomRoi(set), c.roi);
		EXPECT_EQ(referencePixel(set), c.reference);
		for (int i = 0; i < set.size(); ++i)
		{
			EXPECT_NEAR(set.img(i)->descriptor().spacing().x(), c.spacing.x(), 1e-12);
			EXPECT_NEAR(set.img(i)->descriptor().spacing().y(), c.spacing.y(), 1e-12);
		}
		// A spacing of 1 1 stands for a file that supplied none, so the metric flag is checked
		// just for the other cases.
		if (c.spacing != Eigen::Vector2d(1, 1))
		{
			EXPECT_TRUE(set.img(0)->descriptor().isMetric());
		}
		if (c.timestamps.empty())
			EXPECT_FALSE(set.hasTimestamps());
		else
		{
			// Timestamps are in seconds: a cine rate of 20 gives steps of 1/20 = 0.05, and a Frame
			// Time of 40 ms gives 0.04. The size is asserted first because the loop indexes both
			// vectors.
			ASSERT_EQ(set.timestamps().size(), c.timestamps.size());
			for (size_t i = 0; i < c.timestamps.size(); ++i)
				EXPECT_NEAR(set.timestamps()[i], c.timestamps[i], 1e-12);
		}
		// A missing property maps to nullopt, so a case without slice spacing fails if one is
		// stored, even a zero.
		double slice = 0.0;
		EXPECT_EQ(set.properties().param("sliceSpacing", slice) ? std::optional<double>(slice) : std::nullopt, c.sliceSpacing);
		int topDown = 0;
		EXPECT_TRUE(set.properties().param("topDown", topDown));
		EXPECT_EQ(topDown, 1);
	}
}

TEST_F(RegionExtension, ARegionHoldingTextIsReportedWithItsFileAndLeftUnused)
{
	DicomFixture f(8, 2);
	f.text(DCM_Manufacturer, "GE Healthcare");
	DcmItem* item = f.addRegion(region(1, 2, 7, 8, 3, 0));
	// Puts a text element under the tag of the region's left edge, replacing any number there. The
	// region's other values remain valid, yet the whole region must be dropped while the image
	// itself still loads.
	auto* text = new DcmLongString(DcmTag(0x0018, 0x6018, EVR_LO));
	text->putString("abc");
	item->insert(text, OFTrue);
	const auto path = f.save(m_dir / "text.dcm");
	Log::CaptureSink log;
	auto list = Loader::load(path);
	const SharedImageSet& set = *list->getImages().front();
	EXPECT_FALSE(dicomRoi(set));
	EXPECT_FALSE(referencePixel(set));
	EXPECT_FALSE(set.img(0)->descriptor().isMetric());
	const auto warnings = log.entries(Log::Warning, "Dicom");
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0].message,
		path.string() + ": Element has invalid value: (0018,6018) RegionLocationMinX0 (abc) in sequence SequenceOfUltrasoundRegions");
}

TEST_F(RegionExtension, ActsOnTheFirstFrameOfTheFirstGroupOnlyAndClonesAreEqual)
{
	UltrasoundROIExtension extension;
	EXPECT_EQ(extension.name(), "Ultrasound ROI");
	auto clone = extension.clone();
	ASSERT_TRUE(dynamic_cast<UltrasoundROIExtension*>(clone.get()));
	EXPECT_EQ(clone->name(), "Ultrasound ROI");
	EXPECT_FALSE(clone->showInWriterUI());

	// Calls load directly on two descriptors that must be skipped: the second frame of group 0,
	// then the first frame of group 1. Both must return an empty result and leave no property on
	// the set.
	SharedImageSet set;
	FrameDescriptor later;
	later.groupIndex = 0;
	later.indexInGroup = 1;
	EXPECT_TRUE(extension.load(later, set).empty());
	later.groupIndex = 1;
	later.indexInGroup = 0;
	EXPECT_TRUE(extension.load(later, set).empty());
	EXPECT_TRUE(set.properties().paramKeys().empty());
}

// Uses a plain TEST because the fixture would register the extension itself and hide what the
// plug-in does.
TEST(RegionExtensionRegistration, ThePluginRegistersItAsTheFirstExtensionOnceHoweverOftenItStarts)
{
	// The using declaration makes init public, so the test can call it directly.
	struct Started : US::USPlugin
	{
		using US::USPlugin::init;
	};
	IOD_Registry::clear();
	{
		// The second init must succeed without adding duplicates. The inner scope destroys the
		// plug-in before the registry is inspected.
		Started plugin;
		ASSERT_EQ(plugin.init(), PluginBase::Success);
		ASSERT_EQ(plugin.init(), PluginBase::Success);
	}
	// The registry owns the extension: it outlives the plug-in object.
	EXPECT_EQ(IOD_Registry::defaultExtensionNames(), (std::vector<std::string>{"Ultrasound ROI", "Ultrasound GE"}));
	// The scanline handlers, GE Vivid first, each registered once; every call
	// makes new handlers with their defaults.
	std::vector<std::string> handlers;
	for (const auto& handler : IOD_Registry::createDatasetHandlers())
		handlers.push_back(handler->name());
	EXPECT_EQ(handlers, (std::vector<std::string>{"Ultrasound GE Vivid 3D", "Ultrasound Philips"}));
	IOD_Registry::clear();
}
