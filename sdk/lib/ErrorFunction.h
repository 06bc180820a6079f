#pragma once

#include <vector>

namespace Talvoren {

/// A judge of the current state of an optimisation beside its cost: it
/// measures a few errors (a landmark distance, an angle, ...) and turns
/// them into a penalty on the cost. An optimiser with an error function
/// hands every cost through `penalize(cost, {})` and asks `evaluateError`
/// right afterwards for the errors behind that penalty.
class ErrorFunction
{
public:
	virtual ~ErrorFunction() = default;

	/// The current errors (one value per term; the provider's own order).
	virtual void evaluateError(std::vector<double>& errors) = 0;

	/// The cost penalised by `errors`, or by errors the function measures
	/// itself when `errors` is empty.
	virtual double penalize(double cost, const std::vector<double>& errors) = 0;

	/// A factor in [0, 1] from errors and their allowed ranges (same order):
	/// 1 while every |error| lies within its range; beyond it each term
	/// contributes exp(−(|error|/range − 1)²), and the factor is the product.
	/// A range ≤ 0 (or a missing one) penalises nothing; an error that is no
	/// number against a positive range gives 0.
	static double errorsToMultPenalty(const std::vector<double>& errors, const std::vector<double>& ranges);
};

}    // namespace Talvoren
