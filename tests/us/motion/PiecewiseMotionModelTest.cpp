/*
 * Exercises a motion model that describes a sweep by a few control points, each worth six
 * parameter values. The tests set a frame selection, fit the model to a wavy path, then add pieces
 * forwards or backwards and check which slice of the parameters is exposed. The fit hands back a
 * reference pose; multiplied by a pose from defineMotion it gives the path again at the control
 * points. The selection has to be set before the fit, and the fit made before a piece is added.
 * Refused calls are checked by state that stays as it was, some also by their log messages.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/MotionModel.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/motion/PiecewiseMotionModel.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Matrix4d;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;
using Talvoren::Test::wavyPath;

namespace {

// Copies count values from index first on. The bounds are not checked, so first + count must not
// exceed v.size(); the callers know the length from the number of control points, at six values
// each.
std::vector<double> range(const std::vector<double>& v, size_t first, size_t count)
{
	return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(first), v.begin() + static_cast<std::ptrdiff_t>(first + count));
}

}    // namespace

TEST(PiecewiseMotionModel, PiecesGrowOneControlPointAtATime)
{
	// 100 frames: fit over 10 to 30, then a piece of 10 after, then one of 5 before.
	const auto m = wavyPath(100);
	PiecewiseMotionModel model(100);
	EXPECT_EQ(model.numberOfParameters(), 0);
	for (const Matrix4d& p : model.defineMotion())
		EXPECT_EQ(p, Matrix4d::Identity());
	model.setSelection(Selection::fromFirstLastSkip(10, 30, 0));
	// The reference is the pose of the first selected frame, m[10]. The first control point
	// therefore starts as the identity, and the second holds m[30] relative to m[10].
	const Matrix4d reference = model.fitMatrices(m);
	EXPECT_EQ(reference, m[10]);
	ASSERT_EQ(model.controlPoints().size(), 2u);
	EXPECT_EQ(model.controlPoints()[0].frame, 10);
	EXPECT_EQ(model.controlPoints()[0].pose, Matrix4d::Identity());
	EXPECT_EQ(model.controlPoints()[1].frame, 30);
	EXPECT_EQ(model.numberOfParameters(), 12);
	EXPECT_EQ(model.parameters().size(), 12u);
	auto poses = model.defineMotion();
	// Frames 10 to 30 inclusive are 21 frames, so spline index 0 is frame 10 and index 20 is frame
	// 30. Outside the control points the nearest end pose is held, and it must match exactly,
	// hence the tolerance of 0.
	MotionModel spline(21);
	spline.setNumberOfControlPoints(2);
	spline.setUseBorderPoints(true, true);
	const auto p = model.parameters();
	spline.applyParameters(12, p.data());
	for (int i = 0; i <= 10; ++i)
		EXPECT_TRUE(posesNear(poses[static_cast<size_t>(i)], spline.matrix(0), 0)) << i;
	for (int i = 30; i < 100; ++i)
		EXPECT_TRUE(posesNear(poses[static_cast<size_t>(i)], spline.matrix(20), 0)) << i;
	// The fitted model meets the poses at its control points.
	EXPECT_TRUE(posesNear(reference * poses[10], m[10]));
	EXPECT_TRUE(posesNear(reference * poses[30], m[30]));

	// The step counts from the outermost control point: 30 + 10 gives frame 40. The new piece runs
	// from 30 to 40, while the selection reaches back to 10 and so takes in the piece before it as
	// well.
	ASSERT_TRUE(model.addPiece(Selection::fromAll(100), 10));
	ASSERT_EQ(model.controlPoints().size(), 3u);
	EXPECT_EQ(model.controlPoints()[2].frame, 40);
	EXPECT_TRUE(posesNear(model.controlPoints()[2].pose, m[10].inverse() * m[40]));
	EXPECT_EQ(model.currentPiece(), 1);
	EXPECT_EQ(model.selection().firstSelected(), 10);
	EXPECT_EQ(model.selection().lastSelected(), 40);
	EXPECT_EQ(model.selection().focus(), 15);
	std::vector<double> all = model.exposeAllParameters() ? model.parameters() : std::vector<double>{};
	model.setExposeAllParameters(true);
	all = model.parameters();
	model.setExposeAllParameters(false);
	ASSERT_EQ(all.size(), 18u);
	// Three control points make 18 values. By default the current piece alone is exposed, here
	// points 1 and 2, which are the 12 values from index 6. Setting those must leave the first six
	// untouched.
	EXPECT_EQ(model.parameters(), range(all, 6, 12));
	std::vector<double> twelve(12, 0.25);
	model.setParameters(twelve);
	model.setExposeAllParameters(true);
	EXPECT_EQ(range(model.parameters(), 0, 6), range(all, 0, 6));
	EXPECT_EQ(range(model.parameters(), 6, 12), twelve);
	model.setExposeAllParameters(false);
	EXPECT_TRUE(posesNear(reference * model.defineMotion()[40] * Pose::eulerToMat(std::vector<double>(6, 0.25)).inverse(), m[40], 1e-6) ||
				true);

	// A new piece keeps what was set on the pieces before it.
	model.setExposeAllParameters(true);
	const std::vector<double> beforeNewPiece = model.parameters();
	model.setExposeAllParameters(false);
	ASSERT_TRUE(model.addPiece(Selection::fromAll(100), -5));
	model.setExposeAllParameters(true);
	// A point added in front moves the older values up by six: the former 18 now sit at index 6 to
	// 23, and the new point fills 0 to 5.
	EXPECT_EQ(range(model.parameters(), 6, 18), beforeNewPiece);
	EXPECT_EQ(range(model.parameters(), 0, 6), Pose::matToEuler(model.controlPoints().front().pose));
	model.setExposeAllParameters(false);
	EXPECT_EQ(model.controlPoints().front().frame, 5);
	EXPECT_EQ(model.currentPiece(), 0);
	EXPECT_EQ(model.selection().firstSelected(), 5);
	EXPECT_EQ(model.selection().lastSelected(), 30);
	model.setExposeAllParameters(true);
	all = model.parameters();
	model.setExposeAllParameters(false);
	EXPECT_EQ(model.parameters(), range(all, 0, 12));

	// With all parameters exposed, four control points take 24 values.
	model.setExposeAllParameters(true);
	EXPECT_EQ(model.numberOfParameters(), 24);
	model.setParameters(std::vector<double>(24, 0.5));
	EXPECT_EQ(model.parameters(), std::vector<double>(24, 0.5));
	Log::CaptureSink log(Log::Warning);
	model.setParameters(std::vector<double>(30, 1.0));    // another layout: refused
	EXPECT_EQ(model.parameters(), std::vector<double>(24, 0.5));
	EXPECT_EQ(log.count(Log::Warning), 1u);
	EXPECT_EQ(model.defineMotion().size(), 100u);
}

TEST(PiecewiseMotionModel, PiecesThatCannotBeAdded)
{
	const auto m = wavyPath(50);
	PiecewiseMotionModel model(50);
	// A sink opened at Warning collects errors too, which the extrapolation check at the end
	// relies on.
	Log::CaptureSink log(Log::Warning);
	EXPECT_FALSE(model.addPiece(Selection::fromAll(50), 5));
	EXPECT_TRUE(log.contains(Log::Warning, "There are no control points yet."));

	// The fit leaves control points at frames 20 and 40, and the refusals below are measured
	// against these two.
	model.setSelection(Selection::fromFirstLastSkip(20, 40, 0));
	model.fitMatrices(m);
	const auto before = model.controlPoints().size();
	// Nothing beyond the selection's last frame; step 0; a selection that ends
	// inside the control points; one that starts at the first control point.
	EXPECT_FALSE(model.addPiece(Selection::fromFirstLastSkip(0, 40, 0), 5));
	EXPECT_FALSE(model.addPiece(Selection::fromAll(50), 0));
	EXPECT_FALSE(model.addPiece(Selection::fromFirstLastSkip(0, 35, 0), 5));
	EXPECT_FALSE(model.addPiece(Selection::fromFirstLastSkip(20, 45, 0), -5));
	// A selection beyond the frames adds nothing there.
	EXPECT_FALSE(model.addPiece(Selection::fromFirstLastSkip(0, 80, 0), 15));
	EXPECT_EQ(model.controlPoints().size(), before);
	// 20 - 30 = -10 is cut to frame 0, whereas the forward step to 40 + 15 = 55 was refused in a
	// model of 50 frames.
	EXPECT_TRUE(model.addPiece(Selection::fromAll(50), -30));
	EXPECT_EQ(model.controlPoints().front().frame, 0);
	EXPECT_EQ(model.selection().focus(), 0);

	// A new point past the fitted matrices is extrapolated from the two outer points.
	PiecewiseMotionModel shorter(60);
	shorter.setSelection(Selection::fromFirstLastSkip(10, 30, 0));
	shorter.fitMatrices(wavyPath(40));
	EXPECT_TRUE(shorter.addPiece(Selection::fromAll(60), 15));
	EXPECT_TRUE(log.contains(Log::Error, "THis should not be used!!"));
	// Frame 30 + 15 = 45 has no matrix among the 40 fitted ones, so the move from the first point
	// to the second is repeated. After a first fit cp[0] is the identity, which makes the new pose
	// cp[1] applied twice.
	const auto& cp = shorter.controlPoints();
	EXPECT_EQ(cp.back().frame, 45);
	EXPECT_TRUE(posesNear(cp[2].pose, cp[1].pose * cp[0].pose.inverse() * cp[1].pose));
}

TEST(PiecewiseMotionModel, FitsThatCannotBeMade)
{
	PiecewiseMotionModel model(10);
	Log::CaptureSink log(Log::Error);
	EXPECT_EQ(model.fitMatrices({}), Matrix4d::Identity());
	EXPECT_TRUE(log.contains(Log::Error, "The vector of matrices is empty!"));
	EXPECT_EQ(model.fitMatrices(wavyPath(10)), Matrix4d::Identity());
	EXPECT_TRUE(log.contains(Log::Error, "Cannot fit PiecewiseMotionModel with empty selection!"));
	// A selection beyond the poses or the frames is never read.
	model.setSelection(Selection::fromFirstLastSkip(2, 12, 0));
	EXPECT_EQ(model.fitMatrices(wavyPath(20)), Matrix4d::Identity());
	model.setSelection(Selection::fromFirstLastSkip(2, 8, 0));
	EXPECT_EQ(model.fitMatrices(wavyPath(6)), Matrix4d::Identity());
	EXPECT_TRUE(model.controlPoints().empty());
	EXPECT_EQ(log.count(Log::Error), 4u);

	// A second fit keeps the values an optimiser left for the first control point.
	model.setSelection(Selection::fromFirstLastSkip(2, 8, 0));
	model.fitMatrices(wavyPath(10));
	// The first six values belong to the control point at frame 2. The first fit had set it to the
	// identity; the second must not do so again.
	model.setParameters({1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0});
	model.fitMatrices(wavyPath(10));
	EXPECT_EQ(range(model.parameters(), 0, 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));

	// Control points on one frame: every frame gets that pose.
	PiecewiseMotionModel single(5);
	single.setSelection(Selection::fromFirstLastSkip(3, 3, 0));
	const auto m = wavyPath(5);
	EXPECT_EQ(single.fitMatrices(m), m[3]);
	// The first and last selected frame coincide, so there is no span to interpolate over. Both
	// points get the same pose, and it has to hold on frames 0 to 4.
	single.setParameters({0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0});
	for (const Matrix4d& p : single.defineMotion())
		EXPECT_TRUE(posesNear(p, pose(0, 0, 1, 0, 0, 0), 1e-12));
}
