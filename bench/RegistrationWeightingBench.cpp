// The registration's weight arithmetic: x + y·s over a 256³ float volume on
// the CPU and on the GPU, beside a plain loop over the same memory in the
// same run (all in voxels/s), and the landmark weights of 10 points on 128³.
//
// And what the shipped bone labels' weighting does to the local rigid pass
// on the phantom (20 frames 128 pixels wide, 2 mm): range(0) the weighting
// (0 none, 1 the defaults strength 1 and maxDistance 20, 2 strength 0.5, 3
// maxDistance 60), range(1) the bone relief in mm (0: the plane bone),
// range(2) the start (0: the CT moved 4, -3, 2 mm; 1-3: the registration
// check's first three offsets, 10 mm with 10°). "mm" mean error at the fan
// corners, "deg" the turn left, "start mm" the error before the pass. The
// same starts with and without weights side by side.
#include "bench/BenchGl.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageMath.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Resource.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <map>
#include <random>

using namespace Talvoren;

namespace {

constexpr int kWeightSize = 256;

std::unique_ptr<SharedImageSet> weightBenchVolume(int size, float value)
{
	ImageDescriptor d(Float, size, size, size, 1);
	auto image = std::make_shared<TypedImage<float>>(d);
	image->fill(value);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(image));
	return set;
}

double weightBenchVoxels(benchmark::State& state, int size)
{
	return static_cast<double>(state.iterations()) * size * size * size;
}

void BM_WeightSumPlainLoop(benchmark::State& state)
{
	auto x = weightBenchVolume(kWeightSize, 0.5f), y = weightBenchVolume(kWeightSize, 0.25f);
	float* xp = static_cast<float*>(x->mem(0)->data());
	const float* yp = static_cast<const float*>(y->mem(0)->data());
	const size_t n = size_t(kWeightSize) * kWeightSize * kWeightSize;
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (long long k = 0; k < static_cast<long long>(n); ++k)
			xp[k] = static_cast<float>(double(xp[k]) + double(yp[k]) * 0.001);
		benchmark::DoNotOptimize(xp);
	}
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, kWeightSize), benchmark::Counter::kIsRate);
}

void BM_WeightSumCpu(benchmark::State& state)
{
	auto x = weightBenchVolume(kWeightSize, 0.5f), y = weightBenchVolume(kWeightSize, 0.25f);
	ImageMath::Array<SharedImageSet, float, 0> a(x.get()), b(y.get());
	for (auto _ : state)
		ImageMath::assign(a, a + b * 0.001);
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, kWeightSize), benchmark::Counter::kIsRate);
}

void BM_WeightSumGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError(("No OpenGL context: " + GL::ContextManager::get().lastError()).c_str());
		return;
	}
	auto x = weightBenchVolume(kWeightSize, 0.5f), y = weightBenchVolume(kWeightSize, 0.25f);
	x->get(0)->gl();
	y->get(0)->gl();
	ImageMath::Array<SharedImageSet, float, 0> a(x.get()), b(y.get());
	ImageMath::assign(a, a + b * 0.001);    // builds the pass outside the timing
	if (x->get(0)->isMemValid())
	{
		state.SkipWithError("The GPU pass was not taken.");
		return;
	}
	for (auto _ : state)
	{
		ImageMath::assign(a, a + b * 0.001);
		glFinish();
	}
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, kWeightSize), benchmark::Counter::kIsRate);
}

void BM_LandmarkWeights(benchmark::State& state)
{
	auto reference = weightBenchVolume(128, 1.0f);
	std::mt19937 random(3);
	std::uniform_real_distribution<double> position(-64.0, 64.0);
	std::vector<Eigen::Vector3d> points(10);
	for (auto& p : points)
	{
		// One draw per statement: a call's arguments have no fixed order.
		p.z() = position(random);
		p.y() = position(random);
		p.x() = position(random);
	}
	for (auto _ : state)
	{
		auto w = US::UltrasoundRegistrationAlgorithm::landmarkWeights(*reference, points, 20.0);
		benchmark::DoNotOptimize(w.get());
	}
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, 128), benchmark::Counter::kIsRate);
}

const Tools::FreehandRecording& weightingRecording(int relief)
{
	static std::map<int, std::unique_ptr<Tools::FreehandRecording>> made;
	std::unique_ptr<Tools::FreehandRecording>& r = made[relief];
	if (!r)
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = 20;
		settings.frameWidth = 128;
		settings.phantom.boneRelief = double(relief);
		r = std::make_unique<Tools::FreehandRecording>(settings);
	}
	return *r;
}

void BM_PhantomBoneWeighting(benchmark::State& state)
{
	// The compounding's programs come from the checkout, as in the plug-in.
	if (!Bench::glReadyQuietly(state))
		return;
	static Repository_TalvorenUSModels models;
	static const bool added = (Resource::addRepository(&models), true);
	(void)added;
	using namespace US::RegistrationTest;
	const int weighting = int(state.range(0)), start = int(state.range(2));
	const Tools::FreehandRecording& recording = weightingRecording(int(state.range(1)));
	const std::vector<double> offset = start == 0 ? std::vector<double>{4, -3, 2, 0, 0, 0} : phantomRegistrationOffsets().at(size_t(start - 1)).offset;
	PhantomRegistrationError before, after;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(recording, offset);
		before = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		US::UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<US::UltrasoundRegistrationAlgorithm::RegistrationMode>(US::UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(2.0);
		if (weighting > 0)
			registration.setUseSegmentationWeighting("Models/BoneLabels-Torch.yaml", weighting == 3 ? 60.0 : 20.0, weighting == 2 ? 0.5 : 1.0);
		state.ResumeTiming();
		registration.compute();
		state.PauseTiming();
		if (registration.status() != Algorithm::Success)
		{
			// Not resumed: a skipped run ends here.
			state.SkipWithError("The registration failed.");
			break;
		}
		after = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		state.ResumeTiming();
	}
	state.counters["mm"] = after.mean;
	state.counters["deg"] = after.degrees;
	state.counters["start mm"] = before.mean;
}

}    // namespace

BENCHMARK(BM_PhantomBoneWeighting)->ArgsProduct({{0, 1, 2, 3}, {0, 8}, {0, 1, 2, 3}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WeightSumPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WeightSumCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WeightSumGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LandmarkWeights)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
