// The probe against the skin: computeStatistics over a sweep of 1,000 frames
// (frames/s) beside a plain trilinear lookup loop over the same points, and
// the label statistics of a 256³ volume on the GPU beside the CPU form.

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlLabelStatistics.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

using namespace Talvoren;

namespace {

constexpr int kFrames = 1000;

// Fills a cube with 1 mm voxels, `inside` beyond an undulating height in y and `outside` before
// it. Calls with the same size give the same surface whatever T is, so a label volume fits its CT
// voxel for voxel. At size 128 with x = z = 0 the limit is 32 + 0 + 3 = 35, so y = 36 is the first
// voxel inside.
template <typename T>
std::unique_ptr<SharedImageSet> volume(int size, Data::Modality modality, T inside, T outside)
{
	ImageDescriptor desc(Utils::pixelTypeId<T>(), size, size, size);
	desc.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<TypedImage<T>>(desc);
	// A body below a skin that undulates across the volume, so the
	// lookups land on every kind of cell.
	for (int z = 0; z < size; ++z)
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
				image->at(x, y, z) = y > size / 4 + 4.0 * std::sin(x * 0.1) + 3.0 * std::cos(z * 0.07) ? inside : outside;
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	set->setModality(modality);
	return set;
}

/// 1,000 frames of 16 × 16 pixels of 2 mm, sliding and tilting over the skin.
std::unique_ptr<US::UltrasoundSweep> sweep(int size)
{
	auto result = std::make_unique<US::UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor desc(UByte, 16, 16);
	desc.setSpacing(Eigen::Vector3d(2.0, 2.0, 1.0), true);
	// All frames share this one image; only their poses differ.
	auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc)));
	for (int i = 0; i < kFrames; ++i)
	{
		const double t = double(i) / kFrames;
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.2 * std::sin(20.0 * t), Eigen::Vector3d::UnitZ()).toRotationMatrix();
		// The frame is 32 mm high, so without tilt its edge at local y = -16 comes to y = -size /
		// 4, close to the mean height of the skin in a centred volume. At size 128, x swings by up
		// to 38.4 mm and z runs from -51.2 to just under 51.2 mm.
		m.block<3, 1>(0, 3) = Eigen::Vector3d(0.3 * size * std::sin(7.0 * t), -size / 4.0 + 16.0, (t - 0.5) * 0.8 * size);
		result->add(image);
		tracking->add(m);
	}
	result->addTracking(std::move(tracking));
	result->setModality(Data::Ultrasound);
	return result;
}

// Members are initialised in the order they are declared, and `probe` is built from the three
// before it, so it has to stay last.
struct SkinFixture
{
	static constexpr int kSize = 128;
	std::unique_ptr<SharedImageSet> ct = volume<int16_t>(kSize, Data::CT, 40, -1000);
	std::unique_ptr<SharedImageSet> skin = volume<uint8_t>(kSize, Data::Label, 1, 0);
	std::unique_ptr<US::UltrasoundSweep> frames = sweep(kSize);
	US::ProbeDeformationAlgorithm probe{*ct, frames.get(), skin.get()};

	// Runs once for both skin benchmarks, which then read the distance volume it leaves behind.
	SkinFixture() { probe.compute(); }
};

SkinFixture& skinFixture()
{
	static SkinFixture fixture;
	return fixture;
}

void BM_ComputeStatistics(benchmark::State& state)
{
	// The context is made current before the fixture is first asked for, since the first request
	// runs the probe's compute(). Whether that worked is judged by the distance volume below.
	GL::ContextManager::get().makeCurrent();
	SkinFixture& f = skinFixture();
	if (!f.probe.distanceVolume())
	{
		state.SkipWithError("No distance volume was made.");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(f.probe.computeStatistics(nullptr, false));
	state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

// The lookups alone: the same four points a frame (the probe point and one
// step along each axis), trilinear on the raw floats, no clamping or angles.
void BM_PlainTrilinearLookups(benchmark::State& state)
{
	GL::ContextManager::get().makeCurrent();
	SkinFixture& f = skinFixture();
	if (!f.probe.distanceVolume())
	{
		state.SkipWithError("No distance volume was made.");
		return;
	}
	const MemImage& d = *f.probe.distanceVolume()->mem(-1);
	const auto* v = static_cast<const float*>(d.data());
	// This one edge length serves all three axes, in the clamp and in the index, so the lookup
	// relies on a cubic volume of floats.
	const int n = d.width();
	const Eigen::Matrix4d worldToPixel = d.descriptor().imageToPixelMatrix() * f.probe.distanceVolume()->matrixFromWorld(-1);
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < kFrames; ++i)
	{
		// Goes from the frame's local point to the world by its tracking and on to voxel
		// coordinates. All 4,000 points are prepared here, so the loop times the lookups alone.
		const Eigen::Vector3d p = (worldToPixel * f.frames->matrix(i) * Eigen::Vector4d(0.0, -16.0, 0.0, 1.0)).head<3>();
		points.push_back(p);
		// The steps are added in voxel coordinates, so they follow the volume's axes by one voxel,
		// not the tilted frame's.
		for (int k = 0; k < 3; ++k)
			points.push_back(p + Eigen::Vector3d::Unit(k));
	}
	auto sample = [&](const Eigen::Vector3d& p) {
		// Keeps the upper neighbour inside the volume: with n = 128 the largest coordinate is
		// 126.999, which gives cell 126 and neighbour 127. As nothing is negative afterwards, the
		// casts to int round down.
		const Eigen::Vector3d c = p.cwiseMax(0.0).cwiseMin(n - 1.001);
		const int x = int(c.x()), y = int(c.y()), z = int(c.z());
		const double fx = c.x() - x, fy = c.y() - y, fz = c.z() - z;
		// x runs fastest, then y, then z. The index is computed in size_t so that a large volume
		// can't overflow an int.
		auto at = [&](int i, int j, int k) { return double(v[(size_t(k) * n + size_t(j)) * n + size_t(i)]); };
		// Blends along x on the cell's four edges: a and b at z, c2 and e at z + 1. The return
		// blends each pair along y and the two results along z.
		const double a = at(x, y, z) * (1 - fx) + at(x + 1, y, z) * fx, b = at(x, y + 1, z) * (1 - fx) + at(x + 1, y + 1, z) * fx;
		const double c2 = at(x, y, z + 1) * (1 - fx) + at(x + 1, y, z + 1) * fx, e = at(x, y + 1, z + 1) * (1 - fx) + at(x + 1, y + 1, z + 1) * fx;
		return ((a * (1 - fy) + b * fy) * (1 - fz) + (c2 * (1 - fy) + e * fy) * fz);
	};
	for (auto _ : state)
	{
		// Summing uses each result, so the compiler can't drop the lookups.
		double sum = 0.0;
		for (const Eigen::Vector3d& p : points)
			sum += sample(p);
		benchmark::DoNotOptimize(sum);
	}
	state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

struct LabelFixture
{
	static constexpr int kSize = 256;
	std::unique_ptr<SharedImageSet> ct = volume<int16_t>(kSize, Data::CT, 40, -1000);
	std::unique_ptr<SharedImageSet> labels = volume<uint8_t>(kSize, Data::Label, 1, 0);
};

LabelFixture& labelFixture()
{
	static LabelFixture fixture;
	return fixture;
}

void BM_LabelStatisticsGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError(("No OpenGL context: " + GL::ContextManager::get().lastError()).c_str());
		return;
	}
	LabelFixture& f = labelFixture();
	// An empty result counts as a failure and ends the run, so a call that did no work isn't
	// reported as a fast one.
	for (auto _ : state)
		if (computeLabelStatisticsGPU(f.ct.get(), {f.labels.get()}).empty())
		{
			state.SkipWithError("The label statistics did not run on the GPU.");
			return;
		}
	// One iteration covers 256 * 256 * 256 voxels, about 16.8 million.
	state.counters["Mvoxels/s"] = benchmark::Counter(double(state.iterations()) * std::pow(LabelFixture::kSize, 3) * 1e-6, benchmark::Counter::kIsRate);
}

// Needs no context and reads the same fixture as the GPU form, so the two rates compare directly.
void BM_LabelStatisticsCpu(benchmark::State& state)
{
	LabelFixture& f = labelFixture();
	for (auto _ : state)
		benchmark::DoNotOptimize(computeLabelStatistics(f.ct.get(), {f.labels.get()}));
	state.counters["Mvoxels/s"] = benchmark::Counter(double(state.iterations()) * std::pow(LabelFixture::kSize, 3) * 1e-6, benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_ComputeStatistics)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTrilinearLookups)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelStatisticsGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LabelStatisticsCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
