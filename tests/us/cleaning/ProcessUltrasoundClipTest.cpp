// Processing a recorded clip frame by frame: the three modes, frames the
// processor drops, the calibration corrections and the grabbed clip.

#include "sdk/core/Log.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/cleaning/GrabbedClipSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace Talvoren::US {
namespace {

constexpr int frames = 20;
constexpr int width = 64;
constexpr int height = 48;
// Left, top, right and bottom pixel of the fan, both corners included: a crop to it is 50 - 10 + 1
// = 41 wide and 40 - 5 + 1 = 36 high.
const Eigen::Vector4i fanBox(10, 5, 50, 40);

// A gradient that moves with the seed: equal seeds give identical frames, and the seeds used here
// give different ones. Values run from 20 to 239, so a 0 in an output can't come from the input.
// The channel plays no part in the value, so the gray result can be compared exactly with channel
// 0.
std::shared_ptr<SharedImage> colourFrame(int seed)
{
	ImageDescriptor d(UByte, width, height, 1, 3);
	// Spacing differs in x and y so that a mix-up of the axes shows in the world positions.
	d.setSpacing(Eigen::Vector3d(0.3, 0.4, 1.0), true);
	auto f = std::make_shared<TypedImage<unsigned char>>(d);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			for (int c = 0; c < 3; ++c)
				f->at(x, y, 0, c) = static_cast<unsigned char>(20 + (x * 5 + y * 3 + seed * 17) % 220);
	return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(f));
}

// Rotates by `a` radians about a tilted axis, then translates; the z shift follows the angle. The
// axis is normalized because AngleAxis needs a unit vector.
Eigen::Matrix4d pose(double a, double tx, double ty)
{
	Eigen::Affine3d t = Eigen::Translation3d(tx, ty, 2.0 * a) * Eigen::AngleAxisd(a, Eigen::Vector3d(0.3, 1.0, 0.2).normalized());
	return t.matrix();
}

/// A tracked sweep of 20 colour frames with two tracking sequences taken by
/// index; frame `repeatOf + 1` repeats frame `repeatOf` when that is >= 0.
std::unique_ptr<UltrasoundSweep> clipSweep(bool timestamps, int repeatOf = -1)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto first = std::make_unique<TrackingSequence>();
	auto second = std::make_unique<TrackingSequence>();
	// The two sequences differ in calibration and in poses, so a crop correction applied to just
	// one of them, or taken from the wrong one, is noticed.
	first->setCalibration(pose(0.3, 5.0, -2.0));
	second->setCalibration(pose(-0.2, 1.0, 4.0));
	for (int i = 0; i < frames; ++i)
	{
		// With repeatOf 6, frame 7 gets seed 6 and so the same pixels as frame 6. The test for >=
		// 0 matters for the default -1, where frame 0 would otherwise match and take seed -1.
		const int seed = i == repeatOf + 1 && repeatOf >= 0 ? repeatOf : i;
		if (timestamps)
			sweep->add(colourFrame(seed), 100.0 + 10.0 * i);
		else
			sweep->add(colourFrame(seed));
		// Poses follow i and not the seed, so a repeated frame still has a pose of its own and a
		// test can tell whether the right pose went with it.
		first->add(pose(0.05 * i, i, 0.5 * i));
		second->add(pose(-0.03 * i, 2.0 * i, 1.0));
	}
	sweep->addTracking(std::move(first));
	sweep->addTracking(std::move(second));
	sweep->setUseTimestamps(false);
	const ImageDescriptor d = sweep->img(0)->descriptor();
	// In pixels, the top centre is (30, 5), the width 40 and the depth 35, which spans fanBox
	// exactly.
	sweep->setFrameGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, d, Eigen::Vector2d(0.5 * (fanBox[0] + fanBox[2]), fanBox[1]),
	                                                          fanBox[2] - fanBox[0], fanBox[3] - fanBox[1], 0.0, true));
	return sweep;
}

// Maps a pixel to world space. The image origin is the centre of the pixel grid, (31.5, 23.5) for
// a 64 x 48 frame, so pixel (0, 0) lies at (-9.45, -9.4) mm before the matrix is applied. Cropping
// moves that centre, so the matrices must be corrected for a pixel to stay where it was.
Eigen::Vector3d worldOf(const SharedImageSet& set, int frame, const Eigen::Vector2d& pixel)
{
	const Image* image = set.img(frame);
	const Eigen::Vector2d centre = 0.5 * (image->dimensions().head<2>().cast<double>() - Eigen::Vector2d::Ones());
	const Eigen::Vector2d mm = (pixel - centre).cwiseProduct(image->spacing().head<2>());
	return (set.matrix(frame) * Eigen::Vector4d(mm.x(), mm.y(), 0.0, 1.0)).head<3>();
}

// Replaces the whole parameter set with defaults plus the crop flag. A fan given earlier with
// updateGeometry has to outlast this call, since the handed-in tracking test sets it first and
// still expects the crop.
void setParameters(ProcessUltrasoundClip& clip, bool crop, bool duplicates)
{
	ProcessUltrasoundParameters p;
	p.applyCrop = crop;
	clip.processor().setParameters(p);
	clip.processor().setRemoveDuplicates(duplicates);
}

TEST(ProcessUltrasoundClip, AppendModeDropsRepeatsWithTheirPosesAndKeepsEveryPixelInPlace)
{
	// Frame 7 repeats frame 6, so 19 of the 20 frames should come out.
	const auto input = clipSweep(true, 6);
	ProcessUltrasoundClip clip(*input, nullptr);
	setParameters(clip, true, true);
	// The sink has to exist before compute() to catch the message about the skipped frame.
	Log::CaptureSink log(0);
	clip.compute();
	ASSERT_EQ(clip.status(), Algorithm::Success);
	auto out = clip.takeOutput();
	ASSERT_EQ(out.size(), 1);
	auto sweep = out.extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), frames - 1);
	EXPECT_TRUE(log.contains(0, "Unsuccessful processing of frame 7; skipping"));
	EXPECT_EQ(log.entries(Log::Info, "US.ProcessUltrasoundClip").size(), 1u) << "the calibration note";
	EXPECT_EQ(sweep->modality(), Data::Ultrasound);
	EXPECT_EQ(sweep->selection().size(), frames - 1);
	EXPECT_EQ(sweep->frameGeometry().imgDesc().dimensions(), Eigen::Vector3i(41, 36, 1));
	const Eigen::Vector2d shift(fanBox[0], fanBox[1]);
	for (int useTracking : {0, 1})
	{
		// Both sweeps switch to the same tracking sequence, so each sequence is checked against
		// its own original.
		input->setUseTracking(useTracking);
		sweep->setUseTracking(useTracking);
		for (int k = 0; k < sweep->size(); ++k)
		{
			// Output 0 to 6 match the input directly; from 7 on the dropped frame shifts the
			// index, so output 7 is input 8 and output 18 is input 19.
			const int i = k < 7 ? k : k + 1;
			EXPECT_EQ(sweep->timestamp(k), input->timestamp(i)) << k;
			EXPECT_EQ(sweep->mem(k)->channels(), 1);
			// Cropped pixel (3, 4) is input pixel (13, 9); in frame 0 that is 20 + (65 + 27) % 220
			// = 112.
			EXPECT_EQ(sweep->mem(k)->valueAsDouble(3, 4), input->mem(i)->valueAsDouble(3 + fanBox[0], 4 + fanBox[1], 0, 0));
			// The first and last pixel of the 41 x 36 crop and one point between pixels; each must
			// keep its world position although the image centre has moved.
			for (const Eigen::Vector2d& p : {Eigen::Vector2d(0, 0), Eigen::Vector2d(40, 35), Eigen::Vector2d(12.5, 30)})
				EXPECT_LT((worldOf(*sweep, k, p) - worldOf(*input, i, p + shift)).norm(), 1e-9) << "frame " << k << " tracking " << useTracking;
		}
	}
	// The input is left as it was.
	EXPECT_EQ(input->size(), frames);
	// Three channels here show that the gray frames were written to new images and not over the
	// input's.
	EXPECT_EQ(input->mem(0)->channels(), 3);
	EXPECT_TRUE(clip.takeOutput().empty()) << "the output is handed over once";
	EXPECT_EQ(clip.status(), Algorithm::Error);
}

TEST(ProcessUltrasoundClip, ReplaceModeWorksOnTheSelectionAndRemovesDroppedFrames)
{
	const auto input = clipSweep(false, 12);
	// Both ends are included, so ten frames are processed; frame 13 repeats frame 12 and is
	// dropped, which leaves nine.
	input->setSelection(Selection::fromFirstLastSkip(10, 19, 0));
	ProcessUltrasoundClip clip(*input, nullptr);
	setParameters(clip, false, true);
	Log::CaptureSink log(0);
	clip.compute();
	ASSERT_EQ(clip.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(Log::Diagnostic, "Data without timestamps require a cloning of all images to process clip."));
	auto sweep = clip.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 9);
	for (int k = 0; k < sweep->size(); ++k)
	{
		// Output 2 is input 12 and output 3 is input 14, as the dropped frame 13 lies between
		// them.
		const int i = 10 + (k < 3 ? k : k + 1);
		EXPECT_EQ(sweep->mem(k)->channels(), 1) << "no unprocessed frame stays";
		EXPECT_EQ(sweep->mem(k)->valueAsDouble(30, 20), input->mem(i)->valueAsDouble(30, 20, 0, 0)) << k;
		// Nothing is cropped in this test, so the matrices must come through unchanged.
		EXPECT_TRUE(sweep->matrix(k).isApprox(input->matrix(i), 1e-12)) << k;
	}
}

TEST(ProcessUltrasoundClip, InPlaceModeRewritesTheReducedInput)
{
	const auto input = clipSweep(true);
	// Pose and time are read before compute(), which cuts the input down to the selection;
	// afterwards the old frame 12 is found at index 2, as the selection starts at 10.
	const Eigen::Matrix4d pose12 = input->matrix(12);
	const double time12 = input->timestamp(12);
	input->setSelection(Selection::fromFirstLastSkip(10, 19, 0));
	ProcessUltrasoundClip clip(*input, nullptr);
	// Results now go into the input itself, so takeOutput() has nothing to hand over even though
	// the run succeeds.
	clip.createNewImage = false;
	setParameters(clip, false, false);
	clip.compute();
	ASSERT_EQ(clip.status(), Algorithm::Success);
	EXPECT_TRUE(clip.takeOutput().empty());
	ASSERT_EQ(input->size(), 10);
	EXPECT_EQ(input->mem(2)->channels(), 1);
	EXPECT_EQ(input->timestamp(2), time12);
	EXPECT_TRUE(input->matrix(2).isApprox(pose12, 1e-12));
}

TEST(ProcessUltrasoundClip, AHandedInTrackingIsCorrectedForTheCropToo)
{
	SharedImageSet plain;
	auto tracking = std::make_unique<TrackingSequence>();
	tracking->setCalibration(pose(0.4, 3.0, 1.0));
	for (int i = 0; i < 4; ++i)
	{
		plain.add(colourFrame(i));
		tracking->add(pose(0.1 * i, i, 0.0));
	}
	// The tracking is passed as a plain pointer and stays owned by the test, which reads it again
	// after the run.
	ProcessUltrasoundClip clip(plain, tracking.get());
	const ImageDescriptor d = plain.img(0)->descriptor();
	// The same fan as in clipSweep, given before compute() so that the crop starts at pixel (10,
	// 5).
	clip.updateGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, d, Eigen::Vector2d(30, 5), 40, 35, 0.0, true));
	setParameters(clip, true, false);
	clip.compute();
	ASSERT_EQ(clip.status(), Algorithm::Success);
	auto sweep = clip.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 4);
	for (int k = 0; k < 4; ++k)
	{
		const Eigen::Vector2d p(7, 9);
		// Pixel (7, 9) of the crop is (17, 14) in the full frame, which lies (-14.5 * 0.3, -9.5 *
		// 0.4) = (-4.35, -3.8) mm from the centre.
		const Eigen::Vector2d original = p + Eigen::Vector2d(10, 5);
		const Eigen::Vector2d centre(0.5 * (width - 1), 0.5 * (height - 1));
		const Eigen::Vector2d mm = (original - centre).cwiseProduct(Eigen::Vector2d(0.3, 0.4));
		// Computed after the run from the tracking handed in, so it matches only if the crop
		// correction went into the output and left this sequence alone.
		const Eigen::Vector3d expected = (tracking->matrix(k) * Eigen::Vector4d(mm.x(), mm.y(), 0, 1)).head<3>();
		EXPECT_LT((worldOf(*sweep, k, p) - expected).norm(), 1e-9) << k;
	}
}

TEST(ProcessUltrasoundClip, WithoutAProcessingGeometryNoFrameSurvivesAndNothingChanges)
{
	const auto input = clipSweep(true);
	ProcessUltrasoundClip clip(*input, nullptr);
	// An older configuration whose fan cannot be read leaves no geometry.
	Properties older;
	older.addSubProperties("geometry")->setParam("geometry", 7);
	older.setParam("containingImageWidth", width);
	older.setParam("containingImageHeight", height);
	older.setParam("crop", true);
	Properties settings;
	// The block must be called "processing", the name under which the clip looks for its
	// processor's settings.
	settings.addSubProperties(older)->setName("processing");
	clip.configure(&settings);
	// The input sweep has a fan of its own, so a null here shows that configure() took it away;
	// the rest of the test depends on that.
	ASSERT_FALSE(clip.processor().frameGeometry());
	// Copied before the run: the crop is switched on, so a correction made despite the failure
	// would show up in the calibration.
	const Eigen::Matrix4d calibration = input->tracking(0)->calibration();
	const int frames = input->size();
	Log::CaptureSink log;
	clip.compute();
	// Every frame is skipped without a fan: the run fails and hands out nothing.
	EXPECT_EQ(clip.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "could be processed"));
	EXPECT_TRUE(clip.takeOutput().empty());
	EXPECT_EQ(input->size(), frames);
	EXPECT_EQ(input->tracking(0)->calibration(), calibration);
}

TEST(ProcessUltrasoundClip, CompatibleWithOneTwoDimensionalSetAndAtMostOneTracking)
{
	const auto sweep = clipSweep(true);
	// Usable on its own, so the cases that include it are turned down for what they are combined
	// with.
	SharedImageSet other;
	other.add(colourFrame(1));
	SharedImageSet empty;
	SharedImageSet volume;
	volume.add(std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, 8, 8, 8, 1)));
	TrackingSequence tracking;
	struct Case
	{
		const char* name;
		DataList data;
		bool compatible;
	};
	// The order inside each list is the set first, then the tracking. The empty set and the volume
	// are single items, so they fail on their content and not on the count.
	const Case cases[] = {
		{"one set", DataList{sweep.get()}, true},
		{"set and tracking", DataList{sweep.get(), &tracking}, true},
		{"two sets", DataList{sweep.get(), &other}, false},
		{"three items", DataList{sweep.get(), &tracking, &other}, false},
		{"empty set", DataList{&empty}, false},
		{"volume", DataList{&volume}, false},
		{"nothing", DataList{}, false},
	};
	for (const Case& c : cases)
		EXPECT_EQ(ProcessUltrasoundClip::createCompatible(c.data), c.compatible) << c.name;
	// Given a pointer to fill, createCompatible also builds the algorithm, and the caller owns it;
	// the calls above pass none and just get the answer.
	Algorithm* created = nullptr;
	ASSERT_TRUE(ProcessUltrasoundClip::createCompatible(DataList{sweep.get(), &tracking}, &created));
	std::unique_ptr<Algorithm> owned(created);
	// Comparing addresses shows that the algorithm works on the sweep itself and not on a copy.
	EXPECT_EQ(&static_cast<ProcessUltrasoundClip*>(created)->inputDataRef(), sweep.get());
}

TEST(ProcessUltrasoundClip, GeometryDetectionNeedsEightBitFrames)
{
	SharedImageSet empty;
	ProcessUltrasoundClip none(empty, nullptr);
	Log::CaptureSink log;
	EXPECT_FALSE(none.detectGeometry());
	// An empty set is turned down without a message. This must be checked before the 16-bit case,
	// which logs an error to the same sink.
	EXPECT_TRUE(log.entries().empty());

	SharedImageSet wide;
	for (int i = 0; i < 3; ++i)
		wide.add(std::make_shared<TypedImage<std::uint16_t>>(ImageDescriptor(UShort, 32, 32, 1, 1)));
	ProcessUltrasoundClip sixteen(wide, nullptr);
	const auto before = sixteen.processor().frameGeometry();
	EXPECT_FALSE(sixteen.detectGeometry());
	EXPECT_TRUE(log.contains(Log::Error, "Geometry detection failed"));
	// Compared by value: a failed detection must leave the processor's fan as it was.
	EXPECT_EQ(*sixteen.processor().frameGeometry(), *before);
}

TEST(ProcessUltrasoundClip, ConfigurationCarriesTheProcessorInItsOwnBlock)
{
	const auto input = clipSweep(true);
	ProcessUltrasoundClip clip(*input, nullptr);
	setParameters(clip, true, true);
	// The handed-in tracking test gets a sweep from a plain set without touching this flag, so
	// false differs from the default and proves that the value was read back.
	clip.convertToSweep = false;
	Properties saved;
	clip.configuration(&saved);
	ASSERT_TRUE(saved.subProperties("processing"));
	EXPECT_TRUE(saved.subProperties("processing")->subProperties("Remove Duplicate Frames"));
	ProcessUltrasoundClip copy(*input, nullptr);
	copy.configure(&saved);
	EXPECT_FALSE(copy.convertToSweep);
	EXPECT_EQ(*copy.currentProcessingParameters(), clip.processor().parameters());
	EXPECT_TRUE(copy.processor().getRemoveDuplicates());
}

// A fan given key by key, as the command line gives it: the keys given change
// the clip's fan and the others keep its values (they once became 0, and
// every masked frame came out black). A value that cannot describe a fan of
// these frames is refused by name and leaves the clip's fan as it was.
TEST(ProcessUltrasoundClip, AFanGivenKeyByKeyKeepsTheClipsOtherValues)
{
	struct Case
	{
		const char* key;    // below frameGeometry/FrameGeometryConvex
		const char* value;
		const char* refused;    // empty: taken
		double openingAngle;    // of the fan processed
		double longRadius;
	};
	// The clip's fan starts with opening angle 30, short radius 20 and long radius 60, so a taken
	// row changes one number and a refused row expects 30 and 60 again. A long radius of 10 is a
	// valid number by itself but lies below the short radius of 20, which the settings don't
	// mention.
	const std::vector<Case> cases = {
		{"openingAngle", "25", "", 25.0, 60.0},
		{"longRadius", "50", "", 30.0, 50.0},
		{"openingAngle", "-1", "frameGeometry/FrameGeometryConvex/openingAngle", 30.0, 60.0},
		{"openingAngle", "1e308", "frameGeometry/FrameGeometryConvex/openingAngle", 30.0, 60.0},
		{"longRadius", "10", "frameGeometry/FrameGeometryConvex/longRadius", 30.0, 60.0},
		{"imgDesc/width", "-1", "frameGeometry/FrameGeometryConvex/imgDesc/width", 30.0, 60.0},
		{"imgDesc/scale", "0", "frameGeometry/FrameGeometryConvex/imgDesc/scale", 30.0, 60.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		const auto input = clipSweep(true);
		// Replaces the linear fan from clipSweep before the clip is built, as the clip takes its
		// starting fan from the input.
		input->setFrameGeometry(
		    FrameGeometryUtils::createConvex(CoordinateSystem::Pixel, input->img(0)->descriptor(), Eigen::Vector2d(32.0, 4.0), 30.0, 20.0, 60.0, true));
		ProcessUltrasoundClip clip(*input, nullptr);
		Properties settings;
		// Passing true creates each missing block on the way down, so the settings hold this one
		// path and the one key under test.
		Properties* parameters = settings.subProperties("processing", true)->subProperties("parameters", true);
		Properties* fan = parameters->subProperties("frameGeometry", true)->subProperties("FrameGeometryConvex", true);
		const std::string key = c.key;
		// A key such as "imgDesc/width" is split at the slash into the block imgDesc and the key
		// width; the value is stored as text in both branches.
		if (const size_t slash = key.find('/'); slash != std::string::npos)
			fan->subProperties(key.substr(0, slash), true)->setParamText(key.substr(slash + 1), c.value);
		else
			fan->setParamText(key, c.value);
		Log::CaptureSink log(Log::Warning);
		// Must be in place before configure(), whose refusals it gathers.
		SettingRefusals::Collector collector;
		clip.configure(&settings);
		if (*c.refused)
		{
			ASSERT_EQ(collector.refusals().size(), 1u);
			EXPECT_EQ(collector.refusals()[0].key, c.refused);
		}
		else
			EXPECT_TRUE(collector.isClean()) << (collector.otherProblems().empty() ? std::string() : collector.otherProblems()[0].message);
		// Runs for refused values too: the clip must still work with the fan it had.
		clip.compute();
		ASSERT_EQ(clip.status(), Algorithm::Success);
		const auto sweep = clip.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		// Asked for in pixels so that the numbers can be compared directly with those the fan was
		// created from. The convex pointer below points into this object, which must therefore
		// stay alive.
		const std::unique_ptr<FrameGeometry> processed = sweep->frameGeometry(CoordinateSystem::Pixel);
		const FrameGeometryConvex* convex = processed->asConvex();
		ASSERT_TRUE(convex);
		EXPECT_NEAR(convex->openingAngle(), c.openingAngle, 1e-9);
		EXPECT_NEAR(convex->shortRadius(), 20.0, 1e-9);
		EXPECT_NEAR(convex->longRadius(), c.longRadius, 1e-9);
		EXPECT_LT((convex->offset() - Eigen::Vector2d(32.0, 4.0)).norm(), 1e-9);
		// Inside the fan the frame is kept (the mask itself is drawn on the GPU).
		for (int k : {0, frames - 1})
			EXPECT_GT(sweep->mem(k)->valueAsDouble(32, 30), 0.0) << k;
	}
}

// Supplies the GL setup that the mask needs. It has its own suite name because GoogleTest doesn't
// allow TEST and TEST_F to share one.
class ProcessUltrasoundClipGpu : public ::Talvoren::Test::GlTest
{
};

// The demo's grabbed clip with the settings the phantom writes beside it:
// one gray frame per scanner frame, cropped to the fan, the Doppler box
// filled in.
TEST_F(ProcessUltrasoundClipGpu, GrabbedClipBecomesOneGrayFramePerScannerFrame)
{
	Talvoren::Test::PluginShaderSources sources;
	// The shared sweep is const and used by other tests, so the clip gets a clone.
	auto input = US::Test::grabbedSweep().clone();
	ProcessUltrasoundClip clip(*input, nullptr);
	const Properties settings = US::Test::grabbedClip().processing();
	clip.configure(&settings);
	clip.compute();
	ASSERT_EQ(clip.status(), Algorithm::Success);
	auto sweep = clip.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	const Properties& truth = US::Test::grabbedTruth();
	// The torn screen passes: frame by frame, the screen that completes it
	// cannot be merged into it, and dropping either would lose its scanner frame.
	const int torn = truth.param<int>("tornFrame", -1) >= 0 ? 1 : 0;
	EXPECT_EQ(sweep->size(), truth.param<int>("scannerFrames", 0) + torn);
	const auto fan = US::Test::grabbedClip().fanGeometry();
	// The position of the crop within the screen. The Doppler box and the fan are in screen
	// pixels, so box.x and box.y are subtracted before reading the cropped frame.
	const auto box = ProcessUltrasound::computeCropBox(*fan, Eigen::Vector4i::Zero(), false);
	const Eigen::Vector4i doppler = truth.param<Eigen::Vector4i>("dopplerBox", Eigen::Vector4i::Zero());
	int dopplerInside = 0, dopplerBlack = 0;
	for (int k = 0; k < sweep->size(); ++k)
	{
		const MemImage* frame = sweep->mem(k);
		ASSERT_EQ(frame->channels(), 1);
		ASSERT_EQ(frame->dimensions(), Eigen::Vector3i(box.width, box.height, 1));
		for (int y = doppler[1]; y <= doppler[3]; ++y)
			for (int x = doppler[0]; x <= doppler[2]; ++x)
			{
				const Eigen::Vector2d pixel(x, y);
				// The points two pixels away along one diagonal must be in the fan as well, which
				// leaves out pixels near its edge that the mask may blacken.
				if (!fan->contains(pixel) || !fan->contains(pixel + Eigen::Vector2d(2, 2)) || !fan->contains(pixel - Eigen::Vector2d(2, 2)))
					continue;
				++dopplerInside;
				dopplerBlack += frame->valueAsDouble(x - box.x, y - box.y) == 0.0;
			}
	}
	// Makes sure enough pixels were looked at, summed over all frames, for the next check to mean
	// something. That one allows under 2 percent black: for 5000 pixels, fewer than 100.
	EXPECT_GT(dopplerInside, 1000);
	EXPECT_LT(dopplerBlack, dopplerInside / 50) << "the Doppler box is inpainted, not blacked out";
}

}    // namespace
}    // namespace Talvoren::US
