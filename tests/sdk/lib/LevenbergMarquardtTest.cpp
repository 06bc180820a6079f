#include "sdk/core/Progress.h"
#include "sdk/lib/LevenbergMarquardt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Talvoren;

namespace {

// y = a·exp(b·x) sampled at (x, y): a small nonlinear problem with known answer.
struct Sample
{
	double x;
	double y;
};
using Samples = std::vector<Sample>;

void exponentialResiduals(const Eigen::VectorXd& p, const Samples& samples, Eigen::VectorXd& r)
{
	for (size_t i = 0; i < samples.size(); ++i)
		r[static_cast<long>(i)] = p[0] * std::exp(p[1] * samples[i].x) - samples[i].y;
}

void exponentialJacobian(const Eigen::VectorXd& p, const Samples& samples, Eigen::MatrixXd& J)
{
	for (size_t i = 0; i < samples.size(); ++i)
	{
		const double e = std::exp(p[1] * samples[i].x);
		J(static_cast<long>(i), 0) = e;
		J(static_cast<long>(i), 1) = p[0] * samples[i].x * e;
	}
}

Samples exponentialSamples(double noise)
{
	Samples samples;
	for (int i = 0; i < 20; ++i)
	{
		const double x = 0.1 * i;
		samples.push_back({x, 2.0 * std::exp(-1.5 * x) + (i % 2 ? noise : -noise)});
	}
	return samples;
}

int fit(Eigen::VectorXd& p, const Samples& samples, int maxIterations, Progress* progress = nullptr, bool prepare = true)
{
	LevenbergMarquardt lm;
	if (prepare)
		lm.init(2, static_cast<int>(samples.size()));
	return optimizeLM(lm, p, samples, exponentialResiduals, exponentialJacobian, maxIterations, 1e-5, 1e-4, progress, 0.01);
}

}    // namespace

TEST(LevenbergMarquardt, ReturnCodesTellHowTheRunEnded)
{
	// Exact data: the residual norm vanishes.
	Eigen::VectorXd p(2);
	p << 1.0, -1.0;
	EXPECT_EQ(fit(p, exponentialSamples(0.0), 1000), LevenbergMarquardt::SmallResidual);
	EXPECT_NEAR(p[0], 2.0, 1e-4);
	EXPECT_NEAR(p[1], -1.5, 1e-4);

	// Noisy data: the norm stays, the improvement dies out.
	p << 1.0, -1.0;
	EXPECT_EQ(fit(p, exponentialSamples(0.05), 1000), LevenbergMarquardt::SmallChange);
	EXPECT_NEAR(p[0], 2.0, 0.05);
	EXPECT_NEAR(p[1], -1.5, 0.05);

	// Too few iterations.
	p << 1.0, -1.0;
	EXPECT_EQ(fit(p, exponentialSamples(0.05), 2), LevenbergMarquardt::IterationLimit);

	// Unprepared, or prepared for another size: parameters untouched.
	p << 1.0, -1.0;
	EXPECT_EQ(fit(p, exponentialSamples(0.0), 1000, nullptr, false), LevenbergMarquardt::NotPrepared);
	LevenbergMarquardt lm;
	lm.init(2, 5);
	const Samples samples = exponentialSamples(0.0);
	EXPECT_EQ(optimizeLM(lm, p, samples, exponentialResiduals, exponentialJacobian, 1000, 1e-5, 1e-4, nullptr, 0.01), -1);
	lm.init(0, 20);
	EXPECT_FALSE(lm.isPrepared());
	EXPECT_EQ(p, Eigen::Vector2d(1.0, -1.0));

	// Cancelled before the first step.
	Progress progress;
	progress.cancel();
	EXPECT_EQ(fit(p, exponentialSamples(0.0), 1000, &progress), LevenbergMarquardt::Cancelled);
	EXPECT_EQ(p, Eigen::Vector2d(1.0, -1.0));
}

TEST(LevenbergMarquardt, ANonFiniteStateStopsAtOnce)
{
	// Residuals that turn NaN for every candidate: after the damping runs out
	// the step is taken anyway, and the run stops rather than iterate on NaN.
	int evaluations = 0;
	auto residuals = [&](const Eigen::VectorXd& p, const Samples&, Eigen::VectorXd& r) {
		++evaluations;
		r.setConstant(p[0] == 1.0 ? 1.0 : std::nan(""));
	};
	auto jacobian = [](const Eigen::VectorXd&, const Samples&, Eigen::MatrixXd& J) { J.setOnes(); };
	LevenbergMarquardt lm;
	const Samples samples = exponentialSamples(0.0);
	lm.init(1, static_cast<int>(samples.size()));
	Eigen::VectorXd p = Eigen::VectorXd::Ones(1);
	EXPECT_EQ(optimizeLM(lm, p, samples, residuals, jacobian, 1000, 1e-5, 1e-4, nullptr, 0.01), LevenbergMarquardt::IterationLimit);
	EXPECT_LT(evaluations, 30);
}
