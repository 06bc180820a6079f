// Optimising a sweep and the skin distance.
//
// SweepOptimization apply calls on a tracked sweep of 300 frames of 64 × 64
// pixels: the calibration group (one calibration written, the frames' poses
// follow) and the motion group, which recomputes the SimpleMotion poses of
// every frame per call. Counter: calls/s; the two differ by what a call
// recomputes.
//
// SkinDistanceModel on a 128³ two-label map (metric output), beside the
// signed chamfer transform alone on the same map: the model adds a histogram
// and the normalisation. Counter: voxels/s.
#include "sdk/core/Pose.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/deformation/SkinDistanceModel.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepOptimization.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int frames = 300;

std::unique_ptr<UltrasoundSweep> trackedSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	ImageDescriptor desc(5121, 64, 64, 1, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<unsigned char>>(desc))),
		           0.04 * i);
		tracking->add(Pose::eulerToMat(std::vector<double>{3 * std::sin(0.02 * i), 0.1 * i, 0.3 * i, 2 * std::sin(0.03 * i), 0, 0}), 0.04 * i);
	}
	tracking->setCalibration(Pose::eulerToMat(std::vector<double>{1, 2, 3, 10, 20, 30}));
	sweep->addTracking(std::move(tracking));
	sweep->setUseTimestamps(true);
	return sweep;
}

void CalibrationGroup(benchmark::State& state)
{
	auto sweep = trackedSweep();
	SweepOptimization mapping(sweep.get());
	double p[6] = {0, 0, 0, 0, 0, 0};
	for (auto _ : state)
	{
		p[0] += 1e-3;
		mapping.applyCalibrationPars(p);
		benchmark::DoNotOptimize(sweep->matrix(frames / 2));
	}
	state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(CalibrationGroup)->Unit(benchmark::kMicrosecond);

void MotionGroup(benchmark::State& state)
{
	auto sweep = trackedSweep();
	SweepMotion motion(*sweep);
	motion.setSweepMotion(0.0, 0.0, false);
	SweepOptimization mapping(sweep.get());
	mapping.setMotion(&motion);
	mapping.defineReferenceState();
	const int n = static_cast<int>(mapping.referenceMotionParameters().size());
	std::vector<double> p(static_cast<size_t>(n), 0.0);
	for (auto _ : state)
	{
		p[0] += 1e-3;
		mapping.applyMotionPars(n, p.data());
		benchmark::DoNotOptimize(sweep->matrix(frames / 2));
	}
	state.counters["calls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(MotionGroup)->Unit(benchmark::kMillisecond);

std::unique_ptr<SharedImageSet> skinMap()
{
	ImageDescriptor desc(5121, 128, 128, 128, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 0.5), true);
	auto image = std::make_shared<TypedImage<unsigned char>>(desc);
	for (int z = 0; z < 128; ++z)
		for (int y = 0; y < 128; ++y)
			for (int x = 0; x < 128; ++x)
				image->pointer()[(size_t(z) * 128 + y) * 128 + x] = y > 20 + 6 * std::sin(x / 15.0) + 4 * std::cos(z / 11.0) ? 1 : 0;
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(image));
	set->setModality(Data::Label);
	return set;
}

void SkinDistance(benchmark::State& state)
{
	auto map = skinMap();
	for (auto _ : state)
	{
		SkinDistanceModel model(map.get());
		model.keepMetricValues = true;
		model.compute();
		benchmark::DoNotOptimize(model.takeOutput());
	}
	state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * 128 * 128 * 128, benchmark::Counter::kIsRate);
}
BENCHMARK(SkinDistance)->Unit(benchmark::kMillisecond);

void SignedChamferAlone(benchmark::State& state)
{
	auto map = skinMap();
	const auto& image = dynamic_cast<const TypedImage<unsigned char>&>(*map->mem(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(DistanceTransform::computeChamferSigned(image, true, 0, 1.0));
	state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * 128 * 128 * 128, benchmark::Counter::kIsRate);
}
BENCHMARK(SignedChamferAlone)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
