#include "sdk/reg/ParametricImageRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"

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
		Log::log(Log::Error, "ParametricImageRegistration", why);
		m_optimizer->setCostFunction(nullptr);
		return false;
	}

	m_initialPoses.clear();
	for (int i = 0; i < m_moving.size(); ++i)
		m_initialPoses.push_back(m_moving.matrix(i));
	std::vector<double> x(size_t(n), 0.0);
	m_optimizer->execute(x.data());
	m_optimizer->setCostFunction(nullptr);

	applyParameters(x.data());
	const Eigen::Matrix4d change = poseFor(x.data());
	for (int i = 0; i < m_moving.size(); ++i)
		m_moving.setMatrix(change * m_initialPoses[size_t(i)], i);
	m_parameters = x;
	return true;
}

double ParametricImageRegistration::evaluate(int, const double* x, double*)
{
	const int focus = std::max(0, m_moving.focus());
	applyParameters(x);
	return similarity(poseFor(x) * m_initialPoses[size_t(focus)]);
}

}    // namespace Talvoren
