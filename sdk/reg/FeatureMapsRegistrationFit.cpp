// The feature-map registration's poses and local fit: the parameters about
// the features' centre, the point pairs' penalty, the start of a deformation
// on its lower bound, and the bounded fit from a start.
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include "sdk/cl/ClDeformation.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace Talvoren {

namespace {

class FeatureCost : public CostFunction
{
public:
	explicit FeatureCost(std::function<double(const Eigen::VectorXd&)> f) : m_f(std::move(f)) {}
	double evaluate(int n, const double* x, double*) override { return m_f(Eigen::Map<const Eigen::VectorXd>(x, n)); }

private:
	std::function<double(const Eigen::VectorXd&)> m_f;
};

}    // namespace

Eigen::Matrix4d FeatureMapsRegistrationAlgorithm::transform(const Eigen::VectorXd& x) const
{
	Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
	toCentre.block<3, 1>(0, 3) = m_centre;
	Eigen::Matrix4d fromCentre = Eigen::Matrix4d::Identity();
	fromCentre.block<3, 1>(0, 3) = -m_centre;
	return toCentre * Pose::eulerToMat(Eigen::Vector3d(x.head<3>()), Eigen::Vector3d(x.segment<3>(3))) * fromCentre;
}

Eigen::VectorXd FeatureMapsRegistrationAlgorithm::parametersOf(const Eigen::Matrix4d& change) const
{
	Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
	toCentre.block<3, 1>(0, 3) = m_centre;
	const Eigen::Matrix4d aboutCentre = toCentre.inverse() * change * toCentre;
	Eigen::VectorXd x = startParameters();
	x.head<3>() = aboutCentre.block<3, 1>(0, 3);
	x.segment<3>(3) = Pose::matToEuler(Eigen::Matrix3d(aboutCentre.block<3, 3>(0, 0)));
	return x;
}

Eigen::VectorXd FeatureMapsRegistrationAlgorithm::startParameters() const
{
	Eigen::VectorXd x = Eigen::VectorXd::Zero(numberOfParameters());
	if (m_deformation && m_deformation->numberOfParameters() > 0)
		m_deformation->getParameters(x.data() + 6);
	return x;
}

void FeatureMapsRegistrationAlgorithm::beginSearch()
{
	// Parameters are relative to the pose the search starts from, about the
	// features' centre there.
	const Eigen::Matrix4d before = m_referencePose;
	m_referencePose = m_moving.matrixToWorld();
	const Eigen::Matrix4d change = m_referencePose * before.inverse();
	m_centre = (change * m_centre.homogeneous()).head<3>();
	m_pairs = m_pairsSource ? m_pairsSource() : PointPairs{};
	m_evaluations = {};
}

void FeatureMapsRegistrationAlgorithm::setPointCorrespondencesPenalty(PointPairsSource pairs, double weight, double scale)
{
	m_pairsSource = std::move(pairs);
	m_penaltyWeight = weight;
	m_penaltyScale = scale > 0.0 ? scale : 1.0;
}

double FeatureMapsRegistrationAlgorithm::penalty(const Eigen::VectorXd& parameters) const
{
	if (m_pairs.empty() || m_penaltyWeight == 0.0)
		return 0.0;
	const Eigen::Matrix4d t = transform(parameters);
	double sum = 0.0;
	for (const auto& [moving, fixed] : m_pairs)
		sum += ((t * moving.homogeneous()).head<3>() - fixed).squaredNorm() / (m_penaltyScale * m_penaltyScale);
	return m_penaltyWeight * sum / static_cast<double>(m_pairs.size()) / 1000.0;
}

double FeatureMapsRegistrationAlgorithm::score(const Eigen::VectorXd& parameters)
{
	return similarity(parameters) - penalty(parameters);
}

Eigen::VectorXd FeatureMapsRegistrationAlgorithm::optimizeFrom(const Eigen::VectorXd& start, double& best)
{
	FeatureCost cost([this](const Eigen::VectorXd& x) {
		const double s = score(x);
		return std::isfinite(s) ? s : -1e30;
	});
	const int dimension = numberOfParameters();
	OptimizerNL optimizer(dimension, OptimizerNL::Bobyqa, &cost);
	optimizer.setMinimize(false);
	std::vector<double> steps(6, 2.0), lower, upper;
	for (int a = 0; a < 6; ++a)
	{
		lower.push_back(start[a] - (a < 3 ? 60.0 : 45.0));
		upper.push_back(start[a] + (a < 3 ? 60.0 : 45.0));
	}
	// A deformation parameter's first step is a tenth of its range, but no
	// more than its start lies from a bound (down to a hundredth of the
	// range): BOBYQA moves a start that lies less than its first step
	// inside a bound to a step from it, so a compression started at an
	// amplitude of 0.06 began at 0.1.
	if (m_deformation)
		for (const OptimizationParameter& p : m_deformation->parameters())
		{
			const double range = p.upperBound - p.lowerBound;
			const std::size_t i = lower.size();
			lower.push_back(p.lowerBound);
			upper.push_back(p.upperBound);
			double step = range / 10.0;
			if (static_cast<Eigen::Index>(i) < start.size())
			{
				const double inside = std::min(start[static_cast<Eigen::Index>(i)] - p.lowerBound, p.upperBound - start[static_cast<Eigen::Index>(i)]);
				if (inside > 0.0)
					step = std::clamp(inside, range / 100.0, range / 10.0);
			}
			steps.push_back(step);
		}
	for (int a = 6; a < dimension; ++a)
	{
		lower[a] = std::min(lower[a], start[a]);
		upper[a] = std::max(upper[a], start[a]);
	}
	optimizer.setSteps(steps);
	optimizer.setBounds(lower, upper);
	optimizer.setMaxEvaluations(std::max(1, p_maxEvaluations.value()));
	optimizer.setAbsoluteTolerance(1e-3);
	optimizer.setProgress(progress());
	std::vector<double> x(start.data(), start.data() + start.size());
	const bool ran = optimizer.execute(x.data());
	best = optimizer.bestCost();
	if (!ran || optimizer.wasCanceled())
		m_optimizationStopped = optimizer.wasCanceled() ? std::string("the registration was cancelled")
		                                                : "the optimisation ended without a result (" + optimizer.stopReason() + ")";
	return Eigen::Map<Eigen::VectorXd>(x.data(), dimension);
}

// A deformation without a model of its own starts on its lower bound (a
// probe's compression at none), and a similarity that first dips there
// before it climbs to its peak holds the fit on the bound: seen with a
// compression peaking at an amplitude of 0.065 whose fit stayed at 0. Each
// parameter on its lower bound is first scanned over the lowest 15 % of its
// range (one and a half of the fit's first steps) at the start pose, the
// others as they start, and the fit starts from the best value; the bound
// itself stays among the values.
Eigen::VectorXd FeatureMapsRegistrationAlgorithm::deformationStart(const Eigen::VectorXd& start)
{
	Eigen::VectorXd x = start;
	if (!m_deformation)
		return x;
	const std::vector<OptimizationParameter> bounds = m_deformation->parameters();
	for (std::size_t p = 0; p < bounds.size() && 6 + static_cast<Eigen::Index>(p) < x.size(); ++p)
	{
		const Eigen::Index i = 6 + static_cast<Eigen::Index>(p);
		const double low = bounds[p].lowerBound, range = bounds[p].upperBound - bounds[p].lowerBound;
		if (!(range > 0.0) || x[i] > low)
			continue;
		constexpr int steps = 15;
		std::vector<Eigen::VectorXd> scan;
		for (int k = 0; k <= steps; ++k)
		{
			scan.push_back(x);
			scan.back()[i] = low + 0.15 * range * k / steps;
		}
		const std::vector<double> values = similarities(scan);
		std::size_t best = 0;
		for (std::size_t k = 1; k < values.size(); ++k)
			if (std::isfinite(values[k]) && (!std::isfinite(values[best]) || values[k] > values[best]))
				best = k;
		x = scan[best];
	}
	return x;
}

void FeatureMapsRegistrationAlgorithm::setDeformationParameters(const Eigen::VectorXd& parameters)
{
	if (m_deformation && m_deformation->numberOfParameters() > 0 && parameters.size() >= numberOfParameters())
		m_deformation->setParameters(parameters.data() + 6);
}

void FeatureMapsRegistrationAlgorithm::applyRegistration(const Eigen::VectorXd& parameters)
{
	if (parameters.size() < 6)
		return;
	m_moving.setMatrixToWorld(transform(parameters) * m_referencePose);
	setDeformationParameters(parameters);
}

}    // namespace Talvoren
