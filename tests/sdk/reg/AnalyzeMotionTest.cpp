/*
 * Checks the estimation of motion between successive frames on synthetic speckle whose shifts are
 * known exactly. Speckle renders one set of blobs at a given shift, floatFrame() turns the pixels
 * into an image, and ShiftedSequence joins twelve such frames with poses that run against the
 * content. Most tests call compute() first and then read the status, the table, the tracked motion
 * or the output images. The outlier test skips the sequence and gives two pixel arrays straight to
 * analyzePair().
 */
#include "sdk/core/Log.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/AnalyzeMotion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Talvoren {
namespace {

// Speckle made of Gaussian blobs, so that a shift by any fraction of a pixel
// is exact: content at p in frame 0 lies at p + shift in the shifted frame.
struct Speckle
{
	explicit Speckle(int n, unsigned seed = 7)
	{
		std::mt19937 random(seed);
		// Positions reach beyond the 96-pixel frame on both sides, so blobs can enter at the
		// border when the content shifts.
		std::uniform_real_distribution<double> where(-10.0, 110.0), weight(0.3, 1.0);
		// A braced list is evaluated from left to right, so the three draws per blob come in a
		// fixed order and a seed gives the same blobs again.
		for (int i = 0; i < n; ++i)
			blobs.push_back({where(random), where(random), weight(random)});
	}
	std::vector<float> render(int width, int height, double sx, double sy) const
	{
		std::vector<float> v(size_t(width) * size_t(height), 0.0f);
		for (const auto& b : blobs)
			for (int y = std::max(0, int(b[1] + sy) - 8); y < std::min(height, int(b[1] + sy) + 9); ++y)
				for (int x = std::max(0, int(b[0] + sx) - 8); x < std::min(width, int(b[0] + sx) + 9); ++x)
				{
					const double dx = x - b[0] - sx, dy = y - b[1] - sy;
					// The window around a blob only saves time: 8 pixels are five times the width
					// of 1.6, where a blob of weight 1 has fallen to 100 * exp(-12.5), about
					// 0.0004. The distance uses the unrounded centre, which keeps fractional
					// shifts exact.
					v[size_t(y) * size_t(width) + size_t(x)] += float(100.0 * b[2] * std::exp(-(dx * dx + dy * dy) / (2 * 1.6 * 1.6)));
				}
		return v;
	}
	std::vector<std::array<double, 3>> blobs;
};

// The values are row by row, and v must hold exactly width * height of them, because the copy runs
// over the whole of v.
std::shared_ptr<MemImage> floatFrame(const std::vector<float>& v, int width, int height, double spacing)
{
	ImageDescriptor desc(5126, width, height, 1, 1);
	desc.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
	auto image = std::make_shared<TypedImage<float>>(desc);
	std::copy(v.begin(), v.end(), image->pointer());
	return image;
}

Eigen::Matrix4d translation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

// Correlation ignores scale and offset, so it shows whether two motion curves run alike, not
// whether their sizes match. A constant list gives 0/0, and the resulting NaN fails a greater-than
// check.
double pearson(const std::vector<double>& a, const std::vector<double>& b)
{
	const size_t n = std::min(a.size(), b.size());
	double ma = 0, mb = 0;
	for (size_t i = 0; i < n; ++i)
		ma += a[i] / n, mb += b[i] / n;
	double sab = 0, saa = 0, sbb = 0;
	for (size_t i = 0; i < n; ++i)
		sab += (a[i] - ma) * (b[i] - mb), saa += (a[i] - ma) * (a[i] - ma), sbb += (b[i] - mb) * (b[i] - mb);
	return sab / std::sqrt(saa * sbb);
}

constexpr int kAnalyzeMotionSize = 96;
// Pixel size in mm: a shift of 1.5 pixels is 0.3 mm.
constexpr double kSpacing = 0.2;

// Frames shifted by known amounts (0 to 2 pixels a pair), tracked so that
// the probe moves against the content, with a little out-of-plane motion.
struct ShiftedSequence
{
	ShiftedSequence()
	{
		const Speckle speckle(900);
		std::mt19937 random(3);
		std::uniform_real_distribution<double> shift(0.0, 2.0);
		double x = 0.0, y = 0.0;
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		for (int i = 0; i < 12; ++i)
		{
			// Frame 0 keeps the identity pose and no shift, so shifts[i] leads from frame i to
			// frame i + 1, and twelve frames give eleven entries.
			if (i > 0)
			{
				shifts.push_back({shift(random), shift(random)});
				x += shifts.back()[0];
				y += shifts.back()[1];
				// A content shift of +1.5 pixels in x becomes a probe step of -0.3 mm. The
				// constant 0.1 along z is the out-of-plane part.
				pose = pose * translation(-shifts.back()[0] * kSpacing, -shifts.back()[1] * kSpacing, 0.1);
			}
			// Each frame is rendered from the blobs at the summed shift, not resampled from the
			// frame before, so no interpolation error builds up.
			images.add(floatFrame(speckle.render(kAnalyzeMotionSize, kAnalyzeMotionSize, x, y), kAnalyzeMotionSize, kAnalyzeMotionSize, kSpacing));
			images.setMatrix(pose, i);
		}
	}
	SharedImageSet images;
	std::vector<std::array<double, 2>> shifts;
};

TEST(AnalyzeMotion, KnownSubPixelShiftsAreFoundAndAgreeWithTheTracking)
{
	ShiftedSequence sequence;
	AnalyzeMotion analysis(&sequence.images);
	analysis.compute();
	ASSERT_EQ(analysis.status(), Algorithm::Success);
	const Table& table = analysis.table();
	ASSERT_EQ(table.cols(), 5);
	EXPECT_EQ(table.colName(0), "Image Decorrelation");
	EXPECT_EQ(table.colName(1), "Motion X");
	EXPECT_EQ(table.colName(2), "Motion Y");
	EXPECT_EQ(table.colName(3), "Motion Size");
	EXPECT_EQ(table.colName(4), "Content");
	ASSERT_EQ(table.numData(), 11);
	const auto mx = table.column(1), my = table.column(2), size = table.column(3);
	double worst = 0.0;
	for (size_t i = 0; i < sequence.shifts.size(); ++i)
	{
		// The probe moves against the image content.
		worst = std::max(worst, std::abs(mx[i] / kSpacing + sequence.shifts[i][0]));
		// The table is in mm and opposite in sign to the shift, so the sum is the error in pixels:
		// -0.3 / 0.2 + 1.5 = 0.
		worst = std::max(worst, std::abs(my[i] / kSpacing + sequence.shifts[i][1]));
		EXPECT_NEAR(size[i], std::hypot(mx[i], my[i]), 1e-12);
	}
	std::cout << "  largest error of the estimated shifts: " << worst << " pixels\n";
	EXPECT_LT(worst, 0.1);
	EXPECT_GT(pearson(mx, analysis.matrixMotion(0)), 0.99);
	EXPECT_GT(pearson(my, analysis.matrixMotion(1)), 0.99);
	for (double c : table.column(4))
		EXPECT_GT(c, 0.5);
	for (double d : table.column(0))
		EXPECT_LT(d, 0.05) << "shifted frames are the same speckle";

	// The tracking's side: in-plane x and y, |z|, in-plane length, whole length.
	const auto tz = analysis.matrixMotion(2), length = analysis.matrixMotion(4), plane = analysis.matrixMotion(3);
	// Columns 3 and 4 are checked against each other below: the whole length is the in-plane
	// length combined with the 0.1 along z.
	ASSERT_EQ(tz.size(), 11u);
	EXPECT_NEAR(tz[0], 0.1, 1e-12);
	EXPECT_NEAR(plane[0], std::hypot(analysis.matrixMotion(0)[0], analysis.matrixMotion(1)[0]), 1e-12);
	EXPECT_NEAR(length[0], std::hypot(plane[0], 0.1), 1e-12);
	Log::CaptureSink log;
	EXPECT_TRUE(analysis.matrixMotion(5).empty());
	EXPECT_TRUE(analysis.matrixMotion(-1).empty());
	// Valid columns are 0 to 4; each of the two calls outside them returns an empty list and logs
	// one warning.
	EXPECT_EQ(log.count(Log::Warning), 2u);
}

TEST(AnalyzeMotion, OutputImagesOnRequest)
{
	ShiftedSequence sequence;
	AnalyzeMotion analysis(&sequence.images);
	analysis.compute();
	EXPECT_EQ(analysis.takeOutput().size(), 0u) << "no images unless asked for";
	// The request must come before compute(), which is where the images are made.
	analysis.setOutput(true);
	analysis.compute();
	OwningDataList output = analysis.takeOutput();
	auto images = output.extractAllImages();
	ASSERT_EQ(images.size(), 2u);
	EXPECT_EQ(images[0]->name(), "Image Difference");
	EXPECT_EQ(images[1]->name(), "Optical Flow");
	ASSERT_EQ(images[0]->size(), 11);
	ASSERT_EQ(images[1]->size(), 11);
	EXPECT_EQ(images[1]->mem(0)->channels(), 2);
	EXPECT_EQ(images[0]->mem(0)->channels(), 1);
	// The flow image holds the image flow in mm: the negated motion.
	const double flowX = images[1]->mem(0)->valueAsDouble(kAnalyzeMotionSize / 2, kAnalyzeMotionSize / 2, 0, 0);
	// Read at the frame's centre, away from the borders. The tolerance of 0.02 mm is a tenth of a
	// pixel.
	EXPECT_NEAR(flowX, -analysis.table().column(1)[0], 0.1 * kSpacing);
	const double difference = images[0]->mem(3)->valueAsDouble(10, 20);
	// Image i of the differences is the later frame minus the earlier one, here frame 4 minus
	// frame 3.
	EXPECT_FLOAT_EQ(difference, float(sequence.images.mem(4)->valueAsDouble(10, 20) - sequence.images.mem(3)->valueAsDouble(10, 20)));
	EXPECT_EQ(analysis.takeOutput().size(), 0u) << "handed over once";
}

TEST(AnalyzeMotion, EstimatorModesOnAPairWithOutliers)
{
	// Most of the frame moves by (1, 0); a band at the bottom by (6, 3).
	const Speckle speckle(900, 11);
	const auto a = speckle.render(kAnalyzeMotionSize, kAnalyzeMotionSize, 0, 0), moved = speckle.render(kAnalyzeMotionSize, kAnalyzeMotionSize, 1.0, 0.0), other = speckle.render(kAnalyzeMotionSize, kAnalyzeMotionSize, 6.0, 3.0);
	std::vector<float> b = moved;
	// The band covers the last 32 of 96 rows, a third of the frame.
	for (int y = 64; y < kAnalyzeMotionSize; ++y)
		for (int x = 0; x < kAnalyzeMotionSize; ++x)
			b[size_t(y) * kAnalyzeMotionSize + size_t(x)] = other[size_t(y) * kAnalyzeMotionSize + size_t(x)];
	std::vector<double> x(3);
	for (int mode : {0, 1, 2})
		x[size_t(mode)] = AnalyzeMotion::analyzePair(a, b, kAnalyzeMotionSize, kAnalyzeMotionSize, {}, mode, false).flowX;
	EXPECT_NEAR(x[1], 1.0, 0.1) << "median";
	EXPECT_NEAR(x[2], 1.0, 0.1) << "mode";
	// A plain average over the rows would be (64 * 1 + 32 * 6) / 96, about 2.67, so 1.5 leaves
	// room for blocks that match badly.
	EXPECT_GT(x[0], 1.5) << "the mean follows the outliers";
	// Different values show that median and mode are really two estimators.
	EXPECT_NE(x[1], x[2]);

	// A mask keeps the band out.
	std::vector<unsigned char> valid(size_t(kAnalyzeMotionSize) * kAnalyzeMotionSize, 1);
	// The mask starts at row 60, four rows above the band, to leave a margin at the edge. Mode 0
	// is used because the mean is what the band pulled away before.
	std::fill(valid.begin() + 60 * kAnalyzeMotionSize, valid.end(), 0);
	EXPECT_NEAR(AnalyzeMotion::analyzePair(a, b, kAnalyzeMotionSize, kAnalyzeMotionSize, valid, 0, false).flowX, 1.0, 0.1);
}

TEST(AnalyzeMotion, RefusesWhatItCannotAnalyse)
{
	Log::CaptureSink log;
	AnalyzeMotion none(nullptr);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(none.matrixMotion(0).empty());

	SharedImageSet one;
	one.add(floatFrame(std::vector<float>(64, 1.0f), 8, 8, 1.0));
	AnalyzeMotion single(&one);
	single.compute();
	EXPECT_EQ(single.status(), Algorithm::InvalidInput);
	// The same set now has two frames, 8 x 8 and 10 x 8, so the refusal moves from too few frames
	// to unequal sizes.
	one.add(floatFrame(std::vector<float>(80, 1.0f), 10, 8, 1.0));
	AnalyzeMotion sizes(&one);
	sizes.compute();
	EXPECT_EQ(sizes.status(), Algorithm::InvalidInput);
	EXPECT_EQ(sizes.table().cols(), 0);
	EXPECT_TRUE(log.contains(Log::Error, "Frame 1 is not a single 8 x 8 slice"));

	AnalyzeMotion modes(&one);
	modes.setEstimatorMode(3);
	// Mode 3 lies outside the range 0 to 2, and the estimator is left at the mean.
	EXPECT_EQ(modes.estimatorMode(), AnalyzeMotion::Mean);
	modes.setEstimatorMode(AnalyzeMotion::Median);
	EXPECT_EQ(modes.estimatorMode(), AnalyzeMotion::Median);

	// Blank frames: nothing to match, no failure.
	SharedImageSet blank;
	// Three constant frames give two pairs. Without structure both pairs report content 0 and
	// motion 0, and the run still counts as a success.
	for (int i = 0; i < 3; ++i)
		blank.add(floatFrame(std::vector<float>(32 * 32, 5.0f), 32, 32, 0.5));
	AnalyzeMotion flat(&blank);
	flat.compute();
	ASSERT_EQ(flat.status(), Algorithm::Success);
	EXPECT_EQ(flat.table().column(4), (std::vector<double>{0.0, 0.0}));
	EXPECT_EQ(flat.table().column(1), (std::vector<double>{0.0, 0.0}));
}

}    // namespace
}    // namespace Talvoren
