#pragma once

#include "sdk/core/Configurable.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class CostFunction;
class ErrorFunction;
class Progress;

/// Finds the parameters that minimise (or maximise) a cost function.
///
/// The optimiser works on a fixed number of parameters; a selection (one
/// flag per parameter) says which of them it may change, the others keep the
/// values handed to `execute`. Steps, bounds and the stopping rules are
/// settings (see docs/formats.md for their keys); the method itself is the
/// subclass's (`OptimizerNL`). A run reports to a `Progress` and stops, keeping
/// the best parameters found so far, when that progress is cancelled.
class Optimizer : public Configurable
{
public:
	/// `cost` is not owned and may be set later; `names` is empty or one name
	/// per parameter.
	explicit Optimizer(int dimension, CostFunction* cost = nullptr, std::vector<std::string> names = {});
	~Optimizer() override;
	Optimizer(const Optimizer&) = delete;
	Optimizer& operator=(const Optimizer&) = delete;

	int dimension() const { return m_dimension; }
	/// One name per parameter ("Parameter 1", ... unless given).
	const std::vector<std::string>& parameterNames() const { return m_names; }
	/// Refused (level-3 warning) unless there is one name per parameter.
	bool setParameterNames(std::vector<std::string> names);

	CostFunction* costFunction() const { return m_cost; }
	void setCostFunction(CostFunction* cost) { m_cost = cost; }

	/// One flag per parameter; unselected parameters stay fixed.
	const std::vector<bool>& selection() const { return m_selection; }
	/// Refused (level-3 warning) unless it holds one flag per parameter.
	bool setSelection(std::vector<bool> selection);
	int numberOfSelected() const;

	bool minimize() const { return m_minimize; }
	void setMinimize(bool minimize) { m_minimize = minimize; }

	/// Initial step per parameter; empty leaves the choice to the method.
	const std::vector<double>& steps() const { return m_steps; }
	bool setSteps(std::vector<double> steps);
	/// Bounds per parameter; empty means unbounded. Refused (level-3
	/// warning naming the parameter) when a lower bound lies above its upper
	/// one or a bound is no number.
	const std::vector<double>& lowerBounds() const { return m_lower; }
	const std::vector<double>& upperBounds() const { return m_upper; }
	bool setBounds(std::vector<double> lower, std::vector<double> upper);
	/// Where every run of the owner starts, when the owner knows it before a
	/// run (parameters taken relative to a pose start at 0); empty when not
	/// known. Bounds read by `configure` that leave it out are refused: the
	/// method would start from a clamped point, and the run would end where
	/// it began.
	const std::vector<double>& knownStart() const { return m_knownStart; }
	void setKnownStart(std::vector<double> start) { m_knownStart = std::move(start); }

	/// Stopping rules; 0 switches one off. The run ends at the first that holds.
	int maxEvaluations() const { return m_maxEval; }
	void setMaxEvaluations(int count) { m_maxEval = count < 0 ? 0 : count; }
	double maxTime() const { return m_maxTime; }
	void setMaxTime(double seconds) { m_maxTime = seconds > 0.0 ? seconds : 0.0; }
	double relativeTolerance() const { return m_relTolX; }
	void setRelativeTolerance(double tolerance) { m_relTolX = tolerance; }
	double absoluteTolerance() const { return m_absTolX; }
	void setAbsoluteTolerance(double tolerance) { m_absTolX = tolerance; }
	double relativeCostTolerance() const { return m_relTolF; }
	void setRelativeCostTolerance(double tolerance) { m_relTolF = tolerance; }
	double absoluteCostTolerance() const { return m_absTolF; }
	void setAbsoluteCostTolerance(double tolerance) { m_absTolF = tolerance; }

	/// Where runs report; not owned, may be null.
	void setProgress(Progress* progress) { m_progress = progress; }
	Progress* progress() const { return m_progress; }
	void setProgressText(std::string text) { m_progressText = std::move(text); }
	const std::string& progressText() const { return m_progressText; }

	/// A judge of the run's states beside the cost (not owned, may be null):
	/// every cost becomes `penalize(cost, {})`, and the errors behind that
	/// penalty (`evaluateError` right afterwards) are kept for the best
	/// evaluation.
	void setErrorFunction(ErrorFunction* function) { m_errorFunction = function; }
	ErrorFunction* errorFunction() const { return m_errorFunction; }
	/// The errors of the best evaluation of the last run (empty without an
	/// error function); `error(i)` is entry i, 0 when there is none.
	const std::vector<double>& errors() const { return m_bestErrors; }
	double error(int index) const;
	/// The name of error i: "Error" for index 0, "Error i" for the others.
	static std::string errorName(int index);

	/// How a run searches: mode 0 runs the method once from x; mode 1 (an
	/// extended search) runs it `count` times, first from x and then from
	/// starts drawn uniformly within ±`range` of x on every selected
	/// parameter (drawn from `studySeed`), keeping the best of all. A mode 1
	/// with a count below 2 or a range that is not positive runs once.
	/// `logStarts` logs each start's best cost (level 2).
	bool setMode(int mode, double range = 0.0, int count = 0, bool logStarts = false);
	int mode() const { return m_mode; }
	double searchRange() const { return m_searchRange; }
	int searchCount() const { return m_searchCount; }
	unsigned studySeed() const { return m_studySeed; }
	void setStudySeed(unsigned seed) { m_studySeed = seed; }

	/// A local search confirmed about its end (in search mode 0): after the
	/// method's run, it runs again from the best point and from that point
	/// moved by -`range` and +`range` along each selected parameter flagged
	/// in `axes`, each run afresh (its first steps as set); when one of
	/// them ends better more than a tenth of `range` away, the next round
	/// starts about the new best, at most `rounds` rounds. All runs share
	/// the evaluation budget (`maxEvaluations`). A run stopped in a local optimum within `range` of a
	/// better one, or short of its optimum, climbs on; one on the best
	/// optimum nearby stays. A range that is not positive, no flagged axis
	/// or 0 rounds switches it off (the default).
	bool setConfirmation(double range, std::vector<bool> axes, int rounds = 2);
	double confirmationRange() const { return m_confirmRange; }
	const std::vector<bool>& confirmationAxes() const { return m_confirmAxes; }
	int confirmationRounds() const { return m_confirmRounds; }

	/// Progress reports only evaluations that improve on the best cost.
	void setProgressBetter(bool better) { m_progressBetter = better; }
	bool progressBetter() const { return m_progressBetter; }
	/// Level 0 keeps the run quiet (its summary at level 1); level 1 or more
	/// logs the summary at level 2 and every `interval`-th improvement at
	/// level 1 (interval 1: all of them).
	void setLogging(int level, int interval = 1);
	int loggingLevel() const { return m_logLevel; }
	int loggingInterval() const { return m_logInterval; }

	/// Optimises from x (dimension values) and writes the best parameters
	/// found back into x, also when the run was cancelled or the method failed.
	/// Returns false, changing nothing, without a cost function or x, or when
	/// the method cannot work with the cost (`refusal`); returns false, with
	/// the best parameters in x, when the method itself failed.
	bool execute(double* x);

	/// Costs of the last run: at the start and the best one found.
	double initialCost() const { return m_initialCost; }
	double bestCost() const { return m_bestCost; }
	int numberOfEvaluations() const { return m_evaluations; }
	/// Whether the last run was stopped through its progress.
	bool wasCanceled() const { return m_canceled; }
	/// Ends the current run from inside the cost function, for a cost that
	/// cannot be evaluated: the value of the evaluation that asked is
	/// discarded, and the run ends with the best parameters found before it
	/// (the start when there were none). Without a run it does nothing.
	void abort();
	/// Whether the last run was ended by `abort`.
	bool wasAborted() const { return m_aborted; }
	/// Why the last run ended, as the method words it.
	const std::string& stopReason() const { return m_stopReason; }

	/// Why the method cannot run with the current cost function and
	/// settings; empty when it can. Asked before the first evaluation.
	virtual std::string refusal() const { return {}; }

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

protected:
	/// Thrown by `evaluateCost` when the run's progress was cancelled.
	struct Canceled
	{
	};
	/// Thrown by `evaluateCost` when the cost function asked for `abort`.
	struct Aborted
	{
	};

	/// How a run of the method ended: its stop reason, and whether the method
	/// failed (invalid settings, no memory, an exception) instead of stopping.
	struct RunResult
	{
		std::string reason;
		bool failed = false;
	};

	/// Runs the method from x (all parameters), evaluating through `evaluateCost`.
	virtual RunResult run(std::vector<double>& x) = 0;

	/// The confirmation runs about the best point (`setConfirmation`);
	/// true when the method failed in one of them.
	bool confirm();

	/// The evaluations the method's current run may spend (0: no limit):
	/// the budget, or what a confirmation left of it.
	int runEvaluationLimit() const { return m_runMaxEval > 0 ? m_runMaxEval : m_maxEval; }

	/// The cost at x (all parameters), counted and compared with the best so
	/// far; throws Canceled when the progress asks to stop.
	double evaluateCost(const double* x, double* gradient);

	/// Whether `a` is a better cost than `b` in the current direction (NaN never is).
	bool isBetter(double a, double b) const;

private:
	int m_dimension;
	CostFunction* m_cost;
	std::vector<std::string> m_names;
	std::vector<bool> m_selection;
	bool m_minimize = true;
	std::vector<double> m_steps, m_lower, m_upper;
	std::vector<double> m_knownStart;
	int m_maxEval = 1000;
	double m_maxTime = 0.0;
	double m_relTolX = 1e-6, m_absTolX = 0.0, m_relTolF = 0.0, m_absTolF = 0.0;
	Progress* m_progress = nullptr;
	std::string m_progressText = "Optimizing...";
	ErrorFunction* m_errorFunction = nullptr;
	int m_mode = 0;
	double m_searchRange = 0.0;
	int m_searchCount = 0;
	bool m_logStarts = false;
	unsigned m_studySeed = 0;
	double m_confirmRange = 0.0;
	std::vector<bool> m_confirmAxes;
	int m_confirmRounds = 0;
	int m_runMaxEval = 0;
	bool m_progressBetter = false;
	int m_logLevel = 0;
	int m_logInterval = 1;
	int m_improvements = 0;
	std::vector<double> m_bestErrors;

	// State of the current or last run.
	struct RunState;
	std::unique_ptr<RunState> m_run;
	double m_initialCost = 0.0;
	double m_bestCost = 0.0;
	std::vector<double> m_bestX;
	int m_evaluations = 0;
	bool m_canceled = false;
	bool m_aborted = false;
	bool m_abortRequested = false;
	std::string m_stopReason;
};

}    // namespace Talvoren
