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

/// Rosenbrock's function with its derivatives.
class GradientCost : public CostFunction
{
public:
	double evaluate(int, const double* x, double* gradient) override
	{
		if (gradient)
		{
			gradient[0] = -400.0 * x[0] * (x[1] - x[0] * x[0]) - 2.0 * (1.0 - x[0]);
			gradient[1] = 200.0 * (x[1] - x[0] * x[0]);
		}
		return rosenbrock(x);
	}
	bool providesGradient() const override { return true; }
};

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

// NLopt's derivative-based methods with a cost that gives no gradient stop
// at the start and call that convergence: they are refused before the first
// evaluation, naming the method and the cost.
TEST(OptimizerNL, RefusesMethodsTheCostCannotServeAndReportsNLoptFailures)
{
	for (int type : {11 /* LD_LBFGS */, 24 /* LD_MMA */, 40 /* LD_SLSQP */, 21 /* GD_MLSL */})
	{
		SCOPED_TRACE(type);
		EXPECT_TRUE(OptimizerNL::needsGradient(type));
		FunctionCost cost(rosenbrock);
		OptimizerNL optimizer(2, type, &cost);
		double x[2] = {-1.2, 1.0};
		Log::CaptureSink log;
		EXPECT_FALSE(optimizer.execute(x));
		EXPECT_EQ(cost.calls, 0);
		EXPECT_EQ(x[0], -1.2);
		EXPECT_EQ(x[1], 1.0);
		ASSERT_EQ(log.entries(Log::Error).size(), 1u);
		const std::string message = log.entries(Log::Error)[0].message;
		EXPECT_NE(message.find(std::to_string(type) + " ("), std::string::npos) << message;
		EXPECT_NE(message.find("FunctionCost"), std::string::npos) << message;
		EXPECT_EQ(optimizer.stopReason(), message);
	}
	for (int type : {int(OptimizerNL::Bobyqa), int(OptimizerNL::NelderMead), int(OptimizerNL::Direct), 25 /* LN_COBYLA */})
	{
		EXPECT_FALSE(OptimizerNL::needsGradient(type)) << type;
	}

	// With derivatives the same method runs.
	GradientCost withGradient;
	OptimizerNL lbfgs(2, 11, &withGradient);
	lbfgs.setRelativeTolerance(1e-12);
	double x[2] = {-1.2, 1.0};
	ASSERT_TRUE(lbfgs.execute(x));
	EXPECT_NEAR(x[0], 1.0, 1e-4);
	EXPECT_NEAR(x[1], 1.0, 1e-4);

	// Bounds that cross (or are no number) are refused before any run, from
	// the setter and from the settings alike.
	FunctionCost cost(rosenbrock);
	OptimizerNL bounded(2, OptimizerNL::Bobyqa, &cost, {"x", "y"});
	{
		Log::CaptureSink log(Log::Warning);
		EXPECT_FALSE(bounded.setBounds({-1, 3}, {1, 2}));
		EXPECT_FALSE(bounded.setBounds({-1, std::nan("")}, {1, 2}));
		Properties crossed;
		crossed.setParam("lowerBounds", std::vector<double>{-1, 3});
		crossed.setParam("upperBounds", std::vector<double>{1, 2});
		bounded.configure(&crossed);
		EXPECT_TRUE(bounded.lowerBounds().empty());
		ASSERT_EQ(log.count(Log::Warning), 3u);
		EXPECT_NE(log.entries(Log::Warning)[0].message.find("\"y\""), std::string::npos);
	}

	// A run NLopt itself fails (a method that needs a sub-method it was not
	// given) reports false, keeping the best point it evaluated.
	for (int type : {38 /* G_MLSL */, 39 /* G_MLSL_LDS */})
	{
		SCOPED_TRACE(type);
		FunctionCost failing(rosenbrock);
		OptimizerNL optimizer(2, type, &failing);
		optimizer.setBounds({-2, -2}, {2, 2});
		double y[2] = {-1.2, 1.0};
		EXPECT_FALSE(optimizer.execute(y));
		EXPECT_EQ(optimizer.stopReason().rfind("failed", 0), 0u) << optimizer.stopReason();
		EXPECT_DOUBLE_EQ(rosenbrock(y), optimizer.bestCost());
	}
}
