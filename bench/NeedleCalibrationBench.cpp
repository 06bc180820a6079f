// A needle calibration of 1,000 marked tips (a long session, or several
// sweeps merged) beside the bare rigid point fit on the very same pairs in
// the same run: the difference is what the algorithm adds (looking up the
// needle pose of each frame, the sensor-relative tip, the check that the
// points do not lie on one line).
//
// Counters: calls/s for each, so the two rows compare directly.
#include "sdk/core/MathUtils.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/LU>

#include <cmath>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int needleBenchPoints = 1000;

/// A sweep of 1,000 frames on a winding path with a needle stream whose tip
/// lies, on each frame, where `needleBenchTip` marks it under a known calibration.
struct NeedleBenchData
{
	UltrasoundSweep sweep;
	std::vector<Eigen::Vector3d> image, target;

	static Eigen::Vector3d tip(int i) { return {25.0 * std::sin(0.37 * i), 30.0 + 25.0 * std::cos(0.23 * i), 0.0}; }

	NeedleBenchData()
	{
		const Eigen::Matrix4d truth = Pose::eulerToMat(std::vector<double>{-4.2, -61.5, 18.3, 88.5, 1.2, -177.0});
		ImageDescriptor desc(5121, 8, 8, 1, 1);
		const auto frame = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<std::uint8_t>>(desc)));
		auto probe = std::make_unique<TrackingSequence>("probe");
		auto needle = std::make_unique<TrackingSequence>("needle");
		for (int i = 0; i < needleBenchPoints; ++i)
		{
			const Eigen::Matrix4d sensor = Pose::eulerToMat(std::vector<double>{0.1 * i, 5.0 * std::sin(0.01 * i), 900.0, 10.0 * std::sin(0.02 * i), 5.0, 0.05 * i});
			Eigen::Matrix4d at = Eigen::Matrix4d::Identity();
			at.block<3, 1>(0, 3) = tip(i);
			sweep.add(frame);
			probe->add(sensor);
			needle->add(sensor * truth * at);
			image.push_back(tip(i));
			target.push_back((truth * at).block<3, 1>(0, 3));
		}
		sweep.addTracking(std::move(probe));
		sweep.addTracking(std::move(needle));
	}
};

NeedleBenchData& needleBenchData()
{
	static NeedleBenchData data;
	return data;
}

void needleBenchCalls(benchmark::State& state)
{
	state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["points"] = needleBenchPoints;
}

void BM_NeedleCalibrationCompute(benchmark::State& state)
{
	NeedleBenchData& data = needleBenchData();
	NeedleSweepCalibrationAlgorithm algorithm(data.sweep);
	for (int i = 0; i < needleBenchPoints; ++i)
		algorithm.points().addImagePoint(NeedleBenchData::tip(i), i);
	for (auto _ : state)
	{
		algorithm.compute();
		if (algorithm.status() != 0)
			state.SkipWithError("the calibration was refused");
	}
	needleBenchCalls(state);
}
BENCHMARK(BM_NeedleCalibrationCompute)->Unit(benchmark::kMillisecond);

void BM_FitRigidTransform(benchmark::State& state)
{
	const NeedleBenchData& data = needleBenchData();
	for (auto _ : state)
		benchmark::DoNotOptimize(Math::fitRigidTransform(data.image, data.target, nullptr, false));
	needleBenchCalls(state);
}
BENCHMARK(BM_FitRigidTransform)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
