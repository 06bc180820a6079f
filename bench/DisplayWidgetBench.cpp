// Repaints of the display widget's default group (a frame view, three MPR
// views and a 3D view ray casting the volume) in a 1280 x 800 widget on the
// offscreen platform, with a 64^3 8-bit volume shown: drawing on the GPU,
// reading the pictures back and painting them into the widgets are timed
// apart (milliseconds per repaint of all five views). In the same run the
// five views are drawn alone, without reading back or painting. Both report
// repaints of all five views per second.
#include "sdk/display/ImageView3D.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace Talvoren;

namespace {

constexpr int kVolume = 64;

QApplication& application()
{
	static int argc = 1;
	static char name[] = "bench_display_widget";
	static char* argv[] = {name, nullptr};
	if (!std::getenv("QT_QPA_PLATFORM"))
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
	static QApplication* app = new QApplication(argc, argv);
	return *app;
}

struct Scene
{
	Scene()
	{
		application();
		ImageDescriptor desc(5121, kVolume, kVolume, kVolume, 1);
		desc.setSpacing(Eigen::Vector3d::Constant(1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		for (int z = 0; z < kVolume; ++z)
			for (int y = 0; y < kVolume; ++y)
				for (int x = 0; x < kVolume; ++x)
					image->pointer()[(size_t(z) * kVolume + y) * kVolume + x] = static_cast<uint8_t>((x * 3 + y * 2 + z) & 255);
		set = std::make_unique<SharedImageSet>();
		set->add(std::static_pointer_cast<MemImage>(image));
		display = std::make_unique<GUI::DisplayWidgetMulti>();
		display->resize(1280, 800);
		display->show();
		display->viewGroup(0)->setVisibleData({set.get()});
		// The image handler ray casts the volume in the 3D view.
		GUI::ImageView3D* view3d = display->view3D(0);
		for (GUI::View* view : display->views())
			widgets.push_back(display->viewGroup(0)->viewWidget(view));
		repaint();
		view3d->resetCamera();
		repaint();
	}

	/// Draws every view again and waits until each widget painted.
	GUI::ViewWidget::FrameTimes repaint()
	{
		std::vector<int> counts;
		for (GUI::ViewWidget* widget : widgets)
			counts.push_back(widget->renderCount());
		display->update();
		GUI::ViewWidget::FrameTimes total;
		QElapsedTimer timer;
		timer.start();
		for (size_t i = 0; i < widgets.size() && timer.elapsed() < 10000;)
		{
			if (widgets[i]->renderCount() > counts[i])
			{
				total.draw += widgets[i]->lastFrameTimes().draw;
				total.readBack += widgets[i]->lastFrameTimes().readBack;
				total.paint += widgets[i]->lastFrameTimes().paint;
				++i;
				continue;
			}
			QCoreApplication::processEvents();
		}
		return total;
	}

	std::unique_ptr<SharedImageSet> set;
	std::unique_ptr<GUI::DisplayWidgetMulti> display;
	std::vector<GUI::ViewWidget*> widgets;
};

Scene* scene(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("no OpenGL context");
		return nullptr;
	}
	static Scene* made = new Scene;
	return made;
}

void BM_RepaintFiveViews(benchmark::State& state)
{
	Scene* s = scene(state);
	if (!s)
		return;
	GUI::ViewWidget::FrameTimes sum;
	for (auto _ : state)
	{
		const auto times = s->repaint();
		sum.draw += times.draw;
		sum.readBack += times.readBack;
		sum.paint += times.paint;
	}
	const double n = double(state.iterations());
	state.counters["repaints/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
	state.counters["draw_ms"] = sum.draw / n * 1e3;
	state.counters["readback_ms"] = sum.readBack / n * 1e3;
	state.counters["paint_ms"] = sum.paint / n * 1e3;
}
BENCHMARK(BM_RepaintFiveViews)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DrawFiveViewsAlone(benchmark::State& state)
{
	Scene* s = scene(state);
	if (!s)
		return;
	for (auto _ : state)
		for (GUI::ViewWidget* widget : s->widgets)
			widget->view().draw(widget->size());
	state.counters["repaints/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawFiveViewsAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}    // namespace

BENCHMARK_MAIN();
