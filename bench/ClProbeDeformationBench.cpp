// Probe compression in OpenCL: points moved per second by the deformation
// kernel frame on the OpenCL device (PoCL's CPU device here), uploads and
// read-back included, beside an OpenMP loop over the CPU model's
// displacement of the same points in the same run.

#include "sdk/cl/ClDeformationKernel.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/deformation/ClProbeDeformation.h"
#include "us/deformation/GlProbeDeformation.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace Talvoren;
using Eigen::Vector3d;

namespace {

constexpr int kBatches = 4;

US::GlProbeDeformation model()
{
	US::GlProbeDeformation d;
	d.setModifyProbeParameters(true);
	d.setProbeParameters(Vector3d(0, -40, 0), 12, 95);
	d.deformationAmplitude = 0.2;
	d.deformationNonLinearity = 0.05;
	return d;
}

std::vector<Eigen::Vector3f> points(int count)
{
	std::mt19937 random(7);
	std::uniform_real_distribution<float> offset(-110.0f, 110.0f);
	std::vector<Eigen::Vector3f> p(count);
	for (auto& x : p)
	{
		// One draw per statement: a call's arguments have no fixed order.
		x.z() = offset(random);
		x.y() = offset(random) - 40.0f;
		x.x() = offset(random);
	}
	return p;
}

void BM_ClProbeCompressionKernel(benchmark::State& state)
{
	ClEnvironment* environment = nullptr;
	try
	{
		environment = ClEnvironment::defaultEnvironment();
	}
	catch (const std::exception& e)
	{
		state.SkipWithError(e.what());
		return;
	}
	const int count = static_cast<int>(state.range(0));
	const auto given = model();
	SharedImageSet moving;
	// Pixels are world millimetres here: the identity pose.
	US::ClProbeDeformation deformation(moving, Eigen::Matrix4d::Identity(), &given);
	ClDeformationKernel kernel(deformation, 2, 0, environment);
	const auto p = points(count);
	const std::vector<float> weights(p.size(), 1.0f);
	std::vector<ClDeformationKernel::Batch> batches;
	for (int b = 0; b < kBatches; ++b)
		batches.push_back({Eigen::Matrix4d::Identity(), (Eigen::VectorXd(2) << 10.0 + 5 * b, 0.5 * b).finished()});
	// The first launch builds the device code for the work-group size and makes the buffers.
	kernel.run(p, p, weights, batches);
	for (auto _ : state)
		benchmark::DoNotOptimize(kernel.run(p, p, weights, batches));
	state.SetItemsProcessed(state.iterations() * int64_t(count) * kBatches);
	state.SetLabel(environment->description());
}

void BM_CpuProbeDisplacementOpenMP(benchmark::State& state)
{
	const int count = static_cast<int>(state.range(0));
	const auto p = points(count);
	std::vector<US::GlProbeDeformation> models;
	for (int b = 0; b < kBatches; ++b)
	{
		models.push_back(model());
		models.back().deformationAmplitude = (10.0 + 5 * b) / 100.0;
		models.back().deformationNonLinearity = 0.05 * b;
	}
	std::vector<Vector3d> out(size_t(count) * kBatches);
	for (auto _ : state)
	{
		for (int b = 0; b < kBatches; ++b)
		{
			const auto& m = models[b];
#pragma omp parallel for schedule(static)
			for (int i = 0; i < count; ++i)
			{
				const Vector3d x = p[i].cast<double>();
				out[size_t(b) * count + i] = x + m.displacement(x);
			}
		}
		benchmark::DoNotOptimize(out.data());
	}
	state.SetItemsProcessed(state.iterations() * int64_t(count) * kBatches);
}

}    // namespace

BENCHMARK(BM_ClProbeCompressionKernel)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CpuProbeDisplacementOpenMP)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
