#pragma once

#include "sdk/lib/CostFunction.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {

class Optimizer;
class SharedImageSet;

/// An image registration whose result is a pose of the moving set described
/// by a few parameters, found by an optimiser that maximises a similarity of
/// the fixed and the moving images.
///
/// The registration changes the moving set's frame poses; the fixed set
/// stays where it is. Subclasses give the parameters' meaning (`poseFor`) and
/// the similarity (`similarity`).
class ParametricImageRegistration : protected CostFunction
{
public:
	/// Neither set is owned; both must outlive the registration. Each needs at
	/// least one frame for `compute` to run.
	ParametricImageRegistration(SharedImageSet& fixed, SharedImageSet& moving);
	~ParametricImageRegistration() override;
	ParametricImageRegistration(const ParametricImageRegistration&) = delete;
	ParametricImageRegistration& operator=(const ParametricImageRegistration&) = delete;

	virtual int numberOfParameters() const = 0;

	/// The optimiser of the next `compute`; it must have `numberOfParameters`
	/// parameters (others are refused, false). Without one, `compute` makes a
	/// BOBYQA optimiser of its own.
	bool setOptimizer(std::shared_ptr<Optimizer> optimizer);
	Optimizer* optimizer() const { return m_optimizer.get(); }

	/// Optimises from the moving set's current pose (all parameters 0) and
	/// leaves the moving set at the best pose found. False, nothing moved,
	/// when a set has no frames, the images cannot be compared or the
	/// optimiser's method cannot work with this cost (it needs gradients),
	/// fails, or is cancelled.
	bool compute();
	/// Why the last `compute` moved nothing, when its optimiser could not run,
	/// failed or was cancelled; empty otherwise.
	const std::string& failure() const { return m_failure; }

	/// The parameters of the last `compute` (all 0 before one).
	const std::vector<double>& parameters() const { return m_parameters; }

	SharedImageSet& fixed() const { return m_fixed; }
	SharedImageSet& moving() const { return m_moving; }

protected:
	/// The change of pose the parameters stand for, applied in world
	/// coordinates on top of the moving set's pose at the start.
	virtual Eigen::Matrix4d poseFor(const double* parameters) const = 0;
	/// How well the images agree with the moving set's focus pose `movingPose`
	/// (larger is better).
	virtual double similarity(const Eigen::Matrix4d& movingPose) = 0;
	/// The steps an optimiser without steps of its own starts with.
	virtual std::vector<double> defaultSteps() const = 0;
	/// Called by `compute` before the optimisation; false stops it.
	virtual bool prepare() { return true; }
	/// Called with every parameter vector before its similarity, and with
	/// the best one when `compute` ends: for parameters beyond the pose.
	virtual void applyParameters(const double* /*parameters*/) {}

private:
	double evaluate(int n, const double* x, double* gradient) override;

	SharedImageSet& m_fixed;
	SharedImageSet& m_moving;
	std::shared_ptr<Optimizer> m_optimizer;
	std::vector<double> m_parameters;
	std::vector<Eigen::Matrix4d> m_initialPoses;
	std::string m_failure;
	// The similarities this `compute` has evaluated, by their parameters
	// (bit for bit): a search that starts again from a point it knows (the
	// optimiser's first evaluation, each start of a confirmation) does not
	// evaluate it twice.
	std::vector<std::pair<std::vector<double>, double>> m_evaluated;
	int m_repeats = 0;
};

}    // namespace Talvoren
