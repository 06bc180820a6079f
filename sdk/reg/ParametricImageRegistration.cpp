#include "sdk/reg/ParametricImageRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"

#include <cstring>

namespace Talvoren {

ParametricImageRegistration::ParametricImageRegistration(SharedImageSet& fixed, SharedImageSet& moving) : m_fixed(fixed), m_moving(moving) {}

ParametricImageRegistration::~ParametricImageRegistration() = default;

bool ParametricImageRegistration::setOptimizer(std::shared_ptr<Optimizer> optimizer)
{
	if (optimizer && optimizer->dimension() != numberOfParameters())
	{
		Log::logf(Log::Warning, "ParametricImageRegistration", "An optimiser of {} parameters cannot run a registration of {}.",
		          optimizer->dimension(), numberOfParameters());
		return false;
	}
	m_optimizer = std::move(optimizer);
	return true;
}

bool ParametricImageRegistration::compute()
{
	const int n = numberOfParameters();
	m_parameters.assign(size_t(n), 0.0);
	m_failure.clear();
	if (m_fixed.empty() || m_moving.empty() || !prepare())
		return false;
	if (!m_optimizer)
		m_optimizer = std::make_shared<OptimizerNL>(n, OptimizerNL::Bobyqa);
	if (m_optimizer->steps().empty())
		m_optimizer->setSteps(defaultSteps());
	m_optimizer->setMinimize(false);
	m_optimizer->setCostFunction(this);
	// A method this cost cannot serve (one that needs gradients) would
	// leave the images where they are and look like a registration that
	// found nothing better.
	if (const std::string why = m_optimizer->refusal(); !why.empty())
	{
		m_failure = why;
		Log::log(Log::Error, "ParametricImageRegistration", why);
		m_optimizer->setCostFunction(nullptr);
		return false;
	}

	m_initialPoses.clear();
	for (int i = 0; i < m_moving.size(); ++i)
		m_initialPoses.push_back(m_moving.matrix(i));
	m_evaluated.clear();
	m_repeats = 0;
	m_failure.clear();
	std::vector<double> x(size_t(n), 0.0);
	const bool ran = m_optimizer->execute(x.data());
	m_optimizer->setCostFunction(nullptr);
	if (m_repeats > 0)
		Log::logf(Log::Diagnostic, "ParametricImageRegistration", "{} of {} evaluations were of parameters evaluated before.", m_repeats,
		          m_evaluated.size() + size_t(m_repeats));
	m_evaluated.clear();
	// A method that failed, or a run that was cancelled, found no pose: its
	// best point so far would read as the registration's result. The moving
	// set keeps its pose, and the parameters beyond it go back to theirs.
	if (!ran || m_optimizer->wasCanceled())
	{
		m_failure = m_optimizer->wasCanceled() ? std::string("the optimisation was cancelled")
		                                       : "the optimisation ended without a result (" + m_optimizer->stopReason() + ")";
		const std::vector<double> zero(size_t(n), 0.0);
		applyParameters(zero.data());
		return false;
	}

	applyParameters(x.data());
	const Eigen::Matrix4d change = poseFor(x.data());
	for (int i = 0; i < m_moving.size(); ++i)
		m_moving.setMatrix(change * m_initialPoses[size_t(i)], i);
	m_parameters = x;
	return true;
}

double ParametricImageRegistration::evaluate(int n, const double* x, double*)
{
	const int focus = std::max(0, m_moving.focus());
	applyParameters(x);
	// The same parameters give the same similarity: the images do not change
	// during a `compute`, the parameters beyond the pose are applied above.
	const size_t bytes = size_t(std::max(n, 0)) * sizeof(double);
	for (const auto& [parameters, value] : m_evaluated)
		if (parameters.size() == size_t(std::max(n, 0)) && std::memcmp(parameters.data(), x, bytes) == 0)
		{
			++m_repeats;
			return value;
		}
	const double value = similarity(poseFor(x) * m_initialPoses[size_t(focus)]);
	m_evaluated.emplace_back(std::vector<double>(x, x + std::max(n, 0)), value);
	return value;
}

}    // namespace Talvoren
