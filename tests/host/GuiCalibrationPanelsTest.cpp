// The calibration panels in the application window, on sweeps read from
// files as a user opens them. Modal dialogs are answered from the test.
#include "host/MainWindow.h"
#include "sdk/gui/DataModel.h"
#include "sdk/lib/Controller.h"
#include "sdk/lib/DataList.h"
#include "tests/host/GuiWindowFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <deque>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

/// Answers the modal dialogs in order, from a timer of their event loop.
class GuiCalibrationAnswers
{
public:
	// A modal dialog blocks the call that opened it but runs an event loop of its own, in which
	// this timer keeps firing and can answer.
	GuiCalibrationAnswers()
	{
		m_timer.setInterval(5);
		QObject::connect(&m_timer, &QTimer::timeout, [this] {
			QWidget* modal = QApplication::activeModalWidget();
			// An answer leaves the queue only when it returns true. One that meets another kind of
			// dialog returns false and is tried again at the next tick.
			if (modal && !pending.empty() && pending.front()(modal))
				pending.pop_front();
		});
		m_timer.start();
	}

	std::deque<std::function<bool(QWidget*)>> pending;

	static std::function<bool(QWidget*)> chooseFile(const std::string& path)
	{
		return [path](QWidget* widget) {
			auto* dialog = qobject_cast<QFileDialog*>(widget);
			if (!dialog)
				return false;
			dialog->selectFile(QString::fromStdString(path));
			// QFileDialog declares accept() protected while QDialog has it public; the call is
			// virtual, so the file dialog's own version still runs.
			static_cast<QDialog*>(dialog)->accept();
			return true;
		};
	}

	static std::function<bool(QWidget*)> press(const QString& text)
	{
		return [text](QWidget* widget) {
			auto* box = qobject_cast<QMessageBox*>(widget);
			if (!box)
				return false;
			// Button texts may carry "&" to mark a shortcut key, so it is removed before
			// comparing.
			for (QAbstractButton* button : box->buttons())
				if (button->text().remove('&') == text)
				{
					button->click();
					return true;
				}
			// A missing button fails the test but still closes the box; otherwise its event loop
			// would wait for ever.
			ADD_FAILURE() << "No button " << text.toStdString() << " in " << box->text().toStdString();
			box->reject();
			return true;
		};
	}

private:
	QTimer m_timer;
};

// Keeps handling events for at least `ms` milliseconds, where a plain sleep would leave timers and
// posted events waiting.
void guiCalibrationSpin(int ms)
{
	QElapsedTimer clock;
	clock.start();
	while (clock.elapsed() < ms)
		QApplication::processEvents(QEventLoop::AllEvents, 10);
}

}    // namespace

// Deleting a sweep while the import panel previews on it closes the panel:
// a later choice in its list would otherwise calibrate freed memory.
TEST_F(GuiWindowTest, DeletingASweepClosesTheImportPanelWorkingOnIt)
{
	const TemporaryDirectory folder;
	const std::string calibrations = (folder / "calibrations.ucal").string();
	// Makes the calibration file from the same sweep that the window opens below.
	ProcessResult r = runHost({"run", "US.ExportCalibration", "--set", "path=" + calibrations, guiData().sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	// Opened twice to have two sweeps, so that one can be deleted while the other stays.
	ASSERT_TRUE(window.openFile(guiData().sweep));
	std::vector<Data*> sweeps = window.dataModel().data();
	ASSERT_EQ(sweeps.size(), 2u);
	window.selectData(DataList(sweeps));
	GuiCalibrationAnswers answers;
	auto* panel = dynamic_cast<QWidget*>(window.openAlgorithm("US.ImportCalibration", DataList(sweeps)));
	ASSERT_NE(panel, nullptr);
	window.show();

	// Both answers are queued before the click, which does not return until the dialogs are
	// closed.
	answers.pending.push_back(GuiCalibrationAnswers::chooseFile(calibrations));
	answers.pending.push_back(GuiCalibrationAnswers::press("View other calibrations"));
	for (auto* button : panel->findChildren<QPushButton*>())
		if (button->text() == "Select calibration file ...")
			button->click();
	// An empty queue shows that both dialogs appeared and were answered.
	EXPECT_TRUE(answers.pending.empty());
	auto* list = panel->findChild<QListWidget*>();
	ASSERT_NE(list, nullptr);
	ASSERT_EQ(list->count(), 1);
	list->setCurrentRow(0);

	// Removes only one of the panel's two sweeps: losing either must be enough to close it.
	ASSERT_TRUE(window.dataModel().remove(sweeps[1]));
	// Leaves time for work that the removal put off to the event loop.
	guiCalibrationSpin(100);
	EXPECT_EQ(window.algorithmController("US.ImportCalibration"), nullptr);
	EXPECT_TRUE(window.algorithms().empty());
	EXPECT_EQ(window.dataModel().size(), 1);
}
