// Rays traced through a layered, speckled tissue volume: the OpenCL tracer on
// the default device (PoCL's CPU device here) beside a plain OpenMP loop of
// the same model (one level, no convolution) in the same run; each reports
// rays/s. The convolution form runs on OpenCL only.
#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/simulation/ClRayModel.h"
#include "us/simulation/ClRayTracing.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// The volume is 64 x 0.5 = 32 mm across and 200 x 0.5 = 100 mm deep, the same depth as kDepth, so
// a ray reaches the bottom of both together at 1540 m/s. One run traces 128 x 10 = 1280 rays.
constexpr int kAcross = 64;
constexpr int kRows = 200;
constexpr float kVoxel = 0.5f;
constexpr int kLines = 128;
constexpr int kElevation = 10;
constexpr int kSamples = 512;
constexpr float kDepth = 100.0f;
constexpr int kTexture = 64;
constexpr float kTexelsPerMm = 4.0f;
constexpr float kFreq = 2.0f;
constexpr float kAttenuationScale = 0.1f;

struct Scene
{
	// Declared before simulation, which is given its raw pointer, so that it is destroyed after
	// it.
	std::unique_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSimulationHybrid> simulation;
	std::unique_ptr<MemImage> scatter0, scatter1;

	Scene()
	{
		Log::setConsoleLevel(100);
		ImageDescriptor desc(UByte, kAcross, kRows, kAcross, 1);
		desc.setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
		auto image = MemImage::create(desc);
		auto* p = static_cast<std::uint8_t*>(image->data());
		for (int z = 0; z < kAcross; ++z)
			for (int y = 0; y < kRows; ++y)
				for (int x = 0; x < kAcross; ++x)
				{
					// Tissue depends on depth alone: rows 0 to 39 are fat, 40 to 119 muscle, 120
					// to 179 liver and the rest bone, which gives each ray three boundaries.
					const float mm = y * kVoxel;
					p[(static_cast<size_t>(z) * kRows + y) * kAcross + x] =
					    static_cast<std::uint8_t>(mm < 20 ? Fat : mm < 60 ? Muscle : mm < 90 ? Liver : Bone);
				}
		volume = std::make_unique<SharedImageSet>();
		volume->setModality(Data::Label);
		volume->add(std::shared_ptr<MemImage>(std::move(image)));
		simulation = std::make_unique<UltrasoundSimulationHybrid>(volume.get(), nullptr);
		// The gradient is made with OpenGL, so the context has to be current first; without one
		// computeGradient reports the failure and the constructor throws.
		GL::ContextManager::get().makeCurrent();
		if (!simulation->computeGradient())
			throw std::runtime_error("The tissue gradient needs an OpenGL context.");
		scatter0 = texture(1);
		scatter1 = texture(2);
	}

	static std::unique_ptr<MemImage> texture(unsigned seed)
	{
		auto image = MemImage::create(ImageDescriptor(Float, kTexture, kTexture, kTexture, 1));
		auto* v = static_cast<float*>(image->data());
		// The state must not start at 0, as the xor and shift steps below would then return 0 for
		// ever; seeds 1 and 2 both give a non-zero start.
		std::uint32_t state = seed * 2654435761u + 1u;
		for (size_t i = 0; i < static_cast<size_t>(kTexture) * kTexture * kTexture; ++i)
		{
			state ^= state << 13;
			state ^= state >> 17;
			state ^= state << 5;
			// The 24 bits kept fit a float exactly, so the value stays below 1; all 32 bits could
			// round up to 1.
			v[i] = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
		}
		return image;
	}

	void rootRay(unsigned r, float start[3]) const
	{
		const int line = static_cast<int>(r) / kElevation;
		start[0] = (line + 0.5f) * kAcross * kVoxel / kLines;
		start[1] = 0.0f;
		start[2] = kAcross * kVoxel / 2 + 0.05f * static_cast<float>(r % kElevation);
	}
};

Scene& scene()
{
	// Built on the first call, which both benchmarks make before their timed loop, and then
	// shared, so both trace the same volume and textures.
	static Scene s;
	return s;
}

void BM_RayTracingOpenCL(benchmark::State& state)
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
	Repository_TalvorenUS programs;
	// Registered by address, so it has to be removed again before this function returns, also
	// after a failed run; hence the loop below leaves with break and not with return.
	Resource::addRepository(&programs);
	Scene& s = scene();
	const unsigned rays = kLines * kElevation;
	ClRayModel model(rays, 1, kLines, kSamples, kDepth, 1540.0, environment);
	for (unsigned r = 0; r < rays; ++r)
	{
		float start[3];
		s.rootRay(r, start);
		const float direction[3] = {0, 1, 0}, rootState[4] = {1, 0, 0, 1};
		model.setRay(r, r / kElevation, start, direction, rootState);
	}
	std::map<Medium, SimulationMedium> tissues = s.simulation->tissues();
	ClImage tissue(*s.simulation->labelMap()->mem(-1), ClImage::ImageObject, ClImage::ReadOnly, environment);
	ClImage gradient(*s.simulation->gradientVolume()->mem(), ClImage::ImageObject, ClImage::ReadOnly, environment);
	ClImage scatter0(*s.scatter0, ClImage::ImageObject, ClImage::ReadOnly, environment);
	ClImage scatter1(*s.scatter1, ClImage::ImageObject, ClImage::ReadOnly, environment);
	ClRayTracing tracer(&model, &tissues);
	tracer.setImages(&tissue, &gradient, &scatter0, &scatter1);
	// The cut-off 1e-6, the frequency, the texel density and the attenuation scale are the values
	// the OpenMP loop uses; change them on both sides or the rates no longer compare.
	tracer.setParameters(1e-6f, kFreq, kTexelsPerMm, 1.0f, 2.0f, 2.0f, 6.0f, 3.0f, kAttenuationScale, 40.0f, 6.0f, 1.0f,
	                     static_cast<unsigned>(state.range(0)));
	std::vector<float> frame(static_cast<size_t>(kLines) * kSamples);
	tracer.run(1);    // builds the program outside the timing
	for (auto _ : state)
	{
		// The download is timed too, since the OpenMP loop ends with its frame in host memory.
		if (!tracer.run(1) || !tracer.download(frame.data()))
		{
			state.SkipWithError("The ray tracer failed.");
			break;
		}
		benchmark::DoNotOptimize(frame.data());
	}
	Resource::removeRepository(&programs);
	state.SetItemsProcessed(state.iterations() * rays);
	state.SetLabel(state.range(0) ? "rays/s, convolution, 2 sub-runs" : "rays/s, no convolution");
}
BENCHMARK(BM_RayTracingOpenCL)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tracer's model for root rays going straight down: voxel walk, losses
// both ways, boundary echoes and one speckle point per output sample.
void BM_RayTracingOpenMP(benchmark::State& state)
{
	Scene& s = scene();
	const auto& tissues = s.simulation->tissues();
	const auto* voxels = static_cast<const std::uint8_t*>(s.simulation->labelMap()->mem(-1)->data());
	const auto* t0 = static_cast<const float*>(s.scatter0->data());
	const auto* t1 = static_cast<const float*>(s.scatter1->data());
	// A flat table spares the inner loop the map lookup. Labels index it unchecked, so they must
	// be below 18, and a label the map lacks keeps a row of zeros, whose speed 0 would be a
	// divisor below.
	std::vector<std::array<float, 6>> table(18, std::array<float, 6>{});
	for (const auto& [m, e] : tissues)
		if (m >= 0 && m < 18)
			table[static_cast<size_t>(m)] = {e.acoustic.speedOfSound, e.acoustic.impedance, e.acoustic.attenuation,
			                                 e.simulation.m0,          e.simulation.m1,        e.simulation.s0};
	const int rays = kLines * kElevation;
	const float sampleSize = kDepth / kSamples;
	std::vector<float> frame(static_cast<size_t>(kLines) * kSamples);
	// The remainder of a negative number is negative in C++, so the size is added before the
	// second remainder: -1 becomes 63.
	auto wrap = [](int i) { return ((i % kTexture) + kTexture) % kTexture; };
	for (auto _ : state)
	{
		std::fill(frame.begin(), frame.end(), 0.0f);
#pragma omp parallel for schedule(dynamic, 8)
		for (int r = 0; r < rays; ++r)
		{
			float start[3];
			s.rootRay(static_cast<unsigned>(r), start);
			const int line = r / kElevation;
			// The ray goes straight down, so its column of voxels is fixed and only vy changes.
			const int vx = static_cast<int>(start[0] / kVoxel), vz = static_cast<int>(start[2] / kVoxel);
			float intensity = 1.0f, eq = 0.0f;
			for (int vy = 0; vy < kRows && eq < kDepth && intensity > 1e-6f; ++vy)
			{
				const std::uint8_t m = voxels[(static_cast<size_t>(vz) * kRows + vy) * kAcross + vx];
				const auto& T = table[m];
				const float c = T[0];
				// eq is depth as echo time shows it at an assumed 1540 m/s, not true depth. At
				// 1400 m/s a voxel of 0.5 mm takes up 0.55 mm of it.
				const float eq1 = eq + kVoxel * 1540.0f / c;
				const float dbPerMm = kAttenuationScale * T[2] * kFreq * 0.1f;
				// Takes the samples whose centres lie in [eq, eq1), so neighbouring voxels don't
				// both write one. With samples of 0.195 mm and eq = 0.5 the first is k = 3,
				// centred at 0.684; k = 2, at 0.488, belongs to the voxel above.
				for (int k = std::max(static_cast<int>(std::ceil(eq / sampleSize - 0.5f)), 0); k < kSamples; ++k)
				{
					const float e = (k + 0.5f) * sampleSize;
					if (e >= eq1)
						break;
					// Back from echo depth to true millimetres within the voxel, which the texture
					// lookup and the loss both need.
					const float d = (e - eq) * c / 1540.0f;
					const float y = vy * kVoxel + d;
					const int tx = wrap(static_cast<int>(std::floor(start[0] * kTexelsPerMm)));
					// The texture repeats every 64 / 4 = 16 mm: a depth of 20 mm is texel 80,
					// wrapped to 16.
					const int ty = wrap(static_cast<int>(std::floor(y * kTexelsPerMm)));
					const int tz = wrap(static_cast<int>(std::floor(start[2] * kTexelsPerMm)));
					const size_t texel = (static_cast<size_t>(tz) * kTexture + ty) * kTexture + tx;
					// The texture is uniform on [0, 1), so for m1 between 0 and 1 about that share
					// of the points scatters.
					if (t0[texel] >= T[4])
						continue;
					// A uniform value has standard deviation 1 / sqrt(12), so the factor sqrt(12)
					// makes s0 the spread around m0. A wide spread could go below zero, hence the
					// clamp.
					const float amp = std::max(T[3] + T[5] * (t1[texel] - 0.5f) * 3.4641016f, 0.0f);
					const float loss = std::pow(10.0f, -dbPerMm * d / 10.0f);
					float& out = frame[static_cast<size_t>(k) * kLines + line];
#pragma omp atomic
					out += intensity * loss * intensity * loss * amp / kElevation;
				}
				intensity *= std::pow(10.0f, -dbPerMm * kVoxel / 10.0f);
				eq = eq1;
				if (vy + 1 < kRows)
				{
					const std::uint8_t m2 = voxels[(static_cast<size_t>(vz) * kRows + vy + 1) * kAcross + vx];
					if (m2 != m)
					{
						const float z1 = T[1], z2 = table[m2][1];
						const float R = (z2 - z1) * (z2 - z1) / ((z2 + z1) * (z2 + z1));
						// eq already stands at the lower face of the voxel, where the boundary
						// lies: 50 mm gives sample 256. Slow tissue can push it past the last
						// sample, so k is checked before the write.
						const int k = static_cast<int>(std::floor(eq / kDepth * kSamples));
						if (k < kSamples)
						{
							float& out = frame[static_cast<size_t>(k) * kLines + line];
#pragma omp atomic
							out += intensity * intensity * R / kElevation;
						}
						// Only after the echo is written, which needs the intensity that arrived.
						// Impedances 1 and 3 give R = 0.25, and 0.75 goes on.
						intensity *= 1.0f - R;
					}
				}
			}
		}
		benchmark::DoNotOptimize(frame.data());
	}
	state.SetItemsProcessed(state.iterations() * rays);
	state.SetLabel("rays/s, no convolution");
}
// Wall time, because the CPU time of the main thread would leave out the other OpenMP threads.
BENCHMARK(BM_RayTracingOpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
