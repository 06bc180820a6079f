#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/Optimizer.h"

#include <memory>

namespace Talvoren {

/// An algorithm whose run is an optimisation of its own cost: it is the cost
/// function of the optimiser it holds. The optimiser is set from outside (a
/// dialog, a caller with its own parameter layout) or made on demand by
/// `createDefaultOptimizer`; it is shared, so one caller may keep it after
/// the algorithm is gone.
class OptimizingAlgorithm
    : public Algorithm
    , public CostFunction
{
public:
	Optimizer* optimizer() const { return m_optimizer.get(); }
	std::shared_ptr<Optimizer> sharedOptimizer() const { return m_optimizer; }
	void setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }

	/// A fresh optimiser fitting the algorithm's parameter layout; null
	/// when the algorithm has none of its own.
	virtual std::shared_ptr<Optimizer> createDefaultOptimizer() const { return nullptr; }

protected:
	std::shared_ptr<Optimizer> m_optimizer;
};

}    // namespace Talvoren
