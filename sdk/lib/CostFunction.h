#pragma once

namespace Talvoren {

/// Something an optimiser can minimise or maximise: a value of n parameters.
class CostFunction
{
public:
	virtual ~CostFunction() = default;

	/// The cost at x (n values). When `gradient` is not null the caller asks
	/// for the n partial derivatives too; a cost without derivatives leaves
	/// it alone and is used with derivative-free methods only.
	virtual double evaluate(int n, const double* x, double* gradient) = 0;

	/// Whether `evaluate` fills the gradient when asked. Optimisation
	/// methods that need derivatives refuse a cost without them.
	virtual bool providesGradient() const { return false; }
};

}    // namespace Talvoren
