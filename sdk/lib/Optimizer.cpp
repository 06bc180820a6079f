#include "sdk/lib/Optimizer.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/ErrorFunction.h"
#include "sdk/lib/OptimizerSettingMeanings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

namespace Talvoren {

namespace {

const char* const category = "Optimizer";
const double maxAbsoluteTolerance = 1e6;

/// Lists of per-parameter values are either empty or one value per parameter.
bool fitsDimension(size_t size, int dimension, bool emptyAllowed)
{
	return (emptyAllowed && size == 0) || size == static_cast<size_t>(dimension);
}

void refuse(const char* what, size_t size, int dimension)
{
	Log::logf(Log::Warning, category, "{} holds {} values but the optimizer has {} parameters; ignoring it.", what, size, dimension);
}

}    // namespace

struct Optimizer::RunState
{
	std::unique_ptr<Progress::Task> task;
};

Optimizer::Optimizer(int dimension, CostFunction* cost, std::vector<std::string> names)
	: m_dimension(std::max(dimension, 0))
	, m_cost(cost)
	, m_selection(static_cast<size_t>(m_dimension), true)
{
	for (int i = 0; i < m_dimension; ++i)
		m_names.push_back("Parameter " + std::to_string(i + 1));
	if (!names.empty())
		setParameterNames(std::move(names));
}

Optimizer::~Optimizer() = default;

bool Optimizer::setParameterNames(std::vector<std::string> names)
{
	if (!fitsDimension(names.size(), m_dimension, false))
	{
		refuse("The list of parameter names", names.size(), m_dimension);
		return false;
	}
	m_names = std::move(names);
	return true;
}

bool Optimizer::setSelection(std::vector<bool> selection)
{
	if (!fitsDimension(selection.size(), m_dimension, false))
	{
		refuse("The parameter selection", selection.size(), m_dimension);
		return false;
	}
	m_selection = std::move(selection);
	return true;
}

int Optimizer::numberOfSelected() const
{
	return static_cast<int>(std::count(m_selection.begin(), m_selection.end(), true));
}

bool Optimizer::setSteps(std::vector<double> steps)
{
	if (!fitsDimension(steps.size(), m_dimension, true))
	{
		refuse("The list of steps", steps.size(), m_dimension);
		return false;
	}
	m_steps = std::move(steps);
	return true;
}

bool Optimizer::setBounds(std::vector<double> lower, std::vector<double> upper)
{
	if (!fitsDimension(lower.size(), m_dimension, true) || !fitsDimension(upper.size(), m_dimension, true))
	{
		refuse("A list of bounds", std::max(lower.size(), upper.size()), m_dimension);
		return false;
	}
	for (const auto* list : {&lower, &upper})
		for (size_t i = 0; i < list->size(); ++i)
			if (std::isnan((*list)[i]))
			{
				Log::logf(Log::Warning, category, "A bound of \"{}\" is no number; ignoring the bounds.", m_names[i]);
				return false;
			}
	for (size_t i = 0; i < lower.size() && i < upper.size(); ++i)
		if (!(lower[i] <= upper[i]))
		{
			Log::logf(Log::Warning, category, "The bounds of \"{}\" run from {} to {}: the lower one must not lie above the upper one; ignoring them.",
					  m_names[i], lower[i], upper[i]);
			return false;
		}
	m_lower = std::move(lower);
	m_upper = std::move(upper);
	return true;
}

double Optimizer::error(int index) const
{
	return index >= 0 && static_cast<size_t>(index) < m_bestErrors.size() ? m_bestErrors[static_cast<size_t>(index)] : 0.0;
}

std::string Optimizer::errorName(int index)
{
	return index == 0 ? std::string("Error") : "Error " + std::to_string(index);
}

bool Optimizer::setMode(int mode, double range, int count, bool logStarts)
{
	if (mode != 0 && mode != 1)
	{
		Log::logf(Log::Warning, category, "{} is no search mode (0 single run, 1 extended search); keeping mode {}.", mode, m_mode);
		return false;
	}
	if (mode == 1 && (!std::isfinite(range) || count < 0))
	{
		Log::logf(Log::Warning, category, "An extended search needs a finite range and a count of at least 0 (given {} and {}); keeping mode {}.", range,
		          count, m_mode);
		return false;
	}
	m_mode = mode;
	m_searchRange = mode == 1 ? range : 0.0;
	m_searchCount = mode == 1 ? count : 0;
	m_logStarts = logStarts;
	return true;
}

bool Optimizer::setConfirmation(double range, std::vector<bool> axes, int rounds)
{
	if (!fitsDimension(axes.size(), m_dimension, true))
	{
		refuse("The list of confirmation axes", axes.size(), m_dimension);
		return false;
	}
	if (!std::isfinite(range))
	{
		Log::logf(Log::Warning, category, "A confirmation range must be a finite number (given {}); keeping {}.", range, m_confirmRange);
		return false;
	}
	m_confirmRange = range;
	m_confirmAxes = std::move(axes);
	m_confirmRounds = std::max(rounds, 0);
	return true;
}

void Optimizer::setLogging(int level, int interval)
{
	m_logLevel = std::max(level, 0);
	m_logInterval = std::max(interval, 1);
}

bool Optimizer::isBetter(double a, double b) const
{
	if (std::isnan(a))
		return false;
	if (std::isnan(b))
		return true;
	return m_minimize ? a < b : a > b;
}

double Optimizer::evaluateCost(const double* x, double* gradient)
{
	if (m_run && m_run->task && m_run->task->wasCanceled())
		throw Canceled{};
	double cost = m_cost->evaluate(m_dimension, x, gradient);
	if (m_abortRequested)
		throw Aborted{};
	std::vector<double> errors;
	if (m_errorFunction)
	{
		cost = m_errorFunction->penalize(cost, {});
		m_errorFunction->evaluateError(errors);
	}
	++m_evaluations;
	const bool improved = m_evaluations == 1 || isBetter(cost, m_bestCost);
	if (improved)
	{
		m_bestCost = cost;
		m_bestX.assign(x, x + m_dimension);
		m_bestErrors = std::move(errors);
		if (m_logLevel > 0 && m_evaluations > 1 && ++m_improvements % m_logInterval == 0)
			Log::logf(Log::Diagnostic, category, "Evaluation {}: cost {}", m_evaluations, cost);
	}
	if (m_run && m_run->task && (improved || !m_progressBetter))
		m_run->task->setCurrentStep(m_maxEval > 0 ? std::min(m_evaluations, m_maxEval) : m_evaluations % 100);
	return cost;
}

bool Optimizer::confirm()
{
	std::vector<int> axes;
	for (size_t i = 0; i < m_confirmAxes.size(); ++i)
		if (m_confirmAxes[i] && m_selection[i])
			axes.push_back(int(i));
	if (!(m_confirmRange > 0.0) || axes.empty())
		return false;
	const std::string firstReason = m_stopReason;
	for (int round = 0; round < m_confirmRounds; ++round)
	{
		// Every start of a round is about the best point the round began
		// with; a start that ends better makes another round worth it.
		const std::vector<double> centre = m_bestX;
		const double before = m_bestCost;
		std::vector<std::vector<double>> starts = {centre};
		for (int i : axes)
			for (double sign : {-1.0, 1.0})
			{
				starts.push_back(centre);
				starts.back()[size_t(i)] += sign * m_confirmRange;
			}
		for (std::vector<double>& from : starts)
		{
			// The runs share the budget: what is spent is gone.
			if (m_maxEval > 0 && m_evaluations >= m_maxEval)
				break;
			m_runMaxEval = m_maxEval > 0 ? m_maxEval - m_evaluations : 0;
			RunResult result = run(from);
			m_runMaxEval = 0;
			if (result.failed)
			{
				m_stopReason = std::move(result.reason);
				return true;
			}
		}
		double moved = 0.0;
		for (size_t i = 0; i < centre.size(); ++i)
			moved = std::max(moved, std::abs(m_bestX[i] - centre[i]));
		const bool better = isBetter(m_bestCost, before) && moved > 0.1 * m_confirmRange;
		Log::logf(Log::Diagnostic, category, "Confirmation round {}: {} starts, cost {} -> {}", round + 1, starts.size(), before, m_bestCost);
		if (!better)
			break;
	}
	// A confirmation cut short by the budget confirmed nothing: the run
	// says it stopped at the limit rather than that it converged.
	if (m_maxEval > 0 && m_evaluations >= m_maxEval)
		m_stopReason = fmt::format("stopped at the limit of {} evaluations while confirming the best point", m_maxEval);
	else
		m_stopReason = firstReason + ", confirmed about the best point";
	return false;
}

void Optimizer::abort()
{
	if (m_run)
		m_abortRequested = true;
}

bool Optimizer::execute(double* x)
{
	if (!m_cost || !x)
	{
		Log::log(Log::Error, category, m_cost ? "The optimizer was given no parameters." : "The optimizer has no cost function.");
		return false;
	}
	m_evaluations = 0;
	m_improvements = 0;
	m_canceled = false;
	m_aborted = false;
	m_abortRequested = false;
	m_runMaxEval = 0;
	m_bestErrors.clear();
	m_stopReason = refusal();
	if (!m_stopReason.empty())
	{
		Log::log(Log::Error, category, m_stopReason);
		return false;
	}
	m_run = std::make_unique<RunState>();
	m_run->task = std::make_unique<Progress::Task>(m_progress, m_maxEval > 0 ? m_maxEval : 100, m_progressText);
	// The run's task is closed however the run ends, an exception from the
	// method or the cost included: left open, it would be closed with the
	// optimiser, perhaps after its reporter was gone.
	struct EndRun
	{
		std::unique_ptr<RunState>& run;
		~EndRun() { run.reset(); }
	} endRun{m_run};

	std::vector<double> start(x, x + m_dimension);
	bool failed = false;
	try
	{
		m_initialCost = evaluateCost(start.data(), nullptr);
		if (numberOfSelected() == 0)
			m_stopReason = "no parameter is selected";
		else if (m_mode == 1 && m_searchCount >= 2 && m_searchRange > 0.0)
		{
			// Every start runs the method afresh; the best evaluation of all
			// of them stands, whichever start found it.
			std::mt19937 random(m_studySeed);
			std::uniform_real_distribution<double> offset(-m_searchRange, m_searchRange);
			for (int s = 0; s < m_searchCount && !failed; ++s)
			{
				std::vector<double> from(x, x + m_dimension);
				if (s > 0)
					for (int i = 0; i < m_dimension; ++i)
						if (m_selection[static_cast<size_t>(i)])
							from[static_cast<size_t>(i)] += offset(random);
				RunResult result = run(from);
				m_stopReason = std::move(result.reason);
				failed = result.failed;
				if (m_logStarts)
					Log::logf(Log::Info, category, "Start {} of {}: best cost so far {}", s + 1, m_searchCount, m_bestCost);
			}
		}
		else
		{
			RunResult result = run(start);
			m_stopReason = std::move(result.reason);
			failed = result.failed;
			if (!failed)
				failed = confirm();
		}
	}
	catch (const Canceled&)
	{
		m_canceled = true;
	}
	catch (const Aborted&)
	{
		m_aborted = true;
	}
	m_abortRequested = false;
	if (m_evaluations == 0)
	{
		// Cancelled before the first evaluation: nothing better is known.
		m_initialCost = m_bestCost = std::nan("");
		m_bestX.assign(x, x + m_dimension);
	}
	if (m_canceled)
		m_stopReason = "canceled";
	else if (m_aborted)
		m_stopReason = "aborted: the cost could not be evaluated";
	std::copy(m_bestX.begin(), m_bestX.end(), x);
	m_run.reset();
	Log::logf(m_logLevel > 0 ? Log::Info : Log::Diagnostic, category, "{} evaluations, cost {} -> {} ({})", m_evaluations, m_initialCost, m_bestCost,
	          m_stopReason);
	return !failed;
}

void Optimizer::configure(const Properties* properties)
{
	if (!properties)
		return;
	Configurable::configure(properties);
	// A refused value keeps the previous one. A negative budget would read
	// as "no limit" (0), the opposite of what was meant.
	const auto refuseKey = [&](const std::string& key, std::string reason, SettingRefusals::Scope scope = SettingRefusals::AnyData) {
		SettingRefusals::refuse(category, key, properties->paramText(key).value_or(""), std::move(reason), scope);
	};
	properties->param("minimize", m_minimize);
	int maxEval = m_maxEval;
	if (properties->param("maxEval", maxEval))
	{
		if (maxEval >= 0)
			setMaxEvaluations(maxEval);
		else
			refuseKey("maxEval", "it must be 0 (no limit) or more evaluations");
	}
	double maxTime = m_maxTime;
	if (properties->param("maxTime", maxTime))
	{
		if (std::isfinite(maxTime) && maxTime >= 0.0)
			setMaxTime(maxTime);
		else
			refuseKey("maxTime", "it must be 0 (no limit) or more seconds");
	}
	// Tolerances are distances: below 0 none could be met, and the run
	// would go on to its budget as if no tolerance had been given. Above
	// their range every step meets them, and the run ends at its first
	// step with the start as its result: a share of 1 is the whole of the
	// parameters or of the cost, and a million (mm, degrees or cost) is
	// beyond any parameter's reach and any cost's change.
	for (auto [key, member, relative] : {std::tuple{"relTolX", &m_relTolX, true}, std::tuple{"absTolX", &m_absTolX, false},
	                                     std::tuple{"relTolF", &m_relTolF, true}, std::tuple{"absTolF", &m_absTolF, false}})
		if (double tolerance = *member; properties->param(key, tolerance))
		{
			if (std::isfinite(tolerance) && tolerance >= 0.0 && (relative ? tolerance < 1.0 : tolerance <= maxAbsoluteTolerance))
				*member = tolerance;
			else
				refuseKey(key, relative ? "it must be a share of 0 (not used) or more and below 1"
				                        : fmt::format("it must be a finite number of 0 (not used) or more, at most {:g}", maxAbsoluteTolerance));
		}
	// One rule for every list of the block: it holds one value per
	// parameter, or it is empty, which leaves that list as the optimiser's
	// owner set it (its steps, its bounds, its selection). A list of another
	// length cannot say which parameter a value is for.
	const auto fits = [&](const char* key, size_t size) {
		if (size == 0)
			return false;
		if (fitsDimension(size, m_dimension, false))
			return true;
		// How many parameters there are may follow from the data.
		refuseKey(key,
			fmt::format("it holds {} values but there {} {} parameter{} (or leave it empty)", size, m_dimension == 1 ? "is" : "are", m_dimension,
				m_dimension == 1 ? "" : "s"),
			SettingRefusals::ThisData);
		return false;
	};
	std::vector<double> list;
	if (properties->param("step", list))
	{
		// A first step of 0 or less, or none at all, gives the method nothing
		// to move by: it refuses to run, whatever the data.
		if (std::any_of(list.begin(), list.end(), [](double s) { return !std::isfinite(s) || s <= 0.0; }))
			refuseKey("step", "each first step must be a finite number greater than 0 (or leave it empty)");
		// A first step no parameter can take throws the method's first
		// trials out of every basin: it stops where it started, as if done.
		else if (std::any_of(list.begin(), list.end(), [](double s) { return s > 1e6; }))
			refuseKey("step", "each first step must be at most 1e6 (or leave it empty)");
		else if (fits("step", list.size()))
			setSteps(list);
	}
	std::vector<double> lower, upper;
	bool hasLower = properties->param("lowerBounds", lower) && fits("lowerBounds", lower.size());
	bool hasUpper = properties->param("upperBounds", upper) && fits("upperBounds", upper.size());
	if (hasLower || hasUpper)
	{
		// Bounds that leave out the start the owner knows: the method would
		// move the start inside them and the result could not come back.
		const std::vector<double>& low = hasLower ? lower : m_lower;
		const std::vector<double>& high = hasUpper ? upper : m_upper;
		if (m_knownStart.size() == static_cast<size_t>(m_dimension))
			for (size_t i = 0; i < m_knownStart.size(); ++i)
			{
				const double start = m_knownStart[i];
				const bool belowLower = i < low.size() && start < low[i];
				const bool aboveUpper = i < high.size() && start > high[i];
				if (!belowLower && !aboveUpper)
					continue;
				const char* key = belowLower ? (hasLower ? "lowerBounds" : "upperBounds") : (hasUpper ? "upperBounds" : "lowerBounds");
				refuseKey(key, fmt::format("the bounds of \"{}\" ({:g} to {:g}) leave out its start {:g}, from which every run begins; "
				                           "bounds must hold the start",
				                          m_names[i], i < low.size() ? low[i] : -HUGE_VAL, i < high.size() ? high[i] : HUGE_VAL, start));
				hasLower = hasUpper = false;
				break;
			}
		if (hasLower || hasUpper)
			setBounds(low, high);
	}
	std::vector<int> flags;
	if (properties->param("selection", flags) && fits("selection", flags.size()))
	{
		// A flag other than 0 or 1 is no choice, and a selection of none
		// would end the run at once with the start as its result.
		if (std::any_of(flags.begin(), flags.end(), [](int f) { return f != 0 && f != 1; }) ||
			std::none_of(flags.begin(), flags.end(), [](int f) { return f == 1; }))
		{
			refuseKey("selection", "it holds 1 (optimised) or 0 (kept) for each parameter, at least one 1 (or leave it empty)");
			return;
		}
		std::vector<bool> selection;
		for (int f : flags)
			selection.push_back(f != 0);
		setSelection(selection);
	}
}

void Optimizer::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Configurable::configuration(properties);
	properties->setParam("minimize", m_minimize);
	properties->setParam("maxEval", m_maxEval);
	properties->setParam("maxTime", m_maxTime);
	properties->setParam("relTolX", m_relTolX);
	properties->setParam("absTolX", m_absTolX);
	properties->setParam("relTolF", m_relTolF);
	properties->setParam("absTolF", m_absTolF);
	properties->setParam("step", m_steps);
	properties->setParam("lowerBounds", m_lower);
	properties->setParam("upperBounds", m_upper);
	std::vector<int> flags;
	for (bool s : m_selection)
		flags.push_back(s ? 1 : 0);
	properties->setParam("selection", flags);
}

const std::vector<std::pair<std::string, std::string>>& optimizerSettingMeanings()
{
	static const std::vector<std::pair<std::string, std::string>> meanings = {
		{"minimize", "minimise the cost (0: maximise it)"},
		{"maxEval", "most cost evaluations, at least 0 (0: no limit)"},
		{"maxTime", "most seconds, at least 0 (0: no limit)"},
		{"relTolX", "stop when a step changes the parameters by less than this share of them, at least 0 (0: off)"},
		{"absTolX", "stop when a step changes the parameters by less than this, at least 0 (0: off)"},
		{"relTolF", "stop when a step changes the cost by less than this share of it, at least 0 (0: off); local methods only"},
		{"absTolF", "stop when a step changes the cost by less than this, at least 0 (0: off); local methods only"},
		{"step", "first step of each parameter, one value per parameter; empty: the owner's or the method's"},
		{"lowerBounds", "lowest value of each parameter, one value per parameter; empty: the owner's (none unless it sets them)"},
		{"upperBounds", "highest value of each parameter, one value per parameter; empty: the owner's (none unless it sets them)"},
		{"selection", "1 for each parameter the optimiser may change, 0 for one it keeps, one value per parameter; empty: the owner's"},
		{"type", "method: 34 BOBYQA, 28 Nelder-Mead, 0 DIRECT (global, within the bounds), or another number of the optimisation library"},
	};
	return meanings;
}

}    // namespace Talvoren
