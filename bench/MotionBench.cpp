// Motion trajectory models.
//
// defineMotion of each registry model on a sweep of 2,000 frames, beside a
// plain loop of Pose::interpolate over the same frames (the least any model
// does per frame). Counter: frames/s; compare each model's with the plain
// loop's in the same run.
//
// Fitting the parametric model (8 control points) to 2,000 tracked poses,
// with and without moving the control points. Counter: poses/s.
//
// SweepMotion::setParameters on a sweep of 2,000 frames (the rigid model's
// poses written into the sweep's tracking, errors measured), beside a plain
// loop writing the same 2,000 matrices with setRawMatrix under a blocked
// signal and one emission: what an optimiser's evaluation costs against the
// bare write. Counter: evaluations/s.
#include "sdk/core/Pose.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/motion/ComposedMotionModel.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/KeyframeMotionModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Matrix4d;

namespace {

constexpr int frames = 2000;

/// A hand-held sweep: a drift along z with sway, tilt and a little tremor.
std::vector<Matrix4d> handheldPath(int n)
{
	std::vector<Matrix4d> m;
	for (int i = 0; i < n; ++i)
	{
		const double s = static_cast<double>(i) / (n - 1);
		m.push_back(Pose::eulerToMat(std::vector<double>{10 + 3 * std::sin(6 * s) + 0.05 * std::sin(0.9 * i), -4 + 2 * s * s, 120 * s,
														 5 * std::sin(4 * s), 8 * s, 20 + 15 * s + 0.1 * std::cos(1.3 * i)}));
	}
	return m;
}

const GatingMetadata& gating()
{
	static const GatingMetadata g = [] {
		std::vector<double> phases;
		for (int i = 0; i < frames; ++i)
			phases.push_back(std::fmod(i / 23.0, 1.0));
		return GatingMetadata(phases);
	}();
	return g;
}

/// Each registry model in the state the sweep motion algorithm leaves it in.
std::unique_ptr<MotionTrajectoryModel> preparedModel(int mode)
{
	const auto path = handheldPath(frames);
	switch (mode)
	{
		case 0:
		{
			auto m = std::make_unique<SimpleMotionModel>(frames);
			m->fitMatrices(path);
			return m;
		}
		case 1:
		{
			auto m = std::make_unique<ParametricMotionModel>(frames);
			m->setNumberOfControlPoints(8, false);
			m->fitMatrices(path);
			return m;
		}
		case 2:
		{
			auto m = std::make_unique<EveryFrameModel>(frames, 0);
			m->setCoordinateMode(EveryFrameModel::Trajectory);
			m->setAverageInterval(5);
			m->fitMatrices(path);
			return m;
		}
		case 3:
		{
			auto m = std::make_unique<PiecewiseMotionModel>(frames);
			m->setSelection(Selection::fromFirstLastSkip(900, 1100, 0));
			m->fitMatrices(path);
			for (int k = 0; k < 4; ++k)
			{
				m->addPiece(Selection::fromAll(frames), 200);
				m->addPiece(Selection::fromAll(frames), -200);
			}
			return m;
		}
		case 4:
		{
			auto m = std::make_unique<ComposedMotionModel>(frames);
			m->addModel(preparedModel(0));
			m->addModel(preparedModel(1));
			return m;
		}
		case 5:
		{
			auto m = std::make_unique<KeyframeMotionModel>(frames);
			for (int k = 0; k < frames; k += 100)
				m->addKeyframe(k, path[static_cast<size_t>(k)]);
			return m;
		}
		default:
		{
			auto m = std::make_unique<GatingMotionModel>(frames, &gating());
			m->setParameters({0, 0, 2, 1, 0, 0});
			return m;
		}
	}
}

void BM_PlainInterpolation(benchmark::State& state)
{
	const Matrix4d a = Pose::eulerToMat(std::vector<double>{1, 2, 3, 10, 20, 30});
	const Matrix4d b = Pose::eulerToMat(std::vector<double>{40, -2, 8, 30, 0, -20});
	for (auto _ : state)
	{
		std::vector<Matrix4d> poses(frames);
		for (int i = 0; i < frames; ++i)
			poses[static_cast<size_t>(i)] = Pose::interpolate(Pose::LocalToWorld, a, b, static_cast<double>(i) / (frames - 1));
		benchmark::DoNotOptimize(poses.data());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainInterpolation)->Unit(benchmark::kMicrosecond);

void BM_DefineMotion(benchmark::State& state)
{
	const auto model = preparedModel(static_cast<int>(state.range(0)));
	state.SetLabel(model->name());
	for (auto _ : state)
	{
		auto poses = model->defineMotion();
		benchmark::DoNotOptimize(poses.data());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DefineMotion)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

void BM_ParametricFit(benchmark::State& state)
{
	const auto path = handheldPath(frames);
	const bool optimize = state.range(0) != 0;
	state.SetLabel(optimize ? "8 control points, positions optimised" : "8 control points");
	for (auto _ : state)
	{
		ParametricMotionModel model(frames);
		model.setNumberOfControlPoints(8, optimize);
		benchmark::DoNotOptimize(model.fitMatrices(path));
	}
	state.counters["poses/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParametricFit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

/// A tracked sweep of tiny frames along the hand-held path.
std::unique_ptr<UltrasoundSweep> handheldSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	const auto path = handheldPath(frames);
	const ImageDescriptor desc(5121, 4, 3, 1, 1);
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<std::uint8_t>>(desc))));
		tracking->add(path[static_cast<size_t>(i)]);
	}
	sweep->addTracking(std::move(tracking));
	return sweep;
}

void BM_SweepMotionSetParameters(benchmark::State& state)
{
	auto sweep = handheldSweep();
	SweepMotion motion(*sweep);
	motion.setReplace(1.0);
	motion.setRigidMotion(true);
	double x = 0.0;
	for (auto _ : state)
	{
		x += 0.001;
		motion.setParameters({x, 0.5, 2.0, 1.0, -x, 3.0});
		benchmark::DoNotOptimize(motion.meanError());
	}
	state.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SweepMotionSetParameters)->Unit(benchmark::kMillisecond);

void BM_PlainRawMatrixWrites(benchmark::State& state)
{
	auto sweep = handheldSweep();
	TrackingSequence* tracking = sweep->tracking(0);
	const auto path = handheldPath(frames);
	for (auto _ : state)
	{
		{
			SignalBlocker blocker(tracking->trackingChanged);
			for (int i = 0; i < frames; ++i)
				tracking->setRawMatrix(i, path[static_cast<size_t>(i)]);
		}
		tracking->emitTrackingChanged();
		benchmark::DoNotOptimize(tracking->rawMatrix(frames - 1));
	}
	state.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainRawMatrixWrites)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
