// The calibration panels on the offscreen platform: the database widget, the
// editing dialog of calibration files, and the import and export panels in
// an application window. Modal dialogs are answered from the test itself.
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ExportCalibrationController.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationController.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrationDataWidget.h"
#include "us/calibration/SweepCalibrationFileDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>

namespace Talvoren::US {
namespace {

using Talvoren::Test::posesNear;
using Talvoren::Test::TemporaryDirectory;
using US::Test::clampCalibration;
using US::Test::countContaining;
using US::Test::fileBytes;
using US::Test::probeSweep;
using US::Test::tipTransformation;
using US::Test::writeBytes;

// Shared by the sweeps of both fixtures and by appliedFromTip(). They have to use the same tip, or
// the matrices the import tests expect no longer match what the panel applies.
const Eigen::Vector2d kPanelTip(1.5, -2.2);

/// Answers the modal dialogs the code under test opens, one answer per
/// dialog in order. The answers run from a timer of the nested event loop
/// of the dialog; each gets the active modal widget and returns whether it
/// was the dialog it expected (otherwise it is tried again).
class ModalAnswers
{
public:
	using Answer = std::function<bool(QWidget*)>;

	ModalAnswers()
	{
		// Called before the timer starts, because Qt timers run through the application's event
		// dispatcher. Tests that declare a ModalAnswers first therefore make no guiApplication()
		// call of their own.
		Talvoren::Test::guiApplication();
		m_timer.setInterval(5);
		// The lambda holds this, which is sound because the timer is a member: the connection ends
		// with the object. A QTimer cannot be copied, so neither can this class, and the pointer
		// stays right.
		QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
		m_timer.start();
	}

	// Queue the answers before the call that opens the dialog: a click that opens a modal box
	// returns after the box has closed, too late to add one. Returning the object lets a test
	// chain answers in the order of the dialogs, such as a file dialog and then the box that
	// follows it.
	ModalAnswers& then(Answer answer)
	{
		m_pending.push_back(std::move(answer));
		return *this;
	}

	// Zero after a click means that each queued dialog did appear and was answered.
	size_t unanswered() const { return m_pending.size(); }
	/// The texts of the message boxes answered, in order.
	std::vector<QString> boxTexts;
	// Filled by press() together with boxTexts, so the same index belongs to the same box. File
	// dialogs leave no entry in either.
	std::vector<QString> boxTitles;

	/// Presses the message box button with that text (mnemonics ignored).
	Answer press(const QString& button)
	{
		// The answer writes into the object whose press() made it, so it must be queued there and
		// must not outlive it. Returning false for another kind of widget keeps it in the queue
		// for a later tick.
		return [this, button](QWidget* widget) {
			auto* box = qobject_cast<QMessageBox*>(widget);
			if (!box)
				return false;
			// Qt marks the shortcut letter with an ampersand, so a button with the text "&Yes" is
			// found as "Yes".
			for (QAbstractButton* b : box->buttons())
				if (b->text().remove('&') == button)
				{
					// Text and title are taken before the click, since the click closes the box.
					boxTexts.push_back(box->text());
					boxTitles.push_back(box->windowTitle());
					b->click();
					return true;
				}
			// A missing button is reported as a failure, but the box is still rejected and the
			// answer counted as used. Otherwise the box would stay open and the test would hang in
			// its nested event loop.
			ADD_FAILURE() << "No button " << button.toStdString() << " in the box " << box->text().toStdString();
			box->reject();
			return true;
		};
	}

	/// Looks at a file dialog and then chooses the file (or cancels with an empty path).
	static Answer chooseFile(const std::filesystem::path& file, std::function<void(QFileDialog*)> look = {})
	{
		// Path and callback are captured by value, because the answer runs long after chooseFile()
		// has returned. What the callback itself captures by reference must still be alive when
		// the dialog opens.
		return [file, look](QWidget* widget) {
			auto* dialog = qobject_cast<QFileDialog*>(widget);
			if (!dialog)
				return false;
			// The callback comes before the selection, so it sees the name and folder the dialog
			// proposes and not the test's own choice.
			if (look)
				look(dialog);
			if (file.empty())
				dialog->reject();
			else
			{
				dialog->selectFile(QString::fromStdString(file.string()));
				// Through QDialog: the file dialog's own accept (which checks the choice) is protected.
				static_cast<QDialog*>(dialog)->accept();
			}
			return true;
		};
	}

private:
	// One tick gives at most one answer. The answer stays at the front of the queue while it runs
	// and is taken off when it returns true; after false it is asked again on the next tick, with
	// whatever widget is modal by then. With an empty queue the dialog is left alone, so a dialog
	// without a queued answer stays open.
	void poll()
	{
		QWidget* modal = QApplication::activeModalWidget();
		if (modal && !m_pending.empty() && m_pending.front()(modal))
			m_pending.pop_front();
	}

	QTimer m_timer;
	std::deque<Answer> m_pending;
};

/// Runs the event loop until the condition holds (at most ten seconds).
bool waitFor(const std::function<bool()>& condition)
{
	QElapsedTimer clock;
	clock.start();
	// The condition is tested first, so one that already holds processes no events. Each pass
	// handles pending events for up to 20 ms and does not sleep when there are none. The final
	// test outside the loop decides the result, so a condition met in the last pass before the
	// time limit still counts.
	while (!condition() && clock.elapsed() < 10000)
		QApplication::processEvents(QEventLoop::AllEvents, 20);
	return condition();
}

// Scales the upper left 3 x 3 block and leaves the translation and the bottom row alone. With a
// factor of 1.001 the axes stay perpendicular but are 1.001 long: still a transformation matrix,
// but no longer a rigid one, which is the difference between the two refusals tested below.
Eigen::Matrix4d scaledBlock(const Eigen::Matrix4d& m, double factor)
{
	Eigen::Matrix4d scaled = m;
	scaled.topLeftCorner<3, 3>() *= factor;
	return scaled;
}

// The texts come in row order, so one comparison checks the number of entries and their order.
std::vector<std::string> listTexts(const QListWidget& list)
{
	std::vector<std::string> texts;
	for (int i = 0; i < list.count(); ++i)
		texts.push_back(list.item(i)->text().toStdString());
	return texts;
}

/// Two calibrations under keys whose order differs from their insertion order.
SweepCalibrationData twoCalibrations()
{
	// L14-5 goes in first, yet the list shows C5-T2 in row 0 and L14-5-T1 in row 1; the tests pick
	// their rows by that order. The checks are EXPECT and not ASSERT because a fatal assertion
	// needs a function that returns void.
	SweepCalibrationData data;
	EXPECT_TRUE(data.addTipOfProbeCalibration(clampCalibration(10.0), ProbeTrackerPair("L14-5", "T1")));
	EXPECT_TRUE(data.addTipOfProbeCalibration(clampCalibration(20.0), ProbeTrackerPair("C5", "T2")));
	return data;
}

TEST(SweepCalibrationDataWidget, ListsTheKeysInTheDatabasesOrderWithTheKeysAsItemData)
{
	Talvoren::Test::guiApplication();
	SweepCalibrationDataWidget widget;
	EXPECT_EQ(widget.listWidget()->count(), 0);

	SweepCalibrationData empty;
	widget.setCalibrationData(&empty);
	EXPECT_EQ(widget.listWidget()->count(), 0);
	EXPECT_FALSE(widget.selectedProbeTrackerPair());

	SweepCalibrationData data = twoCalibrations();
	widget.setCalibrationData(&data);
	EXPECT_EQ(listTexts(*widget.listWidget()), (std::vector<std::string>{"C5-T2", "L14-5-T1"}));
	// The role 256 is the value of Qt::UserRole, the first role Qt leaves to applications. The key
	// is read from there and not parsed from the text, where "L14-5-T1" does not show which dash
	// separates probe and tracker.
	EXPECT_EQ(ProbeTrackerPair::fromVariant(widget.listWidget()->item(0)->data(256)), ProbeTrackerPair("C5", "T2"));
	EXPECT_EQ(ProbeTrackerPair::fromVariant(widget.listWidget()->item(1)->data(256)), ProbeTrackerPair("L14-5", "T1"));
	// No current item yet: no key, and the right side is untouched.
	EXPECT_FALSE(widget.selectedProbeTrackerPair());
	EXPECT_EQ(widget.titleLabel()->text(), "");
	EXPECT_FALSE(widget.removeButton()->isEnabled());

	// The database it was pointed at first no longer reaches it.
	EXPECT_TRUE(empty.addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("X", "T9")));
	// Still two rows: the key added to the first database would show up as a third if the widget
	// still listened to it.
	EXPECT_EQ(widget.listWidget()->count(), 2);
	// Here the databases are declared after the widget and so are destroyed before it. Detaching
	// first keeps the widget from holding a pointer to a database that is gone.
	widget.setCalibrationData(nullptr);
}

TEST(SweepCalibrationDataWidget, ShowsTheChosenCalibrationAndStoresOnlyRigidEdits)
{
	Talvoren::Test::guiApplication();
	SweepCalibrationData data = twoCalibrations();
	SweepCalibrationDataWidget widget;
	widget.setCalibrationData(&data);
	int changes = 0;
	SignalReceiver listener;
	data.dataChanged.connect(&listener, [&] { ++changes; });

	widget.listWidget()->setCurrentRow(1);
	const ProbeTrackerPair key("L14-5", "T1");
	ASSERT_EQ(widget.selectedProbeTrackerPair(), key);
	EXPECT_TRUE(posesNear(widget.matrixWidget()->matrix(), clampCalibration(10.0)));
	EXPECT_EQ(widget.matrixWidget()->firstCoordinateFrameName(), "Tracker");
	EXPECT_EQ(widget.matrixWidget()->secondCoordinateFrameName(), "Probe");
	EXPECT_EQ(widget.titleLabel()->text(), "Calibration to the tip of the probe");
	EXPECT_TRUE(widget.removeButton()->isEnabled());
	EXPECT_TRUE(widget.matrixWidget()->isEnabled());

	// Two ways to depart from the stored matrix: moved changes the translation alone, so the
	// rotation stays rigid, while badRow changes the bottom right element from 1 to 1.001.
	Eigen::Matrix4d moved = clampCalibration(10.0);
	moved(0, 3) += 2.5;
	Eigen::Matrix4d badRow = clampCalibration(10.0);
	badRow(3, 3) = 1.001;
	struct Case
	{
		const char* what;
		Eigen::Matrix4d edit;
		bool stored;
		const char* refusal;
	};
	// The order matters. The first case stores moved, and the two after it are refused, so the
	// database and the editor must hold moved after each of the three. badRow starts from the
	// unmoved matrix, so keeping even its translation would be noticed.
	const Case cases[] = {
		{"a moved calibration", moved, true, nullptr},
		{"a scaled block", scaledBlock(moved, 1.001), false, "is not a valid rigid transformation"},
		{"a bottom row that is not (0, 0, 0, 1)", badRow, false, "is not a valid transformation matrix"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Log::CaptureSink log(Log::Info);
		// The address of the first item serves as the sign that the list was not rebuilt, since a
		// rebuild creates its items anew.
		const QListWidgetItem* firstItem = widget.listWidget()->item(0);
		const int changesBefore = changes;
		widget.matrixWidget()->setMatrix(c.edit);
		// Stored under the same key, without rebuilding the list (its items stay).
		EXPECT_EQ(data.knownProbeTrackerPairs().size(), 2u);
		EXPECT_EQ(widget.listWidget()->item(0), firstItem);
		EXPECT_TRUE(posesNear(*data.tipOfProbeCalibration(key), moved));
		// The editor never shows a matrix that is not stored.
		EXPECT_TRUE(posesNear(widget.matrixWidget()->matrix(), moved));
		// A stored edit is announced once and a refused one not at all, so listeners hear nothing
		// about an edit that changed nothing.
		EXPECT_EQ(changes, changesBefore + (c.stored ? 1 : 0));
		if (c.refusal)
		{
			EXPECT_EQ(countContaining(log, Log::Error, c.refusal), 1u);
		}
	}
	// The edits went to the selected key; the calibration under the other key is as it was
	// inserted.
	EXPECT_TRUE(posesNear(*data.tipOfProbeCalibration(ProbeTrackerPair("C5", "T2")), clampCalibration(20.0)));
}

TEST(SweepCalibrationDataWidget, RemovesAfterAskingAndThenShowsNothing)
{
	ModalAnswers answers;
	SweepCalibrationData data = twoCalibrations();
	SweepCalibrationDataWidget widget;
	widget.setCalibrationData(&data);
	widget.listWidget()->setCurrentRow(1);

	// Refusing comes first, so that the same row is still there for the second round. The widget
	// must come out of it unchanged, with the row selected and the button enabled.
	answers.then(answers.press("No"));
	widget.removeButton()->click();
	EXPECT_EQ(answers.unanswered(), 0u);
	EXPECT_EQ(data.size(), 2);
	EXPECT_EQ(widget.listWidget()->count(), 2);
	EXPECT_TRUE(widget.removeButton()->isEnabled());

	answers.then(answers.press("Yes"));
	widget.removeButton()->click();
	EXPECT_EQ(answers.unanswered(), 0u);
	// The same ModalAnswers serves both clicks, so the texts add up: one question answered with
	// No, then the same one answered with Yes.
	EXPECT_EQ(answers.boxTexts, (std::vector<QString>{"Remove the calibration L14-5-T1?", "Remove the calibration L14-5-T1?"}));
	EXPECT_EQ(answers.boxTitles.back(), "Remove calibration");
	EXPECT_EQ(listTexts(*widget.listWidget()), std::vector<std::string>{"C5-T2"});
	EXPECT_EQ(widget.titleLabel()->text(), "No calibration selected");
	EXPECT_FALSE(widget.matrixWidget()->isEnabled());
	EXPECT_FALSE(widget.removeButton()->isEnabled());
	// A later edit cannot bring the removed calibration back.
	widget.matrixWidget()->setMatrix(clampCalibration(10.0));
	// Disabling the matrix widget stops user input but not a call of setMatrix(), so the edit does
	// reach the editor. It must create neither the removed key nor a new one: the count for
	// L14-5-T1 stays 0 and the size stays 1.
	EXPECT_EQ(data.calibrationDataCount(ProbeTrackerPair("L14-5", "T1")), 0);
	EXPECT_EQ(data.size(), 1);
}

TEST(SweepCalibrationDataWidget, AnOutsideChangeRebuildsTheListAndKeepsTheEditor)
{
	Talvoren::Test::guiApplication();
	SweepCalibrationData data = twoCalibrations();
	SweepCalibrationDataWidget widget;
	widget.setCalibrationData(&data);
	widget.listWidget()->setCurrentRow(0);
	ASSERT_TRUE(posesNear(widget.matrixWidget()->matrix(), clampCalibration(20.0)));

	// A1-T3 sorts before C5-T2, so the calibration being edited moves from row 0 to row 1. An
	// editor tied to the row number would from now on write into A1-T3; the edit at the end of the
	// test shows that it follows the key.
	ASSERT_TRUE(data.addTipOfProbeCalibration(clampCalibration(30.0), ProbeTrackerPair("A1", "T3")));
	EXPECT_EQ(listTexts(*widget.listWidget()), (std::vector<std::string>{"A1-T3", "C5-T2", "L14-5-T1"}));
	EXPECT_TRUE(posesNear(widget.matrixWidget()->matrix(), clampCalibration(20.0)));
	EXPECT_EQ(widget.titleLabel()->text(), "Calibration to the tip of the probe");
	// The editor still edits what it shows.
	Eigen::Matrix4d moved = clampCalibration(20.0);
	moved(2, 3) = -40.0;
	widget.matrixWidget()->setMatrix(moved);
	EXPECT_TRUE(posesNear(*data.tipOfProbeCalibration(ProbeTrackerPair("C5", "T2")), moved));
}

/// A file of an older version: a block without key, "tracker" in place of
/// "trackerID", and the key in a block named other than "Calibration".
const char* const kOlderCalibrationFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<properties version="1">
	<properties name="CalibrationOld">
		<param name="mat" value="1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1" />
	</properties>
	<properties name="Calibration1">
		<param name="mat" value="0 -1 0 1.5 1 0 0 -2 0 0 1 30 0 0 0 1" />
		<properties name="ProbeTracker">
			<param name="probe" value="L14-5" />
			<param name="tracker" value="Optical-2" />
		</properties>
	</properties>
	<properties name="Calibration">
		<param name="mat" value="1 0 0 10 0 0 -1 20 0 1 0 30 0 0 0 1" />
		<properties name="ProbeTracker">
			<param name="probe" value="C5" />
			<param name="trackerID" value="Optical-2" />
		</properties>
	</properties>
</properties>
)";

TEST(SweepCalibrationFileDialog, OpeningAFileInTheApplicationEditsItAndSaveWritesTheCanonicalForm)
{
	ModalAnswers answers;
	const TemporaryDirectory folder;
	const auto file = folder / "older.ucal";
	writeBytes(file, kOlderCalibrationFile);

	std::vector<std::string> shown;
	QString title;
	// The answer copies title and rows into locals of the test, because the dialog is gone by the
	// time they are checked. Until the editing dialog is the active modal widget it returns false
	// and is tried again.
	answers.then([&](QWidget* widget) {
		auto* dialog = dynamic_cast<SweepCalibrationFileDialog*>(widget);
		if (!dialog)
			return false;
		title = dialog->windowTitle();
		shown = listTexts(*dialog->dataWidget()->listWidget());
		// Calling pressed() emits the button's signal directly, without a mouse event. The dialog
		// saves and closes on it.
		dialog->buttonBox()->button(QDialogButtonBox::Save)->pressed();
		return true;
	});
	// The file opens for editing only in the application, with its window.
	PlainMainWindow window;
	SweepCalibrationDataIO io;
	io.setLocation(file.string());
	io.compute();
	EXPECT_EQ(io.status(), Algorithm::Success);
	// Nothing is read into a dialog before the event loop runs.
	EXPECT_EQ(answers.unanswered(), 1u);
	EXPECT_TRUE(waitFor([&] { return answers.unanswered() == 0; }));
	QApplication::processEvents();

	EXPECT_EQ(title, "Edit Sweep Calibration File");
	// Two of the three blocks have a key and are listed, in key order and not in file order.
	// "Calibration1" is read despite its name and its "tracker" entry; the block without key does
	// not appear.
	EXPECT_EQ(shown, (std::vector<std::string>{"C5-Optical-2", "L14-5-Optical-2"}));
	const std::string bytes = fileBytes(file);
	EXPECT_EQ(bytes.find("CalibrationOld"), std::string::npos) << bytes;
	EXPECT_EQ(bytes.find("Calibration1"), std::string::npos);
	// The quotes are part of the search, so it finds "tracker" as a whole attribute value and
	// matches neither "trackerID" nor "ProbeTracker".
	EXPECT_EQ(bytes.find("\"tracker\""), std::string::npos);
	const auto reread = SweepCalibrationDataIO::load(file);
	ASSERT_TRUE(reread);
	EXPECT_EQ(reread->size(), 2);

	// A file that cannot be read fails at once and opens nothing.
	Log::CaptureSink log(Log::Info);
	// Unlike the first run, the error is there as soon as compute() returns. The events are
	// processed afterwards to show that no dialog was scheduled either.
	io.setLocation((folder / "missing.ucal").string());
	io.compute();
	EXPECT_EQ(io.status(), Algorithm::Error);
	EXPECT_EQ(countContaining(log, Log::Error, "File does not exist"), 1u);
	QApplication::processEvents();
	EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(SweepCalibrationFileDialog, RemovalsAreWrittenOnlyBySave)
{
	ModalAnswers answers;
	const TemporaryDirectory folder;
	struct Case
	{
		QDialogButtonBox::StandardButton button;
		bool written;
	};
	for (const Case c : {Case{QDialogButtonBox::Cancel, false}, Case{QDialogButtonBox::Save, true}})
	{
		SCOPED_TRACE(c.written ? "Save" : "Cancel");
		const auto file = folder / "older.ucal";
		// Written anew in each round, so both buttons start from the same two keyed calibrations.
		// Removing row 0, which is C5-Optical-2, leaves L14-5-Optical-2.
		writeBytes(file, kOlderCalibrationFile);
		auto loaded = SweepCalibrationDataIO::load(file);
		ASSERT_TRUE(loaded);
		SweepCalibrationFileDialog dialog(std::move(*loaded), file);
		dialog.dataWidget()->listWidget()->setCurrentRow(0);
		answers.then(answers.press("Yes"));
		dialog.dataWidget()->removeButton()->click();
		ASSERT_EQ(dialog.calibrationData().size(), 1);

		dialog.buttonBox()->button(c.button)->pressed();
		EXPECT_EQ(dialog.result(), c.written ? QDialog::Accepted : QDialog::Rejected);
		if (!c.written)
		{
			// Comparing bytes is stricter than loading the file again: this file is not in the
			// form Save writes, so even a save without edits would change it.
			EXPECT_EQ(fileBytes(file), kOlderCalibrationFile);
		}
		else
		{
			const auto reread = SweepCalibrationDataIO::load(file);
			ASSERT_TRUE(reread);
			EXPECT_EQ(reread->knownProbeTrackerPairs(), std::vector<ProbeTrackerPair>{ProbeTrackerPair("L14-5", "Optical-2")});
		}
	}
}

TEST(SweepCalibrationFileDialog, MergesOnlyNewKeysAndRefusesWhatIsNoCalibrationFile)
{
	ModalAnswers answers;
	const TemporaryDirectory folder;
	// b is in both files with different calibrations, clampCalibration(2.0) in the edited one and
	// clampCalibration(50.0) in the other, while c is in the other one alone. Merging must
	// therefore add c and leave b at 2.0.
	const ProbeTrackerPair a("C5", "T1"), b("L14-5", "T1"), c("P4-2", "T7");
	SweepCalibrationData edited;
	ASSERT_TRUE(edited.addTipOfProbeCalibration(clampCalibration(1.0), a));
	ASSERT_TRUE(edited.addTipOfProbeCalibration(clampCalibration(2.0), b));
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "edited.ucal", edited));
	SweepCalibrationData other;
	ASSERT_TRUE(other.addTipOfProbeCalibration(clampCalibration(50.0), b));
	ASSERT_TRUE(other.addTipOfProbeCalibration(clampCalibration(3.0), c));
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "other.ucal", other));
	writeBytes(folder / "notes.ucal", "Probe C5 was calibrated on Monday.\n");
	const std::string editedBytes = fileBytes(folder / "edited.ucal");

	// Declared before the dialog: closing it resets the list's model once more.
	int rebuilds = 0;
	SweepCalibrationFileDialog dialog(edited, folder / "edited.ucal");
	QListWidget* list = dialog.dataWidget()->listWidget();
	// The model's reset signal is counted as one rebuild of the list. This shows that a merge
	// refreshes the list once, which the final texts alone could not tell.
	QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++rebuilds; });

	struct Case
	{
		const char* file;
		std::vector<std::string> keys;
		bool refused;
	};
	// The cases run on one dialog and build on each other. The first adds P4-2-T7; the second
	// merges the dialog's own file, which has no new key but still rebuilds the list once; the
	// third is refused and must leave keys and list alone.
	const Case cases[] = {
		{"other.ucal", {"C5-T1", "L14-5-T1", "P4-2-T7"}, false},
		{"edited.ucal", {"C5-T1", "L14-5-T1", "P4-2-T7"}, false},
		{"notes.ucal", {"C5-T1", "L14-5-T1", "P4-2-T7"}, true},
	};
	for (const Case& m : cases)
	{
		SCOPED_TRACE(m.file);
		const int rebuildsBefore = rebuilds;
		const size_t boxesBefore = answers.boxTexts.size();
		// The file dialog comes first and the message box second, so the answers are queued in
		// that order. The box is expected for a refused file alone; an OK queued for the other
		// cases would be left unanswered.
		answers.then(ModalAnswers::chooseFile(folder / m.file));
		if (m.refused)
			answers.then(answers.press("OK"));
		dialog.mergeButton()->click();
		EXPECT_EQ(answers.unanswered(), 0u);
		EXPECT_EQ(listTexts(*list), m.keys);
		EXPECT_EQ(rebuilds, rebuildsBefore + (m.refused ? 0 : 1));
		if (m.refused)
		{
			ASSERT_EQ(answers.boxTexts.size(), boxesBefore + 1);
			EXPECT_EQ(answers.boxTexts.back(), "Could not merge calibration file");
			EXPECT_EQ(answers.boxTitles.back(), "Merge calibration file");
		}
	}
	// Existing keys keep their calibration; nothing is written before Save.
	EXPECT_TRUE(posesNear(*dialog.calibrationData().tipOfProbeCalibration(b), clampCalibration(2.0)));
	EXPECT_TRUE(posesNear(*dialog.calibrationData().tipOfProbeCalibration(c), clampCalibration(3.0)));
	EXPECT_EQ(fileBytes(folder / "edited.ucal"), editedBytes);
	// The merge dialog opens where the last merge file was.
	const QString remembered = QtHelpers::applicationSettings()->value("SweepCalibrationDataWidget/Merge").toString();
	// The path is remembered although the merge was refused: notes.ucal was the last file chosen.
	EXPECT_EQ(remembered.toStdString(), std::filesystem::absolute(folder / "notes.ucal").string());
}

TEST(SweepCalibrationFileDialog, AFailedSaveSaysSoAndKeepsTheEdits)
{
	ModalAnswers answers;
	const TemporaryDirectory folder;
	std::filesystem::create_directory(folder / "probes");
	const auto file = folder / "probes" / "older.ucal";
	writeBytes(file, kOlderCalibrationFile);
	auto loaded = SweepCalibrationDataIO::load(file);
	ASSERT_TRUE(loaded);
	SweepCalibrationFileDialog dialog(std::move(*loaded), file);
	// Shown here because the check after the failed save asks isVisible(), which is false for a
	// dialog that was never shown.
	dialog.show();
	dialog.dataWidget()->listWidget()->setCurrentRow(0);
	answers.then(answers.press("Yes"));
	dialog.dataWidget()->removeButton()->click();

	// The folder is gone meanwhile, and a file has its name (so that not even
	// an administrator can write there).
	std::filesystem::remove_all(folder / "probes");
	// With a plain file in place of the folder, the path of the calibration file can neither be
	// opened nor have its folder created, whatever rights the user has.
	writeBytes(folder / "probes", "not a folder");
	answers.then(answers.press("OK"));
	dialog.buttonBox()->button(QDialogButtonBox::Save)->pressed();
	EXPECT_EQ(answers.unanswered(), 0u);
	ASSERT_FALSE(answers.boxTexts.empty());
	EXPECT_EQ(answers.boxTexts.back().toStdString(), "Could not save calibration file " + file.string());
	EXPECT_TRUE(dialog.isVisible());
	EXPECT_NE(dialog.result(), QDialog::Accepted);
	EXPECT_EQ(dialog.calibrationData().size(), 1);

	// Once the folder is back, the same dialog saves the edits.
	std::filesystem::remove(folder / "probes");
	std::filesystem::create_directory(folder / "probes");
	dialog.buttonBox()->button(QDialogButtonBox::Save)->pressed();
	EXPECT_EQ(dialog.result(), QDialog::Accepted);
	const auto reread = SweepCalibrationDataIO::load(file);
	ASSERT_TRUE(reread);
	// The file held two keyed calibrations and one was removed before the failed save, so a size
	// of 1 shows that the removal survived until the second attempt.
	EXPECT_EQ(reread->size(), 1);
}

/// The import panel open in an application window on sweeps of the given keys.
struct ImportPanel
{
	explicit ImportPanel(const std::vector<std::string>& probes)
	{
		for (size_t i = 0; i < probes.size(); ++i)
		{
			// Sweep i starts from clampCalibration(i), so the sweeps differ from each other and
			// from the 40, 50 and 60 used in the files. A reset that mixed them up, or a
			// calibration that was not applied, would show. The raw pointers stay valid when the
			// vector grows, because it moves the unique_ptrs and not the sweeps.
			sweeps.push_back(probeSweep(probes[i], TrackerID("T1"), clampCalibration(double(i)), kPanelTip));
			pointers.push_back(sweeps.back().get());
			before.push_back(sweeps.back()->tracking()->calibration());
		}
		algorithm = std::make_unique<ImportCalibrationAlgorithm>(pointers);
		panel = new ImportCalibrationController(algorithm.get());
		panel->setMainWindowBase(&window);
		window.addController(panel);
		panel->init();
	}
	~ImportPanel()
	{
		// The pointer is a QPointer and turns null when the panel is deleted, so a panel that
		// closed itself is not removed again. One still open is taken out while the window, the
		// algorithm and the sweeps exist.
		if (panel)
			window.removeController(panel.data());
	}

	/// The panel's "Select calibration file ..." button.
	QPushButton* selectButton() const
	{
		for (auto* button : panel->findChildren<QPushButton*>())
			if (button->text() == "Select calibration file ...")
				return button;
		return nullptr;
	}
	Eigen::Matrix4d calibration(size_t i) const { return sweeps[i]->tracking()->calibration(); }

	// Members are destroyed in reverse order, so the declarations run from what is used to what
	// uses it: the algorithm goes before the sweeps it points to, and the window goes last.
	PlainMainWindow window;
	std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
	std::vector<UltrasoundSweep*> pointers;
	std::vector<Eigen::Matrix4d> before;
	std::unique_ptr<ImportCalibrationAlgorithm> algorithm;
	QPointer<ImportCalibrationController> panel;
};

/// The image-centre calibration a sweep of the fixture gets from a tip-of-probe one.
Eigen::Matrix4d appliedFromTip(const Eigen::Matrix4d& tip)
{
	// The inverse stands on the right, so multiplying the result by tipTransformation(kPanelTip,
	// true) on the right gives the tip calibration back.
	return tip * tipTransformation(kPanelTip, true).inverse();
}

// The entries are stored under tracker T1, the tracker of the fixture's sweeps, so the probe name
// alone decides whether a calibration matches. The path is returned so that a test can write and
// name the file in one statement.
std::filesystem::path writeCalibrations(const std::filesystem::path& file, const std::vector<std::pair<std::string, double>>& entries)
{
	SweepCalibrationData data;
	for (const auto& [probe, turn] : entries)
		EXPECT_TRUE(data.addTipOfProbeCalibration(clampCalibration(turn), ProbeTrackerPair(probe, TrackerID("T1"))));
	EXPECT_TRUE(SweepCalibrationDataIO::save(file, data));
	return file;
}

TEST(ImportCalibrationPanel, ShowsTheNoteOnlyWhenTheSweepsCarryDifferentKeys)
{
	Talvoren::Test::guiApplication();
	const TemporaryDirectory folder;
	// Neither sweep has the probe P4-2, so the file offers no match and the panel asks nothing;
	// the one queued answer is for the file dialog.
	const auto file = writeCalibrations(folder / "other.ucal", {{"P4-2", 40.0}});
	struct Case
	{
		std::vector<std::string> probes;
		bool note;
	};
	for (const Case& c : {Case{{"C5", "L14-5"}, true}, Case{{"C5", "C5"}, false}})
	{
		SCOPED_TRACE(c.probes[1]);
		ModalAnswers answers;
		ImportPanel p(c.probes);
		EXPECT_FALSE(p.panel->acceptButton()->isEnabled());
		EXPECT_FALSE(p.panel->resetButton()->isEnabled());
		answers.then(ModalAnswers::chooseFile(file));
		p.selectButton()->click();
		EXPECT_EQ(answers.unanswered(), 0u);
		EXPECT_TRUE(answers.boxTexts.empty()) << "no full match: no question";
		// isHidden() reports the label's own state. isVisible() would also depend on the window
		// around it being shown.
		EXPECT_EQ(!p.panel->noteLabel()->isHidden(), c.note);
		EXPECT_EQ(listTexts(*p.panel->dataWidget()->listWidget()), std::vector<std::string>{"P4-2-T1"});
		EXPECT_TRUE(p.panel->acceptButton()->isEnabled());
		EXPECT_TRUE(posesNear(p.calibration(0), p.before[0]));
	}
	EXPECT_EQ(QtHelpers::applicationSettings()->value("ImportCalibrationController/CalibFile").toString().toStdString(),
		std::filesystem::absolute(file).string());
}

TEST(ImportCalibrationPanel, AMatchingCalibrationIsAppliedOrTheOthersAreShown)
{
	Talvoren::Test::guiApplication();
	const TemporaryDirectory folder;
	// The file has a calibration for each of the two sweeps, which is what brings up the question,
	// and P4-2 as one that matches neither.
	const auto file = writeCalibrations(folder / "both.ucal", {{"C5", 40.0}, {"L14-5", 50.0}, {"P4-2", 60.0}});
	struct Case
	{
		const char* answer;
		bool closed;
	};
	for (const Case& c : {Case{"View other calibrations", false}, Case{"Apply matching calibration", true}})
	{
		SCOPED_TRACE(c.answer);
		ModalAnswers answers;
		ImportPanel p({"C5", "L14-5"});
		answers.then(ModalAnswers::chooseFile(file)).then(answers.press(c.answer));
		p.selectButton()->click();
		EXPECT_EQ(answers.unanswered(), 0u);
		ASSERT_EQ(answers.boxTexts.size(), 1u);
		EXPECT_EQ(answers.boxTexts[0], "A calibration matching the sweep has been found, apply?");
		EXPECT_EQ(answers.boxTitles[0], "Matching calibration found");
		// The QPointer tells whether the panel is gone: applying closes it before the click on the
		// select button returns, viewing the others keeps it open.
		EXPECT_EQ(p.panel.isNull(), c.closed);
		if (c.closed)
		{
			// Each sweep gets the calibration of its own key.
			EXPECT_TRUE(posesNear(p.calibration(0), appliedFromTip(clampCalibration(40.0))));
			EXPECT_TRUE(posesNear(p.calibration(1), appliedFromTip(clampCalibration(50.0))));
		}
		else
		{
			EXPECT_EQ(listTexts(*p.panel->dataWidget()->listWidget()), (std::vector<std::string>{"C5-T1", "L14-5-T1", "P4-2-T1"}));
			EXPECT_TRUE(p.panel->noteLabel()->isVisibleTo(p.panel));
			EXPECT_TRUE(posesNear(p.calibration(0), p.before[0]));
			EXPECT_TRUE(posesNear(p.calibration(1), p.before[1]));
		}
	}
}

TEST(ImportCalibrationPanel, ChosenCalibrationsArePreviewedUntilResetOrAccepted)
{
	Talvoren::Test::guiApplication();
	const TemporaryDirectory folder;
	// L14-5 is missing from the file, so just one of the two sweeps has a match. That is not
	// enough for the question, and the file dialog is the one dialog to answer.
	const auto file = writeCalibrations(folder / "file.ucal", {{"C5", 40.0}, {"P4-2", 60.0}});
	ModalAnswers answers;
	ImportPanel p({"C5", "L14-5"});
	answers.then(ModalAnswers::chooseFile(file));
	p.selectButton()->click();
	QListWidget* list = p.panel->dataWidget()->listWidget();
	ASSERT_EQ(list->count(), 2);

	// Each choice applies its key to all sweeps at once, the second over the first.
	for (int row : {0, 1})
	{
		list->setCurrentRow(row);
		// The expected matrix depends on the chosen row alone, 40 for C5 and 60 for P4-2. If the
		// second choice were multiplied onto the first instead of replacing it, row 1 would fail.
		const Eigen::Matrix4d expected = appliedFromTip(clampCalibration(row == 0 ? 40.0 : 60.0));
		EXPECT_TRUE(posesNear(p.calibration(0), expected)) << row;
		EXPECT_TRUE(posesNear(p.calibration(1), expected)) << row;
		EXPECT_TRUE(p.panel->acceptButton()->isEnabled());
		EXPECT_TRUE(p.panel->resetButton()->isEnabled());
	}

	p.panel->resetButton()->click();
	// Each sweep gets back its own calibration from before the panel, not a common one and not
	// that of the first choice.
	EXPECT_TRUE(posesNear(p.calibration(0), p.before[0]));
	EXPECT_TRUE(posesNear(p.calibration(1), p.before[1]));
	EXPECT_FALSE(p.panel->acceptButton()->isEnabled());
	EXPECT_EQ(list->currentItem(), nullptr);
	EXPECT_TRUE(list->selectedItems().isEmpty());

	// Accepting keeps what was chosen last and closes the panel.
	list->setCurrentRow(0);
	p.panel->acceptButton()->click();
	EXPECT_TRUE(p.panel.isNull());
	// Sweep 1 has the probe L14-5 but keeps the calibration of C5: an explicit choice goes to both
	// sweeps whatever their keys. The sweeps belong to the fixture, so they can be read after the
	// panel has closed.
	EXPECT_TRUE(posesNear(p.calibration(1), appliedFromTip(clampCalibration(40.0))));
}

/// The export panel opened in an application window on a sweep.
struct ExportRun
{
	// The algorithm is built from *sweep, which works because sweep is declared before it. The
	// panel's init() is left to run(), so that a test can queue its answers first.
	ExportRun() : sweep(probeSweep("C5", TrackerID("T1"), clampCalibration(), kPanelTip)), algorithm(*sweep)
	{
		panel = new ExportCalibrationController(algorithm);
		panel->setMainWindowBase(&window);
		window.addController(panel);
	}
	/// Opens the panel and waits until it has closed itself.
	bool run()
	{
		// False means that the panel was still open after waitFor()'s ten seconds.
		panel->init();
		return waitFor([&] { return panel.isNull(); });
	}

	PlainMainWindow window;
	std::unique_ptr<UltrasoundSweep> sweep;
	ExportCalibrationAlgorithm algorithm;
	QPointer<ExportCalibrationController> panel;
};

TEST(ExportCalibrationPanel, AsksInThePreviousFolderUnderThePreviousName)
{
	const TemporaryDirectory folder;
	std::filesystem::create_directory(folder / "probes");
	auto settings = QtHelpers::applicationSettings();
	// The first case expects the name used when nothing is remembered, so names from earlier runs
	// are removed. sync() writes the removal out, so that other settings objects see it too.
	settings->remove("ExportCalibrationController");
	settings->sync();

	struct Case
	{
		std::filesystem::path choice;
		std::string shownName;
		std::string shownFolder;
	};
	// The second case depends on the first. Choosing probes/clinic.ucal makes the next panel
	// propose clinic.ucal in the folder probes. An empty folder means no check, as the first
	// dialog has no previous one to open in.
	const Case cases[] = {
		{folder / "probes" / "clinic.ucal", "calibrations.ucal", ""},
		{folder / "second.ucal", "clinic.ucal", (folder / "probes").string()},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.choice.string());
		ModalAnswers answers;
		Log::CaptureSink log(Log::Info);
		ExportRun e;
		QString caption, shownName, shownFolder;
		answers.then(ModalAnswers::chooseFile(c.choice, [&](QFileDialog* dialog) {
			caption = dialog->windowTitle();
			// value(0) gives an empty string for an empty list, so a dialog without a proposal
			// fails the comparison below instead of reading out of range.
			shownName = QFileInfo(dialog->selectedFiles().value(0)).fileName();
			shownFolder = dialog->directory().absolutePath();
			EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
			EXPECT_EQ(dialog->nameFilters(), (QStringList{"Talvoren Calibration File (*.ucal)", "All Files (*)"}));
		}));
		ASSERT_TRUE(e.run());
		EXPECT_EQ(caption, "Select output calibration file");
		EXPECT_EQ(shownName.toStdString(), c.shownName);
		if (!c.shownFolder.empty())
		{
			EXPECT_EQ(shownFolder.toStdString(), c.shownFolder);
		}
		EXPECT_EQ(countContaining(log, Log::Info, "Calibration successfully saved"), 1u);
		const auto written = SweepCalibrationDataIO::load(c.choice);
		ASSERT_TRUE(written);
		EXPECT_EQ(written->calibrationDataCount(ProbeTrackerPair("C5", TrackerID("T1"))), 1);
	}
}

TEST(ExportCalibrationPanel, ACancelOrAFailureClosesThePanelAndChangesNoFile)
{
	const TemporaryDirectory folder;
	writeBytes(folder / "notes.ucal", "Probe C5 was calibrated on Monday.\n");
	auto settings = QtHelpers::applicationSettings();
	settings->remove("ExportCalibrationController");
	settings->sync();

	{
		SCOPED_TRACE("cancelled");
		ModalAnswers answers;
		Log::CaptureSink log(Log::Info);
		ExportRun e;
		// The empty path makes chooseFile() reject the dialog.
		answers.then(ModalAnswers::chooseFile({}));
		ASSERT_TRUE(e.run());
		EXPECT_TRUE(answers.boxTexts.empty());
		EXPECT_EQ(countContaining(log, Log::Info, "Calibration successfully saved"), 0u);
		// Both entries were removed at the start of the test, so finding them absent shows that a
		// cancelled dialog remembers neither folder nor name.
		EXPECT_FALSE(QtHelpers::applicationSettings()->contains("ExportCalibrationController/outputFolder"));
		EXPECT_FALSE(QtHelpers::applicationSettings()->contains("ExportCalibrationController/outputName"));
	}
	{
		SCOPED_TRACE("not a calibration file");
		ModalAnswers answers;
		Log::CaptureSink log(Log::Info);
		ExportRun e;
		// The chosen file exists but is plain text. The export must report this in one box, close
		// after OK and leave the bytes as they were.
		answers.then(ModalAnswers::chooseFile(folder / "notes.ucal")).then(answers.press("OK"));
		ASSERT_TRUE(e.run());
		ASSERT_EQ(answers.boxTexts.size(), 1u);
		EXPECT_EQ(answers.boxTexts[0], "Could not export calibration");
		EXPECT_EQ(answers.boxTitles[0], "Export calibration");
		EXPECT_EQ(countContaining(log, Log::Info, "Calibration successfully saved"), 0u);
		EXPECT_EQ(fileBytes(folder / "notes.ucal"), "Probe C5 was calibrated on Monday.\n");
	}
}

}    // namespace
}    // namespace Talvoren::US
