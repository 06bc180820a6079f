// The calibration database widget's list rebuilt for a database of 1,000
// calibrations (a site's whole collection of probes and trackers), beside
// filling a plain list widget with the very same texts in the same run: the
// difference is what the widget adds (asking the database for its keys and
// keeping each key as item data). Offscreen platform, widgets not shown.
//
// Counters: rebuilds/s for both rows.
#include "us/calibration/ProbeTrackerPairMetaType.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationDataWidget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>

#include <cstdlib>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

QApplication& calibrationWidgetApplication()
{
	static int argc = 1;
	static char name[] = "bench_calibration_widget";
	static char* argv[] = {name, nullptr};
	if (!std::getenv("QT_QPA_PLATFORM"))
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
	static QApplication* application = new QApplication(argc, argv);
	return *application;
}

SweepCalibrationData& thousandKeys()
{
	static SweepCalibrationData data = [] {
		SweepCalibrationData d;
		for (int i = 0; i < 1000; ++i)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = 0.5 * i;
			d.addTipOfProbeCalibration(m, ProbeTrackerPair("P" + std::to_string(i % 40), "Tracker-" + std::to_string(i / 40)));
		}
		return d;
	}();
	return data;
}

void BM_CalibrationWidgetListRebuild(benchmark::State& state)
{
	calibrationWidgetApplication();
	SweepCalibrationDataWidget widget;
	widget.setCalibrationData(&thousandKeys());
	for (auto _ : state)
	{
		widget.updateList();
		benchmark::DoNotOptimize(widget.listWidget()->count());
	}
	state.counters["rebuilds/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	widget.setCalibrationData(nullptr);
}
BENCHMARK(BM_CalibrationWidgetListRebuild)->Unit(benchmark::kMillisecond);

void BM_PlainListWidgetFill(benchmark::State& state)
{
	calibrationWidgetApplication();
	QStringList texts;
	for (const ProbeTrackerPair& key : thousandKeys().knownProbeTrackerPairs())
		texts.push_back(QString::fromStdString(key.string()));
	QListWidget list;
	for (auto _ : state)
	{
		list.clear();
		list.addItems(texts);
		benchmark::DoNotOptimize(list.count());
	}
	state.counters["rebuilds/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainListWidgetFill)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
