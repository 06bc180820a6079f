/*
 * Minimizes a residual norm by damped steps, reusing buffers that init has sized. Each pass solves
 * for one candidate and either moves x to it or only raises the damping, so on return x holds the
 * last accepted point, also after cancellation.
 */
#include "sdk/lib/LevenbergMarquardt.h"

#include "sdk/core/Progress.h"

#include <cmath>

namespace Talvoren {

void LevenbergMarquardt::init(int numParameters, int numResiduals)
{
	if (numParameters <= 0 || numResiduals <= 0)
	{
		m_parameters = m_residuals = 0;
		return;
	}
	m_parameters = numParameters;
	m_residuals = numResiduals;
	m_r.resize(numResiduals);
	m_candidateR.resize(numResiduals);
	m_J.resize(numResiduals, numParameters);
}

int LevenbergMarquardt::optimize(Eigen::VectorXd& x, const Residuals& residuals, const Jacobian& jacobian, int maxIterations, double eps1,
                                 double eps2, Progress* progress, double lambda0)
{
	if (!isPrepared() || x.size() != m_parameters)
		return NotPrepared;
	residuals(x, m_r);
	double norm = m_r.norm();
	// Starts above eps1 so that the first pass is not taken for convergence.
	double change = eps1 + 1.0;
	double lambda = lambda0;
	bool jacobianStale = true;
	int iterations = 0;
	const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(m_parameters, m_parameters);
	while (change > eps1 && norm > eps2 && iterations < maxIterations)
	{
		if (progress && progress->wasCanceled())
			return Cancelled;
		if (jacobianStale)
		{
			jacobian(x, m_J);
			jacobianStale = false;
		}
		const Eigen::VectorXd step = (m_J.transpose() * m_J + lambda * identity).ldlt().solve(m_J.transpose() * m_r);
		const Eigen::VectorXd candidate = x - step;
		residuals(candidate, m_candidateR);
		const double candidateNorm = m_candidateR.norm();
		if (candidateNorm < norm || lambda > 1e10)
		{
			lambda *= 0.1;
			x = candidate;
			// lambda is already reduced here: from 0.01, with norms 5 and 4, change is 1.001 * 1 =
			// 1.001.
			change = (1.0 + lambda) * std::abs(norm - candidateNorm);
			norm = candidateNorm;
			// m_r now belongs to the new x; the old buffer is overwritten by the next candidate.
			m_r.swap(m_candidateR);
			jacobianStale = true;
		}
		else
		{
			// change keeps its old value, so a rejected step cannot end the loop as SmallChange.
			lambda *= 10.0;
		}
		++iterations;
		// A non-finite state never converges; stop rather than spin to the limit.
		if (!std::isfinite(norm) || !x.allFinite())
			return IterationLimit;
	}
	if (change <= eps1)
		return SmallChange;
	if (norm <= eps2)
		return SmallResidual;
	return IterationLimit;
}

}    // namespace Talvoren
