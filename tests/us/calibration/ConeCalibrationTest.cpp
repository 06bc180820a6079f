#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"

#include "us/calibration/ConeTipRefinement.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>

namespace Talvoren::US {
namespace {

using Cones = std::vector<UltrasoundConeCalibrationAlgorithm::TrackedCone>;

/// A blob: columns x0 ... x1 and rows y0 ... y1 (inclusive) of a label map frame.
struct ConeBlob
{
	int x0, y0, x1, y1;
};

/// What one frame of a painted label map holds: the plate as `platePixels`
/// pixels of value 1 filling rows 90, 91, ... from the left (-1: rows 90
/// and 91 whole, so the base line runs at row 90.5), and cone blobs (value 2).
struct ConeFrame
{
	std::vector<ConeBlob> blobs;
	int platePixels = -1;
};

/// A blob standing on the plate of rows 90 and 91, `height` pixels tall: its
/// top pixel lies height + 0.5 pixels above the base line.
ConeBlob coneCalibrationStanding(int x0, int x1, int height)
{
	return {x0, 90 - height, x1, 89};
}

std::unique_ptr<SharedImageSet> coneCalibrationPaint(const std::vector<ConeFrame>& frames, int width, int height = 100, int pixelType = 5121)
{
	auto map = std::make_unique<SharedImageSet>();
	ImageDescriptor desc(pixelType, width, height, 1, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	for (const ConeFrame& frame : frames)
	{
		std::unique_ptr<MemImage> image = MemImage::create(desc);
		const int plate = frame.platePixels < 0 ? 2 * width : frame.platePixels;
		for (int k = 0; k < plate; ++k)
			image->setValueFromDouble(1.0, k % width, 90 + k / width);
		for (const ConeBlob& b : frame.blobs)
			for (int y = b.y0; y <= b.y1; ++y)
				for (int x = b.x0; x <= b.x1; ++x)
					image->setValueFromDouble(2.0, x, y);
		map->add(std::shared_ptr<MemImage>(std::move(image)));
	}
	map->setModality(Data::Label);
	return map;
}

/// A tracked sweep of empty frames of the painted maps' size, moving along z.
/// `azimuth` turns the whole pass about the vertical (degrees): sweeps at
/// different azimuths turn about more than one axis between them.
std::unique_ptr<UltrasoundSweep> coneCalibrationSweep(int frames, int width, int height = 100, double azimuth = 0.0)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	ImageDescriptor desc(5121, width, height, 1, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(std::shared_ptr<MemImage>(MemImage::create(desc)));
		tracking->add(Talvoren::Test::pose(3.0, -2.0 + 0.1 * i, 0.5 * i, 10.0, 5.0 + i, -20.0 + azimuth));
	}
	tracking->setCalibration(Talvoren::Test::pose(10.0, 20.0, -5.0, 90.0, 0.0, 180.0));
	sweep->addTracking(std::move(tracking));
	sweep->setModality(Data::Ultrasound);
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (width - 1), -0.5));
	fan->setWidth(width);
	fan->setDepth(height);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

/// One blob per frame, standing 11 pixels wide at columns 40 ... 50, of the given heights.
std::vector<ConeFrame> coneCalibrationProfile(const std::vector<int>& heights)
{
	std::vector<ConeFrame> frames;
	for (int h : heights)
		frames.push_back({{coneCalibrationStanding(40, 50, h)}});
	return frames;
}

std::vector<std::vector<int>> coneCalibrationFramesOf(const Cones& cones)
{
	std::vector<std::vector<int>> out;
	for (const auto& c : cones)
		out.push_back(c.frames);
	return out;
}

TEST(ConeDetectionTest, TheTipLiesWhereTheSmoothedHeightPeaksTheLastOfEqualPeaks)
{
	struct Case
	{
		const char* name;
		std::vector<int> heights;
		int smoothing;
		int tipFrame;    ///< -1: no tip
		std::string warning;
	};
	const std::vector<int> spike = {20, 30, 60, 30, 50, 52, 54, 52, 50, 20, 20, 20};
	const Case cases[] = {
	    {"smoothing 0 takes the raw peak", spike, 0, 2, ""},
	    {"smoothing 1 takes the raw peak", spike, 1, 2, ""},
	    {"smoothing 5 takes the middle of the best window", spike, 5, 6, ""},
	    {"of two equal peaks the later one", {20, 40, 30, 40, 20, 20}, 1, 3, ""},
	    {"equal smoothed peaks: the later window", {20, 40, 40, 40, 20, 40, 40, 40, 20}, 3, 6, ""},
	    {"fewer detections than the window: too low", {30, 40, 30, 20}, 5, -1, "Skipped cone because height is too low (0)"},
	    {"the largest window asks for no memory it cannot use", {30, 40, 30, 20}, std::numeric_limits<int>::max(), -1,
	     "Skipped cone because height is too low (0)"},
	    {"a peak below 15 pixels", {10, 12, 14, 12, 10}, 1, -1, "Skipped cone because height is too low (14.5)"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = coneCalibrationSweep(static_cast<int>(c.heights.size()), 100);
		auto labels = coneCalibrationPaint(coneCalibrationProfile(c.heights), 100);
		UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
		algorithm.smoothing = c.smoothing;
		algorithm.minFrames = 3;
		ASSERT_TRUE(algorithm.setSegmentations({labels.get()}));
		Log::CaptureSink log;
		const int found = algorithm.detectTips(0);
		if (c.tipFrame < 0)
		{
			EXPECT_EQ(found, 0);
			EXPECT_TRUE(log.contains(Log::Warning, c.warning));
			continue;
		}
		ASSERT_EQ(found, 1);
		const DetectedTip& tip = algorithm.tips()[0];
		EXPECT_EQ(tip.frame, c.tipFrame);
		EXPECT_EQ(tip.sweep, 0);
		// Across the image: the first pixel of the blob's top row, in image
		// millimetres. Along the pass the apex may lie between the frames
		// around the peak (the poses move 0.5 mm in z per frame): the sensor
		// pose there, and the world position under it.
		EXPECT_DOUBLE_EQ(tip.imagePosition.x(), (40 - 49.5) * 0.5);
		const double along = tip.trackingMatrix(2, 3) / 0.5;
		EXPECT_LE(std::abs(along - c.tipFrame), 1.5 + 1e-9);
		const int before = std::clamp(static_cast<int>(std::floor(along)), 0, sweep->size() - 1);
		const Eigen::Matrix4d between = interpolatePose(sweep->tracking(-1)->rawMatrix(before),
		                                                sweep->tracking(-1)->rawMatrix(std::min(before + 1, sweep->size() - 1)), along - before);
		EXPECT_TRUE(Talvoren::Test::posesNear(tip.trackingMatrix, between, 1e-9));
		EXPECT_TRUE(tip.worldPosition.isApprox((tip.trackingMatrix * sweep->tracking(-1)->calibration() * tip.imagePosition.homogeneous()).head<3>()));
		ASSERT_EQ(algorithm.acceptedCones().size(), 1u);
		EXPECT_EQ(algorithm.acceptedCones()[0].frames.size(), c.heights.size());
	}
}

// The heights of a cone's sections along a pass rise and fall in a V whose
// tip is the apex, which lies between frames in general. A frame tilted
// forwards or back makes the V lopsided: fitted with one slope its apex
// leaned half a frame towards the shallow side, the same way on every cone
// of a pass, which came back as millimetres of calibration depth.
TEST(ConeDetectionTest, TheApexIsFoundBetweenTheFramesFromTheVOfTheHeights)
{
	struct Case
	{
		const char* name;
		double apex;      // frame
		bool rounded;     // heights of whole pixels, as label maps give them
		double within;    // frames
		double before = 2.3, after = 2.3;    // pixels lower per frame away from the apex
	};
	for (const Case c : {Case{"exact heights", 10.3, false, 0.011}, Case{"whole pixels", 10.3, true, 0.2}, Case{"just past a frame", 9.95, true, 0.2},
	                     // Slopes of the phantom's cones under a frame tilted by 7 degrees.
	                     Case{"tilted frames", 10.3, false, 0.011, 2.9, 1.8}, Case{"tilted the other way", 9.6, true, 0.2, 1.8, 2.9}})
	{
		SCOPED_TRACE(c.name);
		std::vector<int> frames;
		std::vector<double> heights;
		std::vector<Eigen::Vector3d> tips;
		for (int f = 0; f < 21; ++f)
		{
			// 40 pixels tall, lower by the slopes away from the apex;
			// the plate's line at row 90 under every section's top.
			const double h = 40.0 - (f < c.apex ? c.before : c.after) * std::abs(f - c.apex);
			frames.push_back(f);
			heights.push_back(c.rounded ? std::round(h) : h);
			tips.emplace_back(45.0, 90.0 - heights.back(), 0.0);
		}
		const size_t peak = static_cast<size_t>(std::lround(c.apex));
		const auto refined = ConeTipRefinement::fit(frames, heights, tips, peak);
		ASSERT_TRUE(refined);
		EXPECT_NEAR(refined->frame, c.apex, c.within);
		EXPECT_NEAR(refined->height, 40.0, c.rounded ? 0.5 : 1e-9);
		EXPECT_NEAR(refined->pixel.x(), 45.0, 1e-12);
		EXPECT_NEAR(refined->pixel.y(), 90.0 - refined->height, 1e-9);
	}
	// Heights that only rise show no apex; nor do too few detections.
	const std::vector<Eigen::Vector3d> tips(5, Eigen::Vector3d(45.0, 60.0, 0.0));
	EXPECT_FALSE(ConeTipRefinement::fit({0, 1, 2, 3, 4}, {10, 12, 14, 16, 18}, tips, 4));
	EXPECT_FALSE(ConeTipRefinement::fit({0, 1, 2}, {10, 14, 10}, {tips[0], tips[1], tips[2]}, 1));
}

TEST(ConeDetectionTest, BlobsJoinConesLastSeenOneOrTwoFramesBefore)
{
	const ConeBlob a = coneCalibrationStanding(10, 30, 20);
	const ConeBlob left = coneCalibrationStanding(10, 18, 20), right = coneCalibrationStanding(22, 30, 20);
	// Eight pixels reaching into the cone's box from above, so that they come
	// first in memory order.
	const ConeBlob speck{12, 68, 13, 71};
	struct Case
	{
		const char* name;
		std::vector<ConeFrame> frames;
		std::vector<std::vector<int>> cones;
		double scale = 1.0;
		int width = 100;
	};
	const std::vector<Case> cases = {
	    {"seen in the frame before", {{{a}}, {{a}}, {{a}}}, {{0, 1, 2}}},
	    {"two frames before", {{{a}}, {{}}, {{a}}}, {{0, 2}}},
	    {"a gap of three frames starts a new cone", {{{a}}, {{}}, {{}}, {{a}}}, {{0}, {3}}},
	    {"a cone extended in a frame takes no other blob of it", {{{a}}, {{left, right}}}, {{0, 1}, {1}}},
	    {"a blob ignored for its size blocks nothing", {{{a}}, {{speck, right}}}, {{0, 1}}},
	    {"a plate of 149 pixels skips the frame", {{{a}}, {{a}, 149}, {{a}}}, {{0, 2}}, 1.0, 200},
	    {"a plate of 150 pixels does not", {{{a}}, {{a}, 150}, {{a}}}, {{0, 1, 2}}, 1.0, 200},
	    {"a plate as wide as a narrower frame does not", {{{a}}, {{a}, 100}, {{a}}}, {{0, 1, 2}}},
	    {"at scale 2, 299 pixels skip the frame", {{{a}}, {{a}, 299}, {{a}}}, {{0, 2}}, 2.0, 400},
	    {"at scale 2, 300 pixels do not", {{{a}}, {{a}, 300}, {{a}}}, {{0, 1, 2}}, 2.0, 400},
	    {"at scale 2 the frame width is enough", {{{a}}, {{a}, 250}, {{a}}}, {{0, 1, 2}}, 2.0, 250},
	    {"at scale 2, blobs of 49 pixels are ignored", {{{{40, 83, 46, 89}}}, {{{40, 83, 46, 89}}}}, {}, 2.0, 100},
	    {"at scale 2, blobs of 50 pixels are not", {{{{15, 80, 19, 89}}}, {{{15, 80, 19, 89}}}}, {{0, 1}}, 2.0, 100},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = coneCalibrationSweep(static_cast<int>(c.frames.size()), c.width);
		auto labels = coneCalibrationPaint(c.frames, c.width);
		UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
		algorithm.phantomScale = c.scale;
		EXPECT_EQ(coneCalibrationFramesOf(algorithm.detectCones(labels.get(), 0)), c.cones);
	}
}

TEST(ConeDetectionTest, TheLabelMapIsErasedBeyondThePlateAndCarriesTrackLabels)
{
	// Frame 0 starts a cone (its blob keeps 0), frame 1 extends it (label 2);
	// a blob deeper than the plate is erased, the plate keeps 1.
	const ConeBlob a = coneCalibrationStanding(10, 30, 20);
	const ConeBlob deep{50, 95, 60, 98};
	auto labels = coneCalibrationPaint({{{a, deep}}, {{a, deep}}}, 100);
	auto sweep = coneCalibrationSweep(2, 100);
	UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
	const Cones cones = algorithm.detectCones(labels.get(), 0);
	ASSERT_EQ(cones.size(), 1u);
	const MemImage& f0 = *labels->mem(0);
	const MemImage& f1 = *labels->mem(1);
	EXPECT_EQ(f0.valueAsDouble(20, 80), 0.0);
	EXPECT_EQ(f1.valueAsDouble(20, 80), 2.0);
	EXPECT_EQ(f1.valueAsDouble(55, 96), 0.0);
	EXPECT_EQ(f1.valueAsDouble(55, 91), 1.0);
	EXPECT_EQ(cones[0].heights, (std::vector<double>{20.5, 20.5}));
	EXPECT_EQ(cones[0].tipPixels[1], Eigen::Vector3d(10, 70, 0));
	EXPECT_EQ(cones[0].box, Geometry::AlignedRectangle2D(Eigen::Vector2d(10, 70), Eigen::Vector2d(30, 89)));
}

TEST(ConeDetectionTest, TrackLabelsStayAt255BeyondThe253rdCone)
{
	// 260 separate blobs of 5 × 5 pixels in two identical frames: the second
	// frame's blobs extend cones 0 ... 259, whose labels 2 ... 261 must not
	// wrap onto background (0) or plate (1).
	ConeFrame frame;
	for (int k = 0; k < 260; ++k)
	{
		const int x = 6 * (k % 21), y = 6 * (k / 21);
		frame.blobs.push_back({x, y, x + 4, y + 4});
	}
	auto labels = coneCalibrationPaint({frame, frame}, 130);
	auto sweep = coneCalibrationSweep(2, 130);
	UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
	EXPECT_EQ(algorithm.detectCones(labels.get(), 0).size(), 260u);
	const MemImage& second = *labels->mem(1);
	int at255 = 0;
	for (size_t k = 0; k < frame.blobs.size(); ++k)
	{
		const ConeBlob& b = frame.blobs[k];
		for (int y = b.y0; y <= b.y1; ++y)
			for (int x = b.x0; x <= b.x1; ++x)
			{
				const double v = second.valueAsDouble(x, y);
				ASSERT_EQ(v, static_cast<double>(std::min<size_t>(k + 2, 255))) << "blob " << k;
				at255 += v == 255.0;
			}
	}
	EXPECT_EQ(at255, 7 * 25);
}

TEST(ConeDetectionTest, LabelComponentsCountsAndBoundsEveryLabelBackgroundIncluded)
{
	// 8-connected: the diagonal pair is one component.
	const int values[4][6] = {{1, 0, 0, 0, 2, 2}, {0, 1, 0, 0, 0, 2}, {0, 0, 0, 3, 0, 0}, {0, 0, 0, 0, 0, 0}};
	ImageDescriptor desc(5121, 6, 4, 1, 1);
	TypedImage<unsigned char> image(desc);
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 6; ++x)
			image.setValue(static_cast<unsigned char>(values[y][x]), x, y);
	std::vector<ComponentBounds> bounds(9);
	const auto labels = UltrasoundConeCalibrationAlgorithm::labelComponents(image, bounds);
	ASSERT_EQ(bounds.size(), 4u);
	struct Expected
	{
		int count;
		Eigen::Vector3i min, max;
	};
	const Expected expected[] = {{18, {0, 0, 0}, {5, 3, 0}}, {2, {0, 0, 0}, {1, 1, 0}}, {3, {4, 0, 0}, {5, 1, 0}}, {1, {3, 2, 0}, {3, 2, 0}}};
	for (size_t i = 0; i < 4; ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(bounds[i].count, expected[i].count);
		EXPECT_EQ(bounds[i].min, expected[i].min);
		EXPECT_EQ(bounds[i].max, expected[i].max);
	}
	EXPECT_EQ(labels->width(), 6);
	EXPECT_EQ(labels->type(), 5123);
	EXPECT_EQ(labels->pointer()[1 * 6 + 1], 1);
	EXPECT_EQ(labels->pointer()[1 * 6 + 5], 2);
	EXPECT_EQ(labels->pointer()[2 * 6 + 3], 3);
	// An empty frame has the background entry alone.
	TypedImage<unsigned char> empty(desc);
	UltrasoundConeCalibrationAlgorithm::labelComponents(empty, bounds);
	ASSERT_EQ(bounds.size(), 1u);
	EXPECT_EQ(bounds[0].count, 24);
}

TEST(ConeDetectionTest, CorrelateValidKeepsOnlyPositionsWhereTheKernelFits)
{
	struct Case
	{
		std::vector<double> values, kernel, expected;
	};
	for (const Case& c : {Case{{1, 2, 3, 4}, {0.5, 0.5}, {1.5, 2.5, 3.5}}, Case{{1, 2}, {1, 1, 1}, {}}, Case{{1, 2, 3}, {1}, {1, 2, 3}},
	                      Case{{3, 1, 2}, {1, 0, -1}, {1}}, Case{{}, {1}, {}}})
		EXPECT_EQ(UltrasoundConeCalibrationAlgorithm::correlateValid(c.values, c.kernel), c.expected);
}

TEST(ConeCalibrationTest, SegmentationsThatDoNotFitTheSweepsAreRefused)
{
	auto s0 = coneCalibrationSweep(6, 100), s1 = coneCalibrationSweep(7, 100);
	s1->setName("second pass");
	auto good0 = coneCalibrationPaint(coneCalibrationProfile({20, 30, 40, 30, 20, 20}), 100);
	auto good1 = coneCalibrationPaint(coneCalibrationProfile({20, 30, 40, 50, 40, 30, 20}), 100);
	auto short1 = coneCalibrationPaint(coneCalibrationProfile({20, 30, 40}), 100);
	auto wide1 = coneCalibrationPaint(coneCalibrationProfile({20, 30, 40, 50, 40, 30, 20}), 100, 100, 5123);
	struct Case
	{
		const char* name;
		std::vector<SharedImageSet*> maps;
		const char* message;
	};
	const Case cases[] = {
	    {"one map for two sweeps", {good0.get()}, "Got 1 label maps for 2 sweeps"},
	    {"a missing map", {good0.get(), nullptr}, "No label map given for sweep 1 ('second pass')"},
	    {"fewer frames", {good0.get(), short1.get()}, "The label map for sweep 1 ('second pass') has 3 frames, the sweep 7"},
	    {"16-bit labels", {good0.get(), wide1.get()}, "The label map for sweep 1 ('second pass') is not 8-bit"},
	};
	UltrasoundConeCalibrationAlgorithm algorithm({s0.get(), s1.get()});
	algorithm.minFrames = 3;
	ASSERT_TRUE(algorithm.setSegmentations({good0.get(), good1.get()}));
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Log::CaptureSink log;
		EXPECT_FALSE(algorithm.setSegmentations(c.maps));
		EXPECT_TRUE(log.contains(Log::Warning, c.message));
	}
	// The earlier list stays in use.
	EXPECT_EQ(algorithm.detectTips(1), 1);
	EXPECT_EQ(algorithm.tips()[0].frame, 3);
}

TEST(ConeCalibrationTest, EachSweepKeepsItsOwnLabelMapAfterAFailedSegmentation)
{
	// Sweep 0 fails first (no model), sweep 1 succeeds, then sweep 0 is tried
	// again: it must find its own tip, not the one of sweep 1's map.
	auto s0 = coneCalibrationSweep(6, 100), s1 = coneCalibrationSweep(7, 100);
	auto m0 = coneCalibrationPaint(coneCalibrationProfile({20, 50, 40, 30, 20, 20}), 100);
	auto m1 = coneCalibrationPaint(coneCalibrationProfile({20, 30, 40, 50, 60, 30, 20}), 100);
	UltrasoundConeCalibrationAlgorithm algorithm({s0.get(), s1.get()});
	algorithm.minFrames = 3;
	algorithm.smoothing = 1;
	algorithm.modelPath = "no such model.yaml";
	{
		Log::CaptureSink log;
		EXPECT_EQ(algorithm.detectTips(0), 0);
		EXPECT_TRUE(log.contains(Log::Error, "Could not create model"));
	}
	EXPECT_EQ(algorithm.segmentation(0), nullptr);
	ASSERT_TRUE(algorithm.setSegmentations({m0.get(), m1.get()}));
	EXPECT_EQ(algorithm.detectTips(1), 1);
	EXPECT_EQ(algorithm.detectTips(0), 1);
	ASSERT_NE(algorithm.segmentation(0), nullptr);
	ASSERT_NE(algorithm.segmentation(1), nullptr);
	EXPECT_EQ(algorithm.segmentation(0)->size(), 6);
	EXPECT_EQ(algorithm.segmentation(1)->size(), 7);
	ASSERT_EQ(algorithm.tips().size(), 2u);
	EXPECT_EQ(algorithm.tips()[0].sweep, 1);
	EXPECT_EQ(algorithm.tips()[0].frame, 4);
	EXPECT_EQ(algorithm.tips()[1].sweep, 0);
	EXPECT_EQ(algorithm.tips()[1].frame, 1);
	// The supplied maps themselves are left as they were.
	EXPECT_EQ(m0->mem(1)->valueAsDouble(45, 50), 2.0);
}

TEST(ConeCalibrationTest, APredictionMustCoverTheSweepFrameByFrame)
{
	auto sweep = coneCalibrationSweep(4, 100);
	const std::vector<ConeFrame> four(4);
	struct Case
	{
		const char* name;
		std::unique_ptr<SharedImageSet> prediction;
		bool covers;
	};
	Case cases[] = {
	    {"same frames", coneCalibrationPaint(four, 100), true},
	    {"half the pixels, twice the spacing", coneCalibrationPaint(four, 100), true},
	    {"one frame less", coneCalibrationPaint(std::vector<ConeFrame>(3), 100), false},
	    {"another extent", coneCalibrationPaint(four, 100, 90), false},
	    {"16-bit", coneCalibrationPaint(four, 100, 100, 5123), false},
	};
	for (int f = 0; f < 4; ++f)
	{
		ImageDescriptor half(5121, 50, 50, 1, 1);
		half.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		cases[1].prediction->replace(f, std::shared_ptr<MemImage>(MemImage::create(half)));
	}
	for (const Case& c : cases)
		EXPECT_EQ(UltrasoundConeCalibrationAlgorithm::predictionCovers(*c.prediction, *sweep), c.covers) << c.name;
}

TEST(ConeCalibrationTest, AModelPathNamingATextFileEndsTheRunWithEverySweepAsItWas)
{
	const std::filesystem::path text = std::filesystem::temp_directory_path() / "cone_calibration_not_a_model.yaml";
	std::ofstream(text) << "this is a note, not a model\n";
	std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
	for (int i = 0; i < 3; ++i)
		sweeps.push_back(coneCalibrationSweep(5, 100, 100, 60.0 * i));
	sweeps[1]->setRegistration(Talvoren::Test::pose(1, 2, 3, 4, 5, 6));
	UltrasoundConeCalibrationAlgorithm algorithm({sweeps[0].get(), sweeps[1].get(), sweeps[2].get()});
	algorithm.modelPath = text.string();
	Log::CaptureSink log;
	EXPECT_NO_THROW(algorithm.compute());
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	size_t refusals = 0;
	for (const auto& e : log.entries(Log::Error, "UltrasoundConeCalibrationAlgorithm"))
		refusals += e.message == "Could not create model";
	EXPECT_EQ(refusals, 3u);
	EXPECT_TRUE(Talvoren::Test::posesNear(sweeps[1]->tracking(-1)->registration(), Talvoren::Test::pose(1, 2, 3, 4, 5, 6), 0.0));
	for (const auto& s : sweeps)
		EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->calibration(), Talvoren::Test::pose(10.0, 20.0, -5.0, 90.0, 0.0, 180.0), 0.0));
	std::filesystem::remove(text);
}

TEST(ConeCalibrationTest, NoExceptionLeavesCompute)
{
	// One sweep cannot be rated: the image-based calibration refuses it by throwing.
	auto sweep = coneCalibrationSweep(5, 100);
	const Eigen::Matrix4d calibration = sweep->tracking(-1)->calibration();
	UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
	algorithm.modelPath = "no such model.yaml";
	Log::CaptureSink log;
	EXPECT_NO_THROW(algorithm.compute());
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "The cone calibration stopped"));
	EXPECT_TRUE(Talvoren::Test::posesNear(sweep->tracking(-1)->calibration(), calibration, 0.0));
}

TEST(ConeCalibrationTest, ASweepWhoseFramesDoNotMoveIsRefusedBeforeAnythingIsLabelled)
{
	// An empty tracking sequence, or one that puts all frames at one pose,
	// places no tip in the world.
	const Eigen::Matrix4d calibration = Talvoren::Test::pose(10.0, 20.0, -5.0, 90.0, 0.0, 180.0);
	struct Case
	{
		const char* name;
		int poses;
		bool still;
		const char* message;
	};
	const Case cases[] = {
	    {"an empty tracking sequence", 0, false, "Sweep 2 has no tracking to calibrate: its tracking sequence holds no poses"},
	    {"every frame at one pose", 5, true, "Sweep 2 has no tracking to calibrate: all its frames stand at one pose"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto a = coneCalibrationSweep(5, 100), b = coneCalibrationSweep(5, 100), odd = coneCalibrationSweep(5, 100);
		odd->removeTracking(0);
		auto tracking = std::make_unique<TrackingSequence>("probe");
		for (int i = 0; i < c.poses; ++i)
			tracking->add(c.still ? Talvoren::Test::pose(3.0, -2.0, 0.0, 10.0, 5.0, -20.0) : Talvoren::Test::pose(0.0, 0.0, i, 0.0, 0.0, 0.0));
		tracking->setCalibration(calibration);
		odd->addTracking(std::move(tracking));
		UltrasoundConeCalibrationAlgorithm algorithm({a.get(), b.get(), odd.get()});
		algorithm.modelPath = "no such model.yaml";
		Log::CaptureSink log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::Error, c.message));
		EXPECT_FALSE(log.contains(Log::Error, "Could not create model"));
		for (const UltrasoundSweep* s : {a.get(), b.get(), odd.get()})
			EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->calibration(), calibration, 0.0));
	}
}

// Each tip seen from two sweeps ties the calibration to the turn of the
// probe between them. Straight passes that keep their orientation and
// differ by a turn about one axis only leave the calibration free to slide
// along it: two sweeps of the cone phantom once ended 18 to 28 mm off with
// exit status 0. Such sets are refused from their poses, before any frame
// is labelled; sets that turn about more than one axis go on (to the
// model, which here does not exist).
TEST(ConeCalibrationTest, SweepsThatTurnAboutOneAxisOnlyAreRefusedBeforeAnythingIsLabelled)
{
	// A pass of 40 frames 1 mm apart along its azimuth, probe looking down,
	// tilted forwards or back and turned in its plane.
	auto pass = [](double azimuth, double tilt, double turn) {
		auto sweep = coneCalibrationSweep(40, 100);
		sweep->removeTracking(0);
		auto tracking = std::make_unique<TrackingSequence>("probe");
		const double a = azimuth * M_PI / 180.0;
		for (int i = 0; i < 40; ++i)
			tracking->add(Talvoren::Test::pose((i - 20) * std::cos(a), (i - 20) * std::sin(a), 52.0, 180.0 + tilt, turn, azimuth));
		tracking->setCalibration(Talvoren::Test::pose(10.0, 20.0, -5.0, 90.0, 0.0, 180.0));
		sweep->addTracking(std::move(tracking));
		return sweep;
	};
	struct Pass
	{
		double azimuth, tilt, turn;
	};
	struct Case
	{
		const char* name;
		std::vector<Pass> passes;
		bool refused;
	};
	const Case cases[] = {
	    {"two sweeps", {{0, 7, 2}, {60, -5, -3}}, true},
	    {"two sweeps at right angles", {{0, 7, 2}, {90, -9, 4}}, true},
	    {"three sweeps of which two are parallel", {{0, 7, 2}, {0, 7, 2}, {90, -9, 4}}, true},
	    {"three sweeps over half a turn", {{0, 7, 2}, {60, -5, -3}, {120, 10, 5}}, false},
	    {"four sweeps over half a turn", {{0, 7, 2}, {45, -5, -3}, {90, 10, 5}, {135, -4, 1}}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
		std::vector<UltrasoundSweep*> pointers;
		for (const Pass& p : c.passes)
		{
			sweeps.push_back(pass(p.azimuth, p.tilt, p.turn));
			pointers.push_back(sweeps.back().get());
		}
		UltrasoundConeCalibrationAlgorithm algorithm(pointers);
		algorithm.modelPath = "no such model.yaml";
		Log::CaptureSink log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_EQ(log.contains(Log::Error, "sweeps leave the calibration undetermined"), c.refused);
		EXPECT_EQ(log.contains(Log::Error, "Record at least three sweeps, each at an azimuth of its own"), c.refused);
		EXPECT_EQ(log.contains(Log::Error, "Could not create model"), !c.refused);
		for (const UltrasoundSweep* s : pointers)
			EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->calibration(), Talvoren::Test::pose(10.0, 20.0, -5.0, 90.0, 0.0, 180.0), 0.0));
	}
}

TEST(ConeCalibrationTest, OnlyTwoOrMoreTrackedSweepsAreCompatible)
{
	auto a = coneCalibrationSweep(3, 100), b = coneCalibrationSweep(3, 100);
	auto untracked = std::make_unique<UltrasoundSweep>();
	untracked->add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(5121, 8, 8, 1, 1))));
	untracked->setModality(Data::Ultrasound);
	auto labels = coneCalibrationPaint(std::vector<ConeFrame>(3), 100);
	struct Case
	{
		const char* name;
		std::vector<Data*> data;
		bool compatible;
	};
	const Case cases[] = {
	    {"one sweep", {a.get()}, false},
	    {"a sweep and a label map", {a.get(), labels.get()}, false},
	    {"a sweep without tracking", {a.get(), untracked.get()}, false},
	    {"two sweeps", {a.get(), b.get()}, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DataList data;
		for (Data* d : c.data)
			data.add(d);
		Algorithm* created = nullptr;
		EXPECT_EQ(UltrasoundConeCalibrationAlgorithm::createCompatible(data, &created), c.compatible);
		EXPECT_EQ(created != nullptr, c.compatible);
		delete created;
	}
}

// ---- Matching and estimation ----

/// Tips of the same world points seen from random sensor poses under a calibration.
struct ConeMatchRig
{
	Eigen::Matrix4d calibration = Talvoren::Test::pose(12.0, -31.5, 7.25, 80.0, -4.0, 171.0);
	std::mt19937 random{5};

	DetectedTip tipOf(const Eigen::Vector3d& world, int sweep)
	{
		std::uniform_real_distribution<double> angle(-60.0, 60.0), shift(-50.0, 50.0), image(-15.0, 15.0);
		// A sensor pose that sees the point at image position (x, y, 0).
		// One draw per statement, last first: a call's arguments have no
		// fixed order, and the poses must not change with the compiler.
		Eigen::Vector3d position = Eigen::Vector3d::Zero();
		position.y() = image(random);
		position.x() = image(random);
		const double angleZ = angle(random);
		const double angleY = angle(random);
		const double angleX = angle(random);
		const Eigen::Matrix4d rotation = Talvoren::Test::pose(0, 0, 0, angleX, angleY, angleZ);
		Eigen::Matrix4d frame = rotation;
		frame.topRightCorner<3, 1>() = world - rotation.topLeftCorner<3, 3>() * position;
		DetectedTip tip;
		tip.sweep = sweep;
		tip.imagePosition = position;
		tip.trackingMatrix = frame * calibration.inverse();
		tip.worldPosition = world;
		(void)shift;
		return tip;
	}
};

TEST(ConeEstimationTest, TipsArePairedAcrossSweepsWithinTheHeightTolerance)
{
	struct Case
	{
		const char* name;
		std::vector<std::pair<int, double>> tips;    ///< sweep, height
		size_t matches;
	};
	const Case cases[] = {
	    {"never two of one sweep", {{0, 40.0}, {0, 40.0}, {1, 80.0}}, 0},
	    {"a difference of exactly heightEps pairs", {{0, 40.0}, {1, 43.0}}, 1},
	    {"a larger one does not", {{0, 40.0}, {1, 43.0001}}, 0},
	    {"three cones of distinct heights in two sweeps", {{0, 40.0}, {0, 60.0}, {0, 80.0}, {1, 41.0}, {1, 59.0}, {1, 81.0}}, 3},
	    {"a tip may take part in many matches", {{0, 40.0}, {1, 40.0}, {2, 40.0}}, 3},
	};
	auto sweep = coneCalibrationSweep(2, 100);
	UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<DetectedTip> tips;
		for (const auto& [s, h] : c.tips)
		{
			DetectedTip t;
			t.sweep = s;
			t.height = h;
			tips.push_back(t);
		}
		const auto matches = algorithm.matchTips(tips);
		EXPECT_EQ(matches.size(), c.matches);
		for (size_t m = 0; m < matches.size(); ++m)
			EXPECT_NE(matches.first[m].sweep, matches.second[m].sweep);
	}
}

TEST(ConeEstimationTest, AFitNeedsThreeMatches)
{
	ConeMatchRig rig;
	UltrasoundConeCalibrationAlgorithm::Matches matches;
	for (int k = 0; k < 3; ++k)
	{
		const DetectedTip second = rig.tipOf(Eigen::Vector3d(k, 2.0 * k, 10.0), 1);
		matches.add(rig.tipOf(Eigen::Vector3d(k, 2.0 * k, 10.0), 0), second);
	}
	UltrasoundConeCalibrationAlgorithm::EstimatedCalibration estimate;
	estimate.ransacScore = 7.0;
	Log::CaptureSink log;
	EXPECT_FALSE(UltrasoundConeCalibrationAlgorithm::fitCalibration(matches, {0, 2}, estimate, 10.0));
	ASSERT_EQ(log.entries(Log::Error, "UltrasoundConeCalibrationAlgorithm").size(), 1u);
	EXPECT_EQ(log.entries(Log::Error, "UltrasoundConeCalibrationAlgorithm")[0].message, "Could not compute calibration with less than 3 indices");
	EXPECT_TRUE(estimate.calibration.isIdentity());
	EXPECT_EQ(estimate.ransacScore, 7.0);
}

TEST(ConeEstimationTest, NoiseFreeMatchesGiveTheirCalibrationAlsoAmongWrongOnes)
{
	ConeMatchRig rig;
	std::uniform_real_distribution<double> place(-30.0, 30.0);
	UltrasoundConeCalibrationAlgorithm::Matches matches;
	std::vector<Eigen::Vector3d> points;
	for (int k = 0; k < 14; ++k)
	{
		const double z = 5.0 + std::abs(place(rig.random));
		const double y = place(rig.random);
		const double x = place(rig.random);
		points.emplace_back(x, y, z);
	}
	for (int k = 0; k < 14; ++k)
	{
		const DetectedTip second = rig.tipOf(points[static_cast<size_t>(k)], k % 3 + 1);
		matches.add(rig.tipOf(points[static_cast<size_t>(k)], k % 3), second);
	}
	std::vector<int> all(14);
	std::iota(all.begin(), all.end(), 0);
	UltrasoundConeCalibrationAlgorithm::EstimatedCalibration estimate;
	ASSERT_TRUE(UltrasoundConeCalibrationAlgorithm::fitCalibration(matches, all, estimate, 1e-6));
	EXPECT_TRUE(Talvoren::Test::posesNear(estimate.calibration, rig.calibration, 1e-9));

	// Six wrong pairs (30 %): tips of different points, at least 20 mm apart.
	for (int k = 0; k < 6; ++k)
	{
		const DetectedTip wrong = rig.tipOf(points[static_cast<size_t>(k)] + Eigen::Vector3d(25.0, -10.0, 8.0 * k), 2);
		matches.add(rig.tipOf(points[static_cast<size_t>(k)], 0), wrong);
	}
	auto sweep = coneCalibrationSweep(2, 100);
	UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
	algorithm.ransacIterations = 2000;
	const auto candidates = algorithm.runRANSAC(matches);
	ASSERT_FALSE(candidates.empty());
	EXPECT_TRUE(Talvoren::Test::posesNear(candidates[0].calibration, rig.calibration, 1e-9));
	EXPECT_EQ(candidates[0].ransacScore, 14.0);
	// The same seed gives the same candidates.
	const auto again = algorithm.runRANSAC(matches);
	ASSERT_EQ(again.size(), candidates.size());
	for (size_t i = 0; i < again.size(); ++i)
		EXPECT_EQ(again[i].calibration, candidates[i].calibration);
}

// A phantom bumped between two sweeps once gave a calibration 16.9 mm off
// with exit status 0 and no word: the tips of the moved sweep cannot meet
// the others' under any calibration, which the median per pair of sweeps
// shows. A calibration fitted to all sweeps spreads the bump over every
// pair, so the message that ends the run names the sweep that agrees with
// no other one, and a bump of a few millimetres is already told from the
// tips' own scatter.
TEST(ConeEstimationTest, TheMatchedTipsOfASweepWhosePhantomMovedStayApart)
{
	struct Case
	{
		const char* name;
		int sweeps;
		int bumped;    // the sweep whose phantom stood elsewhere, -1 for none
		Eigen::Vector3d bump;
		double scatter;    // mm added to each matched tip along x, alternating in sign
		int named;    // the sweep the warning names, -1 for a pair
		const char* warning;    // a part of the warning, empty for none
	};
	const Eigen::Vector3d bump(3.0, -1.5, 1.0);    // 3.5 mm
	const std::vector<Case> cases = {
	    {"three sweeps, the last bumped", 3, 2, bump, 0.0, 2, "sweep 2 disagrees with the others"},
	    // Scatter among the unmoved sweeps, as under a calibration that took
	    // part of the bump: their pair stays below the moved sweep's.
	    {"four sweeps, the last bumped, the others scattered", 4, 3, bump, 0.6, 3, "sweep 3 disagrees with the others"},
	    {"four sweeps, the first bumped", 4, 0, Eigen::Vector3d(0.0, -5.0, 2.0), 0.0, 0, "sweep 0 disagrees"},
	    // Two sweeps share their one pair: the warning names both.
	    {"two sweeps, one bumped", 2, 1, bump, 0.0, -1, "sweeps 0 and 1 lie 3.5 mm apart"},
	    // Sweeps that agree reach a few tenths of a millimetre on the phantom.
	    {"four sweeps that agree", 4, -1, Eigen::Vector3d::Zero(), 0.5, -1, ""},
	    // What a calibration that absorbed most of a bump leaves: a bump of
	    // 1.2 mm over tips that scatter by 0.3 mm is still told.
	    {"three sweeps, the last bumped a little", 3, 2, Eigen::Vector3d(0.0, 1.2, 0.0), 0.3, 2, "sweep 2 disagrees with the others"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ConeMatchRig rig;
		UltrasoundConeCalibrationAlgorithm::Matches matches;
		for (int k = 0; k < 12; ++k)
		{
			const Eigen::Vector3d point(3.0 * k - 15.0, 2.0 * k - 10.0, 10.0 + k);
			const Eigen::Vector3d scatter(k % 2 == 0 ? c.scatter : -c.scatter, 0.0, 0.0);
			for (int a = 0; a < c.sweeps; ++a)
				for (int b = a + 1; b < c.sweeps; ++b)
					matches.add(rig.tipOf(point + (a == c.bumped ? c.bump : Eigen::Vector3d::Zero()), a),
					            rig.tipOf(point + scatter + (b == c.bumped ? c.bump : Eigen::Vector3d::Zero()), b));
		}
		// One wrong pair among the good ones leaves the medians where they were.
		matches.add(rig.tipOf(Eigen::Vector3d(0.0, 0.0, 10.0), 0), rig.tipOf(Eigen::Vector3d(40.0, 0.0, 10.0), 1));
		const auto d = UltrasoundConeCalibrationAlgorithm::largestDisagreement(matches, rig.calibration);
		const std::string warning = UltrasoundConeCalibrationAlgorithm::disagreementDescription(d);
		if (c.bumped < 0)
		{
			EXPECT_LT(d.median, UltrasoundConeCalibrationAlgorithm::tipsAgreeWithin);
			EXPECT_EQ(warning, "");
			continue;
		}
		EXPECT_GT(d.median, UltrasoundConeCalibrationAlgorithm::tipsAgreeWithin);
		EXPECT_EQ(d.sweep, c.named);
		if (c.named >= 0)
			EXPECT_GT(d.sweepMedian, UltrasoundConeCalibrationAlgorithm::tipsAgreeWithin);
		EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
		EXPECT_NE(warning.find("within 1 mm"), std::string::npos) << warning;
	}
	EXPECT_EQ(UltrasoundConeCalibrationAlgorithm::largestDisagreement({}, ConeMatchRig().calibration).first, -1);
	EXPECT_EQ(UltrasoundConeCalibrationAlgorithm::disagreementDescription({}), "");
}

// Where no sweep stands out under the calibration fitted to all sweeps, the
// run judges them with each one left out in turn: a calibration of the
// others where they determine one, else one calibration with the left-out
// sweep's tips free to shift. Only the sweep whose phantom moved leaves the
// others in agreement; the run ends without a calibration either way.
TEST(ConeEstimationTest, OnlyLeavingOutTheMovedSweepMakesTheOthersAgree)
{
	struct Case
	{
		const char* name;
		int sweeps;
		std::vector<Eigen::Vector3d> bumps;    // per sweep; missing ones stood still
		double scatter;    // mm added to each matched tip along x, alternating in sign
		bool determined;    // whether the sweeps left determine a calibration
		int moved;
		std::vector<bool> agrees;
	};
	const Eigen::Vector3d none = Eigen::Vector3d::Zero();
	const Eigen::Vector3d bump(2.0, 3.0, -2.5);    // 4.4 mm
	const std::vector<Case> cases = {
	    {"three sweeps, the middle one moved", 3, {none, bump}, 0.0, false, 1, {false, true, false}},
	    {"three sweeps, the middle one moved, the tips scattered", 3, {none, bump}, 0.3, false, 1, {false, true, false}},
	    {"four sweeps, the first moved", 4, {Eigen::Vector3d(0.0, -4.0, 2.0)}, 0.2, true, 0, {true, false, false, false}},
	    {"four sweeps, the last moved, told without the RANSAC", 4, {none, none, none, bump}, 0.2, false, 3, {false, false, false, true}},
	    // Two sweeps moved, each its own way: no one sweep left out helps.
	    {"three sweeps, two moved", 3, {none, bump, Eigen::Vector3d(-3.0, 0.0, 3.0)}, 0.0, false, -1, {false, false, false}},
	    // Sweeps that agree do so whichever one is left out.
	    {"three sweeps that agree", 3, {}, 0.3, false, -1, {true, true, true}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ConeMatchRig rig;
		const auto bumpOf = [&](int s) { return static_cast<size_t>(s) < c.bumps.size() ? c.bumps[static_cast<size_t>(s)] : Eigen::Vector3d::Zero(); };
		UltrasoundConeCalibrationAlgorithm::Matches matches;
		for (int k = 0; k < 12; ++k)
		{
			const Eigen::Vector3d point(3.0 * k - 15.0, 2.0 * k - 10.0, 10.0 + k);
			const Eigen::Vector3d scatter(k % 2 == 0 ? c.scatter : -c.scatter, 0.0, 0.0);
			for (int a = 0; a < c.sweeps; ++a)
				for (int b = a + 1; b < c.sweeps; ++b)
					matches.add(rig.tipOf(point + bumpOf(a), a), rig.tipOf(point + scatter + bumpOf(b), b));
		}
		// A wrong pair, far off under any calibration.
		matches.add(rig.tipOf(Eigen::Vector3d(0.0, 0.0, 10.0), 0), rig.tipOf(Eigen::Vector3d(40.0, 0.0, 10.0), 1));
		auto sweep = coneCalibrationSweep(2, 100);
		UltrasoundConeCalibrationAlgorithm algorithm({sweep.get()});
		algorithm.ransacIterations = 3000;
		const auto verdict = algorithm.judgeLeftOut(matches, c.sweeps, std::vector<bool>(static_cast<size_t>(c.sweeps), c.determined));
		EXPECT_EQ(verdict.moved, c.moved);
		EXPECT_EQ(verdict.agrees, c.agrees);
		for (size_t s = 0; s < verdict.agrees.size(); ++s)
			EXPECT_EQ(verdict.medians[s] <= UltrasoundConeCalibrationAlgorithm::tipsAgreeWithin, verdict.agrees[s]) << "sweep " << s;
		if (c.moved < 0 || c.determined)
			continue;
		// The shift the fit finds is the bump, and its calibration the truth
		// (these tips are seen from every direction, so the other sweeps
		// determine it).
		const auto fit = UltrasoundConeCalibrationAlgorithm::fitWithSweepMoved(matches, c.moved);
		EXPECT_LT((fit.shift - bumpOf(c.moved)).norm(), 0.1 + 2.0 * c.scatter);
		EXPECT_TRUE(Talvoren::Test::posesNear(fit.calibration, rig.calibration, 0.2 + 2.0 * c.scatter));
		EXPECT_LT(fit.largestMedian, UltrasoundConeCalibrationAlgorithm::tipsAgreeWithin);
	}
	EXPECT_TRUE(UltrasoundConeCalibrationAlgorithm::fitWithSweepMoved({}, 0).pairs.empty());

	// What the run says: the sweeps disagree, by how much, which sweep moved
	// when one is told, and that nothing was calibrated.
	UltrasoundConeCalibrationAlgorithm::Disagreement d;
	d.first = 0;
	d.second = 2;
	d.median = 16.04;
	struct Message
	{
		const char* name;
		int moved;
		std::vector<bool> agrees;
		bool othersDetermine;
		std::vector<const char*> parts;
	};
	const Message messages[] = {
	    {"one sweep told, two left", 1, {false, true, false}, false,
	     {"sweeps 0 and 2 lie 16.0 mm apart", "Without sweep 1 the others agree: the phantom was moved before or after sweep 1",
	      "Record the sweeps again without moving the phantom; nothing was calibrated."}},
	    {"one sweep told, three left", 3, {false, false, false, true}, true,
	     {"Without sweep 3 the others agree", "or calibrate from sweeps 0, 1, 2 alone; nothing was calibrated."}},
	    {"none told", -1, {false, false, false}, false,
	     {"sweeps 0 and 2 lie 16.0 mm apart", "no sweep left out makes the others agree", "nothing was calibrated."}},
	    {"several", -1, {true, false, true}, false, {"without any one of sweeps 0, 2, so the moved one cannot be told", "nothing was calibrated."}},
	};
	for (const Message& m : messages)
	{
		SCOPED_TRACE(m.name);
		UltrasoundConeCalibrationAlgorithm::LeftOutVerdict verdict;
		verdict.moved = m.moved;
		verdict.agrees = m.agrees;
		verdict.medians.assign(m.agrees.size(), 0.0);
		const std::string text = UltrasoundConeCalibrationAlgorithm::disagreementFailure(d, verdict, m.othersDetermine);
		for (const char* part : m.parts)
			EXPECT_NE(text.find(part), std::string::npos) << text;
		EXPECT_EQ(text.find("alone"), m.othersDetermine ? text.find("alone") : std::string::npos) << text;
	}
	// A sweep that stands out under the calibration fitted to all sweeps is
	// named first; leaving out another too making the rest agree leaves it
	// a question.
	d.sweep = 2;
	d.sweepMedian = 3.2;
	UltrasoundConeCalibrationAlgorithm::LeftOutVerdict several;
	several.agrees = {true, false, true};
	several.medians = {0.8, 2.0, 0.3};
	const std::string text = UltrasoundConeCalibrationAlgorithm::disagreementFailure(d, several, false);
	for (const char* part : {"The sweeps disagree: sweep 2 disagrees with the others; under the calibration fitted to all sweeps its matched cone tips "
	                         "lie at least 3.2 mm from those of every other sweep",
	                         "Was the phantom moved before or after sweep 2? The sweeps do not tell for certain: the others agree without any one "
	                         "of sweeps 0, 2.",
	                         "nothing was calibrated."})
		EXPECT_NE(text.find(part), std::string::npos) << text;
}

}    // namespace
}    // namespace Talvoren::US
