/*
 * Checks a motion model that stacks other models as layers: a frame's pose is the product of its
 * layers' poses, and one active layer answers for the parameters and the fit. The tests build the
 * layers from a Properties tree or through addModel(), then compare the composed result with what
 * the layers give on their own. addModel() takes ownership, so a test that still needs a layer
 * keeps a raw pointer to it or reads its poses before moving it in.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/motion/ComposedMotionModel.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Matrix4d;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;
using Talvoren::Test::wavyPath;

TEST(ComposedMotionModel, ConfigureBuildsTheLayersOnce)
{
	Properties tree;
	tree.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{0, 0, 4, 0, 0, 0});
	tree.addSubProperties("PiecewiseMotion");
	tree.addSubProperties("Unknown")->setParam("parameters", std::vector<double>{1});

	ComposedMotionModel model(6);
	model.configure(&tree);
	// Three sub-blocks give two layers, because "Unknown" names no model and is passed over. With
	// no "activeModel" in the tree, the last layer, index 1, is the active one.
	ASSERT_EQ(model.models().size(), 2u);
	EXPECT_EQ(model.models()[0]->name(), "SimpleMotion");
	EXPECT_EQ(model.models()[1]->name(), "PiecewiseMotion");
	EXPECT_EQ(model.activeModel(), 1);
	EXPECT_EQ(model.get(), model.models()[1].get());
	EXPECT_EQ(model.numberOfParameters(), 0);    // the piecewise layer is not fitted

	// Again: no new layers; the existing ones take the sub-blocks' settings.
	tree.subProperties("SimpleMotion")->setParam("parameters", std::vector<double>{0, 0, 8, 0, 0, 0});
	tree.setParam("activeModel", 0);
	model.configure(&tree);
	ASSERT_EQ(model.models().size(), 2u);
	EXPECT_EQ(model.activeModel(), 0);
	// With layer 0 active, the composed model's parameters are that layer's: the 8 comes from the
	// changed sub-block, and the 2 set next must arrive in models()[0].
	EXPECT_EQ(model.parameters(), (std::vector<double>{0, 0, 8, 0, 0, 0}));
	model.setParameters({0, 0, 2, 0, 0, 0});
	EXPECT_EQ(model.models()[0]->parameters(), (std::vector<double>{0, 0, 2, 0, 0, 0}));

	// Two sub-blocks of one name make two layers; later each block reaches both.
	Properties twice;
	twice.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{1, 2});
	twice.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{3, 4});
	ComposedMotionModel doubled(4);
	doubled.configure(&twice);
	ASSERT_EQ(doubled.models().size(), 2u);
	EXPECT_EQ(doubled.models()[0]->parameters(), (std::vector<double>{1, 2}));
	EXPECT_EQ(doubled.models()[1]->parameters(), (std::vector<double>{3, 4}));
	// On this second pass both blocks go to both layers in turn, so the later block, {3, 4}, wins
	// in each.
	doubled.configure(&twice);
	EXPECT_EQ(doubled.models()[0]->parameters(), (std::vector<double>{3, 4}));
	EXPECT_EQ(doubled.models()[1]->parameters(), (std::vector<double>{3, 4}));

	// No layers: nothing written, not even "activeModel".
	Properties empty;
	ComposedMotionModel none(4);
	none.configuration(&empty);
	EXPECT_TRUE(empty.isEmpty());
	// A product of no layers is one identity per frame, not an empty list.
	EXPECT_EQ(none.defineMotion(), std::vector<Matrix4d>(4, Matrix4d::Identity()));
}

TEST(ComposedMotionModel, ActiveModelOutsideTheLayersMeansNone)
{
	// Two layers make 0 and 1 the valid indices; 2 is the first one past the end.
	for (int active : {5, 2, -1, -7})
	{
		ComposedMotionModel model(4);
		Properties tree;
		tree.addSubProperties("SimpleMotion");
		tree.addSubProperties("EveryFrame");
		tree.setParam("activeModel", active);
		model.configure(&tree);
		EXPECT_EQ(model.get(), nullptr) << active;
		EXPECT_EQ(model.numberOfParameters(), 0);
		EXPECT_TRUE(model.parameters().empty());
		// Without an active layer the values and the fit have no target. They must not fall
		// through to a layer, so the first one still holds its six zeros at the end.
		model.setParameters({1, 2, 3, 4, 5, 6});
		EXPECT_EQ(model.fitMatrices(wavyPath(4)), Matrix4d::Identity());
		EXPECT_EQ(model.models()[0]->parameters(), std::vector<double>(6, 0.0));
	}
}

TEST(ComposedMotionModel, PosesAreTheLayersProducts)
{
	const int frames = 5;
	ComposedMotionModel model(frames);
	auto simple = std::make_unique<SimpleMotionModel>(frames);
	simple->setParameters({0, 0, 10, 0, 0, 20});
	// Taken now, because the pointer is empty once the layer has been moved into the model.
	const auto first = simple->defineMotion();
	model.addModel(std::move(simple));
	auto everyFrame = std::make_unique<EveryFrameModel>(frames, 0);
	for (int i = 0; i < frames; ++i)
		everyFrame->setMatrix(pose(i, 0, 0, 0, 5.0 * i, 0), i);
	auto* layer = everyFrame.get();
	model.addModel(std::move(everyFrame));
	EXPECT_EQ(model.activeModel(), 1);
	auto poses = model.defineMotion();
	ASSERT_EQ(poses.size(), 5u);
	// The earlier layer stands on the left of the product. Both layers rotate, about different
	// axes, so the reversed order would give other poses.
	for (int i = 0; i < frames; ++i)
		EXPECT_TRUE(posesNear(poses[static_cast<size_t>(i)], first[static_cast<size_t>(i)] * layer->matrix(i), 1e-12)) << i;

	// A layer in its error case (no poses) leaves the others' poses.
	layer->setCoordinateMode(EveryFrameModel::Local);
	Log::CaptureSink log(Log::Error);
	poses = model.defineMotion();
	for (int i = 0; i < frames; ++i)
		EXPECT_EQ(poses[static_cast<size_t>(i)], first[static_cast<size_t>(i)]);

	// The active layer is fitted; the composed poses follow its fit.
	layer->setCoordinateMode(EveryFrameModel::World);
	const auto path = wavyPath(frames);
	// The active layer is given the path as it is, without the first layer's motion being taken
	// out. That is why the composed poses below are first[i] * path[i] and not path[i] itself.
	EXPECT_EQ(model.fitMatrices(path), Matrix4d::Identity());
	poses = model.defineMotion();
	for (int i = 0; i < frames; ++i)
		EXPECT_TRUE(posesNear(poses[static_cast<size_t>(i)], first[static_cast<size_t>(i)] * path[static_cast<size_t>(i)], 1e-9));

	// Configuration round trip, layers included.
	Properties written;
	model.configuration(&written);
	// The default of -9 can't be mistaken for a stored index, so a missing entry would fail here.
	EXPECT_EQ(written.param<int>("activeModel", -9), 1);
	ComposedMotionModel again(frames);
	again.configure(&written);
	ASSERT_EQ(again.models().size(), 2u);
	EXPECT_EQ(again.activeModel(), 1);
	const auto restored = again.defineMotion();
	for (int i = 0; i < frames; ++i)
		EXPECT_TRUE(posesNear(restored[static_cast<size_t>(i)], poses[static_cast<size_t>(i)], 1e-12));
	Properties rewritten;
	again.configuration(&rewritten);
	EXPECT_EQ(rewritten, written);

	// Moving keeps the layers.
	ComposedMotionModel moved(std::move(again));
	EXPECT_EQ(moved.models().size(), 2u);
}
