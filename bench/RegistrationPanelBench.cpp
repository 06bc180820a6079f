// The registration panel opened on a sweep (20 frames of 64 × 64) and a CT
// (64³) in an application window offscreen, to its first complete paint:
// the form, its start-up from the algorithm (the penalty list, the weight
// editors, the optimiser dialog) and one paint of the whole panel. Beside
// it, in the same run, the same kinds and numbers of widgets built bare and
// painted once: the difference is what the panel adds to the widgets it is
// made of. Counter: panels/s.
#include "bench/BenchSweep.h"
#include "sdk/core/Pose.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kFrames = 20;
constexpr int kPixels = 64;
constexpr int kVoxels = 64;

QApplication& application()
{
	static int argc = 1;
	static char name[] = "bench_registration_panel";
	static char* argv[] = {name, nullptr};
	if (!std::getenv("QT_QPA_PLATFORM"))
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
	static QApplication* app = new QApplication(argc, argv);
	return *app;
}

struct Scene
{
	std::unique_ptr<SharedImageSet> ct;
	std::unique_ptr<UltrasoundSweep> sweep;
};

Scene& scene()
{
	static Scene s = [] {
		Scene made;
		ImageDescriptor d(5126, kVoxels, kVoxels, kVoxels, 1);
		d.setSpacing(Eigen::Vector3d::Ones(), true);
		auto volume = std::make_shared<TypedImage<float>>(d);
		for (int z = 0; z < kVoxels; ++z)
			for (int y = 0; y < kVoxels; ++y)
				for (int x = 0; x < kVoxels; ++x)
					volume->at(x, y, z) = float((x * 7 + y * 3 + z) % 50);
		made.ct = std::make_unique<SharedImageSet>();
		made.ct->add(std::shared_ptr<MemImage>(volume));
		made.ct->setModality(Data::CT);

		made.sweep = Bench::linearSweep(
		    kFrames, kPixels, 0.5,
		    [](int i) { return Pose::eulerToMat(Eigen::Vector3d(0.0, 0.0, -10.0 + i), Eigen::Vector3d(2.0 * std::sin(0.2 * i), 0.0, 5.0)); },
		    [](int i, int x, int y, const Eigen::Matrix4d&) { return (unsigned char)(((y * kPixels + x) * 13 + i * 7) % 200); });
		return made;
	}();
	return s;
}

void BM_RegistrationPanelToFirstPaint(benchmark::State& state)
{
	application();
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	PlainMainWindow window;
	UltrasoundRegistrationAlgorithm registration(*scene().sweep, *scene().ct, nullptr);
	for (auto _ : state)
	{
		auto panel = std::make_unique<UltrasoundRegistrationController>(&registration);
		panel->setMainWindowBase(&window);
		panel->init();
		panel->resize(433, 629);
		QPixmap painted = panel->grab();
		benchmark::DoNotOptimize(painted);
	}
	state.counters["panels/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RegistrationPanelToFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The panel's widgets without the panel: four group boxes, the spin boxes,
/// the two lists, the check boxes, the two combo boxes, the tab widget with
/// one property editor, the two sliders, the labels and buttons, the hidden
/// advanced editor and an optimiser dialog.
std::unique_ptr<QWidget> bareWidgets(QWidget* dialogParent)
{
	auto root = std::make_unique<QWidget>();
	auto* layout = new QVBoxLayout(root.get());
	auto* resolution = new QGroupBox("Resolution", root.get());
	auto* row = new QHBoxLayout(resolution);
	row->addWidget(new QLabel("Volume Spacing:", resolution));
	row->addWidget(new QDoubleSpinBox(resolution));
	row->addWidget(new QLabel("Ultrasound:", resolution));
	row->addWidget(new QSpinBox(resolution));
	layout->addWidget(resolution);

	auto* mode = new QGroupBox("Mode", root.get());
	auto* modeLayout = new QVBoxLayout(mode);
	auto* passes = new QListWidget(mode);
	for (const char* pass : {"Translation Search", "Local Rigid", "Local Affine"})
		new QListWidgetItem(pass, passes);
	modeLayout->addWidget(passes);
	for (const char* box : {"Ultrasound is Moving", "Slice-based", "Probe Compression", "Output Pre-processed Volumes", "Optimize Gating Phase Offset"})
		modeLayout->addWidget(new QCheckBox(box, mode));
	auto* initialization = new QComboBox(mode);
	initialization->addItems({"None", "Prediction Maps", "DISA Global"});
	modeLayout->addWidget(new QLabel("Initialization", mode));
	modeLayout->addWidget(initialization);
	auto* weights = new QListWidget(mode);
	new QListWidgetItem("Segmentation", weights);
	modeLayout->addWidget(weights);
	layout->addWidget(mode);

	auto* weighting = new QGroupBox("Weighting", root.get());
	auto* weightingLayout = new QVBoxLayout(weighting);
	auto* tabs = new QTabWidget(weighting);
	tabs->addTab(new PropertiesWidget(tabs), "Segmentation");
	weightingLayout->addWidget(tabs);
	auto* combination = new QComboBox(weighting);
	combination->addItems({"Multiplication", "Weighted Geometric Mean", "Weighted Arithmetic Mean"});
	weightingLayout->addWidget(combination);
	weighting->setVisible(false);
	layout->addWidget(weighting);

	auto* compression = new QGroupBox("Probe Compression", root.get());
	auto* grid = new QGridLayout(compression);
	grid->addWidget(new QSlider(Qt::Horizontal, compression), 0, 1);
	grid->addWidget(new QSlider(Qt::Horizontal, compression), 1, 1);
	grid->addWidget(new QCheckBox("Propagation", compression), 1, 0);
	compression->setVisible(false);
	layout->addWidget(compression);

	auto* buttons = new QHBoxLayout;
	buttons->addWidget(new QCheckBox("Advanced", root.get()));
	buttons->addWidget(new QPushButton("Compute", root.get()));
	layout->addLayout(buttons);
	auto* advanced = new PropertiesWidget(root.get());
	advanced->setVisible(false);
	layout->addWidget(advanced);
	new OptimizationDialog(dialogParent);
	return root;
}

void BM_BareWidgetsToFirstPaint(benchmark::State& state)
{
	application();
	QWidget dialogs;
	for (auto _ : state)
	{
		std::unique_ptr<QWidget> widgets = bareWidgets(&dialogs);
		widgets->resize(433, 629);
		QPixmap painted = widgets->grab();
		benchmark::DoNotOptimize(painted);
		state.PauseTiming();
		qDeleteAll(dialogs.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
		state.ResumeTiming();
	}
	state.counters["panels/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareWidgetsToFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
