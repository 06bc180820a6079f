// One cost evaluation of the slice-to-volume registration: 50 frames of
// 256 × 256 pixels rendered from a 128³ float volume (downsampling 1, LC2 of
// patch 9 on the GPU, the default optimiser's 24 entries applied first),
// beside the bare simulation of the same frames with the same settings in
// the same run. The difference is what the registration adds per step:
// applying the parameter groups, moving the sweep and the penalty check.
// Counter: frames/s.
//
// Beside them, one evaluation triggered from the registration's panel during
// a run of its optimisation dialog, with the plot point the panel adds for
// it, against the bare evaluation in the same run (both as evaluations/s):
// the difference is the panel's progress hook and plot.
#include "bench/BenchGl.h"
#include "bench/BenchSweep.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PlotView.h"
#include "sdk/lib/Optimizer.h"
#include "us/registration/SliceToVolumeRegistrationController.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kFrames = 50;
constexpr int kPixels = 256;
constexpr int kVoxels = 128;

double benchField(const Eigen::Vector3d& p)
{
	return 80.0 + 60.0 * std::sin(p.x() / 6.0) * std::cos(p.y() / 8.0) + 40.0 * std::exp(-((p - Eigen::Vector3d(5, -3, 2)).squaredNorm()) / 200.0) +
	       0.5 * p.z();
}

struct Scene
{
	std::unique_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSweep> sweep;
};

Scene& scene()
{
	static Scene s = [] {
		Scene made;
		ImageDescriptor d(5126, kVoxels, kVoxels, kVoxels, 1);
		d.setSpacing(Eigen::Vector3d::Constant(0.75), true);
		auto volume = std::make_shared<TypedImage<float>>(d);
		for (int z = 0; z < kVoxels; ++z)
			for (int y = 0; y < kVoxels; ++y)
				for (int x = 0; x < kVoxels; ++x)
					volume->at(x, y, z) = float(benchField(d.pixelToImage(Eigen::Vector3d(x, y, z))));
		made.volume = std::make_unique<SharedImageSet>();
		made.volume->add(std::shared_ptr<MemImage>(volume));
		made.volume->setModality(Data::CT);

		// Frames 0.8 mm apart through the middle of the volume, each holding
		// the field in its plane.
		const double pixel = 0.25;
		made.sweep = Bench::linearSweep(
		    kFrames, kPixels, pixel,
		    [](int i) { return Pose::eulerToMat(Eigen::Vector3d(0.0, 0.0, -20.0 + 0.8 * i), Eigen::Vector3d(3.0 * std::sin(0.1 * i), 0.0, 5.0)); },
		    [pixel](int, int x, int y, const Eigen::Matrix4d& m) {
			    const Eigen::Vector3d local((x - 0.5 * (kPixels - 1)) * pixel, (y - 0.5 * (kPixels - 1)) * pixel, 0.0);
			    return (unsigned char)std::lround(std::clamp(benchField((m * local.homogeneous()).head<3>()), 0.0, 255.0));
		    });
		return made;
	}();
	return s;
}

void BM_SliceToVolumeEvaluation(benchmark::State& state)
{
	if (!Bench::glReady(state))
		return;
	SliceToVolumeRegistrationAlgorithm registration(scene().volume.get(), scene().sweep.get());
	registration.setDownsampling(1);
	registration.setOptimizer(registration.createDefaultOptimizer());
	registration.defineReferenceState();
	std::vector<double> x(24, 0.0);
	x[21] = 50.0;
	for (auto _ : state)
	{
		x[0] = x[0] == 0.0 ? 0.1 : 0.0;    // a step that moves the sweep, as an optimiser's does
		benchmark::DoNotOptimize(registration.evaluate(24, x.data(), nullptr));
	}
	x[0] = 0.0;
	registration.evaluate(24, x.data(), nullptr);
	state.counters["frames/s"] = benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["evaluations/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["LC2"] = registration.lastResult();
}
BENCHMARK(BM_SliceToVolumeEvaluation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSimulation(benchmark::State& state)
{
	if (!Bench::glReady(state))
		return;
	GlUltrasoundSimulation simulation(scene().volume.get(), scene().sweep.get());
	simulation.setDownsampling(1);
	simulation.multiFrame = true;
	double value = 0.0;
	for (auto _ : state)
	{
		value = simulation.simulate();
		benchmark::DoNotOptimize(value);
	}
	state.counters["frames/s"] = benchmark::Counter(double(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["LC2"] = value;
}
BENCHMARK(BM_BareSimulation)->Unit(benchmark::kMillisecond)->UseRealTime();

QApplication& application()
{
	static int argc = 1;
	static char name[] = "bench_slice_to_volume";
	static char* argv[] = {name, nullptr};
	if (!std::getenv("QT_QPA_PLATFORM"))
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
	static QApplication* app = new QApplication(argc, argv);
	return *app;
}

// One iteration is a run of the dialog of `kRunEvaluations` evaluations
// (all frames, rigid six selected); the counter divides by the evaluations
// the runs made, each with its plot point.
constexpr int kRunEvaluations = 10;

void BM_PanelEvaluationWithPlotPoint(benchmark::State& state)
{
	application();
	if (!Bench::glReady(state))
		return;
	auto window = std::make_unique<PlainMainWindow>();
	auto registration = std::make_unique<SliceToVolumeRegistrationAlgorithm>(scene().volume.get(), scene().sweep.get());
	registration->setDownsampling(1);
	registration->setSingleFrame(false);
	auto panel = std::make_unique<SliceToVolumeRegistrationController>(registration.get());
	panel->setMainWindowBase(window.get());
	panel->init();
	panel->optimizationDialog()->setMaxEvaluations(kRunEvaluations);
	const Eigen::Matrix4d start = scene().sweep->matrixToWorld();
	long long evaluations = 0;
	for (auto _ : state)
	{
		panel->onRunOptimization(false);
		evaluations += registration->optimizer() ? registration->optimizer()->numberOfEvaluations() : 0;
		state.PauseTiming();
		scene().sweep->setMatrixToWorld(start);
		state.ResumeTiming();
	}
	state.counters["evaluations/s"] = benchmark::Counter(double(evaluations), benchmark::Counter::kIsRate);
	state.counters["points"] = double(panel->plotView() && !panel->plotView()->plot().series().empty() ? panel->plotView()->plot().series()[0].x.size() : 0);
	panel.reset();
	registration.reset();
	window.reset();
}
BENCHMARK(BM_PanelEvaluationWithPlotPoint)->Unit(benchmark::kMillisecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
