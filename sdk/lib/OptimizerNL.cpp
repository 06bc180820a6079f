/*
 * Drives an NLopt method, chosen by its number, over the selected parameters of an optimiser. A
 * run packs those parameters with their steps and bounds into short vectors, and NLopt calls back
 * with trial points that are spread into a full parameter vector and scored by `evaluateCost`.
 * That call also keeps the best point, so the result travels through the base class and not
 * through NLopt's return value. Cancelling and aborting cross NLopt as its own stop exception and
 * are turned back into the base class's exceptions afterwards.
 */
#include "sdk/lib/OptimizerNL.h"

#include "sdk/core/Log.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/CostFunction.h"

#include <fmt/format.h>

#include <nlopt.hpp>

#include <cmath>
#include <string>

namespace Talvoren {

namespace {

bool isGlobal(nlopt::algorithm a)
{
	const char* name = nlopt::algorithm_name(a);
	// NLopt names its global methods "... (global, ...)".
	return name && std::string(name).find("global") != std::string::npos;
}

std::string methodName(int type)
{
	const auto algorithm = static_cast<nlopt_algorithm>(type);
	return fmt::format("{} ({}, {})", type, nlopt_algorithm_to_string(algorithm), nlopt_algorithm_name(algorithm));
}

std::string resultText(nlopt::result r)
{
	switch (r)
	{
		case nlopt::SUCCESS: return "converged";
		case nlopt::STOPVAL_REACHED: return "stop value reached";
		case nlopt::FTOL_REACHED: return "cost tolerance reached";
		case nlopt::XTOL_REACHED: return "parameter tolerance reached";
		case nlopt::MAXEVAL_REACHED: return "maximum number of evaluations reached";
		case nlopt::MAXTIME_REACHED: return "maximum time reached";
		default: return "stopped (" + std::to_string(static_cast<int>(r)) + ")";
	}
}

}    // namespace

OptimizerNL::OptimizerNL(int dimension, int type, CostFunction* cost, std::vector<std::string> names)
	: Optimizer(dimension, cost, std::move(names))
	, m_type(Bobyqa)
{
	// `m_type` already holds BOBYQA here, so a refused number leaves a valid method behind, and
	// the warning in `setType` reads an initialised value.
	setType(type);
}

bool OptimizerNL::setType(int type)
{
	if (type < 0 || type >= NLOPT_NUM_ALGORITHMS)
	{
		Log::logf(Log::Warning, "Optimizer", "{} is no optimization method; keeping method {}.", type, m_type);
		return false;
	}
	m_type = type;
	return true;
}

bool OptimizerNL::needsGradient(int type)
{
	if (type < 0 || type >= NLOPT_NUM_ALGORITHMS)
		return false;
	// NLopt describes each method as "(local|global, derivative-based |
	// derivative | no-derivative | needs sub-algorithm)".
	const std::string name = nlopt_algorithm_name(static_cast<nlopt_algorithm>(type));
	// Both tests are needed because "no-derivative" contains "derivative" as well. A name saying
	// only "needs sub-algorithm" matches neither and counts as needing no gradient.
	return name.find("derivative") != std::string::npos && name.find("no-derivative") == std::string::npos;
}

std::string OptimizerNL::refusal() const
{
	if (!needsGradient(m_type) || !costFunction() || costFunction()->providesGradient())
		return {};
	const auto& costObject = *costFunction();
	const std::string cost = Platform::demangleTypeName(typeid(costObject));
	return fmt::format("The optimization method {} needs the gradient of the cost, but the cost function {} gives none; "
					   "choose a derivative-free method such as 34 (BOBYQA) or 28 (Nelder-Mead).",
					   methodName(m_type), cost.empty() ? std::string("in use") : "\"" + cost + "\"");
}

Optimizer::RunResult OptimizerNL::run(std::vector<double>& x)
{
	// Maps NLopt's compact index to the parameter index: a selection of {true, false, true} gives
	// {0, 2} and n = 2.
	std::vector<int> free;
	for (int i = 0; i < dimension(); ++i)
		if (selection()[static_cast<size_t>(i)])
			free.push_back(i);
	const unsigned n = static_cast<unsigned>(free.size());

	// The replacement is local to this run; `m_type` keeps its number, so `type()` and the written
	// configuration still say 34.
	auto algorithm = static_cast<nlopt::algorithm>(m_type);
	if (algorithm == nlopt::LN_BOBYQA && n < 2)
		algorithm = nlopt::LN_NELDERMEAD;
	nlopt::opt opt(algorithm, n);

	std::vector<double> y(n), step(n, 1.0), lower(n, -HUGE_VAL), upper(n, HUGE_VAL);
	for (unsigned k = 0; k < n; ++k)
	{
		const size_t i = static_cast<size_t>(free[k]);
		y[k] = x[i];
		if (!steps().empty())
			step[k] = steps()[i];
		if (!lowerBounds().empty())
			lower[k] = lowerBounds()[i];
		if (!upperBounds().empty())
			upper[k] = upperBounds()[i];
		// Only a side without a finite bound is filled in: start 5 and step 0.5 give 0 to 10,
		// while a given lower bound of 3 gives 3 to 10. `abs` keeps a negative step from swapping
		// the sides.
		if (isGlobal(algorithm))
		{
			if (!std::isfinite(lower[k]))
				lower[k] = y[k] - 10.0 * std::abs(step[k]);
			if (!std::isfinite(upper[k]))
				upper[k] = y[k] + 10.0 * std::abs(step[k]);
		}
		// A start outside the bounds is moved inside: NLopt refuses it otherwise.
		y[k] = std::min(std::max(y[k], lower[k]), upper[k]);
	}
	opt.set_lower_bounds(lower);
	opt.set_upper_bounds(upper);
	// Without set steps NLopt picks its own first step; the default of 1 in `step` then only sizes
	// the box of a global search.
	if (!steps().empty())
		opt.set_initial_step(step);
	if (runEvaluationLimit() > 0)
		opt.set_maxeval(runEvaluationLimit());
	if (maxTime() > 0.0)
		opt.set_maxtime(maxTime());
	opt.set_xtol_rel(relativeTolerance());
	opt.set_xtol_abs(absoluteTolerance());
	// A global search improves in rare jumps between long stretches that find
	// nothing better, so a small gain says nothing about being done: it
	// stops on its budget and the size of its cells, never on the cost.
	if (!isGlobal(algorithm))
	{
		opt.set_ftol_rel(relativeCostTolerance());
		opt.set_ftol_abs(absoluteCostTolerance());
	}

	// `full` starts as a copy of x, so unselected parameters keep their values in every
	// evaluation. NLopt holds only a pointer to this object, which must therefore outlive
	// `optimize`.
	struct Context
	{
		OptimizerNL* self;
		const std::vector<int>* free;
		std::vector<double> full, fullGradient;
		bool canceled = false;
		bool aborted = false;
	} context{this, &free, x, std::vector<double>(x.size(), 0.0)};

	nlopt::vfunc objective = [](const std::vector<double>& v, std::vector<double>& gradient, void* data) -> double {
		auto& c = *static_cast<Context*>(data);
		for (size_t k = 0; k < v.size(); ++k)
			c.full[static_cast<size_t>((*c.free)[k])] = v[k];
		try
		{
			// NLopt passes an empty gradient when it wants none, and the cost then gets null.
			// Otherwise the cost fills one entry per parameter, and only the selected ones are
			// copied back.
			const double cost = c.self->evaluateCost(c.full.data(), gradient.empty() ? nullptr : c.fullGradient.data());
			for (size_t k = 0; k < gradient.size(); ++k)
				gradient[k] = c.fullGradient[static_cast<size_t>((*c.free)[k])];
			return cost;
		}
		catch (const Canceled&)
		{
			// The stop exception carries no reason, so the flag records which of the two it was.
			c.canceled = true;
			throw nlopt::forced_stop();
		}
		catch (const Aborted&)
		{
			c.aborted = true;
			throw nlopt::forced_stop();
		}
	};
	if (minimize())
		opt.set_min_objective(objective, &context);
	else
		opt.set_max_objective(objective, &context);

	try
	{
		double value = 0.0;
		// The final `y` is not copied into x; the best point is the one `evaluateCost` recorded.
		const nlopt::result r = opt.optimize(y, value);
		return {resultText(r), r < 0};
	}
	catch (const nlopt::forced_stop&)
	{
		if (context.canceled)
			throw Canceled{};
		if (context.aborted)
			throw Aborted{};
		return {"stopped", false};
	}
	catch (const nlopt::roundoff_limited&)
	{
		// The best point found stands; rounding only kept NLopt from improving it.
		return {"limited by rounding errors", false};
	}
	catch (const std::exception& e)
	{
		// Names the method that actually ran, which can be Nelder-Mead in place of BOBYQA.
		Log::logf(Log::Error, "Optimizer", "The optimization method {} failed: {}", methodName(static_cast<int>(algorithm)), e.what());
		return {std::string("failed: ") + e.what(), true};
	}
}

void OptimizerNL::configure(const Properties* properties)
{
	if (!properties)
		return;
	Optimizer::configure(properties);
	// Starts from the current method, so a missing key changes nothing.
	int type = m_type;
	if (properties->param("type", type))
	{
		// The range is tested before `setType` so that a bad value is reported as a refused
		// setting with its original text.
		if (type >= 0 && type < NLOPT_NUM_ALGORITHMS)
			setType(type);
		else
			SettingRefusals::refuse("Optimizer", "type", properties->paramText("type").value_or(""),
			                        fmt::format("it must be one of the optimisation methods 0 to {}; keeping {}", NLOPT_NUM_ALGORITHMS - 1, m_type),
			                        SettingRefusals::AnyData);
	}
}

void OptimizerNL::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Optimizer::configuration(properties);
	properties->setParam("type", m_type);
}

}    // namespace Talvoren
