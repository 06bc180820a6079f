// Eight frames of 256 x 256 cut out of a 128^3 probe volume by the learning
// operation "FrameFromVolume", and, in the same run, by VolumeReslicingAlgorithm
// alone on the same eight planes (the operation's synthetic sweep, taken once
// from the data logger). Both report frames/s; the difference is what the
// operation adds: the placement, the synthetic sweep and its tracking.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DataLogger.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/learning/FrameFromVolumeOperation.h"
#include "us/sweep/FrameGeometry3D.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kVolume = 128;    // voxels per side, 0.8 mm each
constexpr int kAngles = 8;

std::vector<double> angles()
{
	std::vector<double> a;
	for (int i = 0; i < kAngles; ++i)
		a.push_back(180.0 * i / kAngles);
	return a;
}

struct Scene
{
	std::shared_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSweep> planes;    // the operation's eight planes
};

Scene& scene()
{
	static Scene s = [] {
		Scene made;
		auto image = TypedImage<uint8_t>::zeros(Eigen::Vector3i::Constant(kVolume), 1);
		image->setSpacing(Eigen::Vector3d::Constant(0.8), true);
		uint8_t* voxels = image->pointer();
		for (size_t v = 0; v < static_cast<size_t>(kVolume) * kVolume * kVolume; ++v)
			voxels[v] = static_cast<uint8_t>((v * 2654435761u) >> 24);
		made.volume = std::make_shared<SharedImageSet>();
		made.volume->add(std::shared_ptr<MemImage>(std::move(image)));
		made.volume->setModality(Data::Ultrasound);
		auto geometry = std::make_unique<FrameGeometry3D>();
		geometry->beamStartDepth = 20.0;
		geometry->beamEndDepth = 100.0;
		geometry->convex = FrameGeometryConvex3D();
		made.volume->components().add(std::move(geometry));
		return made;
	}();
	return s;
}

bool prepare(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return false;
	}
	Bench::addPluginShaderSources();
	Scene& s = scene();
	s.volume->get(0)->gl();    // the upload is not part of the cut
	if (!s.planes)
	{
		DataLogger::EnabledScope logger;
		FrameFromVolumeOperation(angles()).processImages(s.volume);
		auto logged = std::dynamic_pointer_cast<const UltrasoundSweep>(DataLogger::get().image("RefSweep"));
		if (!logged)
		{
			state.SkipWithError("The operation logged no sweep.");
			return false;
		}
		s.planes = logged->clone();
	}
	return true;
}

void setCounters(benchmark::State& state)
{
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kAngles) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_FrameFromVolumeOperation(benchmark::State& state)
{
	if (!prepare(state))
		return;
	FrameFromVolumeOperation operation(angles());
	for (auto _ : state)
	{
		auto frames = operation.processImages(scene().volume);
		// Reading the last frame back waits for the GPU to finish.
		std::vector<unsigned char> last = frames->get(kAngles - 1)->gl()->download();
		benchmark::DoNotOptimize(last.data());
	}
	setCounters(state);
}

void BM_VolumeReslicingSamePlanes(benchmark::State& state)
{
	if (!prepare(state))
		return;
	for (auto _ : state)
	{
		VolumeReslicingAlgorithm reslicing(scene().volume.get(), scene().planes.get());
		reslicing.compute();
		if (reslicing.status() != Algorithm::Success)
		{
			state.SkipWithError("Reslicing failed.");
			return;
		}
		auto frames = reslicing.takeOutput().extractFirstImage();
		std::vector<unsigned char> last = frames->get(kAngles - 1)->gl()->download();
		benchmark::DoNotOptimize(last.data());
	}
	setCounters(state);
}

}    // namespace

BENCHMARK(BM_FrameFromVolumeOperation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_VolumeReslicingSamePlanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
