/*
 * Exercises ScanConversion in both directions on small synthetic frames, through whole sets with
 * compute and through single frames with processImage. Test images are ramps or constants, so the
 * expected pixels follow from the fan's angle and radius instead of from stored results. The
 * direction depends on the scanConverted flag in the metadata, and a conversion toggles it, which
 * lets the tests feed an output back in as the next input. The remaining tests cover output
 * sizing, masks, failures and the compatibility check that decides whether the algorithm is
 * offered.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/processing/ScanConversionTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlIntensityMask.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/PixelType.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/ScanConversion.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"

#include <cmath>
#include <limits>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

class ScanConversionTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources sources;
};

// A wrong status is recorded without ending the test, so callers still have to check the returned
// pointer. The output is taken out before the local converter is destroyed.
std::unique_ptr<SharedImageSet> scanConversionRun(const SharedImageSet& input, int expectedStatus = Algorithm::Success)
{
	ScanConversion conversion(&input);
	conversion.compute();
	EXPECT_EQ(conversion.status(), expectedStatus);
	return conversion.takeOutput().extractFirstImage();
}

double value(SharedImage& image, int x, int y)
{
	return image.mem()->valueAsDouble(x, y);
}

// The scan-line position (u across the lines, v along them, each 0 ... 1) of
// a B-mode point, worked out from the fan's angle and radius alone.
Eigen::Vector2d expectedLayout(const FrameGeometryConvex& g, const Eigen::Vector2d& p)
{
	// The offset marks the middle of the probe face; the centre of the arcs lies one short radius
	// above it, as y grows downwards.
	const Eigen::Vector2d apex = g.offset() - Eigen::Vector2d(0.0, g.shortRadius());
	const Eigen::Vector2d d = p - apex;
	// The arguments are swapped against the usual order, so the angle is measured from straight
	// down and grows towards positive x.
	const double angle = std::atan2(d.x(), d.y());
	// openingAngle is the half angle in degrees: the fan runs from -half to +half.
	const double half = g.openingAngle() * std::numbers::pi / 180.0;
	// A point straight below the apex has angle 0 and thus u = 0.5; at +half u is 1. On the probe
	// face v is 0, and at the long radius it is 1. Values outside 0 ... 1 lie outside the fan.
	return {angle / (2.0 * half) + 0.5, (d.norm() - g.shortRadius()) / (g.longRadius() - g.shortRadius())};
}

}    // namespace

// Ramps across the lines and along the samples land where each B-mode
// pixel's angle and radius say, and come back where they started.
TEST_F(ScanConversionTest, RampsConvertToTheValuesTheFanPredictsAndBack)
{
	const int lines = 32;
	const int samples = 64;
	struct Ramp
	{
		const char* name;
		std::function<double(int, int)> value;
		std::function<double(const Eigen::Vector2d&)> expected;
	};
	// u and v span the centres of the first and last line or sample, hence the factors lines - 1
	// and samples - 1: u = 0.5 expects 8 * 0.5 * 31 = 124. The ramps peak at 8 * 31 = 248 and 4 *
	// 63 = 252, so neither overflows 8 bits.
	const Ramp ramps[] = {
	    {"across lines", [](int x, int) { return 8.0 * x; }, [&](const Eigen::Vector2d& uv) { return 8.0 * uv.x() * (lines - 1); }},
	    {"along samples", [](int, int y) { return 4.0 * y; }, [&](const Eigen::Vector2d& uv) { return 4.0 * uv.y() * (samples - 1); }},
	};
	for (const Ramp& ramp : ramps)
	{
		SCOPED_TRACE(ramp.name);
		auto prescan = makeImage(UByte, lines, samples, {1.0, 0.5, 1.0}, ramp.value);
		auto geometry = smallConvex(prescan->descriptor());
		auto sweep = makeSweep({prescan}, *geometry, false);
		auto bmode = scanConversionRun(*sweep);
		ASSERT_NE(bmode, nullptr);
		SharedImage& frame = *bmode->get(0);
		ASSERT_EQ(frame.width(), 112);
		ASSERT_EQ(frame.height(), 80);
		int checked = 0;
		for (int y = 0; y < frame.height(); ++y)
			for (int x = 0; x < frame.width(); ++x)
			{
				const Eigen::Vector3d p = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
				const Eigen::Vector2d uv = expectedLayout(*geometry, p.head<2>());
				if (uv.minCoeff() < 0.0 || uv.maxCoeff() > 1.0)
				{
					EXPECT_EQ(value(frame, x, y), 0.0) << x << ", " << y;
					continue;
				}
				// One grey level leaves room for rounding to 8 bits; a shift of half a line would
				// already change the first ramp by 4.
				EXPECT_NEAR(value(frame, x, y), ramp.expected(uv), 1.0) << x << ", " << y;
				++checked;
			}
		// Guards against a fan that misses the image: the 8960 pixels would then take the outside
		// branch and no ramp value would be tested.
		EXPECT_GT(checked, 1500);

		// The first result carries its own geometry and toggled flag, so it can go straight back
		// in without further setup.
		auto back = scanConversionRun(*bmode);
		ASSERT_NE(back, nullptr);
		SharedImage& scanlines = *back->get(0);
		ASSERT_EQ(scanlines.width(), lines);
		ASSERT_EQ(scanlines.height(), samples);
		// The two outermost lines and samples are skipped because B-mode pixels just beyond the
		// fan's edge hold 0 and can be blended into them. The tolerance is doubled as the values
		// have been resampled and rounded twice.
		for (int y = 2; y < samples - 2; ++y)
			for (int x = 2; x < lines - 2; ++x)
				EXPECT_NEAR(value(scanlines, x, y), ramp.value(x, y), 2.0) << x << ", " << y;
	}
}

// Converting twice restores layout, size and flag, whether the sweep says
// how its frames are laid out or not (then they count as scan-converted).
TEST_F(ScanConversionTest, TwoConversionsRestoreTheFirstLayout)
{
	auto prescan = makeImage(UByte, 32, 64, {1.0, 0.5, 1.0}, [](int x, int y) { return 40 + x + y; });
	auto geometry = smallConvex(prescan->descriptor());

	for (const bool withMetadata : {true, false})
	{
		SCOPED_TRACE(withMetadata ? "with metadata" : "without metadata");
		std::unique_ptr<UltrasoundSweep> sweep;
		if (withMetadata)
			sweep = makeSweep({prescan, prescan}, *geometry, false);
		else
		{
			// Without metadata the frames are B-mode images.
			auto bmode = makeImage(UByte, 112, 80, {0.5, 0.5, 1.0}, [](int x, int) { return x; });
			sweep = makeSweep({bmode, bmode}, *geometry, std::nullopt);
		}
		// Size and flag are noted before converting, as the reference for the second result.
		const Eigen::Vector3i firstSize = sweep->get(0)->dimensions();
		const bool firstLayout = sweep->framesAreScanConverted();

		auto once = scanConversionRun(*sweep);
		ASSERT_NE(once, nullptr);
		auto* onceSweep = dynamic_cast<UltrasoundSweep*>(once.get());
		ASSERT_NE(onceSweep, nullptr) << "a sweep converts into a sweep";
		EXPECT_EQ(onceSweep->framesAreScanConverted(), !firstLayout);
		// Without this check a converter that merely copied its input would pass the size
		// comparison after the second run.
		EXPECT_NE(once->get(0)->dimensions(), firstSize);
		EXPECT_EQ(once->size(), 2);

		auto twice = scanConversionRun(*once);
		ASSERT_NE(twice, nullptr);
		auto* twiceSweep = dynamic_cast<UltrasoundSweep*>(twice.get());
		ASSERT_NE(twiceSweep, nullptr);
		EXPECT_EQ(twiceSweep->framesAreScanConverted(), firstLayout);
		EXPECT_EQ(twice->get(0)->dimensions(), firstSize);
		// Both descriptions have to survive the round trip: each direction reads the size of its
		// output from the geometry, so losing one would block the way back.
		EXPECT_EQ(twiceSweep->frameGeometry().imgDescPrescan().dimensions(), geometry->imgDescPrescan().dimensions());
		EXPECT_EQ(twiceSweep->frameGeometry().imgDesc().dimensions(), geometry->imgDesc().dimensions());
	}
}

// The frame-by-frame face hands back the toggled metadata and the geometry
// of the new layout; missing components give nothing.
TEST_F(ScanConversionTest, ProcessImageListsTheToggledMetadataAndTheGeometry)
{
	auto prescan = makeImage(UByte, 32, 64, {1.0, 0.5, 1.0}, [](int x, int) { return 100 + x; });
	auto geometry = smallConvex(prescan->descriptor());
	DataComponentList components;
	auto metadata = std::make_unique<UltrasoundMetadata>();
	// Marks the frame as scan lines, which selects the conversion towards a B-mode image; the flag
	// is expected to be true afterwards.
	metadata->scanConverted = false;
	// An unrelated field, set to show that toggling the flag keeps the rest of the metadata.
	metadata->probe = "C5-2";
	components.add(std::move(metadata));
	components.getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometry->clone());

	// No input set is given: processImage works from its arguments alone, and the same object
	// serves the failing calls below.
	ScanConversion conversion;
	auto [image, list] = conversion.processImage(*prescan, components);
	ASSERT_NE(image, nullptr);
	EXPECT_EQ(image->width(), 112);
	EXPECT_EQ(list.size(), 2u);
	ASSERT_NE(list.get<UltrasoundMetadata>(), nullptr);
	EXPECT_TRUE(list.get<UltrasoundMetadata>()->scanConverted);
	EXPECT_EQ(list.get<UltrasoundMetadata>()->probe, "C5-2");
	ASSERT_NE(list.get<FrameGeometryMetadata>(), nullptr);
	EXPECT_TRUE(list.get<FrameGeometryMetadata>()->frameGeometry()->isConvex());
	EXPECT_EQ(list.get<FrameGeometryMetadata>()->frameGeometry()->imgDescPrescan().dimensions(), Eigen::Vector3i(32, 64, 1));
	// The input frame has no mask, so the result gets one describing the fan.
	ASSERT_NE(image->mask(), nullptr);
	EXPECT_EQ(image->mask()->typeName(), "FanMask");

	Log::CaptureSink log(Log::Error);
	DataComponentList onlyMetadata;
	onlyMetadata.add(std::make_unique<UltrasoundMetadata>());
	// Both components are required. Leaving out one at a time shows that each absence has its own
	// message and yields neither an image nor components.
	auto [none, empty] = conversion.processImage(*prescan, onlyMetadata);
	EXPECT_EQ(none, nullptr);
	EXPECT_TRUE(empty.empty());
	EXPECT_TRUE(log.contains(Log::Error, "No frame geometry metadata found."));

	DataComponentList onlyGeometry;
	onlyGeometry.getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometry->clone());
	auto [none2, empty2] = conversion.processImage(*prescan, onlyGeometry);
	EXPECT_EQ(none2, nullptr);
	EXPECT_TRUE(empty2.empty());
	EXPECT_TRUE(log.contains(Log::Error, "No ultrasound metadata found."));
}

// Sizing the B-mode image from the fan: the worked numbers, the fan centred
// in millimetres and in pixels, the warning for a geometry in pixels.
TEST_F(ScanConversionTest, SizingFromTheFan)
{
	for (const CoordinateSystem cs : {CoordinateSystem::Image, CoordinateSystem::Pixel})
	{
		SCOPED_TRACE(cs == CoordinateSystem::Image ? "image" : "pixel");
		auto prescan = makeImage(UByte, 16, 32, {1.0, 0.25, 1.0}, [](int, int) { return 50; });
		FrameGeometryLinear linear(cs);
		linear.setWidth(38.6);
		linear.setDepth(50.0);
		// Placed off centre on purpose, so that the centring checked below has to move the fan.
		linear.setOffset({3.0, -7.0});
		// Just the pre-scan description is set. With no B-mode description to follow, the
		// converter must work out the output size itself.
		linear.setImgDescPrescan(prescan->descriptor());
		DataComponentList components;
		auto metadata = std::make_unique<UltrasoundMetadata>();
		metadata->scanConverted = false;
		components.add(std::move(metadata));
		components.getOrCreate<FrameGeometryMetadata>().setFrameGeometry(linear.clone());

		Log::CaptureSink log(Log::Warning);
		ScanConversion conversion;
		auto [image, list] = conversion.processImage(*prescan, components);
		const FrameGeometry& out = *list.get<FrameGeometryMetadata>()->frameGeometry();
		const ImageDescriptor& d = out.imgDesc();
		// The sample spacing of 0.25 mm becomes the pixel size both ways: 38.6 / 0.25 = 154.4
		// columns are rounded up to 155, and 50 / 0.25 gives exactly 200 rows.
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(155, 200, 1));
		EXPECT_EQ(d.spacing(), Eigen::Vector3d(0.25, 0.25, 1.0));
		EXPECT_TRUE(d.isMetric());
		EXPECT_EQ(out.coordinateSystem(), cs);
		const Eigen::Vector3d centre = out.bounds().center();
		// In millimetres the image centre is the origin. In pixels it is the middle of the pixel
		// centres: (155 - 1) / 2 = 77 and (200 - 1) / 2 = 99.5.
		const Eigen::Vector2d expectedCentre = cs == CoordinateSystem::Image ? Eigen::Vector2d(0, 0) : Eigen::Vector2d(77, 99.5);
		EXPECT_NEAR(centre.x(), expectedCentre.x(), 1e-6);
		EXPECT_NEAR(centre.y(), expectedCentre.y(), 1e-6);
		// Comparing with the condition checks both sides: the warning must appear for the pixel
		// geometry and stay away for the metric one.
		EXPECT_EQ(log.contains(Log::Warning, "Input frame geometry is not in image coordinate system, but no spacing was given."),
		          cs == CoordinateSystem::Pixel);
		ASSERT_NE(image, nullptr);
		EXPECT_EQ(image->dimensions(), Eigen::Vector3i(155, 200, 1));
	}
}

// Pixels outside the fan hold the outside value of the output's pixel type,
// and the intensity mask of a masked frame marks exactly those.
TEST_F(ScanConversionTest, OutsideValuesAndMasksFollowThePixelType)
{
	struct Case
	{
		int type;
		double outside;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (const Case c : {Case{Float, nan}, Case{Short, -32768.0}, Case{UByte, 0.0}, Case{UShort, 0.0}})
	{
		SCOPED_TRACE(pixelTypeName(c.type));
		auto prescan = makeImage(c.type, 32, 64, {1.0, 0.5, 1.0}, [](int, int) { return 77.0; });
		auto geometry = smallConvex(prescan->descriptor());
		// The unmasked pass has to come first: both passes share the prescan frame, and the mask
		// set in the second one stays on it.
		for (const bool masked : {false, true})
		{
			SCOPED_TRACE(masked ? "masked" : "unmasked");
			if (masked)
				prescan->setMask(std::make_shared<GlIntensityMask>(c.type, c.outside));
			auto sweep = makeSweep({prescan}, *geometry, false);
			auto bmode = scanConversionRun(*sweep);
			ASSERT_NE(bmode, nullptr);
			SharedImage& frame = *bmode->get(0);
			const double corner = value(frame, 0, 0);
			// NaN compares unequal even to itself, so the float case needs its own check.
			if (std::isnan(c.outside))
				EXPECT_TRUE(std::isnan(corner));
			else
				EXPECT_EQ(corner, c.outside);
			// The input is constant, so interpolation anywhere inside the fan has to return 77
			// exactly; this pixel is near the middle of the 112 x 80 image.
			EXPECT_EQ(value(frame, 56, 40), 77.0);
			ASSERT_NE(frame.mask(), nullptr);
			// A mask on the input decides the kind of mask on the output; the fan mask is the
			// fallback for frames without one.
			EXPECT_EQ(frame.mask()->typeName(), masked ? "IntensityMask" : "FanMask");
			const auto explicitMask = frame.mask()->createExplicitMask(frame);
			EXPECT_EQ(explicitMask->value(0, 0, 0, 0), 0);
			EXPECT_EQ(explicitMask->value(56, 40, 0, 0), 1);
		}
	}
}

// Failures leave no output, not even one from an earlier run.
TEST_F(ScanConversionTest, FailuresTable)
{
	auto prescan = makeImage(UByte, 32, 64, {1.0, 0.5, 1.0}, [](int, int) { return 10; });
	auto geometry = smallConvex(prescan->descriptor());

	struct Case
	{
		const char* name;
		// Inputs are built when their case runs. The lambdas refer to prescan and geometry by
		// reference, so both must outlive the table.
		std::function<std::unique_ptr<SharedImageSet>()> input;
		int status;
		// Null means that no message is looked for, as with the empty set, which counts as a
		// success without output.
		const char* message;
	};
	const Case cases[] = {
	    {"circular geometry",
	     [&] {
		     FrameGeometryCircular circular(CoordinateSystem::Image);
		     // The output size is valid, which leaves the missing transform as the reason for the
		     // refusal.
		     circular.setImgDesc(geometry->imgDesc());
		     return makeSweep({prescan}, circular, false);
	     },
	     Algorithm::Error, "Cannot perform scanconversion without geometric transform."},
	    {"pixel type mismatch",
	     [&] {
		     auto g = geometry->clone();
		     ImageDescriptor d = g->imgDesc();
		     d.setPixelType(Float);
		     g->setImgDesc(d);
		     return makeSweep({prescan}, *g, false);
	     },
	     Algorithm::Error, "Pixel type of input and output image descriptors do not match."},
	    {"mask without GPU form",
	     [&] {
		     // The first frame is convertible and the second is not: one bad frame must fail the
		     // run and leave no partial set behind.
		     auto masked = makeImage(UByte, 32, 64, {1.0, 0.5, 1.0}, [](int, int) { return 10; });
		     masked->setMask(std::make_shared<IntensityMask>(UByte, 0.0));
		     return makeSweep({prescan, masked}, *geometry, false);
	     },
	     Algorithm::Error, "Mask is not a GL mask, cannot use it for scan conversion."},
	    {"output beyond the largest texture",
	     [&] {
		     auto g = geometry->clone();
		     ImageDescriptor d = g->imgDesc();
		     // 1 << 20 is 1048576 pixels in width, while the height stays small so that the width
		     // is what exceeds the limit.
		     d.setDimensions({1 << 20, 16, 1});
		     g->setImgDesc(d);
		     return makeSweep({prescan}, *g, false);
	     },
	     Algorithm::Error, "cannot be made on the GPU"},
	    {"no spacing to size the fan with",
	     [&] {
		     // With both descriptions cleared below, the size has to come from this spacing. A
		     // depth of 10 mm divided by 1e-300 would ask for 1e301 rows, far more than an int can
		     // hold.
		     auto flat = makeImage(UByte, 32, 64, {1.0, 1e-300, 1.0}, [](int, int) { return 10; });
		     auto g = geometry->clone();
		     g->setImgDesc(ImageDescriptor());
		     g->setImgDescPrescan(ImageDescriptor());
		     return makeSweep({flat}, *g, false);
	     },
	     Algorithm::Error, "Cannot size the scan-converted image"},
	    {"empty set", [] { return std::make_unique<SharedImageSet>(); }, Algorithm::Success, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto input = c.input();
		ScanConversion conversion(input.get());
		// A result held from an earlier run must not come out after a failure.
		auto good = makeSweep({prescan}, *geometry, false);
		// This is a separate converter, so it shows that the shared frame and geometry convert at
		// all; reuse of one object is tested further down with twice.
		ScanConversion earlier(good.get());
		earlier.compute();
		ASSERT_EQ(earlier.status(), Algorithm::Success);

		// Opened after the successful run, so that it captures the messages of the run under test.
		Log::CaptureSink log(Log::Error);
		conversion.compute();
		EXPECT_EQ(conversion.status(), c.status);
		EXPECT_EQ(conversion.takeOutput().size(), 0);
		if (c.message)
		{
			EXPECT_TRUE(log.contains(Log::Error, c.message)) << (log.entries().empty() ? "" : log.entries().front().message);
		}
	}

	Log::CaptureSink log(Log::Error);
	// No input at all is an error of its own, unlike the empty set in the table, which succeeds.
	ScanConversion nothing;
	nothing.compute();
	EXPECT_EQ(nothing.status(), Algorithm::IncompleteInput);
	EXPECT_TRUE(log.contains(Log::Error, "Input sweep is not set."));

	// The same run twice: the second failure drops the first run's output.
	auto masked = makeImage(UByte, 32, 64, {1.0, 0.5, 1.0}, [](int, int) { return 10; });
	auto sweep = makeSweep({masked}, *geometry, false);
	ScanConversion twice(sweep.get());
	twice.compute();
	ASSERT_EQ(twice.status(), Algorithm::Success);
	// The sweep shares this frame, so changing its mask here alters the input of the converter
	// that has already run once.
	masked->setMask(std::make_shared<IntensityMask>(UByte, 0.0));
	twice.compute();
	EXPECT_EQ(twice.status(), Algorithm::Error);
	EXPECT_EQ(twice.takeOutput().size(), 0);

	// The frame-by-frame face: the component list without the image.
	DataComponentList components;
	auto metadata = std::make_unique<UltrasoundMetadata>();
	metadata->scanConverted = false;
	components.add(std::move(metadata));
	components.getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometry->clone());
	auto [image, list] = ScanConversion().processImage(*masked, components);
	EXPECT_EQ(image, nullptr);
	// Both components are still listed although the frame itself failed, in contrast to a call
	// with a missing component, which returns an empty list.
	EXPECT_EQ(list.size(), 2u);
}

// A converted set always says how its frames are laid out, also when the
// input said nothing.
TEST_F(ScanConversionTest, TheToggledMetadataIsAddedWhenTheInputHadNone)
{
	auto bmode = makeImage(UByte, 112, 80, {0.5, 0.5, 1.0}, [](int x, int) { return x; });
	auto prescan = makeImage(UByte, 32, 64, {1.0, 0.5, 1.0}, [](int, int) { return 1; });
	auto geometry = smallConvex(prescan->descriptor());

	SharedImageSet plain;
	plain.setModality(Data::Ultrasound);
	plain.add(bmode);
	// The geometry is present but nothing says how the frame is laid out, so it counts as a B-mode
	// image and is converted to its 32 x 64 scan lines.
	plain.components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometry->clone());
	auto out = scanConversionRun(plain);
	ASSERT_NE(out, nullptr);
	ASSERT_NE(out->components().get<UltrasoundMetadata>(), nullptr);
	EXPECT_FALSE(out->components().get<UltrasoundMetadata>()->scanConverted);
	EXPECT_EQ(out->get(0)->dimensions(), Eigen::Vector3i(32, 64, 1));
	ASSERT_NE(out->components().get<FrameGeometryMetadata>(), nullptr);

	// Frame-level metadata is toggled where it is, and none is added above it.
	SharedImageSet perFrame;
	perFrame.setModality(Data::Ultrasound);
	perFrame.add(prescan);
	auto frameMetadata = std::make_unique<UltrasoundMetadata>();
	frameMetadata->scanConverted = false;
	// Attached to frame 0 rather than to the set, where the conversion has to find it.
	perFrame.components(0).add(std::move(frameMetadata));
	perFrame.components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometry->clone());
	auto converted = scanConversionRun(perFrame);
	ASSERT_NE(converted, nullptr);
	EXPECT_TRUE(converted->components(0).get<UltrasoundMetadata>()->scanConverted);
	// A second copy on the set could contradict the frame's own entry after a later conversion.
	EXPECT_EQ(converted->components().get<UltrasoundMetadata>(), nullptr);
}

// What the factory offers the conversion on.
TEST(ScanConversionCompatibility, Table)
{
	auto prescan = makeImage(UByte, 32, 64, {1.0, 0.5, 1.0}, [](int, int) { return 1; });
	auto bmode = makeImage(UByte, 112, 80, {0.5, 0.5, 1.0}, [](int, int) { return 1; });
	auto geometry = smallConvex(prescan->descriptor());
	auto noPrescan = geometry->clone();
	// Clearing the pre-scan size leaves the fan intact but removes what a B-mode image needs to be
	// turned back into scan lines.
	noPrescan->setImgDescPrescan(ImageDescriptor());

	// Builds a set that is not a sweep. The geometry is cloned into it, so one geometry can serve
	// several cases; null leaves the component out.
	auto plainSet = [&](int modality, std::vector<std::shared_ptr<SharedImage>> frames, const FrameGeometry* g) {
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(static_cast<Data::Modality>(modality));
		for (auto& f : frames)
			set->add(f);
		if (g)
			set->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(g->clone());
		return set;
	};
	struct Case
	{
		const char* name;
		// The cases own their data, because the DataList built from them below is given raw
		// pointers.
		std::vector<std::shared_ptr<Data>> data;
		bool compatible;
	};
	std::vector<Case> cases;
	cases.push_back({"pre-scan sweep", {std::shared_ptr<Data>(makeSweep({prescan}, *geometry, false))}, true});
	cases.push_back({"B-mode sweep knowing its scan lines", {std::shared_ptr<Data>(makeSweep({bmode}, *geometry, true))}, true});
	cases.push_back({"B-mode sweep not knowing them", {std::shared_ptr<Data>(makeSweep({bmode}, *noPrescan, std::nullopt))}, false});
	{
		auto defaultGeometry = std::make_shared<UltrasoundSweep>();
		defaultGeometry->add(bmode);
		cases.push_back({"sweep with the default geometry", {defaultGeometry}, false});
	}
	cases.push_back({"empty sweep", {std::make_shared<UltrasoundSweep>()}, false});
	cases.push_back({"ultrasound image set with geometry", {std::shared_ptr<Data>(plainSet(Data::Ultrasound, {bmode, bmode}, geometry.get()))}, true});
	cases.push_back({"single ultrasound image", {std::shared_ptr<Data>(plainSet(Data::Ultrasound, {bmode}, geometry.get()))}, true});
	// Differs from the accepted single image in its modality alone, so that must be the reason for
	// the refusal.
	cases.push_back({"CT images", {std::shared_ptr<Data>(plainSet(Data::CT, {bmode}, geometry.get()))}, false});
	cases.push_back({"ultrasound images without geometry", {std::shared_ptr<Data>(plainSet(Data::Ultrasound, {bmode}, nullptr))}, false});
	cases.push_back({"two sweeps",
	                 {std::shared_ptr<Data>(makeSweep({prescan}, *geometry, false)), std::shared_ptr<Data>(makeSweep({prescan}, *geometry, false))},
	                 false});
	{
		auto volume = std::make_shared<SharedImageSet>();
		volume->setModality(Data::Ultrasound);
		// Eight slices deep, with the modality and geometry of an accepted set: the third
		// dimension is what rules it out.
		ImageDescriptor d(UByte, 8, 8, 8, 1);
		volume->add(std::make_shared<SharedImage>(d));
		volume->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometry->clone());
		cases.push_back({"ultrasound volume", {volume}, false});
	}

	USAlgorithmFactory factory;
	const auto descriptor = factory.algorithmDescriptor("US.ScanConversion");
	ASSERT_TRUE(descriptor.has_value());
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DataList list;
		for (const auto& d : c.data)
			list.add(d.get());
		Log::CaptureSink log(Log::Warning);
		EXPECT_EQ(ScanConversion::createCompatible(list), c.compatible);
		// The factory's answer must match the direct one, or the conversion would be offered on
		// data it then refuses.
		EXPECT_EQ(descriptor->isCompatible(list), c.compatible);
		// Asking about unsuitable data is normal use, so a refusal must not log warnings.
		EXPECT_EQ(log.count(Log::Warning), 0u);
		// Starts as null so that a refusal can be told from a created instance. The caller owns
		// what is created, and deleting null after a refusal has no effect.
		Algorithm* created = nullptr;
		EXPECT_EQ(ScanConversion::createCompatible(list, &created), c.compatible);
		EXPECT_EQ(created != nullptr, c.compatible);
		delete created;
	}
}
