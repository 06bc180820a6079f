#include "sdk/reg/SimilarityMeasure.h"

#include "sdk/core/MathUtils.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Talvoren {

namespace {

// The negated weighted mean of a per-pair penalty.
template <typename Penalty>
class MeanDifference : public SimilarityMeasure
{
public:
	double compute(const Samples& s) const override
	{
		double sum = 0.0, weight = 0.0;
		for (std::size_t i = 0; i < s.size(); ++i)
			if (s.w[i] > 0.f)
			{
				sum += s.w[i] * Penalty()(double(s.a[i]) - s.b[i]);
				weight += s.w[i];
			}
		return weight > 0.0 ? -sum / weight : 0.0;
	}
};

struct Absolute
{
	double operator()(double d) const { return std::abs(d); }
};

struct Squared
{
	double operator()(double d) const { return d * d; }
};

class NormalizedCrossCorrelation : public SimilarityMeasure
{
public:
	double compute(const Samples& s) const override
	{
		// Four running sums per quantity, added up at the end: one chain of
		// dependent additions would keep the processor waiting on each.
		// Pixels of weight 0 are selected out, never multiplied by 0, since
		// what lies outside a mask may be NaN.
		constexpr std::size_t L = 4;
		const float *a = s.a, *b = s.b, *w = s.w;
		const std::size_t n = s.size();
		const std::size_t blocks = n - n % L;
		double sw[L] = {}, sa[L] = {}, sb[L] = {};
		auto first = [&](std::size_t i, std::size_t l) {
			const bool in = w[i] > 0.f;
			const double wi = in ? double(w[i]) : 0.0;
			sw[l] += wi;
			sa[l] += wi * (in ? double(a[i]) : 0.0);
			sb[l] += wi * (in ? double(b[i]) : 0.0);
		};
		for (std::size_t i = 0; i < blocks; i += L)
			for (std::size_t l = 0; l < L; ++l)
				first(i + l, l);
		for (std::size_t i = blocks; i < n; ++i)
			first(i, 0);
		const double sumW = (sw[0] + sw[1]) + (sw[2] + sw[3]);
		if (sumW <= 0.0)
			return 0.0;
		const double ma = ((sa[0] + sa[1]) + (sa[2] + sa[3])) / sumW, mb = ((sb[0] + sb[1]) + (sb[2] + sb[3])) / sumW;
		double cab[L] = {}, caa[L] = {}, cbb[L] = {};
		auto second = [&](std::size_t i, std::size_t l) {
			const bool in = w[i] > 0.f;
			const double wi = in ? double(w[i]) : 0.0;
			const double da = in ? a[i] - ma : 0.0, db = in ? b[i] - mb : 0.0;
			cab[l] += wi * da * db;
			caa[l] += wi * da * da;
			cbb[l] += wi * db * db;
		};
		for (std::size_t i = 0; i < blocks; i += L)
			for (std::size_t l = 0; l < L; ++l)
				second(i + l, l);
		for (std::size_t i = blocks; i < n; ++i)
			second(i, 0);
		const double sab = (cab[0] + cab[1]) + (cab[2] + cab[3]);
		const double saa = (caa[0] + caa[1]) + (caa[2] + caa[3]);
		const double sbb = (cbb[0] + cbb[1]) + (cbb[2] + cbb[3]);
		// A constant image correlates with nothing.
		return saa > 0.0 && sbb > 0.0 ? sab / std::sqrt(saa * sbb) : 0.0;
	}
};


// The mean of the normalised cross-correlations of square patches centred
// on every weighed pixel; patches where either image is flat are left out.
class LocalCrossCorrelation : public SimilarityMeasure
{
public:
	double compute(const Samples& s) const override
	{
		const int r = std::max(0, s.patchSize / 2);
		double sum = 0.0;
		int count = 0;
		for (int y = 0; y < s.height; ++y)
			for (int x = 0; x < s.width; ++x)
			{
				if (s.w[static_cast<std::size_t>(y) * s.width + x] <= 0.f)
					continue;
				Math::Correlation patch;
				for (int v = std::max(0, y - r); v <= std::min(s.height - 1, y + r); ++v)
					for (int u = std::max(0, x - r); u <= std::min(s.width - 1, x + r); ++u)
					{
						const std::size_t i = static_cast<std::size_t>(v) * s.width + u;
						if (s.w[i] > 0.f)
							patch.add(s.a[i], s.b[i]);
					}
				const double va = patch.saa - patch.sa * patch.sa / std::max(1.0, patch.n);
				const double vb = patch.sbb - patch.sb * patch.sb / std::max(1.0, patch.n);
				if (patch.n < 3 || va <= 1e-12 * patch.n || vb <= 1e-12 * patch.n)
					continue;
				sum += patch.value();
				++count;
			}
		return count ? sum / count : 0.0;
	}
};

// A weighted joint histogram of 64 × 64 bins, each image's values spread
// over its own weighed range.
struct JointHistogram
{
	static constexpr int kBins = 64;
	std::vector<double> joint = std::vector<double>(kBins * kBins, 0.0);
	std::vector<double> a = std::vector<double>(kBins, 0.0), b = std::vector<double>(kBins, 0.0);
	double total = 0.0;

	explicit JointHistogram(const SimilarityMeasure::Samples& s)
	{
		double loA = HUGE_VAL, hiA = -HUGE_VAL, loB = HUGE_VAL, hiB = -HUGE_VAL;
		for (std::size_t i = 0; i < s.size(); ++i)
			if (s.w[i] > 0.f)
			{
				loA = std::min(loA, double(s.a[i]));
				hiA = std::max(hiA, double(s.a[i]));
				loB = std::min(loB, double(s.b[i]));
				hiB = std::max(hiB, double(s.b[i]));
			}
		auto bin = [](double v, double lo, double hi) { return hi > lo ? std::clamp(int((v - lo) / (hi - lo) * kBins), 0, kBins - 1) : 0; };
		for (std::size_t i = 0; i < s.size(); ++i)
			if (s.w[i] > 0.f)
			{
				const int ia = bin(s.a[i], loA, hiA), ib = bin(s.b[i], loB, hiB);
				joint[static_cast<std::size_t>(ia) * kBins + ib] += s.w[i];
				a[static_cast<std::size_t>(ia)] += s.w[i];
				b[static_cast<std::size_t>(ib)] += s.w[i];
				total += s.w[i];
			}
	}

	static double entropy(const std::vector<double>& histogram, double total)
	{
		double h = 0.0;
		for (const double c : histogram)
			if (c > 0.0)
				h -= c / total * std::log(c / total);
		return h;
	}
};

// (H(A) + H(B)) / H(A, B): 2 for images that determine each other, 1 for independent ones.
class NormalizedMutualInformation : public SimilarityMeasure
{
public:
	double compute(const Samples& s) const override
	{
		const JointHistogram h(s);
		if (h.total <= 0.0)
			return 0.0;
		const double joint = JointHistogram::entropy(h.joint, h.total);
		if (joint <= 0.0)
			return 0.0;
		return (JointHistogram::entropy(h.a, h.total) + JointHistogram::entropy(h.b, h.total)) / joint;
	}
};

// The negated joint entropy: the more concentrated the joint histogram, the better.
class JointHistogramEntropy : public SimilarityMeasure
{
public:
	double compute(const Samples& s) const override
	{
		const JointHistogram h(s);
		return h.total > 0.0 ? -JointHistogram::entropy(h.joint, h.total) : 0.0;
	}
};

}    // namespace

std::unique_ptr<SimilarityMeasure> SimilarityMeasure::create(int mode)
{
	switch (mode)
	{
	case 0:
		return std::make_unique<MeanDifference<Absolute>>();
	case 1:
		return std::make_unique<MeanDifference<Squared>>();
	case 2:
		return std::make_unique<NormalizedCrossCorrelation>();
	case 3:
		return std::make_unique<LocalCrossCorrelation>();
	case 4:
		// Evaluates on the CPU over samples and on the GPU over an image.
		return std::make_unique<SimilarityMeasureLC2_GPU>();
	case 5:
		return std::make_unique<NormalizedMutualInformation>();
	case 6:
		return std::make_unique<JointHistogramEntropy>();
	default:
		return nullptr;
	}
}

}    // namespace Talvoren
