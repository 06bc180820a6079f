#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Matrix4d;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;
using Talvoren::Test::wavyPath;

TEST(SimpleMotionModel, ParameterLayoutsAndTypes)
{
	SimpleMotionModel model(3);
	EXPECT_EQ(model.motionType(), SimpleMotionModel::Rigid);
	EXPECT_EQ(model.parameters(), std::vector<double>(6, 0.0));
	EXPECT_TRUE(model.distributeSymmetrically());

	// (1.5, 2): a shift of 1.5 mm along z and 2 degrees about x, reached at the last frame.
	model.setParameters({1.5, 2});
	model.setDistributeSymmetrically(false);
	EXPECT_EQ(model.motionType(), SimpleMotionModel::ShiftRotation);
	EXPECT_EQ(model.shift(), 1.5);
	EXPECT_EQ(model.rotation(), 2.0);
	const auto poses = model.defineMotion();
	ASSERT_EQ(poses.size(), 3u);
	EXPECT_TRUE(posesNear(poses[0], Matrix4d::Identity(), 0));
	EXPECT_TRUE(posesNear(poses[2], pose(0, 0, 1.5, 2, 0, 0), 1e-12));
	EXPECT_TRUE(posesNear(poses[1], pose(0, 0, 0.75, 1, 0, 0), 1e-12));

	// Seven values are one more than a rigid drift uses: refused, the model
	// keeps what it had.
	model.setParameters({1, 2, 3, 4, 5, 6, 7});
	EXPECT_EQ(model.motionType(), SimpleMotionModel::ShiftRotation);
	EXPECT_EQ(model.parameters(), (std::vector<double>{1.5, 2}));

	model.setParameters({1, 2, 3, 4, 5, 6});
	model.setMotionType(SimpleMotionModel::ShiftRotation);
	EXPECT_EQ(model.parameters(), (std::vector<double>{3, 4}));
	model.setMotionType(SimpleMotionModel::Rigid);
	EXPECT_EQ(model.parameters(), (std::vector<double>{0, 0, 3, 4, 0, 0}));

	Log::CaptureSink log(Log::Warning);
	for (size_t count : {0u, 1u, 3u, 5u})
		model.setParameters(std::vector<double>(count, 9.0));
	EXPECT_EQ(model.parameters(), (std::vector<double>{0, 0, 3, 4, 0, 0}));
	const auto refused = log.entries(Log::Warning, "SimpleMotionModel");
	ASSERT_EQ(refused.size(), 4u);
	EXPECT_EQ(refused[2].message, "3 parameters were passed to setParameters; ignoring");
}

TEST(SimpleMotionModel, SymmetricDistributionAndFit)
{
	// A pure translation (0, 0, 10) spread symmetrically: −5 at the first frame, +5 at the last.
	SimpleMotionModel model(5);
	model.setParameters({0, 0, 10, 0, 0, 0});
	auto poses = model.defineMotion();
	EXPECT_TRUE(posesNear(poses.front(), pose(0, 0, -5, 0, 0, 0), 1e-12));
	EXPECT_TRUE(posesNear(poses.back(), pose(0, 0, 5, 0, 0, 0), 1e-12));
	EXPECT_TRUE(posesNear(poses[2], Matrix4d::Identity(), 1e-12));

	// A 20 degree turn about z fits as ±10 degrees about the middle.
	const Matrix4d first = pose(3, 4, 5, 10, 20, 30);
	const Matrix4d last = first * pose(0, 0, 0, 0, 0, 20);
	std::vector<Matrix4d> m(5, first);
	m.back() = last;
	const Matrix4d reference = model.fitMatrices(m);
	EXPECT_TRUE(posesNear(reference, first * pose(0, 0, 0, 0, 0, 10)));
	poses = model.defineMotion();
	EXPECT_TRUE(posesNear(poses.front(), pose(0, 0, 0, 0, 0, -10)));
	EXPECT_TRUE(posesNear(poses.back(), pose(0, 0, 0, 0, 0, 10)));
	EXPECT_TRUE(posesNear(reference * poses.front(), first));
	EXPECT_TRUE(posesNear(reference * poses.back(), last));

	// A drift with translation and rotation is reproduced at both ends in both modes.
	const auto path = wavyPath(9);
	for (bool symmetric : {true, false})
	{
		SimpleMotionModel drift(9);
		drift.setDistributeSymmetrically(symmetric);
		const Matrix4d r = drift.fitMatrices(path);
		const auto d = drift.defineMotion();
		EXPECT_TRUE(posesNear(r * d.front(), path.front())) << symmetric;
		EXPECT_TRUE(posesNear(r * d.back(), path.back())) << symmetric;
	}

	// Two equal matrices: no motion, the first matrix as reference.
	for (bool symmetric : {true, false})
	{
		SimpleMotionModel still(4);
		still.setDistributeSymmetrically(symmetric);
		EXPECT_TRUE(posesNear(still.fitMatrices({first, first}), first, 1e-12));
		for (double v : still.parameters())
			EXPECT_NEAR(v, 0.0, 1e-12);
	}
}

TEST(SimpleMotionModel, FitsThatCannotBeMade)
{
	SimpleMotionModel model(4);
	model.setParameters({1, 2, 3, 4, 5, 6});
	Log::CaptureSink log(Log::Warning);
	// No poses: the identity (usable as a registration), the model unchanged.
	EXPECT_EQ(model.fitMatrices({}), Matrix4d::Identity());
	EXPECT_TRUE(log.contains(Log::Error, "fitMatrices() was passed an empty vector!"));
	EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
	// One pose: a warning and a null motion.
	const Matrix4d only = pose(1, 2, 3, 0, 0, 45);
	EXPECT_TRUE(posesNear(model.fitMatrices({only}), only));
	EXPECT_TRUE(log.contains(Log::Warning, "a single matrix was passed to fitMatrices(): the resulting motion will be null"));
	for (const Matrix4d& p : model.defineMotion())
		EXPECT_TRUE(posesNear(p, Matrix4d::Identity(), 1e-12));
	// A one-frame model gives its start pose.
	SimpleMotionModel single(1);
	single.setDistributeSymmetrically(false);
	single.setParameters({0, 0, 10, 0, 0, 0});
	ASSERT_EQ(single.defineMotion().size(), 1u);
	EXPECT_EQ(single.defineMotion()[0], Matrix4d::Identity());
}

TEST(SimpleMotionModel, ConfigureDerivesTheTypeAndKeepsRefusedParameters)
{
	SimpleMotionModel model(3);
	Properties p;
	p.setParam("parameters", std::vector<double>{4, 5});
	p.setParam("distributeSymmetrically", false);
	model.configure(&p);
	EXPECT_EQ(model.motionType(), SimpleMotionModel::ShiftRotation);
	EXPECT_FALSE(model.distributeSymmetrically());
	p.setParam("parameters", std::vector<double>{1, 2, 3});
	Log::CaptureSink log(Log::Warning);
	model.configure(&p);
	EXPECT_EQ(model.parameters(), (std::vector<double>{4, 5}));
	EXPECT_EQ(model.motionType(), SimpleMotionModel::ShiftRotation);
	EXPECT_EQ(log.count(Log::Warning), 1u);
	model.configure(nullptr);
	model.configuration(nullptr);
}

TEST(GatingMotionModel, WeightsFollowThePhase)
{
	struct Case
	{
		double phase;
		Eigen::Vector3d config;
		double weight;
	};
	const Eigen::Vector3d standard(0.28, 0.12, 0.0);
	const std::vector<Case> cases = {
		{0.9, standard, 0.642857142857},
		{0.06, standard, 0.5},
		{0.5, standard, 0.0},
		{0.0, standard, 1.0},
		{0.1, {0.28, 0.12, 0.3}, 0.285714285714},
		// Phase minus offset is wrapped whole into [0, 1).
		{0.1, {0.28, 0.12, 2.3}, 0.285714285714},
		{0.95, {0.28, 0.12, -1.0}, 0.821428571429},
		{0.5, {0.0, 0.0, 0.0}, 0.0},
	};
	for (const Case& c : cases)
		EXPECT_NEAR(GatingMotionModel::weight(c.phase, c.config), c.weight, 1e-9) << c.phase << " " << c.config.transpose();

	GatingMetadata gating({0.9, 0.06, 0.5, 0.0});
	GatingMotionModel model(4, &gating);
	model.setParameters({0, 0, 10, 0, 0, 0});
	const auto poses = model.defineMotion();
	ASSERT_EQ(poses.size(), 4u);
	EXPECT_TRUE(posesNear(poses[0], pose(0, 0, 6.42857142857, 0, 0, 0), 1e-9));
	EXPECT_TRUE(posesNear(poses[1], pose(0, 0, 5, 0, 0, 0), 1e-12));
	EXPECT_EQ(poses[2], Matrix4d::Identity());
	EXPECT_TRUE(posesNear(poses[3], pose(0, 0, 10, 0, 0, 0), 1e-12));

	// Parameters beyond the sixth replace the configuration (times 0.1) for the poses only.
	model.setParameters({0, 0, 10, 0, 0, 0, 2.8, 1.2, 3.0});
	EXPECT_TRUE(posesNear(model.defineMotion()[0], pose(0, 0, 0, 0, 0, 0), 1e-12));    // 0.9 − 0.3 = 0.6: outside
	EXPECT_EQ(model.gatingConfiguration(), Eigen::Vector3d(0.28, 0.12, 0.0));
	// Type 0 parameters act as (0, 0, shift, rotation, 0, 0).
	model.setParameters({10, 0});
	EXPECT_TRUE(posesNear(model.defineMotion()[3], pose(0, 0, 10, 0, 0, 0), 1e-12));

	// No gating data, or phases for another frame count: identities, and no fit.
	GatingMotionModel none(4, nullptr);
	none.setParameters({0, 0, 10, 0, 0, 0});
	for (const Matrix4d& p : none.defineMotion())
		EXPECT_EQ(p, Matrix4d::Identity());
	GatingMetadata shorter({0.0, 0.0});
	none.setGatingData(&shorter);
	EXPECT_EQ(none.defineMotion()[0], Matrix4d::Identity());
	EXPECT_EQ(none.fitMatrices(wavyPath(4)), Matrix4d::Identity());
	EXPECT_EQ(none.parameters(), (std::vector<double>{0, 0, 10, 0, 0, 0}));
}
