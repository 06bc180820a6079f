#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/KeyframeMotionModel.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Matrix4d;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;
using Talvoren::Test::wavyPath;

TEST(EveryFrameModel, FocusAndParameters)
{
	EveryFrameModel model(10, 0);
	EXPECT_EQ(model.numberOfParameters(), 6);
	model.setFocus(-3);
	EXPECT_EQ(model.focus(), 0);
	model.setFocus(15);
	EXPECT_EQ(model.focus(), 9);

	// Twelve values at focus 3 write frames 3 and 4; at the last frame the
	// values past it are dropped.
	model.setFocus(3);
	model.setParameters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
	EXPECT_EQ(model.parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
	EXPECT_TRUE(posesNear(model.matrix(4), pose(7, 8, 9, 10, 11, 12), 1e-12));
	model.setFocus(9);
	model.setParameters(std::vector<double>(12, 1.0));
	EXPECT_EQ(model.parameters(), std::vector<double>(6, 1.0));
	EXPECT_EQ(model.matrix(10), Matrix4d::Identity());
	model.setMatrix(pose(1, 1, 1, 0, 0, 0), 10);    // outside: nothing
	model.setMatrix(pose(0, 0, 2, 0, 0, 0), 0);
	EXPECT_TRUE(posesNear(model.matrix(0), pose(0, 0, 2, 0, 0, 0), 1e-12));

	// No frames, or a focus given outside them: nothing is read or written.
	for (auto [frames, focus] : {std::pair{0, 0}, std::pair{5, 7}, std::pair{5, -1}})
	{
		EveryFrameModel outside(frames, focus);
		outside.setParameters({1, 2, 3, 4, 5, 6});
		EXPECT_EQ(outside.parameters(), std::vector<double>(6, 0.0));
		Properties p;
		outside.configuration(&p);
		EXPECT_EQ(p.param<std::vector<double>>("parameters", {}), std::vector<double>(6 * static_cast<size_t>(frames), 0.0));
	}
	EXPECT_TRUE(EveryFrameModel(0, 0).defineMotion().empty());
}

TEST(EveryFrameModel, CoordinateModes)
{
	const auto path = wavyPath(10);
	// Mode 0: the fit reproduces the poses.
	EveryFrameModel world(10, 0);
	EXPECT_EQ(world.fitMatrices(path), Matrix4d::Identity());
	auto poses = world.defineMotion();
	ASSERT_EQ(poses.size(), 10u);
	for (size_t i = 0; i < poses.size(); ++i)
		EXPECT_TRUE(posesNear(poses[i], path[i], 1e-9)) << i;

	// Mode 1: after the fit every pose is the fitted one; a value moves its
	// frame along its own axes and leaves the others.
	EveryFrameModel local(10, 4);
	local.setCoordinateMode(EveryFrameModel::Local);
	local.fitMatrices(path);
	local.setParameters({0, 0, 1, 0, 0, 0});
	poses = local.defineMotion();
	for (size_t i = 0; i < poses.size(); ++i)
		EXPECT_TRUE(posesNear(poses[i], i == 4 ? Matrix4d(path[4] * pose(0, 0, 1, 0, 0, 0)) : path[i], 1e-9)) << i;

	// Mode 2: a frame following the path; with zero values the fitted poses.
	EveryFrameModel trajectory(10, 0);
	trajectory.setCoordinateMode(EveryFrameModel::Trajectory);
	trajectory.setAverageInterval(2);
	trajectory.fitMatrices(path);
	poses = trajectory.defineMotion();
	for (size_t i = 0; i < poses.size(); ++i)
		EXPECT_TRUE(posesNear(poses[i], path[i], 1e-9)) << i;
	// A shift along the local z moves the frame along the path's direction.
	trajectory.setFocus(5);
	trajectory.setParameters({0, 0, 1, 0, 0, 0});
	const auto [lo, hi] = EveryFrameModel::trajectoryWindow(5, 10, 2);
	const Eigen::Vector3d direction = (path[static_cast<size_t>(hi)].topRightCorner<3, 1>() - path[static_cast<size_t>(lo)].topRightCorner<3, 1>()).normalized();
	const Eigen::Vector3d moved = trajectory.defineMotion()[5].topRightCorner<3, 1>() - path[5].topRightCorner<3, 1>();
	EXPECT_LT((moved - direction).norm(), 1e-9);

	// Modes 1 and 2 without a fit: the error and no poses.
	Log::CaptureSink log(Log::Error);
	EveryFrameModel unfitted(10, 0);
	unfitted.setCoordinateMode(EveryFrameModel::Local);
	EXPECT_TRUE(unfitted.defineMotion().empty());
	EXPECT_TRUE(log.contains(Log::Error, "Trying to use non-default CoordinateMode but the matrices data is insufficient."));
}

TEST(EveryFrameModel, TrajectoryWindowsAndStandingStill)
{
	struct Case
	{
		int frame, frames, k, lo, hi;
	};
	for (const Case c : {Case{0, 10, 2, 0, 5}, Case{5, 10, 2, 3, 8}, Case{9, 10, 2, 5, 9}, Case{0, 1, 2, 0, 0}, Case{3, 4, 0, 3, 3},
						 Case{2, 10, -4, 2, 3}, Case{2, 10, 2000000000, 0, 9}})
	{
		const auto [lo, hi] = EveryFrameModel::trajectoryWindow(c.frame, c.frames, c.k);
		EXPECT_EQ(lo, c.lo) << c.frame << " of " << c.frames << ", k " << c.k;
		EXPECT_EQ(hi, c.hi) << c.frame << " of " << c.frames << ", k " << c.k;
	}

	// A probe standing still has no path: each frame keeps its own axes, no pose is NaN.
	const Matrix4d still = pose(3, 4, 5, 10, 20, 30);
	for (int k : {1, 0, 50})
	{
		EveryFrameModel model(6, 2);
		model.setCoordinateMode(EveryFrameModel::Trajectory);
		model.setAverageInterval(k);
		model.fitMatrices(std::vector<Matrix4d>(6, still));
		model.setParameters({0, 0, 1, 0, 0, 0});
		const auto poses = model.defineMotion();
		ASSERT_EQ(poses.size(), 6u);
		for (const Matrix4d& p : poses)
			EXPECT_TRUE(p.allFinite());
		EXPECT_TRUE(posesNear(poses[2], still * pose(0, 0, 1, 0, 0, 0), 1e-9));
	}
	// A probe pushed along its own depth axis: the axis lies along the path.
	std::vector<Matrix4d> pushed;
	for (int i = 0; i < 6; ++i)
		pushed.push_back(pose(0, 2.0 * i, 0, 0, 0, 0));
	EveryFrameModel model(6, 0);
	model.setCoordinateMode(EveryFrameModel::Trajectory);
	model.fitMatrices(pushed);
	for (const Matrix4d& p : model.defineMotion())
		EXPECT_TRUE(p.allFinite());
}

TEST(KeyframeMotionModel, InterpolatesBetweenKeyFrames)
{
	const Matrix4d m2 = pose(0, 0, 0, 0, 0, 0), m6 = pose(8, 0, 4, 0, 0, 40);
	KeyframeMotionModel model(10);
	for (const Matrix4d& p : model.defineMotion())
		EXPECT_EQ(p, Matrix4d::Identity());
	model.addKeyframe(6, m6);
	model.addKeyframe(2, m2);
	EXPECT_EQ(model.keyframes(), (std::vector<int>{2, 6}));
	EXPECT_TRUE(model.isKeyframe(6));
	EXPECT_EQ(model.keyframeMatrix(3), Matrix4d::Identity());
	auto poses = model.defineMotion();
	ASSERT_EQ(poses.size(), 10u);
	for (int i : {0, 1, 2})
		EXPECT_EQ(poses[static_cast<size_t>(i)], m2) << i;
	EXPECT_TRUE(posesNear(poses[4], Pose::interpolate(Pose::LocalToWorld, m2, m6, 0.5), 1e-12));
	EXPECT_TRUE(posesNear(poses[4], pose(4, 0, 2, 0, 0, 20), 1e-12));
	for (int i : {6, 7, 8, 9})
		EXPECT_EQ(poses[static_cast<size_t>(i)], m6) << i;

	// The focus key frame is offset by the parameters; applying the focus makes it stay.
	model.setFocus(6);
	model.setParameters({0, 0, 1, 0, 0, 0});
	const Matrix4d offset = m6 * pose(0, 0, 1, 0, 0, 0);
	poses = model.defineMotion();
	EXPECT_TRUE(posesNear(poses[6], offset, 1e-12));
	model.applyFocus();
	EXPECT_EQ(model.parameters(), std::vector<double>(6, 0.0));
	EXPECT_TRUE(posesNear(model.keyframeMatrix(6), offset, 1e-12));
	EXPECT_EQ(model.defineMotion(), poses);
	model.setFocus(3);
	model.setParameters({1, 1, 1, 1, 1, 1});
	model.applyFocus();    // no key frame at 3: nothing happens
	EXPECT_EQ(model.parameters(), std::vector<double>(6, 1.0));

	// A single key frame holds everywhere; frames outside the sweep are skipped.
	KeyframeMotionModel single(4);
	Log::CaptureSink log(Log::Warning);
	EXPECT_FALSE(single.addKeyframe(4, m6));
	EXPECT_FALSE(single.addKeyframe(-1, m6));
	EXPECT_EQ(log.count(Log::Warning), 2u);
	single.addKeyframe(3, m6);
	for (const Matrix4d& p : single.defineMotion())
		EXPECT_EQ(p, m6);
	KeyframeMotionModel one(1);
	one.addKeyframe(0, m6);
	EXPECT_EQ(one.defineMotion(), std::vector<Matrix4d>{m6});

	// No fit: a warning and the identity.
	EXPECT_EQ(model.fitMatrices(wavyPath(10)), Matrix4d::Identity());
	EXPECT_TRUE(log.contains(Log::Warning, "KeyframeMotionModel::fitMatrices() is not implemented"));
}

TEST(KeyframeMotionModel, ConfigurationKeepsKeyFramesOnly)
{
	KeyframeMotionModel model(10);
	model.addKeyframe(2, pose(1, 2, 3, 4, 5, 6));
	model.addKeyframe(7, pose(0, 0, 9, 0, 0, 0));
	model.setFocus(2);
	model.setParameters({0, 0, 0, 0, 0, 10});
	Properties p;
	model.configuration(&p);
	EXPECT_FALSE(p.hasParam("parameters"));
	ASSERT_EQ(p.subPropertiesList("Keyframe").size(), 2u);
	EXPECT_EQ(p.subPropertiesList("Keyframe")[0]->param<int>("frame", -1), 2);

	KeyframeMotionModel again(10);
	again.addKeyframe(5, pose(0, 5, 0, 0, 0, 0));    // not mentioned: stays
	Properties extra = p;
	extra.addSubProperties("Keyframe")->setParam("frame", 12);    // outside: skipped
	extra.addSubProperties("Keyframe")->setParam("matrix", Matrix4d::Identity());    // no frame: skipped
	again.configure(&extra);
	EXPECT_EQ(again.keyframes(), (std::vector<int>{2, 5, 7}));
	EXPECT_EQ(again.keyframeMatrix(7), model.keyframeMatrix(7));
}
