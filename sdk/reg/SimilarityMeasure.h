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

	/// The values compared: `a` (the rendered or moving image), `b` (the
	/// fixed image, ultrasound for LC2), `gradient` (|∇a|, LC2 only, may be
	/// null) and `w`, `width` × `height` values each.
	struct Samples
	{
		const float* a = nullptr;
		const float* b = nullptr;
		const float* gradient = nullptr;
		const float* w = nullptr;
		int width = 0;
		int height = 0;
		int patchSize = 9;
		std::size_t size() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
	};

	/// 0.0 when no weight is positive.
	virtual double compute(const Samples& samples) const = 0;

	/// The measure of a wrapper mode, or null for a mode that holds none yet.
	static std::unique_ptr<SimilarityMeasure> create(int mode);
};

}    // namespace Talvoren
