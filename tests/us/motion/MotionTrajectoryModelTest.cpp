/*
 * Checks what the motion models have in common: the registry that creates them, the rigid
 * interpolation, the relative shift, and the reading and writing of their settings. Most tests
 * hold the models through the base class and cast to the concrete type where a state must be set.
 * A round trip writes a model's configuration, loads it into a new model with the same number of
 * frames, and compares what that one writes in turn. The registry's order matters, because models
 * are picked from it by index.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/motion/ComposedMotionModel.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/KeyframeMotionModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Matrix4d;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;
using Talvoren::Test::wavyPath;

namespace {

/// Opens the interpolation that every model shares.
class OpenModel : public SimpleMotionModel
{
public:
	using SimpleMotionModel::rigidMotion;
	using SimpleMotionModel::SimpleMotionModel;
};

}    // namespace

TEST(MotionTrajectoryModel, RegistryListsTheSevenModelsInModeOrder)
{
	// ConfigurationRestoresEveryModel relies on this order: it casts by position, index 4 to
	// ComposedMotionModel for instance, and a reordered registry would make those casts throw.
	const std::vector<std::string> names = {"SimpleMotion",   "ParametricMotion", "EveryFrame",  "PiecewiseMotion",
											"ComposedMotion", "KeyframeMotion",   "GatingMotion"};
	auto& registry = MotionTrajectoryModel::supportedModels();
	ASSERT_EQ(registry.size(), names.size());
	// The same object comes back on each call, and the size check after the loop shows that
	// further calls add no entries.
	EXPECT_EQ(&registry, &MotionTrajectoryModel::supportedModels());
	for (size_t i = 0; i < names.size(); ++i)
	{
		EXPECT_EQ(registry[i].first, names[i]);
		// The entry's second member is the factory; its argument is the number of frames.
		auto model = registry[i].second(7);
		ASSERT_TRUE(model);
		EXPECT_EQ(model->name(), names[i]);
		EXPECT_EQ(model->numberOfFrames(), 7);
		EXPECT_EQ(MotionTrajectoryModel::create(names[i], 3)->name(), names[i]);
	}
	EXPECT_EQ(MotionTrajectoryModel::supportedModels().size(), names.size());
	auto everyFrame = registry[2].second(5);
	// EveryFrameModel's constructor also takes a focus, which the factory has to fill in: frame 0.
	EXPECT_EQ(dynamic_cast<EveryFrameModel&>(*everyFrame).focus(), 0);
	EXPECT_FALSE(MotionTrajectoryModel::create("Unknown", 3));
}

TEST(MotionTrajectoryModel, RigidMotionHoldsTheEndsAndInterpolatesBetween)
{
	const Matrix4d a = pose(1, 2, 3, 10, 0, 0), b = pose(11, -2, 3, 10, 40, 0);
	struct Case
	{
		int frames, first, last;
	};
	// The cases are a range inside the sweep, the whole sweep, a sweep with no frame between its
	// ends, and a range of one frame. In the last, frames 0 to 3 take a and frame 4 takes b, so
	// the fraction with its zero divisor is not reached.
	for (const Case c : {Case{8, 2, 5}, Case{8, 0, -1}, Case{2, 0, -1}, Case{5, 3, 3}})
	{
		SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.first << " to " << c.last);
		OpenModel model(c.frames);
		const auto poses = model.rigidMotion(a, b, c.first, c.last);
		ASSERT_EQ(poses.size(), static_cast<size_t>(c.frames));
		// A last frame of -1 stands for the end of the sweep, so 8 frames give 7.
		const int last = c.last == -1 ? c.frames - 1 : c.last;
		for (int i = 0; i < c.frames; ++i)
		{
			// Frames up to the first and from the last on must equal a and b with no tolerance.
			// Those between get a fraction of the range: for 2 to 5, frame 3 gets 1/3 and frame 4
			// gets 2/3.
			if (i <= c.first)
				EXPECT_TRUE(posesNear(poses[static_cast<size_t>(i)], a, 0)) << i;
			else if (i >= last)
				EXPECT_TRUE(posesNear(poses[static_cast<size_t>(i)], b, 0)) << i;
			else
				EXPECT_TRUE(posesNear(poses[static_cast<size_t>(i)],
									  Pose::interpolate(Pose::LocalToWorld, a, b, static_cast<double>(i - c.first) / (last - c.first))));
		}
	}
	// One frame and no frames.
	EXPECT_TRUE(posesNear(OpenModel(1).rigidMotion(a, b, 0, -1).at(0), a, 0));
	EXPECT_TRUE(OpenModel(0).rigidMotion(a, b, 0, -1).empty());

	// With a shift the same motion turns about the shifted point: a half turn
	// about z around (0, 10, 0) puts the middle frame's origin off the line.
	OpenModel shifted(3);
	shifted.setRelativeShiftMatrix(pose(0, 10, 0, 0, 0, 0));
	const auto turned = shifted.rigidMotion(Matrix4d::Identity(), pose(0, 0, 0, 0, 0, 90), 0, -1);
	// At the ends the shift cancels out, so the last pose is still the plain turn.
	EXPECT_TRUE(posesNear(turned[2], pose(0, 0, 0, 0, 0, 90)));
	// The expected value spells out the rule: both ends are multiplied on the right by the inverse
	// shift (-10 along y), interpolated, and multiplied by the shift again.
	EXPECT_TRUE(posesNear(turned[1], Pose::interpolate(Pose::LocalToWorld, pose(0, -10, 0, 0, 0, 0), pose(0, 0, 0, 0, 0, 90) * pose(0, -10, 0, 0, 0, 0), 0.5) * pose(0, 10, 0, 0, 0, 0)));
	// The plain interpolation has to differ clearly, or a shift that is ignored would go
	// unnoticed.
	EXPECT_FALSE(posesNear(turned[1], Pose::interpolate(Pose::LocalToWorld, Matrix4d::Identity(), pose(0, 0, 0, 0, 0, 90), 0.5), 1e-3));
}

TEST(MotionTrajectoryModel, RelativeShiftIsWrittenOnlyWhenNotTheIdentity)
{
	struct Case
	{
		int row, col;
		double value;
		bool written;
	};
	// One element is moved off the identity in each case. Differences of 1e-7 and 5e-7 still count
	// as the identity, while 2e-6 is written, in the bottom row too.
	for (const Case c : {Case{1, 1, 1 + 1e-7, false}, Case{0, 3, 2e-6, true}, Case{2, 1, 5e-7, false}, Case{3, 3, 1 + 2e-6, true}})
	{
		ParametricMotionModel model(4);
		Matrix4d shift = Matrix4d::Identity();
		shift(c.row, c.col) = c.value;
		model.setRelativeShiftMatrix(shift);
		Properties p;
		model.configuration(&p);
		EXPECT_EQ(p.hasParam("relShift"), c.written) << c.row << "," << c.col << " = " << c.value;
	}
}

TEST(MotionTrajectoryModel, ConfigurationRestoresEveryModel)
{
	const int frames = 12;
	const auto path = wavyPath(frames);
	std::vector<std::unique_ptr<MotionTrajectoryModel>> models;
	for (const auto& entry : MotionTrajectoryModel::supportedModels())
		models.push_back(entry.second(frames));

	// Give each model a state of its own.
	auto& simple = dynamic_cast<SimpleMotionModel&>(*models[0]);
	// Two values instead of six: the short form has to come back at the same length.
	simple.setParameters({1.5, 2});
	simple.setDistributeSymmetrically(false);
	simple.setRelativeShiftMatrix(pose(0, 5, 0, 0, 0, 0));
	auto& parametric = dynamic_cast<ParametricMotionModel&>(*models[1]);
	parametric.setNumberOfControlPoints(3, true);
	parametric.fitMatrices(path);
	auto& everyFrame = dynamic_cast<EveryFrameModel&>(*models[2]);
	everyFrame.fitMatrices(path);
	auto& piecewise = dynamic_cast<PiecewiseMotionModel&>(*models[3]);
	// The selection is narrower than the 12 frames, so that a restored default covering the whole
	// sweep would show up.
	piecewise.setSelection(Selection::fromFirstLastSkip(2, 9, 0));
	piecewise.fitMatrices(path);
	auto& composed = dynamic_cast<ComposedMotionModel&>(*models[4]);
	auto layer = std::make_unique<SimpleMotionModel>(frames);
	layer->setParameters({0, 0, 3, 1, 2, 0});
	composed.addModel(std::move(layer));
	auto keyed = std::make_unique<KeyframeMotionModel>(frames);
	keyed->addKeyframe(4, pose(1, 0, 0, 0, 0, 30));
	composed.addModel(std::move(keyed));
	composed.setActiveModel(0);
	auto& keyframes = dynamic_cast<KeyframeMotionModel&>(*models[5]);
	keyframes.addKeyframe(2, path[2]);
	keyframes.addKeyframe(9, path[9]);
	auto& gating = dynamic_cast<GatingMotionModel&>(*models[6]);
	gating.setParameters({1, 2, 3, 4, 5, 6, 7});
	gating.setGatingConfiguration({0.3, 0.2, 0.1});

	for (const auto& model : models)
	{
		SCOPED_TRACE(model->name());
		Properties written;
		model->configuration(&written);
		// Through the text form too, as a workspace keeps it.
		auto reread = PropertiesIO::readText(PropertiesIO::writeText(written));
		ASSERT_TRUE(reread);
		auto again = MotionTrajectoryModel::create(model->name(), frames);
		again->configure(reread.get());
		Properties rewritten;
		again->configuration(&rewritten);
		// Comparing the two trees covers each entry the model writes, including those that have no
		// getter used here.
		EXPECT_EQ(rewritten, written);
		// An unfitted piecewise model exposes none of what it keeps.
		if (model->name() != "PiecewiseMotion")
		{
			EXPECT_EQ(again->parameters(), model->parameters());
		}
		EXPECT_EQ(again->relativeShiftMatrix(), model->relativeShiftMatrix());
	}
	// What the configuration holds reproduces the poses (the every-frame and
	// piecewise models keep their fitted state outside it).
	for (int i : {0, 1, 4, 5, 6})
	{
		SCOPED_TRACE(models[static_cast<size_t>(i)]->name());
		Properties written;
		models[static_cast<size_t>(i)]->configuration(&written);
		auto again = MotionTrajectoryModel::create(models[static_cast<size_t>(i)]->name(), frames);
		again->configure(&written);
		if (auto* g = dynamic_cast<GatingMotionModel*>(again.get()))
		{
			// The base class doesn't offer the gating values, hence the cast; they must come back
			// exactly, without a tolerance.
			EXPECT_EQ(g->gatingConfiguration(), Eigen::Vector3d(0.3, 0.2, 0.1));
		}
		const auto a = models[static_cast<size_t>(i)]->defineMotion(), b = again->defineMotion();
		ASSERT_EQ(a.size(), b.size());
		for (size_t f = 0; f < a.size(); ++f)
			EXPECT_TRUE(posesNear(b[f], a[f], 1e-12)) << "frame " << f;
	}
}

TEST(MotionTrajectoryModel, ConfiguredParametersMustFitTheLayout)
{
	struct Case
	{
		std::string model;
		int frames;
		size_t count;
		bool accepted;
	};
	// EveryFrame needs six values per frame: 5 * 6 = 30 fits and 29 doesn't, and with no frames
	// just the empty list fits. SimpleMotion takes 2 or 6 values and refuses the other counts
	// tried, even the multiple 12.
	const std::vector<Case> cases = {
		{"SimpleMotion", 5, 2, true},      {"SimpleMotion", 5, 3, false},      {"SimpleMotion", 5, 6, true},
		{"SimpleMotion", 5, 7, false},     {"SimpleMotion", 5, 12, false},     {"SimpleMotion", 5, 0, false},
		{"GatingMotion", 5, 5, false},     {"GatingMotion", 5, 9, true},       {"GatingMotion", 5, 12, true},
		{"ParametricMotion", 5, 4, false}, {"ParametricMotion", 5, 19, true},  {"EveryFrame", 5, 30, true},
		{"EveryFrame", 5, 29, false},      {"EveryFrame", 0, 6, false},        {"EveryFrame", 0, 0, true},
		{"PiecewiseMotion", 5, 7, true},    // not fitted yet: the fit resizes it
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.model << " " << c.count);
		auto model = MotionTrajectoryModel::create(c.model, c.frames);
		// Read before configuring, to show that a refused list leaves the old values untouched
		// rather than partly overwritten.
		const auto before = model->parameters();
		Properties p;
		p.setParam("parameters", std::vector<double>(c.count, 0.5));
		Log::CaptureSink log(Log::Warning);
		model->configure(&p);
		EXPECT_EQ(log.count(Log::Warning), c.accepted ? 0u : 1u);
		if (!c.accepted)
		{
			EXPECT_EQ(model->parameters(), before);
		}
		// Whether the list was taken or refused, the model must still give one pose per frame.
		EXPECT_EQ(model->defineMotion().size(), static_cast<size_t>(c.frames));
	}

	// A fitted piecewise model takes six values per control point.
	PiecewiseMotionModel piecewise(10);
	piecewise.setSelection(Selection::fromAll(10));
	piecewise.fitMatrices(wavyPath(10));
	piecewise.setExposeAllParameters(true);
	Properties p;
	// The fit leaves two control points, so 2 * 6 = 12 values are exposed. Eighteen would need a
	// third point, and a fitted model doesn't grow to make room: it warns and keeps its 12.
	p.setParam("parameters", std::vector<double>(18, 1.0));
	Log::CaptureSink log(Log::Warning);
	piecewise.configure(&p);
	EXPECT_EQ(log.count(Log::Warning), 1u);
	EXPECT_EQ(piecewise.numberOfParameters(), 12);
	p.setParam("parameters", std::vector<double>(12, 1.0));
	piecewise.configure(&p);
	EXPECT_EQ(piecewise.parameters(), std::vector<double>(12, 1.0));
}
