/*
 * Rebuilds a recorded probe's fan by hand, converts the raw scan-line frames with ScanConversion
 * and measures the result against stored reference images. The frames are first transposed into a
 * pre-scan sweep that carries the geometry along with the pixels. A mask computed from the same
 * geometry then limits the comparisons to pixels inside the fan, addressed by one flat index on
 * the shared 820 x 616 grid. One test counts grey-level differences; the other compares
 * correlations with the line order kept and reversed.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/processing/ScanConversionTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/lib/MetaImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversion.h"
#include "us/sweep/FanMask.h"

#include <algorithm>
#include <cmath>
#include <iostream>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// The curvilinear recording's fan as the toolkit that recorded it sets it up:
// radii 10 to 82 mm over -75 ... 75 degrees, 820 x 616 output at 0.15 mm with
// the transducer centre at pixel (410, 87), which with x = 0 at column 409.5
// puts the probe tip at (0, -33.075) in our image coordinates; samples k lie
// at 10 + 72 k / 3640 mm.
std::unique_ptr<FrameGeometryConvex> curvilinearGeometry(const ImageDescriptor& prescan)
{
	auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
	// The grid's middle row is 307.5, so the transducer centre in row 87 lies (87 - 307.5) * 0.15
	// = -33.075 mm from the image centre.
	g->setOffset({0.0, -33.075});
	g->setShortRadius(10.0);
	// The last of the 3640 samples has k = 3639 and lies one step short of 82 mm; using 82 itself
	// would stretch the samples slightly along the line.
	g->setLongRadius(82.0 - 72.0 / 3640.0);
	g->setOpeningAngle(75.0);
	ImageDescriptor bmode(UByte, 820, 616, 1, 1);
	bmode.setSpacing(Eigen::Vector3d(0.15, 0.15, 1.0), true);
	g->setImgDesc(bmode);
	g->setImgDescPrescan(prescan);
	return g;
}

// The recording's frames (samples along x, lines down) as a pre-scan sweep:
// one column per line, one row per sample.
std::unique_ptr<UltrasoundSweep> prescanSweep(SharedImageSet& recording, bool reverseLines)
{
	std::vector<std::shared_ptr<SharedImage>> frames;
	for (int i = 0; i < recording.size(); ++i)
	{
		const MemImage& in = *recording.mem(i);
		const int lines = in.height();
		const int samples = in.width();
		// The raw indexing below needs 8-bit, single-channel frames stored row by row without
		// padding.
		const auto* source = static_cast<const uint8_t*>(in.data());
		frames.push_back(US::Test::makeImage(UByte, lines, samples, {1.0, 72.0 / 3640.0, 1.0}, [&](int x, int y) {
			const int line = reverseLines ? lines - 1 - x : x;
			return double(source[static_cast<size_t>(line) * static_cast<size_t>(samples) + static_cast<size_t>(y)]);
		}));
	}
	// The geometry takes its pre-scan size from the first frame, so the recording must not be
	// empty and its frames should share one size.
	auto geometry = curvilinearGeometry(frames.front()->descriptor());
	return US::Test::makeSweep(frames, *geometry, false);
}

// A failed load is recorded as a test failure but still returns null, so callers must check the
// pointer before using it.
std::unique_ptr<SharedImageSet> load(const std::string& name)
{
	std::string error;
	auto set = MetaImage::load(Talvoren::Test::sampleFile("tracked-us/" + name), &error);
	EXPECT_NE(set, nullptr) << error;
	return set;
}

// The output is taken before the local converter goes away. A wrong status does not stop the test
// here; callers check the pointer.
std::unique_ptr<SharedImageSet> scanConversionRealDataConvert(const SharedImageSet& sweep)
{
	ScanConversion conversion(&sweep);
	conversion.compute();
	EXPECT_EQ(conversion.status(), Algorithm::Success);
	return conversion.takeOutput().extractFirstImage();
}

// Pearson correlation: the means are removed first, so a constant brightness offset or a positive
// gain between the images does not matter. For {1, 2, 3} and {2, 4, 6} the sums are 4, 2 and 8,
// giving 4 / sqrt(16) = 1. Both vectors need the same length, and a constant one yields NaN
// through 0 / 0.
double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
	const double n = static_cast<double>(a.size());
	double ma = 0, mb = 0;
	for (size_t i = 0; i < a.size(); ++i)
	{
		ma += a[i];
		mb += b[i];
	}
	ma /= n;
	mb /= n;
	double sab = 0, saa = 0, sbb = 0;
	for (size_t i = 0; i < a.size(); ++i)
	{
		sab += (a[i] - ma) * (b[i] - mb);
		saa += (a[i] - ma) * (a[i] - ma);
		sbb += (b[i] - mb) * (b[i] - mb);
	}
	return sab / std::sqrt(saa * sbb);
}

// The fan's pixels on the 820 x 616 grid, 1 inside.
std::vector<uint8_t> fanPixels()
{
	auto geometry = curvilinearGeometry(ImageDescriptor(UByte, 96, 3640, 1, 1));
	const FanMask fan(*geometry);
	const SharedImage grid(geometry->imgDesc());
	const auto mask = fan.createExplicitMask(grid);
	// Copied out because the mask object is gone when the function returns. Entry y * 820 + x
	// belongs to pixel (x, y).
	return std::vector<uint8_t>(mask->pointer(), mask->pointer() + 820 * 616);
}

// The pointer is borrowed from the set and reads its data as 8-bit values; the set has to outlive
// it.
const uint8_t* pixels(SharedImageSet& set, int i)
{
	return static_cast<const uint8_t*>(set.mem(i)->data());
}

class CurvilinearRecordingSampleData : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources sources;
};

}    // namespace

// The toolkit's own converter, with these settings, samples bilinearly
// without reversing the lines: ours must agree to a grey level.
TEST_F(CurvilinearRecordingSampleData, MatchesTheRecordingToolkitsScanConversion)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/UltrasonixCurvilinearBrightnessData.igs.mha",
	                       "tracked-us/UltrasonixCurvilinearScanConvertedData.igs.mha");
	auto recording = load("UltrasonixCurvilinearBrightnessData.igs.mha");
	auto reference = load("UltrasonixCurvilinearScanConvertedData.igs.mha");
	ASSERT_TRUE(recording && reference);
	ASSERT_EQ(recording->size(), 5);
	ASSERT_EQ(recording->get(0)->dimensions(), Eigen::Vector3i(3640, 96, 1));
	ASSERT_EQ(reference->size(), 5);

	auto sweep = prescanSweep(*recording, false);
	auto bmode = scanConversionRealDataConvert(*sweep);
	ASSERT_NE(bmode, nullptr);
	const std::vector<uint8_t> fan = fanPixels();

	long long inFan = 0;
	long long withinOne = 0;
	double sum = 0.0;
	double largest = 0.0;
	for (int i = 0; i < 5; ++i)
	{
		// The flat index p means the same pixel in both images only if their sizes match.
		ASSERT_EQ(bmode->get(i)->dimensions(), reference->get(i)->dimensions());
		const uint8_t* ours = pixels(*bmode, i);
		const uint8_t* theirs = pixels(*reference, i);
		for (size_t p = 0; p < fan.size(); ++p)
		{
			if (!fan[p])
				continue;
			const double d = std::abs(double(ours[p]) - double(theirs[p]));
			++inFan;
			withinOne += d <= 1.0;
			sum += d;
			largest = std::max(largest, d);
		}
	}
	const double share = static_cast<double>(withinOne) / static_cast<double>(inFan);
	std::cout << "[ figures  ] against the toolkit's conversion: " << 100.0 * share << " % within 1 grey level, mean difference "
	          << sum / static_cast<double>(inFan) << ", largest " << largest << " over " << inFan << " fan pixels\n";
	// The mean and largest difference are just printed; the verdict rests on the share, which
	// tolerates up to 1 % of fan pixels being further off.
	EXPECT_GE(share, 0.99);
}

// The older reference comes from another pipeline whose lines run the other
// way: it lies in our fan, and correlates with us only once the lines are
// reversed.
TEST_F(CurvilinearRecordingSampleData, AgreesWithTheOlderReferenceOnceTheLinesAreReversed)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/UltrasonixCurvilinearBrightnessData.igs.mha",
	                       "tracked-us/UltrasonixCurvilinearScanConvertedDataGroundTruth.igs.mha");
	auto recording = load("UltrasonixCurvilinearBrightnessData.igs.mha");
	auto reference = load("UltrasonixCurvilinearScanConvertedDataGroundTruth.igs.mha");
	ASSERT_TRUE(recording && reference);
	ASSERT_EQ(reference->size(), 5);

	const std::vector<uint8_t> fan = fanPixels();
	long long nonZero = 0;
	long long nonZeroInFan = 0;
	for (int i = 0; i < 5; ++i)
	{
		const uint8_t* theirs = pixels(*reference, i);
		for (size_t p = 0; p < fan.size(); ++p)
			if (theirs[p] != 0)
			{
				++nonZero;
				nonZeroInFan += fan[p] != 0;
			}
	}
	// Were the reference entirely black, this would be 0 / 0 = NaN, and the comparison below would
	// fail rather than pass.
	const double inside = static_cast<double>(nonZeroInFan) / static_cast<double>(nonZero);
	EXPECT_GE(inside, 0.995);

	// Indexed by the reverse flag: entry 0 keeps the line order, entry 1 reverses it.
	double correlations[2] = {};
	for (const bool reverse : {false, true})
	{
		auto bmode = scanConversionRealDataConvert(*prescanSweep(*recording, reverse));
		ASSERT_NE(bmode, nullptr);
		std::vector<double> ours;
		std::vector<double> theirs;
		for (int i = 0; i < 5; ++i)
		{
			const uint8_t* a = pixels(*bmode, i);
			const uint8_t* b = pixels(*reference, i);
			for (size_t p = 0; p < fan.size(); ++p)
				if (fan[p])
				{
					// Pixels outside the fan are left out, since a black background common to both
					// images would raise the correlation whatever the line order.
					ours.push_back(a[p]);
					theirs.push_back(b[p]);
				}
		}
		correlations[reverse] = correlation(ours, theirs);
	}
	std::cout << "[ figures  ] against the older reference: " << 100.0 * inside << " % of its non-zero pixels in our fan; correlation "
	          << correlations[1] << " with reversed lines, " << correlations[0] << " without\n";
	EXPECT_GE(correlations[1], 0.80);
	// The upper bound matters as much as the lower one: without it, a measure that rates either
	// orientation highly would pass too.
	EXPECT_LT(correlations[0], 0.5);
}
