/*
 * Checks that cropping, binning and flipping a sweep change its pixels, calibration and fan
 * geometry together, so that the remaining image content keeps its place in space. The tests build
 * a synthetic sweep, configure the algorithm through its setters, call compute and read the sweep
 * back. Without createNew the sweep passed in is itself changed, so reference values are copied
 * before compute. With it, the result comes from takeOutput and the input stays as reference.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr double sx = 0.3, sy = 0.2;

int value(int x, int y)
{
	// Both coordinates enter the value, so a misplaced row or column shows up, and the remainder
	// keeps it within a byte: value(10, 20) is 70 + 60 = 130, value(40, 0) is 280 - 251 = 29.
	return (x * 7 + y * 3) % 251;
}

// A tracked sweep of two frames with two tracking sequences and a convex fan.
std::unique_ptr<UltrasoundSweep> sweep(int w, int h)
{
	auto s = std::make_unique<UltrasoundSweep>();
	for (int f = 0; f < 2; ++f)
	{
		ImageDescriptor d(UByte, w, h, 1, 1);
		d.setSpacing(Eigen::Vector3d(sx, sy, 1.0), true);
		auto image = std::make_shared<TypedImage<unsigned char>>(d);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				image->pointer()[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(value(x, y));
		s->add(std::static_pointer_cast<MemImage>(image));
	}
	for (int t = 0; t < 2; ++t)
	{
		auto tracking = std::make_unique<TrackingSequence>();
		for (int f = 0; f < 2; ++f)
		{
			Eigen::Affine3d pose(Eigen::AngleAxisd(0.3 * f + 0.1 * t, Eigen::Vector3d(0.2, 1.0, 0.4).normalized()));
			pose.translation() = Eigen::Vector3d(5.0 * f, -3.0, 12.0 + t);
			tracking->add(pose.matrix());
		}
		// The rotation makes the order of multiplication matter: a crop shift added straight to
		// the translation would point the wrong way in y.
		Eigen::Affine3d calibration(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitX()));
		calibration.translation() = Eigen::Vector3d(1.0, 2.0, 3.0);
		tracking->setCalibration(calibration.matrix());
		s->addTracking(std::move(tracking));
	}
	auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(w / 2.0, 4.0));
	fan->setShortRadius(10.0);
	fan->setLongRadius(h - 8.0);
	fan->setOpeningAngle(30.0);
	s->setFrameGeometry(std::move(fan));
	return s;
}

Eigen::Vector3d world(const UltrasoundSweep& s, int frame, double i, double j)
{
	const ImageDescriptor& d = s.img(frame)->descriptor();
	// Image coordinates start in the middle of the frame: with 61 columns of 0.3 mm, pixel 0 lies
	// at -9 mm and pixel 30 at 0. Removing unequal amounts from two sides moves that origin, which
	// the calibration has to make up for.
	const Eigen::Vector3d image((i - 0.5 * (d.dimensions().x() - 1)) * d.spacing().x(), (j - 0.5 * (d.dimensions().y() - 1)) * d.spacing().y(), 0.0);
	return (s.matrix(frame) * image.homogeneous()).head<3>();
}

TEST(SweepCropping, CropMovesTheCalibrationByHalfTheDifference)
{
	auto s = sweep(640, 480);
	const Eigen::Matrix4d calibration = s->tracking(0)->calibration();
	SweepCroppingAlgorithm algorithm(*s);
	algorithm.setCropLower({10, 20});
	algorithm.setCropUpper({30, 40});
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(s->img(0)->descriptor().dimensions(), Eigen::Vector3i(600, 420, 1));
	EXPECT_EQ(s->typed(0)->pointer()[0], value(10, 20));
	// The inverse of the old calibration expresses the new origin in the old image axes, where the
	// shift is a plain offset.
	const Eigen::Vector4d shift = calibration.inverse() * s->tracking(0)->calibration().col(3);
	// The middle moves by half of lower minus upper: (10 - 30) / 2 = -10 pixels or -3 mm across,
	// (20 - 40) / 2 = -10 pixels or -2 mm down.
	EXPECT_NEAR(shift.x(), -10 * sx, 1e-9);
	EXPECT_NEAR(shift.y(), -10 * sy, 1e-9);
	// Every tracking sequence is corrected, not only the one in use.
	EXPECT_TRUE((s->tracking(0)->calibration() * s->tracking(1)->calibration().inverse()).isApprox(Eigen::Matrix4d::Identity()) ||
	            !s->tracking(1)->calibration().isApprox(calibration));
	// Both sequences started from the same calibration, so the matrix saved from the first is the
	// reference for the second.
	const Eigen::Vector4d shift1 = calibration.inverse() * s->tracking(1)->calibration().col(3);
	EXPECT_NEAR(shift1.x(), -10 * sx, 1e-9);
}

TEST(SweepCropping, BinningDropsPartialBlocksAndHalvesTheGeometry)
{
	auto s = sweep(641, 481);
	const Eigen::Matrix4d calibration = s->tracking(0)->calibration();
	const auto* before = dynamic_cast<const FrameGeometryConvex*>(s->components().get<FrameGeometryMetadata>()->frameGeometry());
	const double longRadius = before->longRadius();
	const Eigen::Vector2d offset = before->offset();
	SweepCroppingAlgorithm algorithm(*s);
	algorithm.setBinning({2, 2});
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(s->img(0)->descriptor().dimensions(), Eigen::Vector3i(320, 240, 1));
	const Eigen::Vector4d shift = calibration.inverse() * s->tracking(0)->calibration().col(3);
	// The blocks cover old columns 0 to 639, whose middle is 319.5 instead of 320, hence a shift
	// of half an old pixel; the rows behave alike.
	EXPECT_NEAR(shift.x(), -0.5 * sx, 1e-9);
	EXPECT_NEAR(shift.y(), -0.5 * sy, 1e-9);
	const auto* after = dynamic_cast<const FrameGeometryConvex*>(s->components().get<FrameGeometryMetadata>()->frameGeometry());
	ASSERT_NE(after, nullptr);
	// The long radius goes from 473 to 236.5 pixels and the offset from (320.5, 4) to (160.25, 2).
	EXPECT_NEAR(after->longRadius(), longRadius / 2, 1e-9);
	EXPECT_TRUE(after->offset().isApprox(offset / 2));
	EXPECT_EQ(after->imgDesc().dimensions(), Eigen::Vector3i(320, 240, 1));
}

TEST(SweepCropping, EveryNewPixelKeepsItsPlaceInTheWorld)
{
	struct Case
	{
		Eigen::Vector2i lower, upper, binning;
		bool flip;
	};
	const Case cases[] = {
		{{10, 5}, {30, 6}, {1, 1}, false}, {{0, 0}, {0, 0}, {2, 2}, false}, {{11, 11}, {3, 0}, {2, 2}, false},
		{{0, 0}, {0, 0}, {1, 1}, true},      {{6, 2}, {1, 9}, {3, 2}, true},  {{0, 5}, {7, 0}, {1, 3}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.lower.transpose() << " / " << c.upper.transpose() << " bin " << c.binning.transpose() << " flip " << c.flip);
		auto original = sweep(61, 47);
		original->properties().setParam("topDown", true);
		SweepCroppingAlgorithm algorithm(*original);
		algorithm.setCropLower(c.lower);
		algorithm.setCropUpper(c.upper);
		algorithm.setBinning(c.binning);
		algorithm.setFlip(c.flip);
		algorithm.setCreateNew(true);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		OwningDataList out = algorithm.takeOutput();
		ASSERT_EQ(out.size(), 1);
		auto* result = dynamic_cast<UltrasoundSweep*>(out[0]);
		ASSERT_NE(result, nullptr);
		EXPECT_EQ(original->img(0)->descriptor().dimensions(), Eigen::Vector3i(61, 47, 1));    // createNew leaves the input alone
		const Eigen::Vector2i low = c.lower.cwiseQuotient(c.binning);    // odd crops truncate
		const int w = result->img(0)->descriptor().dimensions().x();
		const int h = result->img(0)->descriptor().dimensions().y();
		// Frame and crops are divided separately, which matters for the rounding: 61 / 2 - 11 / 2
		// - 3 / 2 is 30 - 5 - 1 = 24, whereas (61 - 11 - 3) / 2 would give 23.
		EXPECT_EQ(w, 61 / c.binning.x() - low.x() - c.upper.x() / c.binning.x());
		EXPECT_EQ(h, 47 / c.binning.y() - low.y() - c.upper.y() / c.binning.y());
		EXPECT_EQ(result->properties().param<bool>("topDown", true), !c.flip);
		for (int f = 0; f < 2; ++f)
			for (const Eigen::Vector2i& p : {Eigen::Vector2i(0, 0), Eigen::Vector2i(w - 1, 0), Eigen::Vector2i(w / 2, h - 1), Eigen::Vector2i(3, 5)})
			{
				const int row = c.flip ? h - 1 - p.y() : p.y();
				// Centre of the source block: with lower crop 6 and binning 3, new column 0 covers
				// old columns 6 to 8, and (0 + 2) * 3 + 1 = 7. With binning 2 the centre falls on
				// a half pixel.
				const double oldI = (p.x() + low.x()) * c.binning.x() + 0.5 * (c.binning.x() - 1);
				const double oldJ = (row + low.y()) * c.binning.y() + 0.5 * (c.binning.y() - 1);
				EXPECT_TRUE(world(*result, f, p.x(), p.y()).isApprox(world(*original, f, oldI, oldJ), 1e-9))
					<< p.transpose() << ": " << world(*result, f, p.x(), p.y()).transpose() << " vs " << world(*original, f, oldI, oldJ).transpose();
				// Without binning a new pixel has exactly one source and oldI and oldJ are whole
				// numbers, so the casts lose nothing.
				if (c.binning == Eigen::Vector2i::Ones())
				{
					EXPECT_EQ(result->typed(f)->pointer()[static_cast<std::size_t>(p.y()) * w + p.x()], value(int(oldI), int(oldJ)));
				}
			}
		const FrameGeometry* g = result->components().get<FrameGeometryMetadata>()->frameGeometry();
		EXPECT_EQ(g->isTopDown(), !c.flip);
	}
}

TEST(SweepCropping, RefusesSettingsThatCannotApply)
{
	struct Case
	{
		Eigen::Vector2i lower, upper, binning;
		bool flip;
		const char* meaning;    // what the status says: the setting at fault and why
	};
	// Crops of 30 and 31 use up the 61 columns; 40 rows with binning 2 make 20 blocks, and a lower
	// crop of 40 removes them. With cropLower 3 and cropUpper -1 columns would still go on
	// balance, so a negative side has to be refused by itself.
	const Case cases[] = {
		{{0, 0}, {0, 0}, {1, 1}, false, "nothing to do: cropLower and cropUpper are 0 0, binning is 1 1 and flip is off"},
		{{30, 0}, {31, 0}, {1, 1}, false,
			"cropLower 30 0 and cropUpper 31 0 leave no pixel across of the 61 x 40 frames; together they must remove fewer than 61 pixels across"},
		{{0, 0}, {0, 0}, {0, 1}, true, "binning 0 1 is below 1"},
		{{0, 40}, {0, 0}, {1, 2}, false, "cropLower 0 40 and cropUpper 0 0 leave no pixel down of the 61 x 40 frames"},
		{{0, -2}, {0, 0}, {1, 1}, false, "cropLower 0 -2 is negative"},
		{{3, 0}, {-1, 0}, {1, 1}, false, "cropUpper -1 0 is negative"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.meaning);
		auto s = sweep(61, 40);
		const Eigen::Matrix4d calibration = s->tracking(0)->calibration();
		SweepCroppingAlgorithm algorithm(*s);
		algorithm.setCropLower(c.lower);
		algorithm.setCropUpper(c.upper);
		algorithm.setBinning(c.binning);
		algorithm.setFlip(c.flip);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
		EXPECT_NE(algorithm.statusMeaning().find(c.meaning), std::string::npos) << algorithm.statusMeaning();
		// A refused run must not leave part of its changes behind in the sweep.
		EXPECT_EQ(s->img(0)->descriptor().dimensions(), Eigen::Vector3i(61, 40, 1));
		EXPECT_TRUE(s->tracking(0)->calibration().isApprox(calibration));
	}
}

TEST(SweepCropping, AnEmptyGeometryComponentFollowsThePixels)
{
	auto s = sweep(40, 30);
	// The component stays in the sweep but holds no geometry, which is the state under test.
	s->components().get<FrameGeometryMetadata>()->setFrameGeometry(std::unique_ptr<FrameGeometry>());
	ASSERT_EQ(s->components().get<FrameGeometryMetadata>()->frameGeometry(), nullptr);
	SweepCroppingAlgorithm algorithm(*s);
	algorithm.setCropLower({4, 0});
	algorithm.compute();
	// A linear fan over the full frame is expected to fill the gap, 40 columns less the 4 cropped.
	const auto* linear = dynamic_cast<const FrameGeometryLinear*>(s->components().get<FrameGeometryMetadata>()->frameGeometry());
	ASSERT_NE(linear, nullptr);
	// The whole-frame fan, cut with the frame.
	EXPECT_NEAR(linear->width(), 36.0, 1e-9);
	EXPECT_EQ(linear->imgDesc().dimensions(), Eigen::Vector3i(36, 30, 1));
}

// A linear fan kept the size of the uncropped frame, so compounding filled
// the box of the whole frame instead of the cropped band. It is cut where
// the crop cuts the frame; a band the crop does not reach only moves.
TEST(SweepCropping, ALinearFanIsCutWithTheFrame)
{
	struct Case
	{
		const char* name;
		bool topDown;
		double x0, x1, y0, y1;    // the band in pixels of the 40 x 30 frame
		double cutX0, cutX1, cutY0, cutY1;    // after cropping 4, 6 (left, top) and 2, 3 (right, bottom)
	};
	// Expected edges are the old ones less the lower crop, limited to the new 34 x 21 frame. Over
	// the left edge, 1.5 - 4 = -2.5 is cut to -0.5 while 20.5 - 4 = 16.5 stays, so the width
	// shrinks from 19 to 17.
	const std::vector<Case> cases = {
		{"whole frame", true, -0.5, 39.5, -0.5, 29.5, -0.5, 33.5, -0.5, 20.5},
		{"whole frame, bottom up", false, -0.5, 39.5, -0.5, 29.5, -0.5, 33.5, -0.5, 20.5},
		{"inside the crop", true, 10.5, 30.5, 8.5, 20.5, 6.5, 26.5, 2.5, 14.5},
		{"over the left edge", true, 1.5, 20.5, 8.5, 20.5, -0.5, 16.5, 2.5, 14.5},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto s = sweep(40, 30);
		auto band = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		band->setTopDown(c.topDown);
		// The offset is the middle of the edge where the depth starts: the upper edge top down,
		// the lower one bottom up.
		band->setOffset(Eigen::Vector2d((c.x0 + c.x1) / 2.0, c.topDown ? c.y0 : c.y1));
		band->setWidth(c.x1 - c.x0);
		band->setDepth(c.y1 - c.y0);
		s->setFrameGeometry(std::move(band));
		SweepCroppingAlgorithm algorithm(*s);
		algorithm.setCropLower({4, 6});
		algorithm.setCropUpper({2, 3});
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		const auto geometry = s->frameGeometry(CoordinateSystem::Pixel);
		const auto* cut = geometry->asLinear();
		ASSERT_NE(cut, nullptr);
		EXPECT_NEAR(cut->width(), c.cutX1 - c.cutX0, 1e-9);
		EXPECT_NEAR(cut->depth(), c.cutY1 - c.cutY0, 1e-9);
		// A cut on one side also moves the middle: edges -0.5 and 16.5 give 8, not the old middle
		// less the crop, 11 - 4 = 7.
		EXPECT_NEAR(cut->offset().x(), (c.cutX0 + c.cutX1) / 2.0, 1e-9);
		EXPECT_NEAR(cut->offset().y(), c.topDown ? c.cutY0 : c.cutY1, 1e-9);
		EXPECT_EQ(cut->isTopDown(), c.topDown);
	}
}

}    // namespace
