// Probe compression: CPU cost per point (beside a plain inline radial loop)
// and the GPU include over a 128^3 grid (beside an OpenMP CPU loop).

#include "BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/deformation/GlProbeDeformation.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cmath>
#include <vector>

using namespace Talvoren;
using Eigen::Vector3d;

namespace {

// Times a probe compression model in two pairs: displacement() against a hand-written radial
// formula on the same 4096 points, and a 128^3 grid filled by OpenMP threads against a compute
// shader. Both grids centre their voxels on the origin and store three floats per voxel with x
// fastest. The loop and the shader repeat 63.5, and the shader also 128, as literals, so a new
// grid size must be changed there too.
constexpr int kGrid = 128;

// BM_InlineRadialLoop repeats this centre, the radii 10 and 100 and the amplitude as literals;
// change both together or the floor no longer matches.
std::unique_ptr<US::GlProbeDeformation> model(int mode)
{
	auto d = std::make_unique<US::GlProbeDeformation>();
	d->setMode(mode);
	d->setProbeParameters(Vector3d(0, -20, 0), 10, 100);
	d->deformationAmplitude = 0.1;
	d->deformationNonLinearity = 0.05;
	if (mode == 4)
		d->bulgeAmp = 0.05;
	return d;
}

// Fixed strides wrapped by fmod make the list repeatable: x in [-60, 60), y in [0, 110), z in
// [-40, 40). Each point is therefore at least 20 from the centre at y = -20.
std::vector<Vector3d> points(int count)
{
	std::vector<Vector3d> p;
	for (int i = 0; i < count; ++i)
		p.emplace_back(std::fmod(i * 7.3, 120.0) - 60, std::fmod(i * 3.1, 110.0), std::fmod(i * 5.7, 80.0) - 40);
	return p;
}

void BM_ProbeDisplacementCpu(benchmark::State& state)
{
	const auto d = model(static_cast<int>(state.range(0)));
	const auto p = points(4096);
	for (auto _ : state)
		for (const auto& x : p)
			benchmark::DoNotOptimize(d->displacement(x));
	// A rate of nanopoints, inverted: nanoseconds per point.
	state.counters["ns/point"] = benchmark::Counter(double(state.iterations()) * p.size() * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The radial term alone, written inline: the floor for the model's cost.
void BM_InlineRadialLoop(benchmark::State& state)
{
	const auto p = points(4096);
	const Vector3d centre(0, -20, 0);
	for (auto _ : state)
		for (const auto& x : p)
		{
			const Vector3d d = centre - x;
			const double l = d.norm();
			// Falls from 1 at distance 10 to 0 at 100 and beyond; nearer than 10 it becomes l / 8,
			// capped at 1. At l = 55, c is 0.5 and the vector has length 100 * 0.5^1.5 * 0.1,
			// about 3.5.
			double c = 1.0 - (l - 10.0) / 90.0;
			c = c < 0 ? 0 : (c > 1 ? std::min(1.0, l / 8.0) : c);
			benchmark::DoNotOptimize(Vector3d(d * (100.0 * std::pow(c, 1.5) * 0.1 / std::max(l, 1e-12))));
		}
	// A rate of nanopoints, inverted: nanoseconds per point.
	state.counters["ns/point"] = benchmark::Counter(double(state.iterations()) * p.size() * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ProbeGridOpenMp(benchmark::State& state)
{
	const auto d = model(0);
	std::vector<float> out(size_t(kGrid) * kGrid * kGrid * 3);
	for (auto _ : state)
	{
#pragma omp parallel for
		for (int z = 0; z < kGrid; ++z)
			for (int y = 0; y < kGrid; ++y)
				for (int x = 0; x < kGrid; ++x)
				{
					const Vector3d u = d->displacement(Vector3d(x - 63.5, y - 63.5, z - 63.5));
					const size_t i = ((size_t(z) * kGrid + y) * kGrid + x) * 3;
					out[i] = float(u.x()), out[i + 1] = float(u.y()), out[i + 2] = float(u.z());
				}
		benchmark::DoNotOptimize(out.data());
	}
	state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * kGrid * kGrid * kGrid, benchmark::Counter::kIsRate);
}

// The results are plain floats because std430 would pad each element of a vec3 array to 16 bytes.
constexpr const char* kGridProgram = R"(#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(std430) buffer Results { float results[]; };
void main()
{
	ivec3 v = ivec3(gl_GlobalInvocationID);
	vec3 d = deformDisplacement(vec3(v) - 63.5);
	int i = ((v.z * 128 + v.y) * 128 + v.x) * 3;
	results[i] = d.x;
	results[i + 1] = d.y;
	results[i + 2] = d.z;
}
)";

void BM_ProbeGridGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError(("No OpenGL context: " + GL::ContextManager::get().lastError()).c_str());
		return;
	}
	Bench::addPluginShaderSources();
	GL::ShaderSources::add("Bench/ProbeGrid.comp", kGridProgram);
	const auto d = model(0);
	ImageDescriptor desc(5126, kGrid, kGrid, kGrid, 1);
	SharedImage image(std::make_shared<TypedImage<float>>(desc));
	// Compilation waits until the deformation's include is attached, since the shader calls
	// deformDisplacement without defining it.
	GL::Program program({{GL::Program::Stage::Compute, "Bench/ProbeGrid.comp"}}, "", GL::NoCompilation);
	if (!program.addAbstractIncludeDefinition(*d, GL::CompileNow) || !program.enable())
	{
		state.SkipWithError("The probe deformation include does not compile.");
		return;
	}
	GL::ShaderStorageBuffer results(GL_DYNAMIC_READ);
	results.setData(std::vector<float>(size_t(kGrid) * kGrid * kGrid * 3));
	program.bindBuffer("Results", results);
	for (auto _ : state)
	{
		d->setIncludeArguments(program, &image);
		// With groups of 8 x 8 x 1 this starts 16 x 16 x 128 groups, one invocation per voxel.
		// kGrid must stay a multiple of 8, or the division drops border voxels.
		program.dispatch(kGrid / 8, kGrid / 8, kGrid);
		// A dispatch only queues work; without this wait the loop would time the submission.
		glFinish();
	}
	GL::Program::disable();
	state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * kGrid * kGrid * kGrid, benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_ProbeDisplacementCpu)->Arg(0)->Arg(4);
BENCHMARK(BM_InlineRadialLoop);
// Wall time is used because the main thread's CPU time misses the other threads' work.
BENCHMARK(BM_ProbeGridOpenMp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbeGridGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
