// MPR pictures of 512 x 512 pixels cut from a 256^3 8-bit volume: drawn by a
// 2D view on the GPU, and read back, timed apart; in the same run the same
// cuts by a plain nearest-neighbour lookup on the CPU (OpenMP over rows).
// Every figure is pictures/s, so they compare directly.
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cmath>
#include <memory>
#include <vector>

using namespace Talvoren;

namespace {

constexpr int kVolume = 256;    // voxels per side, 0.5 mm each
constexpr double kVoxel = 0.5;
constexpr int kPicture = 512;    // pixels per side of each picture

SharedImageSet& volume()
{
	static std::unique_ptr<SharedImageSet> set = [] {
		ImageDescriptor desc(5121, kVolume, kVolume, kVolume, 1);
		desc.setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		for (size_t v = 0; v < desc.numberOfValues(); ++v)
			image->pointer()[v] = static_cast<uint8_t>((v * 2654435761u) >> 24);
		auto made = std::make_unique<SharedImageSet>();
		made->add(std::static_pointer_cast<MemImage>(image));
		return made;
	}();
	return *set;
}

/// The n-th cut: turning about an oblique axis through the centre.
Slice cut(int64_t n)
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.01 * double(n), Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	const double half = 0.5 * kVolume * kVoxel;
	return Slice(pose, half, half);
}

struct Viewer
{
	GUI::ImageView2D view{GlView::Mpr};
	Viewer()
	{
		view.setVisibleData({&volume()});
		view.displayOptions(&volume()).setInterpolation(DisplayOptions2d::Nearest);
		view.render(QSize(kPicture, kPicture));    // the upload is not part of a cut
	}
};

void setCounters(benchmark::State& state)
{
	state.counters["pictures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["pixels/s"] = benchmark::Counter(double(state.iterations()) * kPicture * kPicture, benchmark::Counter::kIsRate);
}

void BM_MprDrawGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Viewer viewer;
	int64_t n = 0;
	for (auto _ : state)
	{
		viewer.view.sliceView().slice().setSlice(cut(n++));
		viewer.view.draw(QSize(kPicture, kPicture));    // returns when the GPU is done
	}
	setCounters(state);
}

void BM_MprReadBack(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Viewer viewer;
	for (auto _ : state)
	{
		QImage picture = viewer.view.readBack();
		benchmark::DoNotOptimize(picture.constBits());
	}
	setCounters(state);
}

void BM_MprCpuNearest(benchmark::State& state)
{
	SharedImageSet& set = volume();
	const uint8_t* voxels = static_cast<const uint8_t*>(set.mem(0)->data());
	const Eigen::Matrix4d worldToPixel = set.img(0)->descriptor().imageToPixelMatrix() * set.matrix(0).inverse();
	std::vector<uint8_t> picture(size_t(kPicture) * kPicture);
	int64_t n = 0;
	for (auto _ : state)
	{
		const Slice slice = cut(n++);
		const Eigen::Matrix4d m = worldToPixel * slice.matrix();
		const double step = slice.width() / kPicture;
		const Eigen::Vector3d ex = m.block<3, 1>(0, 0) * step, ey = m.block<3, 1>(0, 1) * step;
		const Eigen::Vector3d origin = (m * Eigen::Vector4d(-0.5 * slice.width() + 0.5 * step, -0.5 * slice.height() + 0.5 * step, 0, 1)).head<3>();
#pragma omp parallel for schedule(static)
		for (int y = 0; y < kPicture; ++y)
			for (int x = 0; x < kPicture; ++x)
			{
				const Eigen::Vector3d p = origin + x * ex + y * ey;
				const Eigen::Array3d r = p.array().round();
				uint8_t value = 0;
				if ((r >= 0).all() && (r < kVolume).all())
					value = voxels[(size_t(r.z()) * kVolume + size_t(r.y())) * kVolume + size_t(r.x())];
				picture[size_t(y) * kPicture + size_t(x)] = value;
			}
		benchmark::DoNotOptimize(picture.data());
	}
	setCounters(state);
}

}    // namespace

BENCHMARK(BM_MprDrawGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MprReadBack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MprCpuNearest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
