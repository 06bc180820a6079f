#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace Talvoren {
namespace {

constexpr int kWrapperSize = 32;

// An 8-bit frame of speckle-like texture: value(x, y) as the function gives it.
std::shared_ptr<SharedImage> byteImage(const std::function<int(int, int)>& value)
{
	auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, kWrapperSize, kWrapperSize, 1, 1));
	for (int y = 0; y < kWrapperSize; ++y)
		for (int x = 0; x < kWrapperSize; ++x)
			image->pointer()[y * kWrapperSize + x] = static_cast<uint8_t>(std::clamp(value(x, y), 0, 255));
	return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
}

int texture(int x, int y)
{
	return 128 + static_cast<int>(std::lround(60.0 * std::sin(x * 0.9) * std::cos(y * 0.6) + 30.0 * std::sin(0.37 * x * y)));
}

// Pixels in the left `columns` columns lie outside.
class LeftColumnsOutside : public Mask
{
public:
	explicit LeftColumnsOutside(int columns) : m_columns(columns) {}
	unsigned char maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f&) const override { return pixel.x() < m_columns ? 0 : 1; }
	std::string typeName() const override { return "LeftColumnsOutside"; }

private:
	int m_columns;
};

TEST(SimilarityMeasureWrapper, ComparesEightBitFramesAndCountsThePixelsThatEntered)
{
	const int all = kWrapperSize * kWrapperSize;
	struct Case
	{
		const char* name;
		int mode;
		std::function<int(int, int)> second;
		double expected;
	};
	const Case cases[] = {
	    {"identical, SAD", 0, texture, 0.0},
	    {"identical, SSD", 1, texture, 0.0},
	    {"identical, NCC", 2, texture, 1.0},
	    {"identical, LCC", 3, texture, 1.0},
	    {"inverted, NCC", 2, [](int x, int y) { return 255 - texture(x, y); }, -1.0},
	    {"constant, NCC", 2, [](int, int) { return 90; }, 0.0},
	};
	const auto first = byteImage(texture);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const auto second = byteImage(c.second);
		SimilarityMeasureWrapper wrapper(first.get(), second.get(), c.mode);
		int count = -1;
		const double value = wrapper.compute(nullptr, &count);
		ASSERT_TRUE(std::isfinite(value));
		EXPECT_NEAR(value, c.expected, 1e-9);
		EXPECT_EQ(count, all);
	}
}

TEST(SimilarityMeasureWrapper, PixelsOutsideEitherMaskAreLeftOutAndNotCounted)
{
	// Outside the masks the second image disagrees completely; inside it is
	// the first one. Leaving those pixels out gives a perfect match.
	const auto first = byteImage(texture);
	const auto second = byteImage([](int x, int y) { return x < 8 || y < 4 ? 255 - texture(x, y) : texture(x, y); });
	first->setMask(std::make_shared<LeftColumnsOutside>(8));
	// Rows 0 to 3 of the second image hold the marker 0 where they disagree.
	const auto secondMarked = byteImage([](int x, int y) { return y < 4 ? 0 : (x < 8 ? 255 - texture(x, y) : texture(x, y)); });
	secondMarked->setMask(std::make_shared<IntensityMask>(5121, 0.0));
	const int inside = (kWrapperSize - 8) * (kWrapperSize - 4);

	struct Case
	{
		const char* name;
		bool mask1, mask2;
		int count;
		bool perfect;
	};
	for (const Case c : {Case{"both masks", true, true, inside, true}, Case{"first mask only", true, false, (kWrapperSize - 8) * kWrapperSize, false},
	                     Case{"second mask only", false, true, kWrapperSize * (kWrapperSize - 4), false},
	                     Case{"no mask", false, false, kWrapperSize * kWrapperSize, false}})
	{
		SCOPED_TRACE(c.name);
		SimilarityMeasureWrapper wrapper(first.get(), secondMarked.get(), 2);
		wrapper.enableMasks(c.mask1, c.mask2);
		int count = 0;
		const double value = wrapper.compute(nullptr, &count);
		EXPECT_EQ(count, c.count);
		if (c.perfect)
			EXPECT_NEAR(value, 1.0, 1e-9);
		else
			EXPECT_LT(value, 0.9);
	}
	// Masks covering everything leave nothing to compare.
	first->setMask(std::make_shared<LeftColumnsOutside>(kWrapperSize));
	SimilarityMeasureWrapper wrapper(first.get(), second.get(), 2);
	int count = -1;
	EXPECT_EQ(wrapper.compute(nullptr, &count), 0.0);
	EXPECT_EQ(count, 0);
}

TEST(SimilarityMeasureWrapper, NanMarkedFloatPixelsStayOutWhateverTheImageSize)
{
	// Float frames whose outside pixels are NaN (a NaN marker), of sizes that
	// are no multiple of anything, compared one after another by one wrapper:
	// each value is the correlation over the pixels inside both, computed here
	// directly, and no NaN from outside reaches it.
	auto floatImage = [](int width, int height, const std::function<float(int, int)>& value) {
		auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(5126, width, height, 1, 1));
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				image->pointer()[y * width + x] = value(x, y);
		auto shared = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
		shared->setMask(std::make_shared<IntensityMask>(5126, std::nan("")));
		return shared;
	};
	for (const auto& [width, height] : {std::pair{7, 5}, std::pair{33, 3}, std::pair{1, 1}, std::pair{7, 5}})
	{
		SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
		auto outside = [&](int x, int y) { return (x + 2 * y) % 5 == 0; };
		auto first = floatImage(width, height, [&](int x, int y) { return outside(x, y) ? std::nanf("") : float(texture(x, y)) + 0.25f; });
		auto second = floatImage(width, height, [&](int x, int y) { return y == 1 ? std::nanf("") : float(x * x) - 3.5f * float(y); });
		double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
		int inside = 0;
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				if (!outside(x, y) && y != 1)
				{
					const double a = texture(x, y) + 0.25, b = double(x * x) - 3.5 * y;
					sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, ++inside;
				}
		const double va = saa - sa * sa / std::max(inside, 1), vb = sbb - sb * sb / std::max(inside, 1);
		const double expected = va > 1e-9 && vb > 1e-9 ? (sab - sa * sb / inside) / std::sqrt(va * vb) : 0.0;
		SimilarityMeasureWrapper wrapper(first.get(), second.get(), 2);
		int count = -1;
		const double value = wrapper.compute(nullptr, &count);
		ASSERT_TRUE(std::isfinite(value));
		EXPECT_NEAR(value, expected, 1e-9);
		EXPECT_EQ(count, inside);
	}
}

// The image calibration compares a batch of frames on several threads at
// once, each pair given to the call: every value and pixel count is the one
// the wrapper gives for that pair set as its own images, one at a time.
TEST(SimilarityMeasureWrapper, PairsComparedOnSeveralThreadsAtOnceGiveTheValuesOfOneAtATime)
{
	constexpr int kPairs = 24;
	std::vector<std::shared_ptr<SharedImage>> firsts, seconds;
	for (int p = 0; p < kPairs; ++p)
	{
		firsts.push_back(byteImage([p](int x, int y) { return texture(x + p, y) - p; }));
		// The second image's left columns hold the marker 0 in every other pair.
		seconds.push_back(byteImage([p](int x, int y) { return p % 2 && x < p % 7 ? 0 : texture(x, y + p / 3) + (x * p) % 11; }));
		seconds.back()->setMask(std::make_shared<IntensityMask>(5121, 0.0));
		EXPECT_TRUE(SimilarityMeasureWrapper::readsMemoryOnly(*firsts.back()));
	}
	const int threads = omp_get_max_threads();
	for (const int mode : {2, 3, 4, 5})
	{
		SCOPED_TRACE(mode);
		SimilarityMeasureWrapper wrapper(nullptr, nullptr, mode);
		wrapper.setPatchSize(5);
		std::vector<double> alone(kPairs);
		std::vector<int> aloneCounts(kPairs);
		for (int p = 0; p < kPairs; ++p)
		{
			wrapper.setImage1(firsts[size_t(p)].get());
			wrapper.setImage2(seconds[size_t(p)].get());
			alone[size_t(p)] = wrapper.compute(nullptr, &aloneCounts[size_t(p)]);
		}
		wrapper.setImage1(nullptr);
		wrapper.setImage2(nullptr);
		for (const int n : {1, 3, 8})
		{
			SCOPED_TRACE(::testing::Message() << n << " threads");
			omp_set_num_threads(n);
			std::vector<double> shared(kPairs, -7.0);
			std::vector<int> counts(kPairs, -1);
#pragma omp parallel for schedule(static)
			for (int p = 0; p < kPairs; ++p)
				shared[size_t(p)] = wrapper.compute(firsts[size_t(p)].get(), seconds[size_t(p)].get(), &counts[size_t(p)]);
			EXPECT_EQ(shared, alone);
			EXPECT_EQ(counts, aloneCounts);
		}
		omp_set_num_threads(threads);
	}
	// Without a first image nothing is compared, and the count says so.
	SimilarityMeasureWrapper wrapper(nullptr, nullptr, 2);
	int count = -1;
	EXPECT_EQ(wrapper.compute(nullptr, seconds[0].get(), &count), 0.0);
	EXPECT_EQ(count, 0);
}

TEST(SimilarityMeasureWrapper, SettingsRoundTripAndRefuseWhatIsNoWholeNumber)
{
	SimilarityMeasureWrapper wrapper(nullptr, nullptr, 2);
	wrapper.setPatchSize(7);
	wrapper.enableMasks(true, false);
	Properties written;
	wrapper.configuration(&written);
	SimilarityMeasureWrapper copy(nullptr, nullptr, 0);
	copy.configure(&written);
	EXPECT_EQ(copy.mode(), 2);
	EXPECT_EQ(copy.patchSize(), 7);
	EXPECT_TRUE(copy.maskEnabled(1));
	EXPECT_FALSE(copy.maskEnabled(2));

	Properties bad;
	bad.setParam("mode", std::string("NCC"));
	copy.configure(&bad);
	EXPECT_EQ(copy.mode(), 2);
}

// A mode naming no measure used to be taken: every comparison then scored 0,
// an optimiser moved nothing and the run still reported success.
TEST(SimilarityMeasureWrapper, RefusesAModeNamingNoMeasureAndAPatchUnderOnePixel)
{
	struct Case
	{
		const char* key;
		int value;
	};
	for (const Case& c : {Case{"mode", 9}, Case{"mode", -1}, Case{"patchSize", 0}, Case{"patchSize", -4}})
	{
		SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
		SimilarityMeasureWrapper wrapper(nullptr, nullptr, 3);
		wrapper.setPatchSize(5);
		Properties bad;
		bad.setParam(c.key, c.value);
		SettingRefusals::Collector collector;
		wrapper.configure(&bad);
		ASSERT_EQ(collector.refusals().size(), 1u);
		EXPECT_EQ(collector.refusals()[0].key, c.key);
		EXPECT_EQ(wrapper.mode(), 3);
		EXPECT_EQ(wrapper.patchSize(), 5);
		ASSERT_NE(wrapper.measure(), nullptr);
	}
}

}    // namespace
}    // namespace Talvoren
