// A user's whole session in the application window, driven as a user's
// clicks and keys would: import a tracked recording with its import
// settings, look at it, crop, compound, open a CT, register and save. Each
// step leaves what the next one needs, and a picture of the window (written
// into TALVOREN_GUIDE_SCREENSHOTS when it is set: the guide's pictures).
#include "host/DataFiles.h"
#include "host/DataListWidget.h"
#include "host/MainWindow.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/IoController.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/DataComponentBase.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/host/GuiWindowFixture.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QAbstractSpinBox>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QSpontaneKeyEvent>
#include <QWheelEvent>
#include <QToolButton>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

/// Answers the file dialogs the window opens, in order, from a timer of their event loop.
class SessionFileAnswers
{
public:
	SessionFileAnswers()
	{
		m_timer.setInterval(5);
		QObject::connect(&m_timer, &QTimer::timeout, [this] {
			// A question or warning would hold the session: it is noted and closed.
			if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
			{
				boxes.push_back(box->text().toStdString());
				box->done(0);
				return;
			}
			auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
			if (!dialog || m_files.empty())
				return;
			dialog->selectFile(QString::fromStdString(m_files.front()));
			m_files.pop_front();
			static_cast<QDialog*>(dialog)->accept();
		});
		m_timer.start();
	}
	void choose(const std::string& path) { m_files.push_back(path); }
	bool answered() const { return m_files.empty(); }
	std::vector<std::string> boxes;

private:
	QTimer m_timer;
	std::deque<std::string> m_files;
};

void sessionSpin(int ms)
{
	QElapsedTimer clock;
	clock.start();
	while (clock.elapsed() < ms)
		QApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool sessionWaitFor(const std::function<bool()>& done, int ms)
{
	QElapsedTimer clock;
	clock.start();
	while (!done() && clock.elapsed() < ms)
		QApplication::processEvents(QEventLoop::AllEvents, 20);
	return done();
}

/// The window's picture after it settled; into the guide's folder when asked for.
void sessionShot(MainWindow& window, const std::string& name, const std::filesystem::path& fallback)
{
	sessionSpin(100);
	const QImage shot = window.grab().toImage();
	const char* folder = std::getenv("TALVOREN_GUIDE_SCREENSHOTS");
	const std::filesystem::path target = (folder && *folder ? std::filesystem::path(folder) : fallback) / (name + ".png");
	EXPECT_TRUE(shot.save(QString::fromStdString(target.string()), "PNG")) << target;
	EXPECT_FALSE(GuiWindowTest::uniform(shot.convertToFormat(QImage::Format_RGB888))) << name;
}

void click(QAbstractButton* button)
{
	ASSERT_NE(button, nullptr);
	ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
	QTest::mouseClick(button, Qt::LeftButton);
}

/// Selects the rows of these items in the data list as clicks (with Ctrl for the further ones) do.
void selectInList(MainWindow& window, const std::vector<Data*>& items)
{
	Host::DataListWidget& list = window.dataList();
	bool first = true;
	for (Data* item : items)
	{
		QTreeWidgetItem* row = list.topLevelItem(list.row(item));
		ASSERT_NE(row, nullptr);
		const QRect rect = list.visualItemRect(row);
		QTest::mouseClick(list.viewport(), Qt::LeftButton, first ? Qt::NoModifier : Qt::ControlModifier, QPoint(rect.left() + 20, rect.center().y()));
		first = false;
	}
	ASSERT_EQ(window.selectedData().size(), int(items.size()));
}

QWidget* algorithmDock(MainWindow& window) { return window.findChild<QDockWidget*>("algorithmDock"); }

/// A panel dock that fits its column: no sideways scroll bar, and every
/// field, box, button and label shown lies across the dock's view, as wide
/// as its text asks (a label that wraps may be narrower).
void expectPanelsFit(QDockWidget& dock)
{
	auto* scroll = qobject_cast<QScrollArea*>(dock.widget());
	ASSERT_NE(scroll, nullptr);
	const std::string name = dock.objectName().toStdString();
	EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << name << " scrolls sideways";
	QWidget* viewport = scroll->viewport();
	for (QWidget* field : scroll->widget()->findChildren<QWidget*>())
	{
		const bool text = qobject_cast<QAbstractButton*>(field) || qobject_cast<QComboBox*>(field) || qobject_cast<QAbstractSpinBox*>(field) ||
		                  qobject_cast<QLineEdit*>(field) || qobject_cast<QLabel*>(field);
		if (!text || !field->isVisible() || qobject_cast<QAbstractSpinBox*>(field->parentWidget()) || qobject_cast<QComboBox*>(field->parentWidget()))
			continue;
		const std::string what = (field->objectName().isEmpty() ? std::string(field->metaObject()->className()) : field->objectName().toStdString());
		const QRect shown(field->mapTo(viewport, QPoint(0, 0)), field->size());
		EXPECT_GE(shown.left(), 0) << what << " in " << name << " starts left of the column";
		EXPECT_LE(shown.right(), viewport->width()) << what << " in " << name << " is cut on the right";
		auto* label = qobject_cast<QLabel*>(field);
		if (!label || !label->wordWrap())
			EXPECT_GE(field->width(), field->minimumSizeHint().width()) << what << " in " << name << " is narrower than its text";
	}
}

/// Turns the wheel one notch over the middle of a widget, as the window
/// system delivers it: only such an event goes on to the widget behind
/// when the one under the pointer leaves it.
void wheelOver(QWidget* widget, int notches)
{
	const QPoint at = widget->rect().center();
	QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
	QSpontaneKeyEvent::setSpontaneous(&wheel);
	// Sending would make it a program's event again; the application's own
	// delivery keeps it the window system's.
	qApp->notify(widget, &wheel);
}

/// The wheel over a combo box or spin box of a panel scrolls the column and
/// leaves the setting as it was; once the box has the keyboard focus, the
/// wheel changes it.
void expectWheelScrollsPastTheEditors(QDockWidget& dock)
{
	auto* scroll = qobject_cast<QScrollArea*>(dock.widget());
	ASSERT_NE(scroll, nullptr);
	auto* sweeps = scroll->findChild<QComboBox*>("comboBoxUseSweeps");
	ASSERT_NE(sweeps, nullptr);
	QAbstractSpinBox* spin = nullptr;
	for (QAbstractSpinBox* box : scroll->findChildren<QAbstractSpinBox*>())
		if (box->isVisible() && box->isEnabled())
			spin = box;
	ASSERT_NE(spin, nullptr) << "the panel shows no spin box";
	QScrollBar* bar = scroll->verticalScrollBar();
	for (QWidget* editor : {static_cast<QWidget*>(sweeps), static_cast<QWidget*>(spin)})
	{
		const std::string name = editor->objectName().toStdString();
		EXPECT_EQ(editor->focusPolicy(), Qt::StrongFocus) << name;
		editor->clearFocus();
		scroll->ensureWidgetVisible(editor);
		const int before = bar->value();
		// Towards the end of the column that is not reached yet, if any.
		const int notches = before > bar->minimum() ? 1 : -1;
		const int index = sweeps->currentIndex();
		const QString text = spin->text();
		wheelOver(editor, notches);
		EXPECT_EQ(sweeps->currentIndex(), index) << "the wheel over " << name << " changed the sweeps used";
		EXPECT_EQ(spin->text(), text) << "the wheel over " << name << " changed the spin box";
		if (bar->maximum() > bar->minimum())
			EXPECT_NE(bar->value(), before) << "the wheel over " << name << " did not scroll the column";
	}
	// Focused, the box is the user's to turn.
	scroll->ensureWidgetVisible(sweeps);
	QtHelpers::setSilent(sweeps, 0);
	sweeps->setFocus(Qt::OtherFocusReason);
	if (sweeps->hasFocus())
	{
		wheelOver(sweeps, -1);
		EXPECT_EQ(sweeps->currentIndex(), 1) << "the wheel did not turn the focused box";
		QtHelpers::setSilent(sweeps, 0);
	}
	sweeps->clearFocus();
}

}    // namespace

// The session the guide page "A session in the application" walks through.
TEST_F(GuiWindowTest, ASessionFromImportToSavedFilesFromTheWindowAlone)
{
	const TemporaryDirectory folder;
	const std::string scan = (folder / "scan").string();
	ProcessResult made = runProcess(TALVOREN_PHANTOM_EXECUTABLE,
		{"generate", scan, "--frames", "10", "--frame-width", "64", "--ct-offset", "3 -2 0 0 0 0"});
	ASSERT_EQ(made.exitCode, 0) << made.err;

	MainWindow window;
	window.resize(1280, 800);
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	sessionShot(window, "session-1-empty", folder.path());
	SessionFileAnswers answers;

	// Import: File > Import > Ultrasound > Freehand Ultrasound File, the file and its settings chosen in dialogs.
	QAction* import = window.algorithmAction("US.FreehandUSFileIo");
	ASSERT_NE(import, nullptr);
	ASSERT_TRUE(import->isEnabled());
	import->trigger();
	auto* importer = algorithmDock(window)->findChild<IoController*>();
	ASSERT_NE(importer, nullptr);
	answers.choose(scan + "/recording.mha");
	click(importer->browseButton());
	EXPECT_EQ(importer->locationEdit()->text().toStdString(), scan + "/recording.mha");
	answers.choose(scan + "/import.xml");
	click(importer->findChild<QPushButton*>("loadSettings"));
	ASSERT_TRUE(answers.answered());
	ASSERT_NE(importer->settingEdit("calibration"), nullptr);
	EXPECT_NE(importer->settingEdit("calibration")->text(), "") << "the calibration of import.xml is not shown";
	ASSERT_NE(importer->settingEdit("Geometry/angle"), nullptr) << "no fan fields";
	EXPECT_EQ(importer->settingsNote()->text().toStdString(), "Settings read from import.xml.");
	click(importer->computeButton());
	ASSERT_EQ(dataCount(window), 1);
	auto* sweep = dynamic_cast<TrackedSharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	EXPECT_EQ(sweep->size(), 10);
	ASSERT_NE(sweep->tracking(-1), nullptr);
	EXPECT_FALSE(sweep->tracking(-1)->calibration().isIdentity()) << "the calibration of import.xml was not applied";
	EXPECT_EQ(window.selectedData().items(), std::vector<Data*>{sweep});
	EXPECT_TRUE(window.statusBar()->currentMessage().contains("done")) << window.statusBar()->currentMessage().toStdString();
	EXPECT_TRUE(import->isEnabled()) << "File > Import is greyed while a sweep is selected";
	EXPECT_EQ(window.dataList().topLevelItem(0)->text(window.dataList().kindColumn()).toStdString(), "sweep");
	sessionShot(window, "session-2-imported", folder.path());

	// Look: the sweep display panel came with the selection; its Probe button puts the tracked probe into the 3D view.
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	ASSERT_FALSE(group.volumeViews().empty());
	const size_t objects = group.volumeViews().front()->glView().objects().size();
	// The tab "Data panels" beside the importer's.
	window.findChild<QDockWidget*>("dataPanelDock")->raise();
	auto* probe = window.findChild<QToolButton*>("probeButton");
	click(probe);
	EXPECT_TRUE(probe->isChecked());
	EXPECT_EQ(group.volumeViews().front()->glView().objects().size(), objects + 1) << "no probe model in the 3D view";
	sessionShot(window, "session-3-looking", folder.path());
	click(probe);
	EXPECT_EQ(group.volumeViews().front()->glView().objects().size(), objects);
	// Clicking beside the rows deselects and leaves the views as they were.
	const QRect last = window.dataList().visualItemRect(window.dataList().topLevelItem(0));
	QTest::mouseClick(window.dataList().viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(last.left() + 20, last.bottom() + 40));
	EXPECT_TRUE(window.selectedData().empty());
	EXPECT_EQ(group.visibleData(), std::vector<Data*>{sweep}) << "deselecting blanked the views";

	// Crop: Algorithms > Ultrasound > Sweep Cropping, "Crop to fan", Compute.
	selectInList(window, {sweep});
	const Eigen::Vector3i before = sweep->get(0)->dimensions();
	window.algorithmAction("US.SweepCropping")->trigger();
	QWidget* cropping = algorithmDock(window)->findChild<QPushButton*>("cropToFan")->parentWidget();
	click(cropping->findChild<QPushButton*>("cropToFan"));
	auto* lower = cropping->findChild<QLineEdit*>("cropLower");
	ASSERT_NE(lower, nullptr) << "the cropping panel shows no settings";
	EXPECT_NE(lower->text(), "0 0") << "the fan fills the frame: nothing to crop";
	sessionShot(window, "session-4-cropping", folder.path());
	click(cropping->findChild<QPushButton*>("compute"));
	const Eigen::Vector3i after = sweep->get(0)->dimensions();
	EXPECT_LT(after.x() * after.y(), before.x() * before.y());
	EXPECT_EQ(sweep->size(), 10);
	EXPECT_EQ(window.statusBar()->currentMessage().toStdString(), fmt::format("Cropped 10 frames to {} × {} pixels.", after.x(), after.y()));

	// Compound: Algorithms > Ultrasound > Sweep Compounding, Compute.
	sessionWaitFor([&] { return window.algorithms().size() == 1; }, 2000);    // the importer's panel stays
	window.algorithmAction("US.GlSweepCompounding")->trigger();
	// The compounding panel's own button: other panels of the column have a Compute too.
	QWidget* compounding = algorithmDock(window)->findChild<QWidget*>("SweepCompoundingController");
	ASSERT_NE(compounding, nullptr) << "no compounding panel";
	click(compounding->findChild<QPushButton*>("pushButtonCompute"));
	ASSERT_EQ(dataCount(window), 2);
	Data* compounded = window.dataModel().data().back();
	EXPECT_EQ(compounded->kind(), Data::SingleVolume);
	EXPECT_EQ(compounded->name(), sweep->name() + " compounded");
	EXPECT_EQ(window.dataList().topLevelItem(window.dataList().row(compounded))->toolTip(0).toStdString(), compounded->name());
	const SharedImage* voxels = dynamic_cast<SharedImageSet*>(compounded)->get(0);
	const QString compoundedLine = window.statusBar()->currentMessage();
	EXPECT_EQ(compoundedLine.toStdString(), fmt::format("Compounding done: {} × {} × {} voxels of {:.4g} mm.", voxels->dimensions().x(),
		voxels->dimensions().y(), voxels->dimensions().z(), voxels->spacing().x()));
	EXPECT_TRUE(sessionWaitFor([&] { return !algorithmDock(window)->findChild<QWidget*>("SweepCompoundingController"); }, 2000))
	    << "the compounding panel stayed";
	sessionShot(window, "session-5-compounded", folder.path());

	// Open the CT: File > Open.
	answers.choose(scan + "/ct.mha");
	window.findChild<QAction*>("fileOpen")->trigger();
	ASSERT_EQ(dataCount(window), 3);
	Data* ct = window.dataModel().data().back();
	EXPECT_EQ(ct->kind(), Data::SingleVolume);
	sessionShot(window, "session-6-ct", folder.path());

	sessionWaitFor([&] { return window.algorithms().size() == 1; }, 2000);
	// Register: the sweep and the CT selected, Algorithms > Ultrasound > Ultrasound Registration, a coarse grid, Compute.
	selectInList(window, {sweep, ct});
	const Eigen::Matrix4d ctBefore = dynamic_cast<SharedImageSet*>(ct)->matrix();
	window.algorithmAction("US.UltrasoundRegistration")->trigger();
	QWidget* registration = algorithmDock(window)->findChild<QWidget*>("UltrasoundRegistrationController");
	ASSERT_NE(registration, nullptr);
	auto* spacing = registration->findChild<QDoubleSpinBox*>("doubleSpinBoxVolSpacing");
	ASSERT_NE(spacing, nullptr);
	spacing->selectAll();
	QTest::keyClicks(spacing, "4");
	QTest::keyClick(spacing, Qt::Key_Tab);
	EXPECT_DOUBLE_EQ(spacing->value(), 4.0);
	// The local rigid pass alone: the CT starts a few millimetres off.
	auto* passes = registration->findChild<QListWidget*>("listWidget");
	ASSERT_NE(passes, nullptr);
	ASSERT_GE(passes->count(), 2);
	for (int i = 0; i < passes->count(); ++i)
		passes->item(i)->setCheckState(i == 1 ? Qt::Checked : Qt::Unchecked);
	click(registration->findChild<QPushButton*>("pushButtonCompute"));
	const QString line = window.statusBar()->currentMessage();
	EXPECT_TRUE(line.startsWith("Registration done: ")) << line.toStdString();
	EXPECT_TRUE(line.contains(" moved by ")) << line.toStdString();
	EXPECT_FALSE(window.findChild<QProgressBar*>("progressBar")->isVisible()) << "the progress bar stayed";
	EXPECT_FALSE(dynamic_cast<SharedImageSet*>(ct)->matrix().isApprox(ctBefore)) << "the CT did not move";
	sessionShot(window, "session-7-registered", folder.path());

	// Save: the CT and the sweep selected one after the other, File > Save As; read back as they were left.
	const std::filesystem::path out = folder / "out";
	std::filesystem::create_directories(out);
	selectInList(window, {ct});
	answers.choose((out / "ct.tvf").string());
	window.findChild<QAction*>("fileSaveAs")->trigger();
	selectInList(window, {sweep});
	answers.choose((out / "sweep.tvf").string());
	window.findChild<QAction*>("fileSaveAs")->trigger();
	ASSERT_TRUE(answers.answered());
	OwningDataList savedCt = Host::DataFiles::load((out / "ct.tvf").string());
	ASSERT_EQ(savedCt.size(), 1);
	auto* readCt = dynamic_cast<SharedImageSet*>(savedCt[0]);
	ASSERT_NE(readCt, nullptr);
	EXPECT_TRUE(readCt->matrix().isApprox(dynamic_cast<SharedImageSet*>(ct)->matrix(), 1e-9)) << "the saved CT lost its registration";
	OwningDataList savedSweep = Host::DataFiles::load((out / "sweep.tvf").string());
	ASSERT_EQ(savedSweep.size(), 1);
	auto* readSweep = dynamic_cast<SharedImageSet*>(savedSweep[0]);
	ASSERT_NE(readSweep, nullptr);
	EXPECT_EQ(readSweep->size(), 10);
	EXPECT_EQ(readSweep->get(0)->dimensions(), after) << "the saved sweep is not the cropped one";
	sessionShot(window, "session-8-saved", folder.path());
	EXPECT_TRUE(answers.boxes.empty()) << answers.boxes.front();
}

namespace {

/// The fan a sweep carries, as its component writes it (empty without one).
std::string sessionFanOf(const SharedImageSet& set)
{
	const DataComponentBase* fan = set.components().get("FrameGeometryMetadata");
	if (!fan && set.numElements() > 0)
		fan = set.components(0).get("FrameGeometryMetadata");
	if (!fan)
		return {};
	Properties written;
	fan->configuration(&written);
	return PropertiesIO::writeXml(written);
}

}    // namespace

// "Load settings..." shows the fan it read in the Geometry fields, and the
// import uses it; a fan typed into the fields is taken as typed.
TEST_F(GuiWindowTest, TheImportPanelShowsAndUsesTheFanItLoaded)
{
	const std::filesystem::path scan = std::filesystem::path(guiData().sweep).parent_path() / "scan";
	std::unique_ptr<Properties> file = PropertiesIO::readFile(scan / "import.xml");
	ASSERT_NE(file, nullptr);
	const Properties* fan = file->subProperties("Geometry");
	ASSERT_NE(fan, nullptr) << "import.xml holds no fan";
	// The same recording imported on the command line with the same settings.
	OwningDataList reference = Host::DataFiles::load(guiData().sweep);
	ASSERT_EQ(reference.size(), 1);
	const std::string referenceFan = sessionFanOf(*dynamic_cast<SharedImageSet*>(reference[0]));
	ASSERT_NE(referenceFan, "");

	MainWindow window;
	window.resize(1280, 800);
	window.show();
	ASSERT_TRUE(window.waitForLayout(10000));
	std::string note;    // what the panel said of its settings
	auto import = [&](const std::function<void(IoController&)>& settle) -> SharedImageSet* {
		auto* importer = dynamic_cast<IoController*>(window.openAlgorithm("US.FreehandUSFileIo", DataList()));
		if (!importer)
			return nullptr;
		importer->locationEdit()->setText(QString::fromStdString((scan / "recording.mha").string()));
		settle(*importer);
		const int before = dataCount(window);
		click(importer->computeButton());
		note = importer->settingsNote()->text().toStdString();
		window.closeAlgorithm(*importer, true);
		return dataCount(window) == before + 1 ? dynamic_cast<SharedImageSet*>(window.dataModel().data().back()) : nullptr;
	};

	SharedImageSet* loaded = import([&](IoController& importer) {
		ASSERT_TRUE(importer.loadSettings((scan / "import.xml").string())) << importer.settingsNote()->text().toStdString();
		for (const char* key : {"geometry", "linear", "centerX", "centerY", "length1", "length2", "angle", "bottomCurvature"})
		{
			QLineEdit* field = importer.settingEdit(std::string("Geometry/") + key);
			ASSERT_NE(field, nullptr) << key;
			// What the file leaves out stays empty: not given.
			EXPECT_EQ(field->text().toStdString(), fan->paramText(key).value_or("")) << key;
		}
		EXPECT_NE(importer.settingEdit("Geometry/angle")->text(), "0");
	});
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(sessionFanOf(*loaded), referenceFan) << "the import did not use the fan of import.xml";

	// A sector typed into the fields of a fresh panel is a sector, not the
	// convex fan an unset "linear" field would make of it.
	SharedImageSet* typed = import([&](IoController& importer) {
		EXPECT_EQ(importer.settingEdit("Geometry/linear")->text(), "");
		for (const char* key : {"centerX", "centerY", "length1", "length2", "angle"})
			importer.settingEdit(std::string("Geometry/") + key)->setText(QString::fromStdString(fan->paramText(key).value_or("")));
		importer.settingEdit("Geometry/geometry")->setText("1");
	});
	ASSERT_NE(typed, nullptr);
	EXPECT_EQ(note, "");
	const std::string sector = sessionFanOf(*typed);
	EXPECT_NE(sector, referenceFan);
	EXPECT_NE(sector.find("Sector"), std::string::npos) << sector;
	EXPECT_EQ(sector.find("Convex"), std::string::npos) << sector;
}

// Long runs in panels end with a line that says what they did and clear the bar.
TEST_F(GuiWindowTest, ARegistrationAndACalibrationEndWithTheirFinalLine)
{
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	auto* bar = window.findChild<QProgressBar*>("progressBar");
	ASSERT_NE(bar, nullptr);
	SessionFileAnswers answers;

	// The image-based calibration of the two sweeps, a few evaluations.
	window.selectData(DataList(window.dataModel().data()));
	ASSERT_NE(window.openAlgorithm("US.UltrasoundCalibration", window.selectedData()), nullptr);
	auto* dialog = window.findChild<OptimizationDialog*>();
	ASSERT_NE(dialog, nullptr);
	auto* evaluations = dialog->findChild<QSpinBox*>("spinBoxMaxEvaluations");
	ASSERT_NE(evaluations, nullptr);
	evaluations->selectAll();
	QTest::keyClicks(evaluations, "6");
	QTest::keyClick(evaluations, Qt::Key_Tab);
	click(dialog->runButton());
	QString line = window.statusBar()->currentMessage();
	EXPECT_TRUE(line.startsWith("Calibration done: similarity ")) << line.toStdString();
	EXPECT_TRUE(line.contains(" evaluations")) << line.toStdString();
	EXPECT_FALSE(bar->isVisible()) << "the bar stayed at " << bar->text().toStdString();
	EXPECT_FALSE(window.findChild<QToolButton*>("cancelProgress")->isVisible());
	EXPECT_TRUE(answers.boxes.empty()) << answers.boxes.front();
}

// A compounding from the panel shows its progress in the status bar, and
// Escape stops it: no volume, the inputs still in view, the panel open for
// another try.
TEST_F(GuiWindowTest, ACompoundingShowsItsProgressAndEscapeCancelsIt)
{
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	Data* sweep = window.dataModel().data().front();
	auto* bar = window.findChild<QProgressBar*>("progressBar");
	ASSERT_NE(bar, nullptr);
	std::vector<int> values;
	QStringList titles;
	QObject::connect(bar, &QProgressBar::valueChanged, bar, [&](int value) {
		values.push_back(value);
		titles << bar->format();
	});
	window.selectData(DataList({sweep}));
	window.algorithmAction("US.GlSweepCompounding")->trigger();
	QWidget* panel = algorithmDock(window)->findChild<QWidget*>("SweepCompoundingController");
	ASSERT_NE(panel, nullptr);
	auto* compute = panel->findChild<QPushButton*>("pushButtonCompute");
	ASSERT_NE(compute, nullptr);

	// The timer fires in the first turn of the event loop the run gives.
	bool runningWhenPressed = false;
	QTimer::singleShot(0, &window, [&] {
		runningWhenPressed = bar->isVisible();
		QTest::keyClick(&window, Qt::Key_Escape);
	});
	compute->click();
	EXPECT_TRUE(runningWhenPressed) << "the event loop did not run during the compounding";
	EXPECT_EQ(dataCount(window), 1) << "a cancelled compounding added a volume";
	EXPECT_EQ(window.statusBar()->currentMessage().toStdString(), "Compounding cancelled: no volume was made.");
	EXPECT_TRUE(window.display().viewGroup(0)->visibleData() == std::vector<Data*>{sweep}) << "the sweep was hidden";
	EXPECT_EQ(algorithmDock(window)->findChild<QWidget*>("SweepCompoundingController"), panel) << "the panel closed";
	EXPECT_FALSE(bar->isVisible());

	// Once the application waits for the user again the cancellation is
	// over: the next run goes to the end.
	{
		QEventLoop idle;
		QTimer::singleShot(50, &idle, &QEventLoop::quit);
		idle.exec();
	}
	values.clear();
	titles.clear();
	compute->click();
	ASSERT_EQ(dataCount(window), 2) << window.statusBar()->currentMessage().toStdString();
	EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Compounding done: ")) << window.statusBar()->currentMessage().toStdString();
	ASSERT_GE(values.size(), 2u) << "no progress was shown";
	EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
	EXPECT_GE(values.back(), 90);
	EXPECT_TRUE(titles.front().startsWith("Compounding")) << titles.front().toStdString();
	EXPECT_FALSE(bar->isVisible());
}

// The cropping panel names the field at fault: a value that is no pair of
// whole numbers is refused before anything is cropped, crops that leave no
// pixel say which and why, and a crop ends with the frames' new size.
TEST_F(GuiWindowTest, TheCroppingPanelNamesTheFieldAtFaultAndTheNewSize)
{
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	const Eigen::Vector3i before = sweep->get(0)->dimensions();
	const int frames = sweep->size();
	selectInList(window, {sweep});
	window.algorithmAction("US.SweepCropping")->trigger();
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(window.algorithmController("US.SweepCropping"));
	ASSERT_NE(panel, nullptr);
	auto* lower = panel->findChild<QLineEdit*>("cropLower");
	auto* upper = panel->findChild<QLineEdit*>("cropUpper");
	ASSERT_NE(lower, nullptr);
	ASSERT_NE(upper, nullptr);
	auto type = [](QLineEdit* field, const std::string& text) {
		field->setFocus();
		field->selectAll();
		QTest::keyClicks(field, QString::fromStdString(text));
	};

	struct Refused
	{
		std::string lower, upper;
		std::string note;     // under the settings; empty: none
		std::string line;     // the panel's status line
	};
	const std::string across = std::to_string(before.x());
	const Refused cases[] = {
	    {"abc", "0 0", "cropLower 'abc' was not taken: it holds 1 value; it must be 2 whole numbers.", "Not computed: a setting was not taken (see Settings)."},
	    {"2 2", "4", "cropUpper '4' was not taken: it holds 1 value; it must be 2 whole numbers.", "Not computed: a setting was not taken (see Settings)."},
	    {"0 0", across + " 0", "",
	        fmt::format("Failed: cropLower 0 0 and cropUpper {} 0 leave no pixel across of the {} x {} frames of \"{}\"; together they must "
	                    "remove fewer than {} pixels across.", across, before.x(), before.y(), sweep->name(), across)},
	    {"0 -3", "0 0", "cropLower '0 -3' was not taken: it counts the pixels removed, 0 or more across and down.",
	        "Not computed: a setting was not taken (see Settings)."},
	};
	for (const Refused& c : cases)
	{
		SCOPED_TRACE(c.lower + " / " + c.upper);
		type(lower, c.lower);
		type(upper, c.upper);
		click(panel->computeButton());
		EXPECT_EQ(panel->settingsNote()->isVisible() ? panel->settingsNote()->text().toStdString() : std::string(), c.note);
		EXPECT_EQ(panel->statusLabel()->text().toStdString(), c.line);
		EXPECT_EQ(sweep->get(0)->dimensions(), before) << "the frames changed";
		ASSERT_EQ(window.algorithmController("US.SweepCropping"), panel) << "the panel closed";
	}

	// A crop that fits: the status bar says what became of the frames.
	type(lower, "2 3");
	type(upper, "4 5");
	click(panel->computeButton());
	const Eigen::Vector3i after = sweep->get(0)->dimensions();
	EXPECT_EQ(after, Eigen::Vector3i(before.x() - 6, before.y() - 8, 1));
	EXPECT_EQ(window.statusBar()->currentMessage().toStdString(),
	          fmt::format("Cropped {} frames to {} × {} pixels.", frames, after.x(), after.y()));
}

// A panel opened from the command line waits until the views have a size.
TEST_F(GuiWindowTest, TheSimulationPanelOpensFromTheCommandLine)
{
	const TemporaryDirectory folder;
	const std::string picture = (folder / "simulation.png").string();
	ProcessResult r = runHost({"gui", guiData().phantom, "--open", "US.UltrasoundSimulation", "--screenshot", picture});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(std::filesystem::exists(picture));
}

// At both common screen sizes every view is labelled, the views fill the
// middle of the window, the data list shows its columns whole and every
// panel fits its column.
TEST_F(GuiWindowTest, TheWindowAtTwoSizesLabelsItsViewsAndFitsItsPanels)
{
	const TemporaryDirectory folder;
	const std::string ct = (std::filesystem::path(guiData().sweep).parent_path() / "scan" / "ct.mha").string();
	for (const QSize size : {QSize(1280, 800), QSize(1920, 1080)})
		for (const std::string scene : {"sweep", "sweep-ct", "calibration"})
		{
			SCOPED_TRACE(std::to_string(size.width()) + " " + scene);
			MainWindow window;
			window.resize(size);
			ASSERT_TRUE(window.openFile(guiData().sweep));
			if (scene == "sweep-ct")
			{
				ASSERT_TRUE(window.openFile(ct));
				window.selectData(DataList(window.dataModel().data()));
			}
			if (scene == "calibration")
			{
				ASSERT_TRUE(window.openFile(guiData().sweep));
				window.selectData(DataList(window.dataModel().data()));
			}
			window.show();
			ASSERT_TRUE(window.waitForLayout(10000));
			if (scene == "calibration")
				ASSERT_NE(window.openAlgorithm("US.UltrasoundCalibration", window.selectedData()), nullptr);
			ASSERT_TRUE(window.waitForFirstPaint(60000));
			sessionSpin(200);

			// The calibration's preview view stands in a group of its own beside the first.
			long long covered = 0;
			for (GUI::ViewGroup* group : window.display().viewGroups())
				for (GUI::View* view : group->views())
					if (GUI::ViewWidget* widget = group->viewWidget(view); widget && widget->isVisible())
					{
						if (view->type() != GlView::Plot)
							EXPECT_FALSE(widget->label().isEmpty()) << "a view of type " << view->type() << " has no label";
						covered += (long long)widget->width() * widget->height();
						// Beside the widest panels too: at 1280 pixels the column narrows
						// (its fields one to a row) rather than squeeze the views.
						if (size.width() == 1280)
							EXPECT_GE(widget->width(), 250) << "a view of type " << view->type() << " is squeezed";
					}
			const QSize middle = window.centralWidget()->size();
			EXPECT_GE(double(covered), 0.95 * middle.width() * middle.height())
			    << "the views leave part of the " << middle.width() << " x " << middle.height() << " middle empty";

			Host::DataListWidget& list = window.dataList();
			const int kindEnd = list.columnViewportPosition(list.kindColumn()) + list.columnWidth(list.kindColumn());
			EXPECT_LE(kindEnd, list.viewport()->width()) << "the kind column is cut";
			for (int row = 0; row < list.topLevelItemCount(); ++row)
			{
				const QTreeWidgetItem* item = list.topLevelItem(row);
				EXPECT_GE(list.columnWidth(list.kindColumn()), list.fontMetrics().horizontalAdvance(item->text(list.kindColumn())))
				    << item->text(list.kindColumn()).toStdString() << " is cut";
				for (int g = 0; g < int(window.display().viewGroups().size()); ++g)
					EXPECT_EQ(item->text(Host::DataListWidget::groupColumn(g)), "") << "a box column holds text";
			}
			EXPECT_GE(list.columnWidth(0), 60) << "the name column is squeezed";
			EXPECT_EQ(list.topLevelItem(0)->text(list.kindColumn()).toStdString(), "sweep");
			if (scene == "sweep-ct")
				EXPECT_EQ(list.topLevelItem(1)->text(list.kindColumn()).toStdString(), "volume");

			for (const char* name : {"algorithmDock", "dataPanelDock"})
				if (auto* dock = window.findChild<QDockWidget*>(name); dock && dock->isVisible())
					expectPanelsFit(*dock);
			if (scene == "calibration")
				expectWheelScrollsPastTheEditors(*window.findChild<QDockWidget*>("algorithmDock"));
			const QImage shot = window.grab().toImage();
			const char* target = std::getenv("TALVOREN_GUIDE_SCREENSHOTS");
			const std::filesystem::path file = (target && *target ? std::filesystem::path(target) : folder.path()) /
				("window-" + std::to_string(size.width()) + "-" + scene + ".png");
			EXPECT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG"));
		}
}


// Data leaves the list from the window: Delete in the data list, its context
// menu or Edit > Remove. Panels working on it close; the rest stays.
TEST_F(GuiWindowTest, RemovingDataFromTheListClosesThePanelsWorkingOnIt)
{
	const std::string ct = (std::filesystem::path(guiData().sweep).parent_path() / "scan" / "ct.mha").string();
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile(ct));
	const std::vector<Data*> items = window.dataModel().data();
	ASSERT_EQ(items.size(), 3u);
	Data* first = items[0];
	Data* second = items[1];
	Data* volume = items[2];
	window.show();
	ASSERT_TRUE(window.waitForLayout(10000));
	SessionFileAnswers answers;

	// Panels on the first sweep: the calibration of both sweeps, its compounding, its registration to the CT.
	selectInList(window, {first, second});
	window.algorithmAction("US.UltrasoundCalibration")->trigger();
	selectInList(window, {first});
	window.algorithmAction("US.GlSweepCompounding")->trigger();
	selectInList(window, {first, volume});
	window.algorithmAction("US.UltrasoundRegistration")->trigger();
	ASSERT_EQ(window.algorithms().size(), 3u + 1u) << "a panel did not open";    // the calibration's properties panel too
	// A panel on the second sweep alone stays.
	selectInList(window, {second});
	window.algorithmAction("US.SweepCropping")->trigger();
	ASSERT_NE(window.algorithmController("US.SweepCropping"), nullptr);
	ASSERT_TRUE(window.waitForFirstPaint(60000));

	// Delete in the data list takes the selected sweep out.
	QAction* remove = window.findChild<QAction*>("editRemove");
	ASSERT_NE(remove, nullptr);
	EXPECT_TRUE(window.dataList().actions().contains(remove)) << "the data list's context menu has no Remove";
	selectInList(window, {first});
	EXPECT_TRUE(remove->isEnabled());
	window.dataList().setFocus();
	QTest::keyClick(window.dataList().viewport(), Qt::Key_Delete);
	sessionSpin(100);
	ASSERT_EQ(dataCount(window), 2);
	EXPECT_EQ(window.dataModel().data(), (std::vector<Data*>{second, volume}));
	EXPECT_EQ(window.dataList().topLevelItemCount(), 2);
	EXPECT_EQ(window.algorithmController("US.UltrasoundCalibration"), nullptr);
	EXPECT_EQ(window.algorithmController("US.GlSweepCompounding"), nullptr);
	EXPECT_EQ(window.algorithmController("US.UltrasoundRegistration"), nullptr);
	EXPECT_NE(window.algorithmController("US.SweepCropping"), nullptr) << "a panel on other data closed";
	for (GUI::ViewGroup* group : window.display().viewGroups())
		for (Data* shown : group->visibleData())
			EXPECT_NE(shown, first) << "a view still shows the removed sweep";
	EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Removed \"")) << window.statusBar()->currentMessage().toStdString();
	ASSERT_TRUE(window.waitForFirstPaint(60000));

	// Delete in a panel's field edits the field, not the data list.
	selectInList(window, {second});
	auto* field = algorithmDock(window)->findChild<QLineEdit*>("cropLower");
	ASSERT_NE(field, nullptr);
	field->setFocus();
	field->setCursorPosition(0);
	const QString text = field->text();
	QTest::keyClick(field, Qt::Key_Delete);
	EXPECT_EQ(dataCount(window), 2);
	EXPECT_EQ(field->text(), text.mid(1));

	// Edit > Remove on the CT; with nothing selected it says so.
	selectInList(window, {volume});
	remove->trigger();
	sessionSpin(100);
	EXPECT_EQ(window.dataModel().data(), std::vector<Data*>{second});
	window.selectData(DataList());
	EXPECT_FALSE(remove->isEnabled());
	EXPECT_EQ(window.removeSelection(), 0);
	EXPECT_EQ(dataCount(window), 1);
	EXPECT_TRUE(answers.boxes.empty()) << answers.boxes.front();
}
