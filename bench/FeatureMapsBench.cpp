// Feature-map similarity: evaluations per second of the weighted mean dot
// product on the OpenCL device beside the OpenMP loop of the same sum, on a
// 64³ fixed and a 32³ moving feature volume of four or sixteen channels
// (the argument; the learned-feature registration's networks give sixteen).
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <random>

using namespace Talvoren;

namespace {

std::unique_ptr<SharedImageSet> benchFeatures(int n, double spacing, const Eigen::Matrix4d& pose, int channels)
{
	ImageDescriptor d(Float, n, n, n, channels);
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	const Eigen::Matrix4d toWorld = pose * d.pixelToImageMatrix();
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d w = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				for (int c = 0; c < channels; ++c)
					image->at(x, y, z, c) = static_cast<float>(std::sin(0.2 * w.x() + c) * std::cos(0.15 * w.y() - c) + 0.1 * std::sin(0.3 * w.z()));
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(image));
	set->setMatrix(pose, 0);
	return set;
}

/// CPU-seconds of the whole process so far, every thread (the OpenCL
/// device's worker threads too).
double processSeconds()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

/// "evaluations/s" per second of wall time, "evaluations/CPU-s" per
/// CPU-second of the whole process (the device's threads are not the
/// benchmark's thread, whose CPU time the library counts).
void countEvaluations(benchmark::State& state, double evaluations, double cpuSeconds)
{
	state.counters["evaluations/s"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
	state.counters["evaluations/CPU-s"] = cpuSeconds > 0.0 ? evaluations / cpuSeconds : 0.0;
}

struct FeatureMapsBenchData
{
	std::unique_ptr<SharedImageSet> fixed, moving;
	std::vector<Eigen::VectorXd> poses;
	explicit FeatureMapsBenchData(int channels)
	    : fixed(benchFeatures(64, 1.5, Eigen::Matrix4d::Identity(), channels))
	    , moving(benchFeatures(32, 1.5, Pose::eulerToMat(Eigen::Vector3d(2, -1, 3), Eigen::Vector3d(5, 10, -8)), channels))
	{
		std::mt19937 random(3);
		std::uniform_real_distribution<double> offset(-5.0, 5.0);
		for (int i = 0; i < 64; ++i)
		{
			Eigen::VectorXd x(6);
			for (int a = 0; a < 6; ++a)
				x[a] = offset(random);
			poses.push_back(x);
		}
	}
};

void BM_FeatureMapsSimilarityOpenCL(benchmark::State& state)
{
	FeatureMapsBenchData data(static_cast<int>(state.range(0)));
	FeatureMapsRegistrationAlgorithm registration(*data.fixed, *data.moving, *data.moving);
	registration.similarities(data.poses);    // builds the program and uploads the volumes
	const double before = processSeconds();
	for (auto _ : state)
		benchmark::DoNotOptimize(registration.similarities(data.poses));
	countEvaluations(state, double(state.iterations()) * data.poses.size(), processSeconds() - before);
	state.counters["voxels"] = registration.voxelCount();
}

void BM_FeatureMapsSimilarityOpenMP(benchmark::State& state)
{
	FeatureMapsBenchData data(static_cast<int>(state.range(0)));
	FeatureMapsRegistrationAlgorithm registration(*data.fixed, *data.moving, *data.moving);
	const double before = processSeconds();
	for (auto _ : state)
		for (const Eigen::VectorXd& x : data.poses)
			benchmark::DoNotOptimize(registration.similarityReference(x));
	countEvaluations(state, double(state.iterations()) * data.poses.size(), processSeconds() - before);
}

}    // namespace

BENCHMARK(BM_FeatureMapsSimilarityOpenCL)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeatureMapsSimilarityOpenMP)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
