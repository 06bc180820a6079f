#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/ErrorFunction.h"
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

TEST(OptimizerNL, AGlobalSearchIsNotEndedByItsCostTolerance)
{
	// A gentle slope the first cells improve on a little, and a narrow deep
	// well away from every early cell centre: only a search that goes on
	// past its first small gains finds the well.
	auto slopeAndWell = [](const double* v) {
		return 10.0 + 0.02 * (v[0] + v[1]) - 9.0 * std::exp(-(std::pow(v[0] - 7.3, 2) + std::pow(v[1] + 6.1, 2)) / 0.8);
	};
	struct Case
	{
		const char* what;
		double relTolF, absTolF;
	};
	const Case cases[] = {
		{"no cost tolerance", 0.0, 0.0},
		{"relative cost tolerance", 0.07, 0.0},
		{"absolute cost tolerance", 0.0, 0.5},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		FunctionCost cost(slopeAndWell);
		OptimizerNL global(2, OptimizerNL::Direct, &cost);
		global.setBounds({-10, -10}, {10, 10});
		global.setMaxEvaluations(800);
		global.setRelativeCostTolerance(c.relTolF);
		global.setAbsoluteCostTolerance(c.absTolF);
		double x[2] = {0.0, 0.0};
		ASSERT_TRUE(global.execute(x));
		EXPECT_LT(global.bestCost(), 2.0);
		EXPECT_NEAR(x[0], 7.3, 0.5);
		EXPECT_NEAR(x[1], -6.1, 0.5);
	}

	// A local method still stops on a small relative gain.
	FunctionCost loose(rosenbrock), tight(rosenbrock);
	OptimizerNL early(2, OptimizerNL::NelderMead, &loose), late(2, OptimizerNL::NelderMead, &tight);
	early.setRelativeCostTolerance(0.5);
	late.setRelativeTolerance(1e-10);
	double a[2] = {-1.2, 1.0}, b[2] = {-1.2, 1.0};
	ASSERT_TRUE(early.execute(a));
	ASSERT_TRUE(late.execute(b));
	EXPECT_LT(early.numberOfEvaluations() * 3, late.numberOfEvaluations());
	EXPECT_GT(early.bestCost(), 1e-3);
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

// A cost that finds it cannot evaluate (the GPU program is gone, say)
// ends the run; the value it returned then must not become the best.
TEST(OptimizerNL, ACostThatCannotEvaluateEndsTheRunWithTheBestBeforeIt)
{
	struct Case
	{
		int type;
		int failingCall;    // 1: the start itself cannot be evaluated
		bool extended;
	};
	for (const Case& c : {Case{OptimizerNL::Bobyqa, 25, false}, Case{OptimizerNL::NelderMead, 1, false}, Case{OptimizerNL::Bobyqa, 40, true},
	                      Case{OptimizerNL::Direct, 12, false}})
	{
		SCOPED_TRACE(::testing::Message() << "method " << c.type << ", failing at call " << c.failingCall << (c.extended ? ", extended" : ""));
		OptimizerNL* running = nullptr;
		FunctionCost* self = nullptr;
		FunctionCost cost([&](const double* x) {
			if (self->calls == c.failingCall)
			{
				running->abort();
				return -1e9;    // would win every comparison if it were kept
			}
			return rosenbrock(x);
		});
		self = &cost;
		OptimizerNL optimizer(2, c.type, &cost);
		running = &optimizer;
		optimizer.setMaxEvaluations(5000);
		optimizer.setBounds({-3.0, -3.0}, {3.0, 3.0});
		if (c.extended)
			optimizer.setMode(1, 0.5, 4);
		double x[2] = {-1.2, 1.0};
		const double start = rosenbrock(x);
		EXPECT_TRUE(optimizer.execute(x));
		EXPECT_TRUE(optimizer.wasAborted());
		EXPECT_FALSE(optimizer.wasCanceled());
		EXPECT_EQ(cost.calls, c.failingCall);
		EXPECT_EQ(optimizer.numberOfEvaluations(), c.failingCall - 1);
		if (c.failingCall == 1)
		{
			EXPECT_EQ(x[0], -1.2);
			EXPECT_EQ(x[1], 1.0);
		}
		else
		{
			EXPECT_LE(optimizer.bestCost(), start);
			EXPECT_DOUBLE_EQ(rosenbrock(x), optimizer.bestCost());
		}

		// The next run is not aborted by the last one's request.
		cost.calls = -1000000;
		double again[2] = {-1.2, 1.0};
		EXPECT_TRUE(optimizer.execute(again));
		EXPECT_FALSE(optimizer.wasAborted());
		EXPECT_GT(optimizer.numberOfEvaluations(), c.failingCall);
		EXPECT_LT(optimizer.bestCost(), start);
	}
	// Outside a run there is nothing to end.
	FunctionCost cost(rosenbrock);
	OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
	optimizer.abort();
	double x[2] = {-1.2, 1.0};
	EXPECT_TRUE(optimizer.execute(x));
	EXPECT_FALSE(optimizer.wasAborted());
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

	// A selection of another length is refused; an unknown method too; a
	// negative budget too (it read as "no limit" before). Each names its key.
	Properties wrong;
	wrong.setParam("selection", std::vector<int>{1, 0});
	wrong.setParam("type", 9999);
	wrong.setParam("maxEval", -5);
	wrong.setParam("maxTime", -1.0);
	Log::CaptureSink log(Log::Warning);
	SettingRefusals::Collector collector;
	b.configure(&wrong);
	EXPECT_EQ(b.selection(), (std::vector<bool>{true, false, true}));
	EXPECT_EQ(b.type(), OptimizerNL::NelderMead);
	EXPECT_EQ(b.maxEvaluations(), 321);
	EXPECT_EQ(b.maxTime(), 2.5);
	EXPECT_EQ(log.count(Log::Warning), 4u);
	std::vector<std::string> keys;
	for (const SettingRefusals::Refusal& r : collector.refusals())
		keys.push_back(r.key);
	EXPECT_EQ(keys, (std::vector<std::string>{"maxEval", "maxTime", "selection", "type"}));
}

// Steps and tolerances no run can use are refused by the settings, naming the
// key: a first step of 0 makes the method refuse to start, and a tolerance
// every step meets ends the run at its first step with the start as result.
TEST(OptimizerNL, StepsAndTolerancesNoRunCanUseAreRefused)
{
	struct Case
	{
		const char* key;
		std::string value;
	};
	const std::vector<Case> cases = {
		{"step", "0 1"},       {"step", "-1 1"},       {"step", "nan 1"},   {"step", "1 inf"},   {"absTolX", "1e308"},
		{"absTolX", "-1"},     {"absTolF", "1e7"},     {"relTolX", "1"},    {"relTolF", "inf"},  {"relTolX", "-0.5"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		OptimizerNL optimizer(2, OptimizerNL::Bobyqa);
		optimizer.setSteps({0.5, 0.5});
		Properties before;
		optimizer.configuration(&before);
		Properties given;
		given.setParamText(c.key, c.value);
		Log::CaptureSink log(Log::Warning);
		SettingRefusals::Collector collector;
		optimizer.configure(&given);
		ASSERT_EQ(collector.refusals().size(), 1u);
		EXPECT_EQ(collector.refusals()[0].key, c.key);
		EXPECT_EQ(collector.refusals()[0].scope, SettingRefusals::AnyData) << "known wrong before any data is read";
		Properties after;
		optimizer.configuration(&after);
		EXPECT_EQ(after, before) << "a refused value keeps the previous one";
	}
	// Values within range are taken.
	OptimizerNL optimizer(2, OptimizerNL::Bobyqa);
	Properties fine;
	fine.setParamText("step", "0.25 4");
	fine.setParamText("absTolX", "1e6");
	fine.setParamText("relTolF", "0.5");
	SettingRefusals::Collector collector;
	optimizer.configure(&fine);
	EXPECT_TRUE(collector.isClean());
	EXPECT_EQ(optimizer.steps(), (std::vector<double>{0.25, 4}));
	EXPECT_EQ(optimizer.absoluteTolerance(), 1e6);
}

// A method that throws on its settings (a step of 0 set by code) ends the run
// with its progress task closed: the optimiser may outlive the reporter, and
// a task left open reached into the reporter once it was gone.
TEST(OptimizerNL, ARunThatThrowsClosesItsProgressTask)
{
	FunctionCost cost(rosenbrock);
	OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
	optimizer.setSteps({0.0, 1.0});
	{
		struct Events : Progress
		{
			int started = 0, finished = 0;
			void onTaskStarted(const Task&) override { ++started; }
			void onTaskFinished(const Task&) override { ++finished; }
		} progress;
		optimizer.setProgress(&progress);
		double x[2] = {-1.2, 1.0};
		EXPECT_ANY_THROW(optimizer.execute(x));
		EXPECT_EQ(progress.started, 1);
		EXPECT_EQ(progress.finished, 1);
		EXPECT_EQ(progress.currentTask(), nullptr);
	}
	// The reporter is gone; the optimiser is destroyed after it, as an
	// algorithm is after the host's progress.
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

TEST(ErrorFunction, ErrorsBecomeAFactorThatFallsOnlyBeyondTheirRanges)
{
	const double nan = std::nan("");
	struct Case
	{
		const char* what;
		std::vector<double> errors, ranges;
		double factor;
	};
	const Case cases[] = {
		{"nothing", {}, {}, 1.0},
		{"within the range", {0.5, -1.0}, {1.0, 1.0}, 1.0},
		{"twice the range", {2.0}, {1.0}, std::exp(-1.0)},
		{"negative errors count by size", {-3.0}, {1.0}, std::exp(-4.0)},
		{"terms multiply", {2.0, 4.0}, {1.0, 2.0}, std::exp(-2.0)},
		{"range 0 penalises nothing", {100.0}, {0.0}, 1.0},
		{"negative range penalises nothing", {100.0}, {-1.0}, 1.0},
		{"a missing range penalises nothing", {1.0, 100.0}, {2.0}, 1.0},
		{"no number against a range", {nan}, {1.0}, 0.0},
		{"no number without a range", {nan}, {0.0}, 1.0},
		{"far beyond stays at 0 or above", {1e10}, {1.0}, 0.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		EXPECT_NEAR(ErrorFunction::errorsToMultPenalty(c.errors, c.ranges), c.factor, 1e-12);
	}
}

namespace {

/// Penalises the distance of parameter 0 from 1 beyond 0.5, from the last
/// point the cost saw, and counts how it is called.
class DistanceFromOne : public ErrorFunction
{
public:
	explicit DistanceFromOne(const double* last) : m_last(last) {}
	void evaluateError(std::vector<double>& errors) override
	{
		++evaluated;
		errors = {std::abs(*m_last - 1.0), 7.0};
	}
	double penalize(double cost, const std::vector<double>& errors) override
	{
		++penalized;
		emptyLists += errors.empty() ? 1 : 0;
		std::vector<double> e = errors;
		if (e.empty())
		{
			evaluateError(e);
			--evaluated;    // measured for the penalty, not asked for
		}
		return cost * errorsToMultPenalty(e, {0.5});
	}
	int evaluated = 0, penalized = 0, emptyLists = 0;

private:
	const double* m_last;
};

}    // namespace

TEST(OptimizerNL, AnErrorFunctionPenalisesEveryCostAndTheBestEvaluationsErrorsAreKept)
{
	// Maximise 10 − (x − 3)² − y²: the bare optimum x = 3 lies 2 beyond the
	// allowed 0.5 around 1, so the penalty pulls the optimum back toward 1.
	double last = 0.0;
	FunctionCost cost([&](const double* x) {
		last = x[0];
		return 10.0 - std::pow(x[0] - 3.0, 2) - x[1] * x[1];
	});
	DistanceFromOne judge(&last);
	OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
	optimizer.setMinimize(false);
	optimizer.setRelativeTolerance(1e-10);
	optimizer.setErrorFunction(&judge);
	EXPECT_TRUE(optimizer.errors().empty());
	double x[2] = {0.0, 0.5};
	ASSERT_TRUE(optimizer.execute(x));
	EXPECT_EQ(judge.penalized, optimizer.numberOfEvaluations());
	EXPECT_EQ(judge.emptyLists, judge.penalized);
	EXPECT_EQ(judge.evaluated, optimizer.numberOfEvaluations());
	EXPECT_GT(x[0], 1.5);
	EXPECT_LT(x[0], 2.9);
	ASSERT_EQ(optimizer.errors().size(), 2u);
	EXPECT_DOUBLE_EQ(optimizer.error(0), std::abs(x[0] - 1.0));
	EXPECT_EQ(optimizer.error(1), 7.0);
	EXPECT_EQ(optimizer.error(2), 0.0);
	EXPECT_EQ(Optimizer::errorName(0), "Error");
	const double bare = 10.0 - std::pow(x[0] - 3.0, 2) - x[1] * x[1];
	EXPECT_NEAR(optimizer.bestCost(), bare * ErrorFunction::errorsToMultPenalty({x[0] - 1.0}, {0.5}), 1e-12);

	// Without it again, the errors of the next run are empty.
	optimizer.setErrorFunction(nullptr);
	double y[2] = {0.0, 0.5};
	ASSERT_TRUE(optimizer.execute(y));
	EXPECT_TRUE(optimizer.errors().empty());
	EXPECT_NEAR(y[0], 3.0, 1e-3);
}

TEST(OptimizerNL, AnExtendedSearchRestartsAroundTheStartAndKeepsTheBestOfAllRuns)
{
	// Two valleys along x: a shallow one at −2 (the start's) and the deepest at 3.
	auto twoValleys = [](const double* v) {
		return -std::exp(-std::pow(v[0] + 2.0, 2)) - 2.0 * std::exp(-std::pow(v[0] - 3.0, 2)) + 0.01 * v[1] * v[1];
	};
	struct Case
	{
		const char* what;
		int mode;
		double range;
		int count;
		bool reachesDeepest;
	};
	const Case cases[] = {
		{"one run", 0, 0.0, 0, false},
		{"count 1 runs once", 1, 6.0, 1, false},
		{"range 0 runs once", 1, 0.0, 8, false},
		{"sixteen starts within 6", 1, 6.0, 16, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		FunctionCost cost(twoValleys);
		OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
		optimizer.setSteps({0.5, 0.5});
		ASSERT_TRUE(optimizer.setMode(c.mode, c.range, c.count, false));
		optimizer.setStudySeed(42);
		double x[2] = {-2.2, 0.3};
		ASSERT_TRUE(optimizer.execute(x));
		EXPECT_NEAR(x[0], c.reachesDeepest ? 3.0 : -2.0, 0.05);
		EXPECT_DOUBLE_EQ(twoValleys(x), optimizer.bestCost());
	}

	// The same seed gives the same search; the mode must be 0 or 1.
	std::vector<double> found;
	for (int run = 0; run < 2; ++run)
	{
		FunctionCost cost(twoValleys);
		OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
		optimizer.setMode(1, 6.0, 4);
		optimizer.setStudySeed(7);
		double x[2] = {-2.2, 0.3};
		optimizer.execute(x);
		found.push_back(x[0]);
		found.push_back(double(optimizer.numberOfEvaluations()));
	}
	EXPECT_EQ(found[0], found[2]);
	EXPECT_EQ(found[1], found[3]);
	Log::CaptureSink log(Log::Warning);
	OptimizerNL optimizer(2);
	EXPECT_FALSE(optimizer.setMode(2, 1.0, 3));
	EXPECT_FALSE(optimizer.setMode(1, std::nan(""), 3));
	EXPECT_EQ(optimizer.mode(), 0);
	EXPECT_EQ(log.count(Log::Warning), 2u);
}

TEST(OptimizerNL, AConfirmedRunClimbsFromALesserOptimumWithinItsRangeAndStaysOnTheBest)
{
	// Along x a lesser optimum at 0 beside the best one at 1.6 (a barrier
	// between them); far away at -5 one better still, out of reach.
	auto valleys = [](const double* v) {
		return -std::exp(-8.0 * v[0] * v[0]) - 1.2 * std::exp(-8.0 * std::pow(v[0] - 1.6, 2)) - 3.0 * std::exp(-8.0 * std::pow(v[0] + 5.0, 2)) +
		       0.05 * v[1] * v[1];
	};
	struct Case
	{
		const char* what;
		double start, range;
		std::vector<bool> axes;
		int rounds;
		double ends;
		bool moreRuns;
	};
	const Case cases[] = {
		{"no confirmation", 0.2, 0.0, {}, 2, 0.0, false},
		{"the lesser optimum within the range", 0.2, 2.0, {true, false}, 2, 1.6, true},
		{"only the other axis confirmed", 0.2, 2.0, {false, true}, 2, 0.0, true},
		{"no round", 0.2, 2.0, {true, false}, 0, 0.0, false},
		{"already on the best nearby", 1.5, 2.0, {true, true}, 2, 1.6, true},
	};
	int plainEvaluations = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		FunctionCost cost(valleys);
		OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
		optimizer.setSteps({0.3, 0.3});
		optimizer.setAbsoluteTolerance(1e-4);
		ASSERT_TRUE(optimizer.setConfirmation(c.range, c.axes, c.rounds));
		double x[2] = {c.start, 0.3};
		ASSERT_TRUE(optimizer.execute(x));
		EXPECT_NEAR(x[0], c.ends, 0.02);
		EXPECT_NEAR(x[1], 0.0, 0.02);
		EXPECT_DOUBLE_EQ(valleys(x), optimizer.bestCost());
		EXPECT_DOUBLE_EQ(valleys(std::vector<double>{c.start, 0.3}.data()), optimizer.initialCost());
		if (c.range == 0.0)
			plainEvaluations = optimizer.numberOfEvaluations();
		if (c.moreRuns)
			EXPECT_GT(optimizer.numberOfEvaluations(), plainEvaluations);
	}

	// The runs share the evaluation budget (the start's evaluation beside
	// it); a run whose confirmation the budget cut short says it stopped at
	// the limit, not that it converged.
	for (int budget : {5, 30, 60, 5000})
	{
		SCOPED_TRACE(budget);
		FunctionCost cost(valleys);
		OptimizerNL optimizer(2, OptimizerNL::Bobyqa, &cost);
		optimizer.setSteps({0.3, 0.3});
		optimizer.setMaxEvaluations(budget);
		optimizer.setConfirmation(2.0, {true, true}, 2);
		double x[2] = {0.2, 0.3};
		ASSERT_TRUE(optimizer.execute(x));
		EXPECT_LE(optimizer.numberOfEvaluations(), budget + 1);
		EXPECT_EQ(cost.calls, optimizer.numberOfEvaluations());
		const std::string reason = optimizer.stopReason();
		// The smallest budget cannot see the confirmation through, the
		// largest always does.
		if (budget == 5)
		{
			EXPECT_GE(optimizer.numberOfEvaluations(), budget);
		}
		if (budget == 5000)
		{
			EXPECT_LT(optimizer.numberOfEvaluations(), budget);
		}
		if (optimizer.numberOfEvaluations() >= budget)
		{
			EXPECT_EQ(reason, "stopped at the limit of " + std::to_string(budget) + " evaluations while confirming the best point");
		}
		else
		{
			EXPECT_NE(reason.find("confirmed about the best point"), std::string::npos) << reason;
			EXPECT_EQ(reason.find("limit"), std::string::npos) << reason;
		}
	}

	// A confirmation of a parameter count that does not fit, or of a range
	// that is no number, is refused and keeps none.
	Log::CaptureSink log(Log::Warning);
	OptimizerNL optimizer(2);
	EXPECT_FALSE(optimizer.setConfirmation(1.0, {true}, 2));
	EXPECT_FALSE(optimizer.setConfirmation(std::nan(""), {true, true}, 2));
	EXPECT_EQ(optimizer.confirmationRange(), 0.0);
	EXPECT_EQ(log.count(Log::Warning), 2u);
}

namespace {

class StepCounter : public Progress
{
public:
	void onTaskProgress(const Task&) override { ++reports; }
	int reports = 0;
};

}    // namespace

TEST(OptimizerNL, ProgressForImprovementsOnlyAndLoggingLevels)
{
	for (bool better : {false, true})
	{
		SCOPED_TRACE(better);
		StepCounter progress;
		FunctionCost cost(rosenbrock);
		OptimizerNL optimizer(2, OptimizerNL::NelderMead, &cost);
		optimizer.setProgress(&progress);
		optimizer.setProgressBetter(better);
		optimizer.setMaxEvaluations(200);
		optimizer.setLogging(better ? 1 : 0, 1);
		Log::CaptureSink log(Log::Diagnostic);
		double x[2] = {-1.2, 1.0};
		ASSERT_TRUE(optimizer.execute(x));
		if (better)
		{
			EXPECT_GT(progress.reports, 0);
			EXPECT_LT(progress.reports, optimizer.numberOfEvaluations() / 2);
			EXPECT_EQ(log.count(Log::Info), 1u);    // the summary
			EXPECT_GT(log.count(Log::Diagnostic), 3u);    // the improvements
		}
		else
		{
			EXPECT_GE(progress.reports, optimizer.numberOfEvaluations() - 1);
			EXPECT_EQ(log.count(Log::Info), 0u);
		}
	}
}
