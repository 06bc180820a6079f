#include "sdk/reg/SimilarityMeasure.h"

#include "sdk/reg/LC2.h"

#include <cmath>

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
		const float *a = s.a, *b = s.b, *w = s.w;
		const std::size_t n = s.size();
		double sw = 0.0, sa = 0.0, sb = 0.0;
		for (std::size_t i = 0; i < n; ++i)
			if (w[i] > 0.f)
			{
				sw += w[i];
				sa += w[i] * double(a[i]);
				sb += w[i] * double(b[i]);
			}
		if (sw <= 0.0)
			return 0.0;
		const double ma = sa / sw, mb = sb / sw;
		double cab = 0.0, caa = 0.0, cbb = 0.0;
		for (std::size_t i = 0; i < n; ++i)
			if (w[i] > 0.f)
			{
				const double da = a[i] - ma, db = b[i] - mb;
				cab += w[i] * da * db;
				caa += w[i] * da * da;
				cbb += w[i] * db * db;
			}
		// A constant image correlates with nothing.
		return caa > 0.0 && cbb > 0.0 ? cab / std::sqrt(caa * cbb) : 0.0;
	}
};

class LinearCorrelationOfLinearCombination : public SimilarityMeasure
{
public:
	double compute(const Samples& s) const override
	{
		return LC2::compute(s.patchSize, s.width, s.height, s.a, s.b, s.gradient, s.w, nullptr, nullptr);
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
	case 4:
		return std::make_unique<LinearCorrelationOfLinearCombination>();
	default:
		return nullptr;
	}
}

}    // namespace Talvoren
