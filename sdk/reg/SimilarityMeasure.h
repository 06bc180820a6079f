#pragma once

#include <cstddef>
#include <memory>

namespace Talvoren {

/// One image similarity over paired samples with weights (0 leaves a pixel
/// out). Every measure follows one sign convention: larger is better, so
/// that an optimiser maximises all of them alike; differences come out
/// negated. The formulas are written in docs/conventions.md.
class SimilarityMeasure
{
public:
	virtual ~SimilarityMeasure() = default;

	/// `a`, `b` and `w` hold `n` values each; 0.0 when no weight is positive.
	virtual double compute(const float* a, const float* b, const float* w, std::size_t n) const = 0;

	/// The measure of a wrapper mode, or null for a mode that holds none yet.
	static std::unique_ptr<SimilarityMeasure> create(int mode);
};

}    // namespace Talvoren
