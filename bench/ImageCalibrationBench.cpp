// Image-based calibration.
//
// Similarity of two 512 × 512 8-bit images through SimilarityMeasureWrapper
// (NCC, and LCC with patches of 9), beside a plain sum of products over the
// same pixels in the same run: the wrapper's conversion and masks against
// the least any comparison costs. Counter: MB/s of the two images read.
//
// One evaluation of the cost on two crossing sweeps of 20 frames of
// 256 × 256 pixels (every frame of both sweeps resliced from the other on the
// GPU and compared by NCC). Counters: evaluations/s, and the shares of the
// similarity (the same 40 comparisons timed alone on the evaluation's own
// images) and of the rest, the reslicing with its transfers.
//
// The calibration panel's preview on the same sweeps: a redraw as the panel
// makes it (the slice of the other sweep at the focused frame, both shown in
// the preview view, the view drawn at 256 x 256), beside the bare
// `previewImage` of the same frame in the same run. Counter: redraws/s.
#include "bench/BenchShaderSources.h"
#include "sdk/core/Pose.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/PlainMainWindow.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/calibration/UltrasoundCalibrationController.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

double benchField(const Eigen::Vector3d& p)
{
	return 120.0 + 45.0 * std::sin(0.31 * p.x() + 0.5) * std::cos(0.27 * p.y()) + 40.0 * std::sin(0.23 * p.z() - 0.17 * p.x()) +
	       25.0 * std::cos(0.19 * (p.y() + p.z()));
}

std::shared_ptr<SharedImage> benchImage(int size, double shift)
{
	auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, size, size, 1, 1));
	for (int y = 0; y < size; ++y)
		for (int x = 0; x < size; ++x)
			image->pointer()[y * size + x] = static_cast<uint8_t>(std::lround(std::clamp(benchField({0.1 * x + shift, 0.1 * y, 0.0}), 1.0, 255.0)));
	return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
}

void BM_Similarity(benchmark::State& state)
{
	const int size = 512;
	auto a = benchImage(size, 0.0), b = benchImage(size, 0.3);
	b->setMask(std::make_shared<IntensityMask>(5121, 0.0));
	SimilarityMeasureWrapper wrapper(a.get(), b.get(), static_cast<int>(state.range(0)));
	wrapper.setPatchSize(9);
	for (auto _ : state)
	{
		int count = 0;
		benchmark::DoNotOptimize(wrapper.compute(nullptr, &count));
	}
	state.counters["MB/s"] = benchmark::Counter(2.0 * size * size * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
	state.SetLabel(state.range(0) == 2 ? "NCC" : "LCC, patch 9");
}

void BM_SumOfProducts(benchmark::State& state)
{
	const int size = 512;
	auto a = benchImage(size, 0.0), b = benchImage(size, 0.3);
	const auto* pa = static_cast<const uint8_t*>(a->mem()->data());
	const auto* pb = static_cast<const uint8_t*>(b->mem()->data());
	for (auto _ : state)
	{
		double sum = 0.0;
		for (int i = 0; i < size * size; ++i)
			sum += double(pa[i]) * double(pb[i]);
		benchmark::DoNotOptimize(sum);
	}
	state.counters["MB/s"] = benchmark::Counter(2.0 * size * size * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

std::unique_ptr<UltrasoundSweep> benchSweep(bool across)
{
	const int frames = 20, size = 256;
	const double pixel = 0.15;
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		const double s = i / (frames - 1.0) - 0.5;
		const Eigen::Matrix4d m = across ? Pose::eulerToMat(std::vector<double>{18 * s, 0, 0, 20 * s, 90, 0})
		                                 : Pose::eulerToMat(std::vector<double>{0, 0, 18 * s, 20 * s, 0, 3});
		ImageDescriptor desc(5121, size, size, 1, 1);
		desc.setSpacing(Eigen::Vector3d(pixel, pixel, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				const Eigen::Vector4d local((x - 0.5 * (size - 1)) * pixel, (y - 0.5 * (size - 1)) * pixel, 0.0, 1.0);
				image->pointer()[y * size + x] = static_cast<uint8_t>(std::lround(std::clamp(benchField((m * local).head<3>()), 1.0, 255.0)));
			}
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(m);
	}
	sweep->addTracking(std::move(tracking));
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (size - 1), -0.5));
	fan->setWidth(size);
	fan->setDepth(size);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

void BM_Evaluate(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	auto a = benchSweep(false), b = benchSweep(true);
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.evaluate(0, nullptr, nullptr);    // builds the render targets and the frames' GPU copies
	using Clock = std::chrono::steady_clock;
	double evaluating = 0.0;
	for (auto _ : state)
	{
		const auto start = Clock::now();
		benchmark::DoNotOptimize(calibration.evaluate(0, nullptr, nullptr));
		evaluating += std::chrono::duration<double>(Clock::now() - start).count();
	}
	// The similarity alone: the same number of comparisons of the same size.
	SharedImage* reslice = calibration.previewImage(0);
	SimilarityMeasureWrapper ncc(nullptr, reslice, 2);
	const auto start = Clock::now();
	for (int f = 0; f < 20; ++f)
		for (UltrasoundSweep* s : {a.get(), b.get()})
		{
			ncc.setImage1(s->get(f));
			int count = 0;
			benchmark::DoNotOptimize(ncc.compute(nullptr, &count));
		}
	const double similarity = std::chrono::duration<double>(Clock::now() - start).count();
	const double perEvaluation = evaluating / static_cast<double>(state.iterations());
	state.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["similarity share"] = similarity / perEvaluation;
	state.counters["reslice share"] = 1.0 - similarity / perEvaluation;
}

QApplication& benchApplication()
{
	static int argc = 1;
	static char name[] = "bench_image_calibration";
	static char* argv[] = {name, nullptr};
	static QApplication* application = new QApplication(argc, argv);
	return *application;
}

void BM_PreviewImage(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	auto a = benchSweep(false), b = benchSweep(true);
	Selection focus = Selection::fromAll(a->size());
	focus.setFocus(10);
	a->setSelection(focus);
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.previewImage(0);
	for (auto _ : state)
		benchmark::DoNotOptimize(calibration.previewImage(0));
	state.counters["redraws/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PanelPreviewRedraw(benchmark::State& state)
{
	benchApplication();
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	auto window = std::make_unique<PlainMainWindow>();
	auto* a = static_cast<UltrasoundSweep*>(window->dataModel().add(benchSweep(false)));
	auto* b = static_cast<UltrasoundSweep*>(window->dataModel().add(benchSweep(true)));
	Selection focus = Selection::fromAll(a->size());
	focus.setFocus(10);
	a->setSelection(focus);
	auto made = std::make_unique<UltrasoundCalibration>(a, b);
	made->setFactoryInfo({"US.UltrasoundCalibration", "Ultrasound Calibration", DataList({a, b})});
	auto* panel = new UltrasoundCalibrationController(made.get());
	window->addAlgorithm(std::move(made), false);
	window->addController(panel);
	panel->init();
	for (auto _ : state)
	{
		// What the panel does when the calibration or the frame changed.
		panel->onSetShow(true);
		benchmark::DoNotOptimize(panel->previewView()->render(QSize(256, 256)));
	}
	state.counters["redraws/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	window.reset();
}

}    // namespace

BENCHMARK(BM_PreviewImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelPreviewRedraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Similarity)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumOfProducts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
