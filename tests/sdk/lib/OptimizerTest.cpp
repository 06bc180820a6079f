#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/OptimizerNL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Talvoren;

namespace {

class FunctionCost : public CostFunction
{
public:
	explicit FunctionCost(std::function<double(const double*)> f) : m_f(std::move(f)) {}
	double evaluate(int n, const double* x, double*) override
	{
		++calls;
		lastN = n;
		return m_f(x);
	}
	int calls = 0;
	int lastN = -1;

private:
	std::function<double(const double*)> m_f;
};

double rosenbrock(const double* x)
{
	return 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2);
}

}    // namespace

TEST(OptimizerNL, RosenbrockReachesItsMinimum)
{
	for (int type : {OptimizerNL::Bobyqa, OptimizerNL::NelderMead})
	{
		SCOPED_TRACE(type);
		FunctionCost cost(rosenbrock);
		OptimizerNL optimizer(2, type, &cost, {"x", "y"});
		optimizer.setMaxEvaluations(20000);
		optimizer.setRelativeTolerance(1e-12);
		optimizer.setSteps({0.5, 0.5});
		double x[2] = {-1.2, 1.0};
		ASSERT_TRUE(optimizer.execute(x));
		EXPECT_NEAR(x[0], 1.0, 1e-4);
		EXPECT_NEAR(x[1], 1.0, 1e-4);
		EXPECT_DOUBLE_EQ(optimizer.initialCost(), 24.2);
		EXPECT_LT(optimizer.bestCost(), 1e-8);
		EXPECT_EQ(optimizer.numberOfEvaluations(), cost.calls);
		EXPECT_EQ(cost.lastN, 2);
		EXPECT_FALSE(optimizer.wasCanceled());
	}
	FunctionCost cost(rosenbrock);
	OptimizerNL global(2, OptimizerNL::Direct, &cost);
	global.setBounds({-2, -2}, {2, 2});
	global.setMaxEvaluations(3000);
	double x[2] = {-1.2, 1.0};
	ASSERT_TRUE(global.execute(x));
	EXPECT_LT(global.bestCost(), 1e-2);
}

TEST(OptimizerNL, SelectionDirectionAndOneFreeParameter)
{
	// Only y is free: x keeps its start and y finds x² (the valley floor).
	FunctionCost cost(rosenbrock);
	OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
	EXPECT_EQ(optimizer.selection(), (std::vector<bool>{true, true}));
	ASSERT_TRUE(optimizer.setSelection({false, true}));
	EXPECT_EQ(optimizer.numberOfSelected(), 1);
	optimizer.setRelativeTolerance(1e-10);
	double x[2] = {0.5, 3.0};
	ASSERT_TRUE(optimizer.execute(x));
	EXPECT_EQ(x[0], 0.5);
	EXPECT_NEAR(x[1], 0.25, 1e-4);

	// Maximising a bump within bounds.
	FunctionCost bump([](const double* v) { return 3.0 - std::pow(v[0] - 2.0, 2) - std::pow(v[1] + 1.0, 2) - std::pow(v[2], 2); });
	OptimizerNL up(3, OptimizerNL::Bobyqa, &bump);
	up.setMinimize(false);
	up.setBounds({-5, -5, 1}, {5, 5, 5});
	up.setRelativeTolerance(1e-10);
	double y[3] = {0, 0, 3};
	ASSERT_TRUE(up.execute(y));
	EXPECT_NEAR(y[0], 2.0, 1e-4);
	EXPECT_NEAR(y[1], -1.0, 1e-4);
	EXPECT_NEAR(y[2], 1.0, 1e-6);    // held at its bound
	EXPECT_NEAR(up.bestCost(), 2.0, 1e-6);
	EXPECT_GT(up.bestCost(), up.initialCost());

	// Nothing selected: one evaluation, x unchanged.
	ASSERT_TRUE(up.setSelection({false, false, false}));
	double z[3] = {1, 2, 3};
	ASSERT_TRUE(up.execute(z));
	EXPECT_EQ(up.numberOfEvaluations(), 1);
	EXPECT_EQ(z[2], 3.0);

	// Wrong lengths are refused and change nothing; no cost function, no run.
	Log::CaptureSink log(Log::Warning);
	EXPECT_FALSE(up.setSelection({true}));
	EXPECT_FALSE(up.setSteps({1, 2}));
	EXPECT_FALSE(up.setBounds({0}, {}));
	EXPECT_EQ(log.count(Log::Warning), 3u);
	EXPECT_EQ(up.selection().size(), 3u);
	OptimizerNL none(2);
	double w[2] = {1, 2};
	EXPECT_FALSE(none.execute(w));
	EXPECT_EQ(w[1], 2.0);
}

TEST(OptimizerNL, CancellingKeepsTheBestSoFar)
{
	Progress progress;
	FunctionCost* self = nullptr;
	FunctionCost cost([&](const double* x) {
		// The user cancels during the 30th evaluation.
		if (self->calls == 30)
			progress.cancel();
		return rosenbrock(x);
	});
	self = &cost;
	OptimizerNL optimizer(2, OptimizerNL::NelderMead, &cost);
	optimizer.setProgress(&progress);
	optimizer.setMaxEvaluations(5000);
	double x[2] = {-1.2, 1.0};
	ASSERT_TRUE(optimizer.execute(x));
	EXPECT_TRUE(optimizer.wasCanceled());
	EXPECT_EQ(cost.calls, 30);
	EXPECT_LT(optimizer.bestCost(), optimizer.initialCost());
	EXPECT_DOUBLE_EQ(rosenbrock(x), optimizer.bestCost());
}

TEST(OptimizerNL, ConfigurationRoundTrips)
{
	OptimizerNL a(3, OptimizerNL::NelderMead);
	a.setMinimize(false);
	a.setMaxEvaluations(321);
	a.setMaxTime(2.5);
	a.setRelativeTolerance(1e-7);
	a.setAbsoluteTolerance(1e-3);
	a.setRelativeCostTolerance(1e-9);
	a.setAbsoluteCostTolerance(0.25);
	a.setSteps({0.1, 0.2, 0.3});
	a.setBounds({-1, -2, -3}, {1, 2, 3});
	a.setSelection({true, false, true});
	Properties written;
	a.configuration(&written);

	OptimizerNL b(3);
	b.configure(&written);
	EXPECT_EQ(b.type(), OptimizerNL::NelderMead);
	EXPECT_FALSE(b.minimize());
	EXPECT_EQ(b.maxEvaluations(), 321);
	EXPECT_EQ(b.selection(), (std::vector<bool>{true, false, true}));
	EXPECT_EQ(b.upperBounds(), (std::vector<double>{1, 2, 3}));
	Properties again;
	b.configuration(&again);
	EXPECT_EQ(again, written);

	// A selection of another length is refused; an unknown method too.
	Properties wrong;
	wrong.setParam("selection", std::vector<int>{1, 0});
	wrong.setParam("type", 9999);
	Log::CaptureSink log(Log::Warning);
	b.configure(&wrong);
	EXPECT_EQ(b.selection(), (std::vector<bool>{true, false, true}));
	EXPECT_EQ(b.type(), OptimizerNL::NelderMead);
	EXPECT_EQ(log.count(Log::Warning), 2u);
}
