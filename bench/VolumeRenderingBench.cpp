// Ray casting a 256^3 8-bit volume (0.5 mm voxels) into pictures of 512 x 512
// pixels: by the 3D view on the GPU (GlVolumeRenderer), and in the same run by
// a CPU ray caster with OpenMP over rows that takes the same rays, step (half
// a voxel), transfer function, opacity correction and early termination.
// Both report frames/s; the CPU benchmark also reports the GPU/CPU ratio.
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/display/GlVolumeRenderer.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace Talvoren;

namespace {

// Times one rendering set-up on two casters and reports how far their pictures differ. volume()
// and options() build the shared data on first use. Scene joins them to a renderer and a camera,
// while the CPU benchmark sets up the same camera, takes its matrices and marches each pixel's ray
// itself. The GPU benchmark leaves its rate in a global that the CPU benchmark reads for the
// ratio, so it has to run first. The picture comparison follows the CPU timing and does not count
// in it.
constexpr int kVolume = 256;
constexpr double kVoxel = 0.5;
constexpr int kPicture = 512;
constexpr double kStep = 0.5 * kVoxel;
constexpr double kReferenceStep = 1.0;

// Stays 0 until the GPU benchmark has finished its loop; the CPU benchmark then leaves the ratio
// out.
double g_gpuFramesPerSecond = 0.0;

/// A bright ball with a soft edge in faint noise: rays through the ball end
/// early, rays beside it cross the whole volume.
SharedImageSet& volume()
{
	static std::unique_ptr<SharedImageSet> set = [] {
		ImageDescriptor desc(5121, kVolume, kVolume, kVolume, 1);
		desc.setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		const double centre = 0.5 * (kVolume - 1), radius = 0.35 * kVolume;
		for (int z = 0; z < kVolume; ++z)
			for (int y = 0; y < kVolume; ++y)
				for (int x = 0; x < kVolume; ++x)
				{
					// x runs fastest, then y, then z; sample() relies on the same layout.
					const size_t v = (size_t(z) * kVolume + size_t(y)) * kVolume + size_t(x);
					const double r = Eigen::Vector3d(x - centre, y - centre, z - centre).norm();
					const double ball = std::clamp((radius - r) / 8.0, 0.0, 1.0);
					image->pointer()[v] = static_cast<uint8_t>(std::min(255.0, 200.0 * ball + double((v * 2654435761u) >> 28)));
				}
		auto made = std::make_unique<SharedImageSet>();
		made->add(std::static_pointer_cast<MemImage>(image));
		return made;
	}();
	return *set;
}

const DisplayOptions3d& options()
{
	static const DisplayOptions3d made = [] {
		DisplayOptions3d o;
		o.setWindow(255.0);
		o.setLevel(127.5);
		o.transferFunction().setPreset("hot");
		return o;
	}();
	return made;
}

struct Scene
{
	// Declared before view, which is handed its address, so that the view is destroyed first.
	GlVolumeRenderer renderer{&volume()};
	GUI::ImageView3D view;
	Scene()
	{
		renderer.setCustomDisplayOptions(&options());
		// The factor is in voxels: 0.25 / 0.5 = 0.5. The CPU loop uses kStep directly, so both
		// must stay tied to the same constants.
		renderer.setStepFactor(kStep / kVoxel);
		renderer.setReferenceStep(kReferenceStep);
		renderer.setJitter(false);
		view.volumeView().addObject(&renderer);
		view.volumeView().setViewport(Eigen::Vector4i(0, 0, kPicture, kPicture));
		view.resetCamera(30.0, 20.0);
	}
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
	// The lower bound keeps the callers' divisions away from zero.
	return std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1e-9);
}

void setCounters(benchmark::State& state)
{
	state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RayCastGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Scene scene;
	scene.view.draw(QSize(kPicture, kPicture));    // the upload is not part of a frame
	const auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		scene.view.draw(QSize(kPicture, kPicture));    // returns when the GPU is done
	g_gpuFramesPerSecond = double(state.iterations()) / secondsSince(start);
	setCounters(state);
}

/// The trilinear value (0…1) of the 8-bit volume at texture coordinates (0…1 over the box).
inline float sample(const uint8_t* voxels, const Eigen::Vector3f& t)
{
	// Voxel centres lie at half-integers, hence the shift by 0.5: t = 0.5 gives 127.5, midway
	// between voxels 127 and 128. Clamping repeats the edge voxels outside the outermost centres.
	const Eigen::Vector3f p = (t * float(kVolume) - Eigen::Vector3f::Constant(0.5f)).cwiseMax(0.f).cwiseMin(float(kVolume - 1));
	// The base index stops at 254 so that its upper neighbour exists. At p = 255 the fraction
	// becomes 1 and the last voxel is read in full.
	const int x = std::min(int(p.x()), kVolume - 2), y = std::min(int(p.y()), kVolume - 2), z = std::min(int(p.z()), kVolume - 2);
	const float fx = p.x() - x, fy = p.y() - y, fz = p.z() - z;
	const uint8_t* v = voxels + (size_t(z) * kVolume + size_t(y)) * kVolume + size_t(x);
	const size_t row = kVolume, slice = size_t(kVolume) * kVolume;
	auto lerp = [](float a, float b, float f) { return a + (b - a) * f; };
	const float a = lerp(lerp(v[0], v[1], fx), lerp(v[row], v[row + 1], fx), fy);
	const float b = lerp(lerp(v[slice], v[slice + 1], fx), lerp(v[slice + row], v[slice + row + 1], fx), fy);
	return lerp(a, b, fz) / 255.f;
}

void BM_RayCastCpu(benchmark::State& state)
{
	SharedImageSet& set = volume();
	const uint8_t* voxels = static_cast<const uint8_t*>(set.mem(0)->data());
	// The camera of the GPU benchmark; the view is not drawn here.
	GUI::ImageView3D view;
	// Renderer, viewport and angles repeat those in Scene; a change to one must be made in the
	// other, or the two pictures no longer match.
	GlVolumeRenderer renderer(&set);
	view.volumeView().addObject(&renderer);
	view.volumeView().setViewport(Eigen::Vector4i(0, 0, kPicture, kPicture));
	view.resetCamera(30.0, 20.0);
	const GL::ViewState viewState = view.volumeView().viewState();
	const Eigen::Matrix4d inverseViewProjection = (viewState.projection * viewState.modelView).inverse();
	const Eigen::Vector3d extent = set.img(0)->descriptor().extent();
	Eigen::Matrix4d worldToTexture = Eigen::Matrix4d::Identity();
	for (int a = 0; a < 3; ++a)
	{
		// Scales by the extent and moves the centre to 0.5: with an extent of 128, the positions
		// -64, 0 and 64 become 0, 0.5 and 1.
		worldToTexture(a, a) = 1.0 / extent[a];
		worldToTexture(a, 3) = 0.5;
	}
	worldToTexture = worldToTexture * set.matrix(0).inverse();
	// The transfer function as the GPU reads it: 256 texels of 8 bits, linearly between them.
	std::array<Eigen::Vector4f, 256> table;
	// Rounding to whole 255ths copies the 8-bit precision: 0.25 becomes 63.75, then 64 / 255 =
	// 0.251.
	for (int i = 0; i < 256; ++i)
		table[size_t(i)] = (options().transferFunction().map(i / 255.0) * 255.0).array().round().cast<float>() / 255.f;
	// Maps the window to 0…1. A window of 255 and a level of 127.5 give scale 1 and shift 0, so
	// values pass unchanged.
	const float scale = float(255.0 / options().window()), shift = float(0.5 - options().level() / options().window());
	std::vector<uint8_t> picture(size_t(kPicture) * kPicture * 4);

	const auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
	{
#pragma omp parallel for schedule(dynamic, 4)
		// Rows differ in cost with the length of their rays, so threads fetch four at a time. Each
		// pixel writes only its own four bytes, so no locking is needed.
		for (int py = 0; py < kPicture; ++py)
			for (int px = 0; px < kPicture; ++px)
			{
				// Rays pass through pixel centres, and row 0 is the bottom of the picture.
				const Eigen::Vector2d ndc((px + 0.5) / kPicture * 2.0 - 1.0, (py + 0.5) / kPicture * 2.0 - 1.0);
				const Eigen::Vector4d n = inverseViewProjection * Eigen::Vector4d(ndc.x(), ndc.y(), -1.0, 1.0);
				const Eigen::Vector4d f = inverseViewProjection * Eigen::Vector4d(ndc.x(), ndc.y(), 1.0, 1.0);
				const Eigen::Vector3d nearPoint = n.head<3>() / n.w();
				Eigen::Vector3d dir = f.head<3>() / f.w() - nearPoint;
				// The ray starts at the near plane and ends at the far plane. Its length is taken
				// before dir is normalised, so t then measures world distance.
				double tExit = dir.norm(), tEnter = 0.0;
				dir /= tExit;
				const Eigen::Vector3d a = (worldToTexture * nearPoint.homogeneous()).head<3>();
				const Eigen::Vector3d da = worldToTexture.block<3, 3>(0, 0) * dir;
				for (int i = 0; i < 3; ++i)
				{
					// Each axis narrows the interval to the part between two opposite faces. With
					// a = -0.5 and da = 1/128 the ray enters at 64 and leaves at 192. A zero da
					// gives infinities, which change nothing for a start strictly between the
					// faces and empty the interval for one outside.
					const double t0 = -a[i] / da[i], t1 = (1.0 - a[i]) / da[i];
					tEnter = std::max(tEnter, std::min(t0, t1));
					tExit = std::min(tExit, std::max(t0, t1));
				}
				Eigen::Vector4f sum = Eigen::Vector4f::Zero();
				// A ray that misses the box has tEnter at or beyond tExit, takes no step and
				// leaves the pixel at zero.
				for (double t = tEnter; t < tExit;)
				{
					// The last step is cut to what remains, so a path of 1.1 takes four steps of
					// 0.25 and one of 0.1, each sampled at its middle.
					const double len = std::min(kStep, tExit - t);
					const float v = std::clamp(sample(voxels, (a + (t + 0.5 * len) * da).cast<float>()) * scale + shift, 0.f, 1.f) * 255.f;
					// Capped at 254 so that the entry above exists; v = 255 then blends fully into
					// entry 255.
					const int i = std::min(int(v), 254);
					const Eigen::Vector4f c = table[size_t(i)] + (table[size_t(i) + 1] - table[size_t(i)]) * (v - float(i));
					// Table opacity holds for a length of kReferenceStep. An opacity of 0.5
					// becomes 1 - 0.5^0.25 = 0.159 per step of 0.25, and four such steps give 0.5
					// again.
					const float alpha = 1.f - std::pow(1.f - std::clamp(c[3], 0.f, 1.f), float(len / kReferenceStep));
					// Front-to-back blending: colour is added before sum[3] changes, because both
					// lines need the transparency left by earlier samples. With 0.6 gathered, a
					// sample of 0.5 adds 0.2.
					sum.head<3>() += (1.f - sum[3]) * alpha * c.head<3>();
					sum[3] += (1.f - sum[3]) * alpha;
					if (sum[3] > 0.99f)
						break;
					t += len;
				}
				for (int c = 0; c < 4; ++c)
					picture[(size_t(py) * kPicture + size_t(px)) * 4 + size_t(c)] = uint8_t(std::lround(std::clamp(sum[c], 0.f, 1.f) * 255.f));
			}
		benchmark::DoNotOptimize(picture.data());
	}
	const double cpuFramesPerSecond = double(state.iterations()) / secondsSince(start);
	setCounters(state);
	// Both casters must draw the same picture for the ratio to mean anything.
	if (GL::ContextManager::get().makeCurrent())
	{
		Scene scene;
		const QImage gpu = scene.view.render(QSize(kPicture, kPicture));
		double difference = 0.0;
		size_t lit = 0;
		for (int py = 0; py < kPicture; ++py)
		{
			const uchar* row = gpu.constScanLine(kPicture - 1 - py);    // pictures run top down
			for (int px = 0; px < kPicture; ++px)
			{
				const uint8_t* cpu = &picture[(size_t(py) * kPicture + size_t(px)) * 4];
				// Counts pixels whose CPU opacity byte exceeds 10, so that a small difference
				// between two nearly empty pictures can be recognised.
				lit += cpu[3] > 10;
				for (int c = 0; c < 3; ++c)
					difference += std::abs(int(row[px * 4 + c]) - int(cpu[c]));
			}
		}
		state.counters["mean |GPU-CPU|"] = difference / (3.0 * kPicture * kPicture);
		state.counters["drawn pixels"] = double(lit) / (double(kPicture) * kPicture);
	}
	if (g_gpuFramesPerSecond > 0.0)
		state.counters["GPU/CPU"] = g_gpuFramesPerSecond / cpuFramesPerSecond;
}

}    // namespace

// Registered before the CPU benchmark, since the library runs them in this order and the ratio
// needs this rate.
BENCHMARK(BM_RayCastGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RayCastCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
