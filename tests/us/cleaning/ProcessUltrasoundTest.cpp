// Per-frame processing of grabbed frames: the parameter record, the
// configuration (current and older form), the geometry operations with their
// signals, the crop box and the pipeline of one frame.

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Talvoren::US {
namespace {

// Drives ProcessUltrasound through its public calls with synthetic frames and checks the returned
// image, the geometry that comes with it, the recorded signals and the captured log lines. The
// helpers below build the input: a descriptor, a patterned frame made from it, and a fan given by
// its pixel box. Most tests follow one path: set a geometry, change parameters, attach a signal
// log, then process frames. The order matters, since a frame without a geometry yields no result
// and a log attached late records just what follows it. The last test compares a convex mask with
// the fan pixel by pixel and runs on a GL fixture.
ImageDescriptor screen(int w, int h, int channels = 3, int type = UByte)
{
	ImageDescriptor d(type, w, h, 1, channels);
	// The depth test relies on this 0.3: it must come back unchanged when no new spacing can be
	// computed.
	d.setSpacing(Eigen::Vector3d(0.3, 0.3, 1.0), true);
	return d;
}

// An RGB frame whose channels differ little (gray) except in a coloured box.
std::unique_ptr<TypedImage<unsigned char>> rgbFrame(int w, int h, int seed, Eigen::Vector4i colourBox = Eigen::Vector4i(-1, -1, -1, -1))
{
	auto f = std::make_unique<TypedImage<unsigned char>>(screen(w, h));
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			// Values run from 40 to 239, so a 0 in an output can only come from masking. Pixel (5,
			// 6) with seed 1 gives 40 + (35 + 78 + 31) % 200 = 184.
			const auto v = static_cast<unsigned char>(40 + (x * 7 + y * 13 + seed * 31) % 200);
			// Both ends of the box belong to it. With the default of -1 no x satisfies x <= -1, so
			// the frame stays gray.
			const bool colour = x >= colourBox[0] && x <= colourBox[2] && y >= colourBox[1] && y <= colourBox[3];
			// Inside the box red is 240 above the other two channels, far beyond the threshold of
			// 18 used in the tests; outside it the three channels are equal.
			f->at(x, y, 0, 0) = colour ? 250 : v;
			f->at(x, y, 0, 1) = colour ? 10 : v;
			f->at(x, y, 0, 2) = colour ? 10 : v;
		}
	return f;
}

// A linear fan whose pixel box runs from (x0, y0) to (x1, y1).
std::unique_ptr<FrameGeometryLinear> linearFan(const ImageDescriptor& d, int x0, int y0, int x1, int y1)
{
	// The position handed over is the middle of the top edge. The box 10, 5, 50, 40 gives the
	// point (30, 5), a width of 40 and a depth of 35; counted in pixels with both edges it covers
	// 41 x 36.
	return FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, d, Eigen::Vector2d(0.5 * (x0 + x1), y0), x1 - x0, y1 - y0, 0.0, true);
}

// Records the names of emitted signals in order of arrival. The connected lambdas hold this, so
// the object must stay where it was built for as long as the processor can emit.
struct SignalLog
{
	std::vector<std::string> order;
	explicit SignalLog(ProcessUltrasound& p)
	{
		p.parametersChanged.connect([this] { order.push_back("parameters"); });
		p.geometryChanged.connect([this] { order.push_back("geometry"); });
		p.processedGeometryChanged.connect([this] { order.push_back("processed"); });
	}
	int count(const std::string& name) const { return static_cast<int>(std::count(order.begin(), order.end(), name)); }
};

TEST(ProcessUltrasoundParameters, DepthComparesWithinAThousandthOtherFieldsExactly)
{
	ProcessUltrasoundParameters a, b;
	// Half the tolerance still compares equal; the limit itself, 0.001, already counts as a
	// difference.
	b.depth = 0.0005;
	EXPECT_EQ(a, b);
	b.depth = 0.001;
	EXPECT_NE(a, b);
	// Copying a back removes the previous difference, so the next check depends on one field
	// alone.
	b = a;
	b.extraCrop[3] = 1;
	EXPECT_NE(a, b);
	b = a;
	b.removeColorThreshold = -1;
	EXPECT_NE(a, b);
}

TEST(ProcessUltrasound, StartsWithoutGeometryAndWithDefaults)
{
	ProcessUltrasound p;
	EXPECT_FALSE(p.frameGeometry());
	EXPECT_FALSE(p.frameGeometryProcessed());
	EXPECT_FALSE(p.lastProcessedImageDescriptor());
	EXPECT_FALSE(p.getRemoveDuplicates());
	EXPECT_EQ(p.parameters(), ProcessUltrasoundParameters());
	// A null geometry and an empty function are both refused by an exception, and the parameters
	// must still be the defaults afterwards.
	EXPECT_THROW(p.updateGeometry(nullptr, -1.0), std::invalid_argument);
	EXPECT_THROW(p.updateParameters({}), std::bad_function_call);
	EXPECT_EQ(p.parameters(), ProcessUltrasoundParameters());
}

TEST(ProcessUltrasound, ConfigurationRoundTripsAndMissingKeysResetToDefaults)
{
	ProcessUltrasound p;
	ProcessUltrasoundParameters params;
	params.applyCrop = true;
	params.depth = 40.0;
	params.removeColorThreshold = 18;
	params.extraCrop = Eigen::Vector4i(1, 2, 3, 4);
	params.extraCropAbsolute = true;
	p.setParameters(params);
	// The negative depth leaves the 40.0 set above in place, so the saved block must carry the
	// same parameters that q is compared with below.
	p.updateGeometry(linearFan(screen(64, 48), 10, 5, 50, 40), -1.0);
	p.setRemoveDuplicates(true);
	Properties saved;
	p.configuration(&saved);
	ASSERT_TRUE(saved.subProperties("parameters"));
	EXPECT_TRUE(saved.subProperties("parameters")->subProperties("frameGeometry"));
	ASSERT_TRUE(saved.subProperties("Remove Duplicate Frames")) << "the remover's block sits beside \"parameters\"";

	ProcessUltrasound q;
	q.configure(&saved);
	EXPECT_EQ(q.parameters(), params);
	ASSERT_TRUE(q.frameGeometry());
	EXPECT_EQ(*q.frameGeometry(), *p.frameGeometry());
	ASSERT_TRUE(q.getRemoveDuplicates());
	// These three settings of the remover must be marked hidden when it is reached through the
	// processor.
	for (const char* key : {"repairHorizontalTearing", "borderSize", "strictMode"})
		EXPECT_EQ(q.getRemoveDuplicates()->parameter(key)->attribute("hidden"), "true") << key;

	// A block holding one key resets the others.
	Properties only;
	// At this point q still holds the crop, depth, threshold and margins read from the full block,
	// so a value that is merely left alone would show up in the comparison.
	only.addSubProperties("parameters")->setParam("applyMask", true);
	q.configure(&only);
	ProcessUltrasoundParameters expected;
	expected.applyMask = true;
	EXPECT_EQ(q.parameters(), expected);
	// Checked by itself because the comparison of whole records lets a depth below 0.001 pass as
	// 0.
	EXPECT_EQ(q.parameters().depth, 0.0);
	EXPECT_TRUE(q.frameGeometry()) << "a block without a geometry keeps the geometry";
}

TEST(ProcessUltrasound, UnreadableGeometryBlockIsReportedAndTheOldOneStays)
{
	ProcessUltrasound p;
	p.updateGeometry(linearFan(screen(64, 48), 10, 5, 50, 40), -1.0);
	Properties bad;
	// The block is present but has nothing a fan could be built from, which differs from a block
	// that is absent: that case keeps the geometry without an error.
	bad.addSubProperties("parameters")->addSubProperties("frameGeometry")->setParam("nonsense", 3);
	// The sink has to exist before configure runs, or the error would not be captured.
	Log::CaptureSink log;
	p.configure(&bad);
	EXPECT_EQ(log.entries(Log::Error, "ProcessUltrasound").size(), 1u);
	EXPECT_TRUE(log.contains(Log::Error, "Found frameGeometry subproperties, but couldn't configure the geometry"));
	ASSERT_TRUE(p.frameGeometry());
	EXPECT_TRUE(p.frameGeometry()->isLinear());
}

// Builds the flat layout, with the settings at the top level and the fan under "geometry" instead
// of inside a "parameters" block. Leaving out the height gives the incomplete form that cannot be
// converted.
Properties olderForm(bool withHeight, bool crop)
{
	Properties p;
	Properties* g = p.addSubProperties("geometry");
	g->setParam("geometry", 0);    // linear
	g->setParam("centerX", 320.0);
	g->setParam("centerY", 400.0);
	g->setParam("length1", 300.0);
	g->setParam("length2", 350.0);
	p.setParam("containingImageWidth", 640);
	if (withHeight)
		p.setParam("containingImageHeight", 480);
	p.setParam("crop", crop);
	p.setParam("depth", 50.0);
	// An empty block is enough: its presence alone switches the duplicate remover on.
	p.addSubProperties("Remove Duplicate Frames");
	return p;
}

TEST(ProcessUltrasound, OlderFormSetsDepthAndAppliesItOnlyWithCrop)
{
	for (const bool crop : {false, true})
	{
		ProcessUltrasound p;
		const Properties older = olderForm(true, crop);
		p.configure(&older);
		// The depth value is taken over in both rounds; whether it is applied follows the crop
		// flag, as does cropping itself.
		EXPECT_DOUBLE_EQ(p.parameters().depth, 50.0);
		EXPECT_EQ(p.parameters().applyCrop, crop);
		EXPECT_EQ(p.parameters().applyDepth, crop);
		ASSERT_TRUE(p.frameGeometry());
		// The fan's image size comes from the two containingImage values. The older form names no
		// pixel type, and unsigned bytes are filled in.
		EXPECT_EQ(p.frameGeometry()->imgDesc().dimensions(), Eigen::Vector3i(640, 480, 1));
		EXPECT_EQ(p.frameGeometry()->imgDesc().pixelType(), UByte);
		EXPECT_TRUE(p.getRemoveDuplicates());
	}
}

TEST(ProcessUltrasound, OlderFormWithoutTheImageSizeLogsNineLinesAndChangesNothing)
{
	ProcessUltrasound p;
	SignalLog signals(p);
	Log::CaptureSink log;
	const Properties older = olderForm(false, true);
	p.configure(&older);
	// Read without a category, because the first line is logged under another category than the
	// eight that follow.
	const auto lines = log.entries(Log::Error);
	const std::vector<std::pair<std::string, std::string>> expected = {
		{"ProcessUltrasound", "The ProcessUltrasoundStream configuration format has changed,"},
		{"US.ProcessUltrasound", "for backwards compatibility to work, you need to add two parameters with the size of the grabbed image"},
		{"US.ProcessUltrasound", "Example:"},
		{"US.ProcessUltrasound", "<property name=\"Process Ultrasound Stream\">"},
		{"US.ProcessUltrasound", "    <param name=\"containingImageWidth\"> ... </param>"},
		{"US.ProcessUltrasound", "    <param name=\"containingImageHeight\"> ... </param>"},
		{"US.ProcessUltrasound", "    ..."},
		{"US.ProcessUltrasound", "</property>"},
		{"US.ProcessUltrasound", "after refining the parameters in the UI, you can save the workspace to copy the updated configuration"},
	};
	// Stops the test on a different count, so the loop below cannot index past the expected list.
	ASSERT_EQ(lines.size(), expected.size());
	for (std::size_t i = 0; i < lines.size(); ++i)
	{
		EXPECT_EQ(lines[i].category, expected[i].first) << i;
		EXPECT_EQ(lines[i].message, expected[i].second) << i;
	}
	EXPECT_EQ(p.parameters(), ProcessUltrasoundParameters());
	EXPECT_FALSE(p.frameGeometry());
	EXPECT_FALSE(p.getRemoveDuplicates()) << "the remover block is not read";
	// A rejected configuration must be silent towards listeners too, not just leave the values as
	// they were.
	EXPECT_TRUE(signals.order.empty());
}

TEST(ProcessUltrasound, WholeImageFitsByKind)
{
	struct Case
	{
		std::string kind;
		int w, h;
		// The angle is in degrees from the middle axis to one side, so 30 means a fan 60 degrees
		// wide.
		double angle, longRadius, shortRadius;
		Eigen::Vector2d offset;
	};
	// In the first case the apex lies at y = 24.752 - 184.752 = -160. The long arc then ends at
	// -160 + 640 = 480, the image height, and spans 2 * 640 * sin 30 = 640, the image width. The
	// short arc's ends lie at 184.752 * cos 30 = 160 below the apex, which is y = 0. The sector
	// has the same apex, with its offset on the top border.
	const Case cases[] = {
		{"convex", 640, 480, 30.0, 640.0, 184.752, {320.0, 24.752}},
		{"convex", 480, 640, 20.0243, 700.90, 64.81, {240.0, 3.92}},
		{"sector", 640, 480, 30.0, 640.0, 160.0, {320.0, 0.0}},
	};
	for (const Case& c : cases)
	{
		// A new processor per case, given a small, badly placed fan first: the fit takes its kind
		// from the geometry already set and replaces the numbers.
		ProcessUltrasound p;
		const ImageDescriptor d = screen(c.w, c.h);
		std::unique_ptr<FrameGeometry> g;
		if (c.kind == "convex")
			g = FrameGeometryUtils::createConvex(CoordinateSystem::Pixel, d, {100, 0}, 2.0, 50, 200, true);
		else
			g = FrameGeometryUtils::createSector(CoordinateSystem::Pixel, d, {100, 0}, 2.0, 50, 200, 0.0, true);
		p.updateGeometry(std::move(g), -1.0);
		SignalLog signals(p);
		p.setGeometryToWholeImage(d);
		// Fitting announces the input geometry alone. Neither the parameters nor the processed
		// geometry are signalled here, unlike with updateGeometry.
		EXPECT_EQ(signals.order, std::vector<std::string>{"geometry"});
		const auto fit = p.frameGeometry();
		double angle = 0, longRadius = 0, shortRadius = 0;
		// The cast yields null for another kind, which selects the sector branch.
		if (const auto* convex = fit->asConvex())
			angle = convex->openingAngle(), longRadius = convex->longRadius(), shortRadius = convex->shortRadius();
		else
		{
			const auto* sector = fit->asSector();
			ASSERT_TRUE(sector);
			angle = sector->openingAngle(), longRadius = sector->longRadius(), shortRadius = sector->shortRadius();
			EXPECT_EQ(sector->bottomCurvature(), 1.0);
		}
		EXPECT_NEAR(angle, c.angle, 0.01) << c.kind << c.w;
		EXPECT_NEAR(longRadius, c.longRadius, 0.01) << c.kind << c.w;
		EXPECT_NEAR(shortRadius, c.shortRadius, 0.01) << c.kind << c.w;
		EXPECT_NEAR(fit->offset().x(), c.offset.x(), 0.01) << c.kind << c.w;
		EXPECT_NEAR(fit->offset().y(), c.offset.y(), 0.01) << c.kind << c.w;
	}

	ProcessUltrasound linear;
	// With no geometry set beforehand the fit falls back to a linear fan.
	linear.setGeometryToWholeImage(screen(640, 480));
	const auto fit = linear.frameGeometry();
	ASSERT_TRUE(fit && fit->asLinear());
	// Pixel centres sit on whole numbers, so 640 columns reach from -0.5 to 639.5: the middle is
	// 319.5 and the top edge -0.5.
	EXPECT_EQ(fit->offset(), Eigen::Vector2d(319.5, -0.5));
	EXPECT_EQ(fit->asLinear()->width(), 640.0);
	EXPECT_EQ(fit->asLinear()->depth(), 480.0);

	// A frame more than twice as wide as high keeps a finite fan.
	ProcessUltrasound wide;
	wide.updateGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixel, screen(1000, 200), {500, 0}, 40.0, 50, 200, true), -1.0);
	wide.setGeometryToWholeImage(screen(1000, 200));
	const auto wideFit = wide.frameGeometry();
	const auto* convex = wideFit->asConvex();
	ASSERT_TRUE(convex);
	EXPECT_TRUE(std::isfinite(convex->openingAngle()) && std::isfinite(convex->longRadius()) && std::isfinite(convex->shortRadius()));
	// For this 5:1 frame the opening angle set before the fit is kept.
	EXPECT_NEAR(convex->openingAngle(), 40.0, 1e-9);
}

TEST(ProcessUltrasound, UpdateGeometryKeepsOrSetsTheDepthAndSignalsInOrder)
{
	ProcessUltrasound p;
	ProcessUltrasoundParameters params;
	params.depth = 42.0;
	p.setParameters(params);
	SignalLog signals(p);
	p.updateGeometry(linearFan(screen(64, 48), 10, 5, 50, 40), -1.0);
	// The parameters are signalled first even though the depth stays at 42, and the processed
	// geometry last.
	EXPECT_EQ(signals.order, (std::vector<std::string>{"parameters", "geometry", "processed"}));
	EXPECT_EQ(p.parameters().depth, 42.0);
	ASSERT_TRUE(p.frameGeometryProcessed());
	// No frame has been processed yet: updateGeometry itself fills the processed geometry with the
	// input one.
	EXPECT_EQ(*p.frameGeometryProcessed(), *p.frameGeometry());
	p.updateGeometry(linearFan(screen(64, 48), 10, 5, 50, 40), 60.0);
	EXPECT_EQ(p.parameters().depth, 60.0);
}

TEST(ProcessUltrasound, CropBoxesWithMarginsAreClippedToTheFrame)
{
	struct Case
	{
		const char* name;
		Eigen::Vector4i fan;    // x0, y0, x1, y1 in pixels
		// The order is left, right, top, bottom. Relative margins shrink the fan's box, absolute
		// ones are measured from the frame's borders.
		Eigen::Vector4i margins;
		bool absolute;
		// The initialisers below list width, height, x, y and valid, in that order.
		ProcessUltrasound::CropBox box;
	};
	// Relative 10, 20, 5, 0 turns columns 100 to 539 into 110 to 519, which is 410 wide. Absolute
	// 120, 200 limits them to 120 to 640 - 200 = 440, which is 321 wide with both ends counted.
	// Measured absolutely, 10 and 20 lie outside the fan and change nothing. A fan beyond the
	// frame gives the full frame size, marked invalid.
	const Case cases[] = {
		{"no margins", {100, 50, 539, 429}, {0, 0, 0, 0}, false, {440, 380, 100, 50, true}},
		{"relative", {100, 50, 539, 429}, {10, 20, 5, 0}, false, {410, 375, 110, 55, true}},
		{"absolute", {100, 50, 539, 429}, {10, 20, 5, 0}, true, {440, 380, 100, 50, true}},
		{"absolute margins cutting the fan", {100, 50, 539, 429}, {120, 200, 70, 100}, true, {321, 311, 120, 70, true}},
		{"fan past the left and bottom border", {-30, 200, 300, 520}, {0, 0, 0, 0}, false, {301, 280, 0, 200, true}},
		{"fan past every border, absolute 0", {-10, -10, 700, 500}, {0, 0, 0, 0}, true, {640, 480, 0, 0, true}},
		{"fan wholly outside", {700, 10, 800, 100}, {0, 0, 0, 0}, false, {640, 480, 0, 0, false}},
	};
	for (const Case& c : cases)
	{
		const auto fan = linearFan(screen(640, 480), c.fan[0], c.fan[1], c.fan[2], c.fan[3]);
		// Called on the class, since the box depends on nothing but the fan, the margins and the
		// mode.
		const auto box = ProcessUltrasound::computeCropBox(*fan, c.margins, c.absolute);
		EXPECT_EQ(box.width, c.box.width) << c.name;
		EXPECT_EQ(box.height, c.box.height) << c.name;
		EXPECT_EQ(box.x, c.box.x) << c.name;
		EXPECT_EQ(box.y, c.box.y) << c.name;
		EXPECT_EQ(box.valid, c.box.valid) << c.name;
	}
}

TEST(ProcessUltrasound, RepeatedMessagesAreLoggedOnceInFifty)
{
	ProcessUltrasound p;
	const auto frame = rgbFrame(8, 8, 0);
	Log::CaptureSink log;
	const auto logged = [&] { return log.entries(Log::Diagnostic, "ProcessUltrasound").size(); };
	// Other tests of this program may have counted already: run up to the next logged one.
	int calls = 0;
	// The limit of 50 ends the loop if the message does not appear within one full period.
	while (logged() == 0 && calls < 50)
	{
		EXPECT_FALSE(p.processFrame(*frame));
		++calls;
	}
	ASSERT_EQ(logged(), 1u);
	EXPECT_EQ(log.entries(Log::Diagnostic, "ProcessUltrasound")[0].message, "FrameGeometry not initialized, skipping frame");
	// The next 49 calls stay silent and the one after them logs again, which fixes the period at
	// exactly 50.
	for (int i = 0; i < 49; ++i)
		p.processFrame(*frame);
	EXPECT_EQ(logged(), 1u);
	p.processFrame(*frame);
	EXPECT_EQ(logged(), 2u);
}

TEST(ProcessUltrasound, DefaultsTurnAnRgbFrameGrayWithTheFramesGeometry)
{
	ProcessUltrasound p;
	const auto frame = rgbFrame(32, 24, 1);
	// A fan set this way leaves the processed geometry to the first frame.
	p.setGeometryToWholeImage(frame->descriptor());
	ASSERT_FALSE(p.frameGeometryProcessed());
	SignalLog signals(p);
	for (int i = 0; i < 3; ++i)
	{
		const auto r = p.processFrame(*frame);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->image->channels(), 1);
		EXPECT_EQ(r->image->dimensions(), frame->dimensions());
		// With three equal channels the gray value must equal the first channel exactly.
		EXPECT_EQ(r->image->valueAsDouble(5, 6), frame->valueAsDouble(5, 6, 0, 0));
		EXPECT_EQ(*r->frameGeometry, *p.frameGeometry());
	}
	EXPECT_EQ(signals.count("processed"), 1) << "the processed geometry changes with the first frame only";
	EXPECT_EQ(signals.count("geometry"), 0);
	ASSERT_TRUE(p.lastProcessedImageDescriptor());
	EXPECT_EQ(p.lastProcessedImageDescriptor()->channels(), 1);

	// Four channels: gray from the first three.
	auto rgba = std::make_unique<TypedImage<unsigned char>>(screen(32, 24, 4));
	for (int y = 0; y < 24; ++y)
		for (int x = 0; x < 32; ++x)
		{
			// The plain mean of 30, 60 and 90 is the expected 60. Counting the fourth channel
			// would give 108.75, so the result shows that it is left out.
			rgba->at(x, y, 0, 0) = 30, rgba->at(x, y, 0, 1) = 60, rgba->at(x, y, 0, 2) = 90, rgba->at(x, y, 0, 3) = 255;
		}
	const auto gray = p.processFrame(*rgba);
	ASSERT_TRUE(gray);
	EXPECT_EQ(gray->image->channels(), 1);
	EXPECT_EQ(gray->image->valueAsDouble(3, 3), 60.0);
}

TEST(ProcessUltrasound, SixteenBitFramesPassOnlyWhenCropped)
{
	ProcessUltrasound p;
	auto frame = std::make_unique<TypedImage<std::uint16_t>>(screen(32, 24, 3, UShort));
	for (std::uint16_t& v : *frame)
		v = 1000;
	p.updateGeometry(linearFan(frame->descriptor(), 4, 2, 28, 20), -1.0);
	// The colour threshold stays set for both frames below, so cropping is the one setting that
	// separates the refused frame from the accepted one.
	p.updateParameters([](ProcessUltrasoundParameters& q) { q.removeColorThreshold = 18; });
	EXPECT_FALSE(p.processFrame(*frame));
	p.updateParameters([](ProcessUltrasoundParameters& q) { q.applyCrop = true; });
	const auto r = p.processFrame(*frame);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->image->descriptor().pixelType(), UShort);
	// Columns 4 to 28 and rows 2 to 20, both ends counted. The three channels also survive: this
	// frame is not turned gray.
	EXPECT_EQ(r->image->dimensions(), Eigen::Vector3i(25, 19, 1));
	EXPECT_EQ(r->image->channels(), 3);
}

TEST(ProcessUltrasound, CroppingMovesTheFanAndSignalsEveryFrame)
{
	ProcessUltrasound p;
	const auto frame = rgbFrame(64, 48, 2);
	p.updateGeometry(linearFan(frame->descriptor(), 10, 5, 50, 40), -1.0);
	p.updateParameters([](ProcessUltrasoundParameters& q) { q.applyCrop = true; });
	SignalLog signals(p);
	for (int i = 0; i < 3; ++i)
	{
		const auto r = p.processFrame(*frame);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->image->dimensions(), Eigen::Vector3i(41, 36, 1));
		EXPECT_EQ(r->image->valueAsDouble(0, 0), frame->valueAsDouble(10, 5, 0, 0));
		// The fan's top middle (30, 5) moves by the box corner (10, 5) to (20, 0). Repeating this
		// for three frames shows that the shift starts from the input geometry and does not add
		// up.
		EXPECT_NEAR(r->frameGeometry->offset().x(), 20.0, 1e-9);
		EXPECT_NEAR(r->frameGeometry->offset().y(), 0.0, 1e-9);
		EXPECT_EQ(r->frameGeometry->imgDesc().dimensions(), Eigen::Vector3i(41, 36, 1));
	}
	// Without cropping a repeated frame causes no further signal; with it the count follows the
	// frames, although the result is the same.
	EXPECT_EQ(signals.count("processed"), 3);
}

TEST(ProcessUltrasound, DepthSetsTheSpacingAndAFanWithoutDepthTakesTheNoDepthPath)
{
	ProcessUltrasound p;
	const auto frame = rgbFrame(64, 48, 3);
	p.updateGeometry(linearFan(frame->descriptor(), 10, 5, 50, 45), -1.0);    // 40 pixels deep
	p.updateParameters([](ProcessUltrasoundParameters& q) {
		q.applyDepth = true;
		q.depth = 20.0;
	});
	const auto r = p.processFrame(*frame);
	ASSERT_TRUE(r);
	// 20.0 over 40 pixels is 0.5 per pixel, set across as well as down, and the returned fan's
	// descriptor must agree with the image.
	EXPECT_NEAR(r->image->spacing().y(), 0.5, 1e-12);
	EXPECT_NEAR(r->image->spacing().x(), 0.5, 1e-12);
	EXPECT_NEAR(r->frameGeometry->imgDesc().spacing().y(), 0.5, 1e-12);

	// A fan of depth 0 would divide by zero: the spacing stays.
	p.updateGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, frame->descriptor(), {30, 5}, 40, 0, 0.0, true), -1.0);
	const auto flat = p.processFrame(*frame);
	ASSERT_TRUE(flat);
	EXPECT_EQ(flat->image->spacing().y(), 0.3);
	EXPECT_TRUE(std::isfinite(flat->frameGeometry->imgDesc().spacing().x()));
}

TEST(ProcessUltrasound, ColourMaskIsCombinedWithTheFanMaskOrInpainted)
{
	const Eigen::Vector4i colourBox(20, 10, 29, 19);
	const auto frame = rgbFrame(64, 48, 4, colourBox);
	for (const bool inpaint : {false, true})
	{
		ProcessUltrasound p;
		p.updateGeometry(linearFan(frame->descriptor(), 10, 5, 50, 40), -1.0);
		p.updateParameters([&](ProcessUltrasoundParameters& q) {
			q.applyMask = true;
			q.removeColorThreshold = 18;
			q.inpaint = inpaint;
		});
		// The second round runs with whatever the processor kept from the first, so a mask altered
		// while processing would show.
		for (int round = 0; round < 2; ++round)
		{
			const auto r = p.processFrame(*frame);
			ASSERT_TRUE(r);
			const MemImage& out = *r->image;
			ASSERT_EQ(out.channels(), 1);
			for (int y = 0; y < 48; ++y)
				for (int x = 0; x < 64; ++x)
				{
					const bool inFan = x >= 10 && x <= 50 && y >= 5 && y <= 40;
					const bool colour = x >= colourBox[0] && x <= colourBox[2] && y >= colourBox[1] && y <= colourBox[3];
					const double v = out.valueAsDouble(x, y);
					// Outside the fan the result must be 0 with or without inpainting; filling
					// applies to the coloured box, which lies wholly inside the fan. Elsewhere in
					// the fan the gray values must be untouched.
					if (!inFan)
						EXPECT_EQ(v, 0.0) << x << "," << y;
					else if (colour)
						EXPECT_EQ(v > 0.0, inpaint) << x << "," << y << " inpaint " << inpaint;
					else
						EXPECT_EQ(v, frame->valueAsDouble(x, y, 0, 0)) << x << "," << y;
				}
		}
	}
}

TEST(ProcessUltrasound, RepeatedFramesAreDroppedWithoutSignals)
{
	ProcessUltrasound p;
	const auto frame = rgbFrame(32, 24, 5);
	const auto other = rgbFrame(32, 24, 6);
	p.updateGeometry(linearFan(frame->descriptor(), 4, 2, 28, 20), -1.0);
	p.setRemoveDuplicates(true);
	EXPECT_TRUE(p.processFrame(*frame));
	// Attached after the first frame, whose signals would otherwise hide whether the dropped one
	// sent any.
	SignalLog signals(p);
	EXPECT_FALSE(p.processFrame(*frame));
	EXPECT_TRUE(signals.order.empty());
	EXPECT_TRUE(p.processFrame(*other));
	p.setRemoveDuplicates(false);
	// The same content was accepted just before, so it passes here because the remover is off.
	EXPECT_TRUE(p.processFrame(*other));
}

TEST(ProcessUltrasound, AFrameOfAnotherSizeIsAdoptedOnceAndNeverGetsAStaleMask)
{
	ProcessUltrasound p;
	const auto small = rgbFrame(32, 24, 7);
	p.updateGeometry(linearFan(small->descriptor(), 4, 2, 28, 20), -1.0);
	p.updateParameters([](ProcessUltrasoundParameters& q) { q.applyMask = true; });
	// Processes one frame at the small size first, so that a 32 x 24 mask could exist when the
	// larger frame arrives.
	ASSERT_TRUE(p.processFrame(*small));

	const auto large = rgbFrame(64, 48, 8);
	SignalLog signals(p);
	Log::CaptureSink log;
	const auto r = p.processFrame(*large);
	ASSERT_TRUE(r);
	EXPECT_EQ(log.entries(Log::Diagnostic, "ProcessUltrasound").size(), 1u);
	EXPECT_TRUE(log.contains(Log::Diagnostic, "configuration complete, but missing image descriptor; adding it"));
	EXPECT_EQ(signals.count("geometry"), 1);
	EXPECT_EQ(signals.order.back(), "geometry") << "after the processed geometry";
	// The mask is drawn anew for the large frame: the fan's pixels are kept, the rest blacked out.
	EXPECT_EQ(r->image->valueAsDouble(10, 10), large->valueAsDouble(10, 10, 0, 0));
	// The fan keeps its pixel box of 4 to 28 by 2 to 20 on the larger frame, so (10, 10) lies
	// inside and (40, 40) outside.
	EXPECT_EQ(r->image->valueAsDouble(40, 40), 0.0);
	EXPECT_TRUE(p.processFrame(*large));
	// The new size was taken over with the first large frame, so the second one adds no message.
	EXPECT_EQ(log.entries(Log::Diagnostic, "ProcessUltrasound").size(), 1u);
}

TEST(ProcessUltrasound, ChangingTheFanDrawsNewMasks)
{
	ProcessUltrasound p;
	const auto frame = rgbFrame(64, 48, 9);
	p.updateGeometry(linearFan(frame->descriptor(), 10, 5, 50, 40), -1.0);
	p.updateParameters([](ProcessUltrasoundParameters& q) { q.applyMask = true; });
	// Pixel (5, 45) is left of and below the fan. The same pixel must reappear after the fit,
	// which fails if the earlier mask is reused.
	ASSERT_EQ(p.processFrame(*frame)->image->valueAsDouble(5, 45), 0.0);
	p.setGeometryToWholeImage(frame->descriptor());
	EXPECT_EQ(p.processFrame(*frame)->image->valueAsDouble(5, 45), frame->valueAsDouble(5, 45, 0, 0));
	p.initGeometry(frame->descriptor());
	const auto r = p.processFrame(*frame);
	// Makes the next check meaningful: the corner must lie outside the default fan. Its input
	// value is 40 + (611 + 279) % 200 = 130, so a 0 there comes from the mask.
	ASSERT_FALSE(p.frameGeometry()->contains(Eigen::Vector2d(0, 47)));
	EXPECT_EQ(r->image->valueAsDouble(0, 47), 0.0) << "the default fan leaves the corner out";
}

class ProcessUltrasoundGpu : public Talvoren::Test::GlTest
{
};

TEST_F(ProcessUltrasoundGpu, ConvexFanMaskBlacksOutWhatLiesOutsideTheFan)
{
	// Declared before the processor and therefore destroyed after it, so the sources are there for
	// as long as the processor exists.
	Talvoren::Test::PluginShaderSources sources;
	ProcessUltrasound p;
	const auto frame = rgbFrame(64, 48, 10);
	const Eigen::Vector2d apex(32.0, -10.0);
	// The position is the middle of the short arc, 15 below the apex, so the radii 15 and 55 are
	// both measured from the apex.
	auto fan = FrameGeometryUtils::createConvex(CoordinateSystem::Pixel, frame->descriptor(), apex + Eigen::Vector2d(0, 15), 30.0, 15, 55, true);
	// Cloned before the move, which leaves the local pointer empty; the clone serves the checks
	// below.
	const auto reference = fan->clone();
	p.updateGeometry(std::move(fan), -1.0);
	p.updateParameters([](ProcessUltrasoundParameters& q) {
		q.applyMask = true;
		q.applyCrop = true;
	});
	const auto r = p.processFrame(*frame);
	ASSERT_TRUE(r);
	// The returned image is cropped, so the box corner is needed to map its pixels back to the
	// frame and the fan.
	const auto box = ProcessUltrasound::computeCropBox(*reference, Eigen::Vector4i::Zero(), false);
	ASSERT_EQ(r->image->dimensions(), Eigen::Vector3i(box.width, box.height, 1));
	int inside = 0, wrong = 0;
	for (int y = 0; y < box.height; ++y)
		for (int x = 0; x < box.width; ++x)
		{
			const Eigen::Vector2d pixel(x + box.x, y + box.y);
			const double d = (pixel - apex).norm();
			// Pixels right at the outline may go either way.
			const bool clearlyIn = reference->contains(pixel) && d > 16 && d < 54 && std::abs(std::atan2(pixel.x() - apex.x(), pixel.y() - apex.y())) < 0.48;
			// Leaves a margin around the outline: the radii 15 and 55 are widened by one pixel,
			// and the side limit of 30 degrees, about 0.524 radians, is tested from 0.56 outwards
			// and below 0.48 inwards.
			const bool clearlyOut = !reference->contains(pixel) && (d < 14 || d > 56 || std::abs(std::atan2(pixel.x() - apex.x(), pixel.y() - apex.y())) > 0.56);
			const double v = r->image->valueAsDouble(x, y);
			if (clearlyIn)
			{
				++inside;
				wrong += v != frame->valueAsDouble(x + box.x, y + box.y, 0, 0);
			}
			if (clearlyOut)
				wrong += v != 0.0;
		}
	// Guards against a pass with next to nothing compared, as would happen if the fan or the box
	// came out wrong.
	EXPECT_GT(inside, 500);
	EXPECT_EQ(wrong, 0);
}

}    // namespace
}    // namespace Talvoren::US
