#include "host/DataListWidget.h"
#include "host/MainWindow.h"
#include "host/ViewCommand.h"
#include "host/ViewRenderer.h"
#include "sdk/core/Parameter.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/IoController.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginLoader.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/host/GuiWindowFixture.h"

#include <QApplication>
#include <QDialog>
#include <QAbstractButton>
#include <QDockWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>

#include <fstream>
#include <regex>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

/// `talvoren info` of a file without the lines naming the file itself.
std::string infoWithoutPath(const std::string& file)
{
	ProcessResult r = runHost({"info", file});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	return std::regex_replace(r.out, std::regex(".*\"(file|path|location)\":.*\n"), "");
}

}    // namespace

// The phantom opened as from the command line shows in all five views; the
// MPR and 3D views draw what `talvoren view --layout group` draws at their size.
TEST_F(GuiWindowTest, OpenedVolumeShowsInEveryViewAsTheViewCommandDrawsIt)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().phantom));
	ASSERT_EQ(dataCount(window), 1);
	Data* volume = window.dataModel().data().front();
	EXPECT_EQ(window.selectedData().size(), 1);
	ASSERT_TRUE(window.waitForFirstPaint(60000));

	const std::vector<GUI::View*> views = window.display().views();
	ASSERT_EQ(views.size(), 5u);
	for (GUI::View* view : views)
	{
		EXPECT_EQ(view->visibleData(), std::vector<Data*>{volume});
		EXPECT_FALSE(uniform(widgetOf(window, view)->picture())) << "view of type " << view->type() << " shows nothing";
	}
	auto* set = dynamic_cast<SharedImageSet*>(volume);
	ASSERT_NE(set, nullptr);
	const std::vector<GUI::ImageView2D*> mpr = window.display().viewGroup(0)->mprViews();
	ASSERT_EQ(mpr.size(), 3u);
	for (size_t i = 0; i < mpr.size(); ++i)
	{
		// What the view drew; the widget adds the view's name in a corner.
		const QImage shown = widgetOf(window, mpr[i])->picture().convertToFormat(QImage::Format_RGB888);
		const Host::Picture row = Host::ViewCommand::renderMpr({set}, shown.width(), shown.height(), std::nullopt);
		const QImage expected = rgb(row).copy(int(i) * (shown.width() + Host::ViewRenderer::gap), 0, shown.width(), shown.height());
		EXPECT_EQ(shown, expected) << "MPR view " << i;
	}
	GUI::ImageView3D* view3d = window.display().view3D(0);
	const QImage shown3d = widgetOf(window, view3d)->picture().convertToFormat(QImage::Format_RGB888);
	EXPECT_EQ(shown3d, rgb(Host::ViewCommand::render3d({set}, shown3d.width(), shown3d.height(), std::nullopt, std::nullopt)));

	// The data list names it, and its box of the first group follows the view group.
	Host::DataListWidget& list = window.dataList();
	ASSERT_EQ(list.topLevelItemCount(), 1);
	EXPECT_EQ(list.topLevelItem(0)->text(list.kindColumn()), "volume");
	QTreeWidgetItem* row = list.topLevelItem(0);
	EXPECT_EQ(row->checkState(Host::DataListWidget::groupColumn(0)), Qt::Checked);
	row->setCheckState(Host::DataListWidget::groupColumn(0), Qt::Unchecked);
	EXPECT_TRUE(window.display().viewGroup(0)->visibleData().empty());
	row->setCheckState(Host::DataListWidget::groupColumn(0), Qt::Checked);
	EXPECT_EQ(window.display().viewGroup(0)->visibleData(), std::vector<Data*>{volume});
}

// The data list's kind column names each kind the host loads in a word:
// tracked ultrasound frames are a sweep whatever their type (a recording
// read from a file has a type of its own), a volume is not an image set.
TEST_F(GuiWindowTest, TheKindColumnNamesEachKindInAWord)
{
	const auto frames = [](SharedImageSet& set, int count, int slices, Data::Modality modality) {
		for (int i = 0; i < count; ++i)
			set.add(std::make_shared<SharedImage>(ImageDescriptor(UByte, 4, 4, slices)));
		set.setModality(modality);
	};
	SharedImageSet volume, volumes, image, images, labels;
	TrackedSharedImageSet sweep, tracked;
	frames(volume, 1, 4, Data::CT);
	frames(volumes, 2, 4, Data::MR);
	frames(image, 1, 1, Data::XRay);
	frames(images, 3, 1, Data::AnyModality);
	frames(labels, 1, 4, Data::Label);
	frames(sweep, 3, 1, Data::Ultrasound);
	frames(tracked, 3, 1, Data::XRay);
	const TrackingSequence tracking;
	const Mesh mesh;
	const PointCloud points;
	const std::pair<const Data*, const char*> cases[] = {{&volume, "volume"}, {&volumes, "volumes"}, {&image, "image"},
		{&images, "images"}, {&labels, "label map"}, {&sweep, "sweep"}, {&tracked, "tracked images"}, {&tracking, "tracking"},
		{&mesh, "mesh"}, {&points, "point cloud"}};
	for (const auto& [data, word] : cases)
		EXPECT_EQ(Host::DataListWidget::shortKind(*data).toStdString(), word);
}

// Menu entries follow the selection; compounding from its panel adds a
// volume that is then shown; the import entries open I/O panels.
TEST_F(GuiWindowTest, MenuEntriesFollowTheSelectionAndPanelResultsJoinTheList)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	Data* sweep = window.dataModel().data().back();
	ASSERT_TRUE(window.openFile(guiData().phantom));
	Data* volume = window.dataModel().data().back();
	QAction* compounding = window.algorithmAction("US.GlSweepCompounding");
	ASSERT_NE(compounding, nullptr);
	EXPECT_EQ(compounding->text(), "Sweep Compounding");
	EXPECT_FALSE(compounding->isEnabled()) << "enabled on a volume";
	window.selectData(DataList{sweep});
	EXPECT_TRUE(compounding->isEnabled()) << "disabled on a sweep";
	EXPECT_EQ(window.dataList().kindText(*sweep), "image set (UltrasoundSweep)");

	// Entries whose path begins with "IO;" are under File > Import, not under Algorithms.
	QAction* import = window.algorithmAction("US.FreehandUSFileIo");
	ASSERT_NE(import, nullptr);
	auto inMenu = [](QMenu* menu, QAction* action, auto& self) -> bool {
		for (QAction* a : menu->actions())
			if (a == action || (a->menu() && self(a->menu(), action, self)))
				return true;
		return false;
	};
	EXPECT_TRUE(inMenu(window.importMenu(), import, inMenu));
	EXPECT_FALSE(inMenu(window.algorithmsMenu(), import, inMenu));
	EXPECT_TRUE(inMenu(window.algorithmsMenu(), compounding, inMenu));

	compounding->trigger();
	ASSERT_EQ(window.algorithms().size(), 1u);
	auto* dock = window.findChild<QDockWidget*>("algorithmDock");
	ASSERT_NE(dock, nullptr);
	auto* compute = dock->findChild<QPushButton*>("pushButtonCompute");
	ASSERT_NE(compute, nullptr) << "the compounding panel is not in the algorithm dock";
	compute->click();
	ASSERT_EQ(dataCount(window), 3);
	Data* compounded = window.dataModel().data().back();
	EXPECT_EQ(compounded->kind(), Data::SingleVolume);
	EXPECT_EQ(window.display().viewGroup(0)->visibleData(), std::vector<Data*>{compounded});
	// The panel closes with its algorithm once its own slot has returned.
	EXPECT_TRUE(processUntil([&] { return window.algorithms().empty(); }));
	EXPECT_EQ(dock->findChild<QPushButton*>("pushButtonCompute"), nullptr);

	window.selectData({});
	ASSERT_TRUE(import->isEnabled());
	import->trigger();
	ASSERT_EQ(window.algorithms().size(), 1u);
	EXPECT_NE(dock->findChild<IoController*>(), nullptr);
	(void)volume;
}

// Save As writes what Open read; bad files and unknown ids give a message and add nothing.
TEST_F(GuiWindowTest, SaveAsRoundTripsASweepAndFailuresAddNothing)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	const std::string saved = (guiData().folder / "saved.tvf").string();
	ASSERT_TRUE(window.saveSelection(saved));
	// The window keeps the 2D display options (window, level) it showed the
	// sweep with; everything else is what was read.
	const std::regex displayOptions(",\\s*\\{\\s*\"id\": \"DisplayOptions2d\"[\\s\\S]*?\n            \\}\n");
	EXPECT_EQ(std::regex_replace(infoWithoutPath(saved), displayOptions, "\n"), infoWithoutPath(guiData().sweep));

	window.selectData({});
	EXPECT_FALSE(window.saveSelection((guiData().folder / "nothing.tvf").string()));
	EXPECT_FALSE(std::filesystem::exists(guiData().folder / "nothing.tvf"));

	const std::filesystem::path garbage = guiData().folder / "garbage.tvf";
	std::ofstream(garbage) << "not a data file";
	const size_t messages = window.messages().size();
	EXPECT_FALSE(window.openFile(garbage.string()));
	EXPECT_FALSE(window.openFile((guiData().folder / "missing.mha").string()));
	EXPECT_EQ(window.openAlgorithm("US.NoSuchAlgorithm", DataList(window.dataModel().data())), nullptr);
	EXPECT_EQ(window.openDataPanel("No Such Panel"), nullptr);
	EXPECT_EQ(dataCount(window), 1);
	EXPECT_TRUE(window.algorithms().empty());
	ASSERT_EQ(window.messages().size(), messages + 4);
	EXPECT_NE(window.messages()[messages + 2].find("US.NoSuchAlgorithm"), std::string::npos);
	EXPECT_EQ(window.statusBar()->currentMessage().toStdString(), window.messages().back());
}

namespace {

struct AnyData : Algorithm
{
	static bool createCompatible(const DataList&, Algorithm** out)
	{
		if (out)
			*out = new AnyData;
		return true;
	}
	Parameter<int> value{"value", 1, this};
	void compute() override { setStatus(Success); }
};

struct ThrowingAlgorithms : AlgorithmFactory
{
	ThrowingAlgorithms() : AlgorithmFactory("GuiTest") { registerAlgorithm<AnyData>("AnyData", "Testing;Any Data"); }
};

/// A data panel for any image set, as a plug-in registers one.
struct ImagePanel : QWidget, DataController
{
	explicit ImagePanel(const DataList& data) : DataController(data) {}
	static bool createCompatible(const DataList& data, DataController** out)
	{
		if (!data.getImage())
			return false;
		if (out)
			*out = new ImagePanel(data);
		return true;
	}
	std::string title() const override { return "Image Inspector"; }
};

struct ThrowingPanels : AlgorithmControllerFactory
{
	ThrowingPanels() : AlgorithmControllerFactory("GuiTest") { registerDataController<ImagePanel>("Testing;Image Panel"); }
	std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const override
	{
		if (dynamic_cast<AnyData*>(algorithm))
			throw std::runtime_error("the panel's form is broken");
		return nullptr;
	}
};

}    // namespace

// Panels of other factories: one that throws gives a message, not a crash;
// data panels open in their own dock; Settings emits settingsChanged.
TEST_F(GuiWindowTest, PanelsOfOtherFactoriesAndTheSettings)
{
	auto algorithms = std::make_unique<ThrowingAlgorithms>();
	auto panels = std::make_unique<ThrowingPanels>();
	const AlgorithmFactory* a = algorithms.get();
	const AlgorithmControllerFactory* p = panels.get();
	FactoryRegistry::get().registerFactories(std::move(algorithms), std::move(panels));
	{
		MainWindow window;
		QAction* entry = window.algorithmAction("GuiTest.AnyData");
		ASSERT_NE(entry, nullptr);
		EXPECT_TRUE(entry->isEnabled());
		entry->trigger();
		EXPECT_TRUE(window.algorithms().empty());
		ASSERT_FALSE(window.messages().empty());
		EXPECT_NE(window.messages().back().find("the panel's form is broken"), std::string::npos) << window.messages().back();

		EXPECT_EQ(window.openDataPanel("Image Panel"), nullptr) << "opened without data";
		ASSERT_TRUE(window.openFile(guiData().phantom));
		DataController* panel = window.openDataPanel("Image Panel");
		ASSERT_NE(panel, nullptr);
		auto* dock = window.findChild<QDockWidget*>("dataPanelDock");
		ASSERT_NE(dock, nullptr);
		EXPECT_TRUE(dock->isAncestorOf(dynamic_cast<QWidget*>(panel)));
		window.selectData({});
		EXPECT_EQ(window.dataController("Image Panel"), nullptr) << "a data panel outlived its selection";

		QSignalSpy changed(&window, &MainWindowBase::settingsChanged);
		QTimer::singleShot(0, [] {
			if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
				dialog->accept();
		});
		window.findChild<QAction*>("settings")->trigger();
		EXPECT_EQ(changed.count(), 1);
	}
	FactoryRegistry::get().removeAlgorithmFactory(a);
	FactoryRegistry::get().removeAlgorithmControllerFactory(p);
}

// The program as a user starts it: a picture of the window offscreen, and a
// non-zero exit when a file or algorithm asked for cannot be had.
TEST_F(GuiWindowTest, ScreenshotOfTheProgramAndItsFailures)
{
	const std::string shot = (guiData().folder / "gui.png").string();
	ProcessResult r = runHost({"gui", guiData().phantom, "--open", "US.GlSweepCompounding", "--screenshot", shot});
	// The compounding refuses a volume: a message, a picture, and a failure status.
	EXPECT_EQ(r.exitCode, 3) << r.err;
	EXPECT_NE(r.err.find("does not accept"), std::string::npos) << r.err;
	QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull());
	EXPECT_EQ(picture.size(), QSize(1280, 800));

	std::filesystem::remove(shot);
	r = runHost({"gui", guiData().sweep, "--open", "US.GlSweepCompounding", "--screenshot", shot});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(std::filesystem::exists(shot));

	r = runHost({"gui", (guiData().folder / "missing.tvf").string(), "--screenshot", shot});
	EXPECT_EQ(r.exitCode, 3) << r.err;
	EXPECT_NE(r.err.find("missing.tvf"), std::string::npos) << r.err;
}

// A panel that asks for a file as soon as it opens (the calibration export)
// still gives a picture: the question on the window, then cancelled, so the
// command ends (bounded here: it used to wait for an answer for ever) and
// nothing is exported.
TEST_F(GuiWindowTest, ScreenshotOfAPanelThatAsksAtOnceShowsTheQuestionAndExportsNothing)
{
	const TemporaryDirectory folder;
	const std::string shot = (folder / "export.png").string();
	const ProcessResult r = runProcess("/usr/bin/timeout",
		{"120", TALVOREN_HOST_EXECUTABLE, "gui", guiData().sweep, "--open", "US.ExportCalibration", "--screenshot", shot});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	QImage picture(QString::fromStdString(shot));
	ASSERT_FALSE(picture.isNull());
	EXPECT_EQ(picture.size(), QSize(1280, 800));
	for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
		EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
	EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(guiData().sweep).parent_path() / "calibrations.ucal"));
}

// Ultrasound > Frame Geometry Properties opens the fan's panel on the sweep,
// with its editor and the editable fan in the 2D view.
TEST_F(GuiWindowTest, FrameGeometryPropertiesOpenFromTheUltrasoundMenu)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	Data* sweep = window.dataModel().data().back();
	window.selectData(DataList{sweep});
	QAction* action = window.algorithmAction("US.FrameGeometryProperties");
	ASSERT_NE(action, nullptr);
	EXPECT_EQ(action->text(), "Frame Geometry Properties");
	QMenu* ultrasound = nullptr;
	for (QAction* entry : window.algorithmsMenu()->actions())
		if (entry->menu() && entry->text() == "Ultrasound")
			ultrasound = entry->menu();
	ASSERT_NE(ultrasound, nullptr);
	EXPECT_TRUE(ultrasound->actions().contains(action));
	ASSERT_TRUE(action->isEnabled());
	const size_t objectsBefore = window.display().view2D(0)->glView().objects().size();
	action->trigger();
	ASSERT_EQ(window.algorithms().size(), 1u);
	QWidget* panel = window.findChild<QWidget*>("SweepProperties");
	ASSERT_NE(panel, nullptr);
	EXPECT_NE(panel->findChild<QWidget*>("FrameGeometryWidget"), nullptr);
	EXPECT_NE(panel->findChild<QPushButton*>("pushButtonFanCrop"), nullptr);
	EXPECT_EQ(window.display().view2D(0)->glView().objects().size(), objectsBefore + 1) << "the editable fan";
}

// The "Sweep Display" panel opens beside a sweep; its Link MPRs button puts
// the first MPR view on the plane of the focus frame, and the guide's page on
// sweeps in views draws the linked views.
TEST_F(GuiWindowTest, SweepDisplayPanelLinksTheMprViewsToTheFocusFrame)
{
	{
		MainWindow window;
		ASSERT_TRUE(window.openFile(guiData().sweep));
		DataController* panel = window.dataController("Sweep Display");
		ASSERT_NE(panel, nullptr) << "opened for the selected sweep";
		EXPECT_EQ(window.dataController("Ultrasound;Sweep Display"), panel);
		auto* link = dynamic_cast<QWidget*>(panel)->findChild<QAbstractButton*>("linkButton");
		ASSERT_NE(link, nullptr);
		link->setChecked(true);
		auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
		ASSERT_NE(sweep, nullptr);
		const Eigen::Matrix4d frame = sweep->matrix();
		const Eigen::Matrix4d view = window.display().viewGroup(0)->mprViews().front()->sliceView().matrix();
		EXPECT_NEAR(std::abs(view.col(2).head(3).normalized().dot(frame.col(2).head(3).normalized())), 1.0, 1e-9);
		EXPECT_NEAR(frame.col(2).head(3).normalized().dot(view.col(3).head(3) - frame.col(3).head(3)), 0.0, 1e-6);
		link->setChecked(false);
	}
	const std::string shot = (guiData().folder / "linked.png").string();
	ProcessResult r = runHost({"gui", guiData().sweep, "--set", "SweepDisplayOptions/linkMPR=true", "--data-panel", "Ultrasound;Sweep Display",
	                           "--screenshot", shot});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(QImage(QString::fromStdString(shot)).size(), QSize(1280, 800));
}

// The sweep properties are reached from the menus: Ultrasound > Legacy >
// Sweep Properties opens the dialog with its fan tab, and Data > Tracked
// Image Set Properties opens the tracking panel with the calibration shown
// from the probe tip.
TEST_F(GuiWindowTest, SweepPropertiesAreOfferedInTheirMenusForASweep)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	Data* sweep = window.dataModel().data().back();
	window.selectData(DataList{sweep});
	auto pathOf = [](QAction* action) {
		QStringList path{action->text()};
		for (QObject* o = action->parent(); auto* menu = qobject_cast<QMenu*>(o); o = o->parent())
			if (menu->title() != "Algorithms" && menu->title() != "&Algorithms")
				path.prepend(menu->title());
		return path.join(";");
	};
	struct Case
	{
		const char* id;
		const char* path;
		const char* calibrationWidget;
	};
	for (const Case& c : {Case{"US.SweepProperties", "Ultrasound;Legacy;Sweep Properties", "Talvoren::US::CalibrationMatrixWidget"},
			 Case{"Base.TrackedSharedImageSetProperties", "Data;Tracked Image Set Properties", "Talvoren::US::CalibrationMatrixWidget"}})
	{
		QAction* action = window.algorithmAction(c.id);
		ASSERT_NE(action, nullptr) << c.id;
		EXPECT_TRUE(action->isEnabled()) << c.id;
		EXPECT_EQ(pathOf(action).toStdString(), c.path);
		action->trigger();
		ASSERT_FALSE(window.algorithms().empty()) << c.id;
		auto* dock = window.findChild<QDockWidget*>("algorithmDock");
		ASSERT_NE(dock, nullptr);
		QWidget* calibration = dock->findChild<QWidget*>("calibrationMatrixWidget");
		ASSERT_NE(calibration, nullptr) << c.id;
		EXPECT_STREQ(calibration->metaObject()->className(), c.calibrationWidget);
	}
	auto* dock = window.findChild<QDockWidget*>("algorithmDock");
	EXPECT_NE(dock->findChild<QWidget*>("tabFan"), nullptr);
}
