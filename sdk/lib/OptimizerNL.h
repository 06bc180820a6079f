#pragma once

#include "sdk/lib/Optimizer.h"

namespace Talvoren {

/// An optimiser over the NLopt library. The method is given by NLopt's
/// algorithm number: 34 BOBYQA (the default), 28 Nelder–Mead, 0 DIRECT, or
/// any other of NLopt's numbers.
///
/// BOBYQA needs at least two free parameters; with one it runs Nelder–Mead
/// instead, which works in one dimension. Methods that need derivatives are
/// refused for a cost function that gives none (`CostFunction::providesGradient`). Global methods (DIRECT and its
/// kind) search within bounds; without bounds they search within ten steps
/// (step 1 unless set) of the start on either side. They end on their
/// evaluation budget, time or parameter tolerance; the cost tolerances apply
/// to local methods only.
class OptimizerNL : public Optimizer
{
public:
	enum Type : int
	{
		Direct = 0,
		NelderMead = 28,
		Bobyqa = 34
	};

	OptimizerNL(int dimension, int type = Bobyqa, CostFunction* cost = nullptr, std::vector<std::string> names = {});

	int type() const { return m_type; }
	/// Refused (level-3 warning) for a number that is no NLopt method.
	bool setType(int type);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// Whether NLopt's method of that number needs the cost's gradient.
	static bool needsGradient(int type);

protected:
	RunResult run(std::vector<double>& x) override;
	std::string refusal() const override;

private:
	int m_type;
};

}    // namespace Talvoren
