#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasure.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"
#include "tests/sdk/gl/GlTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace Talvoren {
namespace {

constexpr int kSimilarityMeasureSize = 24;

struct Fixture
{
	std::vector<float> a, b, g, w;

	template <typename B>
	explicit Fixture(B ultrasound) : a(kSimilarityMeasureSize * kSimilarityMeasureSize), b(kSimilarityMeasureSize * kSimilarityMeasureSize), g(kSimilarityMeasureSize * kSimilarityMeasureSize), w(kSimilarityMeasureSize * kSimilarityMeasureSize, 1.f)
	{
		for (int y = 0; y < kSimilarityMeasureSize; ++y)
			for (int x = 0; x < kSimilarityMeasureSize; ++x)
			{
				const size_t i = size_t(y * kSimilarityMeasureSize + x);
				a[i] = float(0.5 + 0.3 * std::sin(x * 0.7) * std::cos(y * 0.4));
				g[i] = float(std::abs(std::cos(x * 0.3 + y * 0.2)));
				b[i] = ultrasound(a[i], g[i], x, y);
			}
	}

	SimilarityMeasure::Samples samples(int patch = 9) const
	{
		SimilarityMeasure::Samples s;
		s.a = a.data();
		s.b = b.data();
		s.gradient = g.data();
		s.w = w.data();
		s.width = kSimilarityMeasureSize;
		s.height = kSimilarityMeasureSize;
		s.patchSize = patch;
		return s;
	}
};

TEST(SimilarityMeasure, LargerIsBetterForEveryMode)
{
	const Fixture same([](float a, float, int, int) { return a; });
	const Fixture other([](float a, float, int x, int y) { return float(a + 0.2 * std::sin(x * 1.9 + y * 2.3)); });
	struct Case
	{
		int mode;
		double perfect;    // NaN: no fixed value for identical images
	};
	// NMI is 2 for images that determine each other; the joint entropy of
	// identical images is that of one of them, which has no fixed value.
	for (const Case c : {Case{0, 0.0}, Case{1, 0.0}, Case{2, 1.0}, Case{3, 1.0}, Case{4, 1.0}, Case{5, 2.0}, Case{6, NAN}})
	{
		auto measure = SimilarityMeasure::create(c.mode);
		ASSERT_TRUE(measure) << c.mode;
		const double best = measure->compute(same.samples());
		if (!std::isnan(c.perfect))
		{
			EXPECT_NEAR(best, c.perfect, 1e-9) << c.mode;
		}
		EXPECT_LT(measure->compute(other.samples()), best - 1e-3) << c.mode;
	}
	for (const int mode : {7, -1})
	{
		EXPECT_FALSE(SimilarityMeasure::create(mode)) << mode;
	}
}

TEST(SimilarityMeasure, SadAndNccFormulasOnAHandCase)
{
	const std::vector<float> a{0.f, 1.f, 2.f, 3.f}, b{1.f, 1.f, 4.f, 9.f}, w{1.f, 1.f, 1.f, 0.f};
	SimilarityMeasure::Samples s;
	s.a = a.data();
	s.b = b.data();
	s.w = w.data();
	s.width = 4;
	s.height = 1;
	// The fourth pair weighs nothing: |0-1| + |1-1| + |2-4| over 3.
	EXPECT_NEAR(SimilarityMeasure::create(0)->compute(s), -1.0, 1e-12);
	EXPECT_NEAR(SimilarityMeasure::create(1)->compute(s), -5.0 / 3.0, 1e-12);
	// a = 0, 1, 2 against b = 1, 1, 4: means 1 and 2; covariance 3, variances 2 and 6.
	EXPECT_NEAR(SimilarityMeasure::create(2)->compute(s), 3.0 / std::sqrt(12.0), 1e-12);
}

TEST(LC2, ALinearCombinationOfIntensityAndGradientScoresOne)
{
	const Fixture combined([](float a, float g, int, int) { return 2.f * a - 0.5f * g + 0.1f; });
	double weight = 0.0;
	std::vector<float> perPixel;
	const auto s = combined.samples();
	EXPECT_NEAR(LC2::compute(9, kSimilarityMeasureSize, kSimilarityMeasureSize, s.a, s.b, s.gradient, s.w, &perPixel, &weight), 1.0, 1e-6);
	EXPECT_GT(weight, 0.0);
	ASSERT_EQ(perPixel.size(), size_t(kSimilarityMeasureSize * kSimilarityMeasureSize));
	EXPECT_NEAR(perPixel[size_t(kSimilarityMeasureSize * kSimilarityMeasureSize / 2)], 1.0, 1e-6);

	// Noise unrelated to the intensity explains little.
	const Fixture noise([](float, float, int x, int y) { return float(std::fmod(std::sin(x * 12.9898 + y * 78.233) * 43758.5453, 1.0)); });
	const auto n = noise.samples();
	EXPECT_LT(LC2::compute(9, kSimilarityMeasureSize, kSimilarityMeasureSize, n.a, n.b, n.gradient, n.w, nullptr, &weight), 0.5);

	// Nothing weighed: value and weight 0.
	std::vector<float> none(kSimilarityMeasureSize * kSimilarityMeasureSize, 0.f);
	EXPECT_EQ(LC2::compute(9, kSimilarityMeasureSize, kSimilarityMeasureSize, s.a, s.b, s.gradient, none.data(), nullptr, &weight), 0.0);
	EXPECT_EQ(weight, 0.0);
}

// A smooth blob on a flat background: in most patches the intensity varies
// by a few units of its last digit (variance 1e-15 and less). Moments summed
// over the image and differenced cancel there, giving such patches any value
// up to 1; taken about each patch's means they agree with the GPU's.
class LC2Gpu : public Test::GlTest
{
protected:
	void checkFlatPatches(bool masked);
};

// Also under a fan-shaped mask whose outside holds values far from the
// inside's, as a rendered frame's does: patches across its edge count only
// the pixels inside.
TEST_F(LC2Gpu, FlatPatchesGetTheSameValueOnTheCpuAsOnTheGpu)
{
	for (const bool masked : {false, true})
	{
		SCOPED_TRACE(masked ? "under a fan-shaped mask" : "every pixel counted");
		checkFlatPatches(masked);
	}
}

void LC2Gpu::checkFlatPatches(bool masked)
{
	constexpr int size = 64;
	auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(5126, size, size, 1, 4));
	float* p = image->pointer();
	for (int y = 0; y < size; ++y)
		for (int x = 0; x < size; ++x)
		{
			const double dx = x - 20.0, dy = y - 24.0, sigma = 6.0;
			const double blob = 0.6 * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));
			const double speckle = std::fmod(std::abs(std::sin(x * 12.9898 + y * 78.233) * 43758.5453), 1.0);
			float* v = p + (static_cast<size_t>(y) * size + x) * 4;
			v[0] = static_cast<float>(0.2 + blob);
			v[1] = static_cast<float>(0.5 * blob + 0.2 * speckle);
			v[2] = static_cast<float>(blob * std::sqrt(dx * dx + dy * dy) / (sigma * sigma));
			v[3] = 1.0f;
			const double fx = x - 32.0, fy = y + 12.0;
			if (masked && (fx * fx + fy * fy > 70.0 * 70.0 || std::abs(fx) > 0.8 * fy))
			{
				v[0] = 7.5f;
				v[1] = 0.0f;
				v[2] = 3.0f;
				v[3] = 0.0f;
			}
		}
	std::vector<float> cpu;
	double cpuWeight = 0.0;
	const double cpuValue = [&] {
		std::vector<float> channels[4];
		for (int k = 0; k < 4; ++k)
			for (int i = 0; i < size * size; ++i)
				channels[k].push_back(p[i * 4 + k]);
		return LC2::compute(9, size, size, channels[0].data(), channels[1].data(), channels[2].data(), channels[3].data(), &cpu, &cpuWeight);
	}();

	SharedImage shared(std::static_pointer_cast<MemImage>(image));
	SimilarityMeasureLC2_GPU gpu;
	double gpuWeight = 0.0;
	const double gpuValue = gpu.compute(shared, &gpuWeight);
	auto perPixel = gpu.computePerPixel(shared);
	ASSERT_TRUE(perPixel && perPixel->mem());
	const auto* g = static_cast<const float*>(perPixel->mem()->data());
	double worst = 0.0;
	int worstPixel = -1;
	for (int i = 0; i < size * size; ++i)
		if (std::abs(cpu[size_t(i)] - g[i]) > worst)
		{
			worst = std::abs(cpu[size_t(i)] - g[i]);
			worstPixel = i;
		}
	EXPECT_LT(worst, 1e-3) << "pixel (" << worstPixel % size << ", " << worstPixel / size << "): CPU " << cpu[size_t(worstPixel)] << ", GPU "
						   << g[worstPixel];
	EXPECT_NEAR(cpuValue, gpuValue, 1e-3);
	EXPECT_NEAR(cpuWeight, gpuWeight, 1e-3 * cpuWeight);
}

}    // namespace
}    // namespace Talvoren
