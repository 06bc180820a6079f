#pragma once

#include <Eigen/Dense>

#include <functional>

namespace Talvoren {

class Progress;

/// Levenberg-Marquardt least squares over a fixed number of parameters and
/// residuals, with the residuals and their Jacobian supplied by the caller.
///
/// `init` prepares the object for one problem size; `optimizeLM` improves a
/// parameter vector in place. A step h solves the damped normal equations
/// (JᵀJ + λ·I)·h = Jᵀr and the candidate is x − h. A candidate is taken when
/// it lowers the residual norm (λ shrinks tenfold) or once λ has grown past
/// 1e10 (a vanishing step); otherwise λ grows tenfold and the same Jacobian
/// is tried again.
class LevenbergMarquardt
{
public:
	/// Outcomes of `optimizeLM`.
	enum Result : int
	{
		NotPrepared = -1,    ///< `init` was not called, or for another problem size
		SmallChange = 0,     ///< the change measure fell to eps1 or below
		SmallResidual = 1,   ///< the residual norm fell to eps2 or below
		IterationLimit = 2,  ///< the iteration limit was reached (or the state became non-finite)
		Cancelled = 3        ///< the progress was cancelled
	};

	/// Prepares the buffers for `numParameters` parameters and `numResiduals`
	/// residuals; both must be positive, else the object stays unprepared.
	void init(int numParameters, int numResiduals);
	bool isPrepared() const { return m_parameters > 0 && m_residuals > 0; }
	int numParameters() const { return m_parameters; }
	int numResiduals() const { return m_residuals; }

	/// residuals = f(parameters), sized by the caller to numResiduals.
	using Residuals = std::function<void(const Eigen::VectorXd& parameters, Eigen::VectorXd& residuals)>;
	/// jacobian(i, p) = ∂residual i / ∂parameter p, sized by the caller.
	using Jacobian = std::function<void(const Eigen::VectorXd& parameters, Eigen::MatrixXd& jacobian)>;

	/// The iteration itself; `optimizeLM` binds the points to the functions.
	int optimize(Eigen::VectorXd& parameters, const Residuals& residuals, const Jacobian& jacobian, int maxIterations, double eps1,
	             double eps2, Progress* progress, double lambda0);

private:
	int m_parameters = 0;
	int m_residuals = 0;
	Eigen::VectorXd m_r;
	Eigen::VectorXd m_candidateR;
	Eigen::MatrixXd m_J;
};

/// Fits `parameters` to `points` with `residualFunction(parameters, points,
/// residuals)` and `jacobianFunction(parameters, points, jacobian)`; returns a
/// `LevenbergMarquardt::Result`. `lm` must have been prepared for the size of
/// `parameters` and one residual per point. `progress` may be null.
template <typename Points, typename ResidualFunction, typename JacobianFunction>
int optimizeLM(LevenbergMarquardt& lm, Eigen::VectorXd& parameters, const Points& points, ResidualFunction&& residualFunction,
               JacobianFunction&& jacobianFunction, int maxIterations, double eps1, double eps2, Progress* progress, double lambda0)
{
	if (!lm.isPrepared() || parameters.size() != lm.numParameters() || static_cast<long>(points.size()) != lm.numResiduals())
		return LevenbergMarquardt::NotPrepared;
	return lm.optimize(
	    parameters, [&](const Eigen::VectorXd& x, Eigen::VectorXd& r) { residualFunction(x, points, r); },
	    [&](const Eigen::VectorXd& x, Eigen::MatrixXd& J) { jacobianFunction(x, points, J); }, maxIterations, eps1, eps2, progress,
	    lambda0);
}

}    // namespace Talvoren
