/*
 * Checks a motion model made of a rigid drift plus deviations at control points: the first six
 * parameters hold the drift, and each control point adds six more. fitMatrices() stores the
 * parameters and returns a reference matrix, and a frame's pose is recovered as that reference
 * times its matrix from defineMotion(). meanError() measures how well this works, and the tests
 * compare its result between numbers of control points and between fixed and optimised positions.
 * The last test does so on recorded poses.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/MetaImageReader.h"
#include "tests/support/TestSupport.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Matrix4d;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;
using Talvoren::Test::wavyPath;

namespace {

/// The mean distance (mm) between the modelled and the given frame origins.
double meanError(const MotionTrajectoryModel& model, const Matrix4d& reference, const std::vector<Matrix4d>& poses)
{
	// The reference has to come from a fit of this same model, as the modelled poses are relative
	// to it. Rotation errors are not measured. The list must not be empty, which would give 0/0,
	// nor longer than the model's frames, which would read past the modelled poses.
	const auto modelled = model.defineMotion();
	double sum = 0.0;
	for (size_t i = 0; i < poses.size(); ++i)
		sum += ((reference * modelled[i]).topRightCorner<3, 1>() - poses[i].topRightCorner<3, 1>()).norm();
	return sum / static_cast<double>(poses.size());
}

/// The probe's poses relative to the reference marker, frame by frame, from
/// a sequence metafile's header.
std::vector<Matrix4d> recordedProbePoses(const std::filesystem::path& path)
{
	MetaImageReader reader;
	if (!reader.open(path))
		return {};
	// Maps keyed by frame number, so the poses come out in frame order whatever the order of the
	// header's fields.
	std::map<int, Matrix4d> probe, reference;
	for (const auto& field : reader.header().fields())
	{
		const auto key = MetaImageHeader::parseFrameFieldKey(field.key);
		if (!key)
			continue;
		// Frame fields other than these two transforms leave the target null and are dropped
		// below.
		auto* target = key->name == "ProbeToTrackerTransform" ? &probe : key->name == "ReferenceToTrackerTransform" ? &reference : nullptr;
		// The field's text passes through a Properties entry to be parsed as a matrix. The matrix
		// is uninitialised until param() succeeds, so it is stored on success alone.
		Properties text;
		text.setParamText("m", field.value);
		Matrix4d m;
		if (target && text.param("m", m))
			(*target)[static_cast<int>(key->frame)] = m;
	}
	std::vector<Matrix4d> poses;
	// A frame needs both transforms to count. The inverse of the reference cancels the tracker's
	// coordinates and leaves the probe relative to the marker.
	for (const auto& [frame, m] : probe)
		if (reference.count(frame))
			poses.push_back(reference[frame].inverse() * m);
	return poses;
}

}    // namespace

TEST(ParametricMotionModel, ControlPointsSizeTheParameters)
{
	ParametricMotionModel model(10);
	EXPECT_EQ(model.numberOfControlPoints(), 1);
	EXPECT_FALSE(model.optimizeControlPoints());
	// One control point: 6 for the drift + 6 = 12.
	EXPECT_EQ(model.parameters(), std::vector<double>(12, 0.0));
	for (const Matrix4d& p : model.defineMotion())
		EXPECT_EQ(p, Matrix4d::Identity());

	std::vector<double> p(12);
	for (size_t i = 0; i < p.size(); ++i)
		p[i] = static_cast<double>(i + 1);
	model.setParameters(p);
	model.setNumberOfControlPoints(3, true);
	// Going from one to three control points keeps the 12 values and appends 2 * 6 zeros, 6 + 3 *
	// 6 = 24 in all. With no control points just the drift's 6 are left.
	ASSERT_EQ(model.numberOfParameters(), 24);
	EXPECT_TRUE(model.optimizeControlPoints());
	const auto q = model.parameters();
	EXPECT_EQ(std::vector<double>(q.begin(), q.begin() + 12), p);
	EXPECT_EQ(std::vector<double>(q.begin() + 12, q.end()), std::vector<double>(12, 0.0));
	model.setNumberOfControlPoints(0, false);
	EXPECT_EQ(model.numberOfParameters(), 6);

	// Control points beyond the frames are refused and change nothing.
	Log::CaptureSink log(Log::Error);
	model.setNumberOfControlPoints(11, false);
	model.setNumberOfControlPoints(-1, false);
	EXPECT_EQ(log.count(Log::Error), 2u);
	EXPECT_EQ(model.numberOfParameters(), 6);

	// "numCtrlPoints" does not resize: "parameters" decides the count.
	Properties c;
	c.setParam("numCtrlPoints", 2);
	c.setParam("parameters", std::vector<double>(12, 0.5));
	ParametricMotionModel again(10);
	again.configure(&c);
	EXPECT_EQ(again.numberOfControlPoints(), 2);
	EXPECT_EQ(again.numberOfParameters(), 12);
	EXPECT_EQ(again.defineMotion().size(), 10u);

	// A relative shift is kept in the configuration but moves no pose.
	ParametricMotionModel shifted(10);
	shifted.setParameters({0, 0, 10, 5, 0, 0, 1, 2, 3, 4, 5, 6});
	const auto before = shifted.defineMotion();
	shifted.setRelativeShiftMatrix(pose(0, 20, 0, 0, 0, 0));
	Properties s;
	shifted.configuration(&s);
	EXPECT_TRUE(s.hasParam("relShift"));
	EXPECT_EQ(shifted.defineMotion(), before);
}

TEST(ParametricMotionModel, FitSplitsDriftAndDeviation)
{
	const int frames = 40;
	// A steady rigid drift: the rigid part is the simple model's, no deviation is left.
	std::vector<Matrix4d> steady;
	SimpleMotionModel source(frames);
	source.setParameters({2, -1, 30, 4, 0, 10});
	// The factor on the left places the whole sweep elsewhere. It belongs in the returned
	// reference and must not leak into the parameters.
	for (const Matrix4d& p : source.defineMotion())
		steady.push_back(pose(5, 6, 7, 0, 0, 90) * p);
	SimpleMotionModel simple(frames);
	ParametricMotionModel model(frames);
	model.setNumberOfControlPoints(2, false);
	const Matrix4d r1 = simple.fitMatrices(steady);
	const Matrix4d r2 = model.fitMatrices(steady);
	EXPECT_TRUE(posesNear(r2, r1, 1e-12));
	const auto a = simple.parameters(), b = model.parameters();
	for (size_t k = 0; k < 6; ++k)
		EXPECT_NEAR(b[k], a[k], 1e-12);
	// From index 6 on come the control points, which a pure drift leaves at zero.
	for (size_t k = 6; k < b.size(); ++k)
		EXPECT_NEAR(b[k], 0.0, 1e-9);

	// A wavy path: more control points follow it more closely.
	const auto path = wavyPath(frames);
	// Carries the error from one count to the next, so the counts must rise. The start value lets
	// the first count pass, and after the loop it holds the error for six control points.
	double previous = 1e300;
	for (int n : {0, 1, 3, 6})
	{
		ParametricMotionModel wavy(frames);
		wavy.setNumberOfControlPoints(n, false);
		const Matrix4d r = wavy.fitMatrices(path);
		const double error = meanError(wavy, r, path);
		EXPECT_LT(error, previous) << n << " control points";
		previous = error;
	}
	EXPECT_LT(previous, 0.05);
}

TEST(ParametricMotionModel, FitsThatCannotBeMade)
{
	ParametricMotionModel model(5);
	// Non-zero values, so that a refused fit which still touched them would be seen.
	model.setParameters({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
	const auto before = model.parameters();
	Log::CaptureSink log(Log::Warning);
	EXPECT_EQ(model.fitMatrices({}), Matrix4d::Identity());
	EXPECT_TRUE(log.contains(Log::Error, "fitMatrices() was passed an empty vector!"));
	// More matrices than frames would be read past the drift's poses.
	EXPECT_EQ(model.fitMatrices(wavyPath(6)), Matrix4d::Identity());
	EXPECT_EQ(model.parameters(), before);
	// One error for the empty list and one for the six matrices given to five frames.
	EXPECT_EQ(log.count(Log::Error), 2u);
	// One matrix: the warning, and a motion without drift or deviation.
	const Matrix4d only = pose(1, 1, 1, 0, 0, 0);
	// The single pose becomes the reference, which leaves nothing for the parameters to describe.
	EXPECT_TRUE(posesNear(model.fitMatrices({only}), only));
	EXPECT_TRUE(log.contains(Log::Warning, "a single matrix was passed"));
	for (double v : model.parameters())
		EXPECT_NEAR(v, 0.0, 1e-12);
	// Fewer matrices than frames are fitted as far as they reach.
	ParametricMotionModel longer(8);
	const auto part = wavyPath(6);
	const Matrix4d r = longer.fitMatrices(part);
	EXPECT_TRUE(posesNear(r * longer.defineMotion()[0], part[0], 1e-9));
}

TEST(ParametricMotionModel, OptimisedControlPointsAreKept)
{
	const int frames = 50;
	std::vector<Matrix4d> kinked;
	for (int f = 0; f < frames; ++f)
	{
		const double s = static_cast<double>(f) / (frames - 1);
		// The angle climbs to 40 * 0.2 = 8, then falls by 10 per unit of s back to 0 at the end.
		// The curve has no jump but a sharp bend early on, which control points that may move can
		// follow better.
		kinked.push_back(pose(0, 3 * std::sin(9 * s), 30 * s, 0, s < 0.2 ? 40 * s : 8 - 10 * (s - 0.2), 0));
	}
	ParametricMotionModel plain(frames), moved(frames);
	plain.setNumberOfControlPoints(3, false);
	moved.setNumberOfControlPoints(3, true);
	const Matrix4d r1 = plain.fitMatrices(kinked);
	const Matrix4d r2 = moved.fitMatrices(kinked);
	// Without optimisation no positions are kept, and the list stays empty.
	EXPECT_TRUE(plain.controlPointPositions().empty());
	ASSERT_EQ(moved.controlPointPositions().size(), 5u);
	EXPECT_LT(meanError(moved, r2, kinked), meanError(plain, r1, kinked));

	Properties written;
	moved.configuration(&written);
	ParametricMotionModel again(frames);
	again.configure(&written);
	// The positions have to be in the configuration: the same parameters at other positions would
	// give other poses.
	EXPECT_EQ(again.controlPointPositions(), moved.controlPointPositions());
	EXPECT_EQ(again.defineMotion(), moved.defineMotion());
}

TEST(ParametricMotionModelSampleData, RealPosesFollowMoreCloselyWithMoreControlPoints)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/NwirePhantomFreehand.igs.mha");
	struct Recording
	{
		std::string name;
		std::vector<Matrix4d> poses;
	};
	std::vector<Recording> recordings;
	recordings.push_back({"NwirePhantomFreehand", recordedProbePoses(Talvoren::Test::sampleFile("tracked-us/NwirePhantomFreehand.igs.mha"))});
	Tools::FreehandRecording demo{Tools::FreehandRecording::Settings{}};
	Recording demoPoses{"demo recording", {}};
	for (int i = 0; i < demo.frames(); ++i)
		demoPoses.poses.push_back(demo.imageToWorld(i));
	recordings.push_back(demoPoses);
	// Also stops the test if the file could not be read, since recordedProbePoses() then returns
	// an empty list and the mean error would be 0/0.
	ASSERT_EQ(recordings[0].poses.size(), 97u);
	ASSERT_EQ(recordings[1].poses.size(), 160u);

	for (const Recording& recording : recordings)
	{
		SCOPED_TRACE(recording.name);
		const int frames = static_cast<int>(recording.poses.size());
		SimpleMotionModel simple(frames);
		// The fit is an argument of the call, so it has run before meanError() asks the model,
		// passed by reference, for its motion.
		const double simpleError = meanError(simple, simple.fitMatrices(recording.poses), recording.poses);
		std::cout << recording.name << " (" << frames << " poses), mean error in mm: simple " << simpleError;
		// The simple model sets the first bar; 1, 4 and 8 control points must each beat the one
		// before. The printed figures are for the reader and decide nothing.
		double previous = simpleError;
		for (int n : {1, 4, 8})
		{
			ParametricMotionModel model(frames);
			model.setNumberOfControlPoints(n, false);
			const double error = meanError(model, model.fitMatrices(recording.poses), recording.poses);
			std::cout << ", " << n << " control points " << error;
			EXPECT_LT(error, previous) << n << " control points";
			previous = error;
		}
		std::cout << "\n";
	}
}
