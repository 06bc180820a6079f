// What the window does so that a session loses nothing and says nothing
// misleading: settings files refused as the command line refuses them,
// the question on quitting with unsaved work, failures that say why, saves
// that say what they wrote. Driven as a user's clicks and keys would; the
// pictures of the refused file and of the quit question go into
// TALVOREN_GUIDE_SCREENSHOTS when it is set (the guide's pictures).
#include "host/DataFiles.h"
#include "host/DataListWidget.h"
#include "host/MainWindow.h"
#include "sdk/core/Properties.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gui/IoController.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/host/GuiWindowFixture.h"
#include "tests/host/HostHere.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <sstream>
#include <utility>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

/// Answers the dialogs the window opens, in order, from a timer of their
/// event loop: a file dialog with the next file (or cancelled, for an empty
/// one), a question with the button of the next answer. What each question
/// said is kept, with the window's picture and the question on it.
class SafetyAnswers
{
public:
	explicit SafetyAnswers(QWidget& window) : m_window(window)
	{
		m_timer.setInterval(5);
		QObject::connect(&m_timer, &QTimer::timeout, [this] {
			QWidget* modal = QApplication::activeModalWidget();
			if (auto* box = qobject_cast<QMessageBox*>(modal))
			{
				questions.push_back((box->text() + "\n" + box->informativeText()).toStdString());
				directories.push_back({});
				QImage shot = m_window.grab().toImage().convertToFormat(QImage::Format_RGB888);
				QPainter painter(&shot);
				const QPixmap shown = box->grab();
				painter.drawPixmap((shot.width() - shown.width()) / 2, (shot.height() - shown.height()) / 2, shown);
				painter.end();
				lastQuestion = shot;
				QAbstractButton* chosen = nullptr;
				const QString wanted = m_buttons.empty() ? QString() : QString::fromStdString(m_buttons.front());
				if (!m_buttons.empty())
					m_buttons.pop_front();
				for (QAbstractButton* button : box->buttons())
					if (button->text() == wanted)
						chosen = button;
				offered.clear();
				for (QAbstractButton* button : box->buttons())
					offered.push_back(button->text().toStdString());
				if (chosen)
					chosen->click();
				else
					box->done(QMessageBox::Cancel);
				return;
			}
			auto* dialog = qobject_cast<QFileDialog*>(modal);
			if (!dialog)
				return;
			// A dialog nobody expected is cancelled (and counted) rather than left open.
			if (m_files.empty())
			{
				++unexpectedFileDialogs;
				dialog->reject();
				return;
			}
			directories.push_back(dialog->directory().absolutePath().toStdString());
			const std::string file = m_files.front();
			m_files.pop_front();
			if (file.empty())
			{
				dialog->reject();
				return;
			}
			if (whileFileDialogOpen)
				std::exchange(whileFileDialogOpen, nullptr)();
			dialog->selectFile(QString::fromStdString(file));
			static_cast<QDialog*>(dialog)->accept();
		});
		m_timer.start();
	}
	void choose(const std::string& path) { m_files.push_back(path); }
	void answer(const std::string& button) { m_buttons.push_back(button); }
	bool answered() const { return m_files.empty() && m_buttons.empty(); }

	std::vector<std::string> questions;
	/// The buttons of the last question.
	std::vector<std::string> offered;
	/// The folder each file dialog opened in (empty for a question).
	std::vector<std::string> directories;
	QImage lastQuestion;
	int unexpectedFileDialogs = 0;
	/// Done once, in the next file dialog answered with a file, before it is accepted.
	std::function<void()> whileFileDialogOpen;

private:
	QWidget& m_window;
	QTimer m_timer;
	std::deque<std::string> m_files;
	std::deque<std::string> m_buttons;
};

void spin(int ms)
{
	QElapsedTimer clock;
	clock.start();
	while (clock.elapsed() < ms)
		QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void savePicture(const QImage& shot, const std::string& name, const std::filesystem::path& fallback)
{
	const char* folder = std::getenv("TALVOREN_GUIDE_SCREENSHOTS");
	const std::filesystem::path target = (folder && *folder ? std::filesystem::path(folder) : fallback) / (name + ".png");
	EXPECT_TRUE(shot.save(QString::fromStdString(target.string()), "PNG")) << target;
}

void clickButton(QAbstractButton* button)
{
	ASSERT_NE(button, nullptr);
	ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
	QTest::mouseClick(button, Qt::LeftButton);
}

std::filesystem::path scanFolder() { return std::filesystem::path(guiData().sweep).parent_path() / "scan"; }

std::string readText(const std::filesystem::path& path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

/// File > Quit, the entry Ctrl+Q stands for (the offscreen platform
/// delivers no shortcut to a window it never activates).
void pressQuit(MainWindow& window)
{
	QAction* quit = window.findChild<QAction*>("fileQuit");
	ASSERT_NE(quit, nullptr);
	EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
	quit->trigger();
	spin(50);
}

IoController* openImporter(MainWindow& window)
{
	QAction* import = window.algorithmAction("US.FreehandUSFileIo");
	if (!import)
		return nullptr;
	import->trigger();
	return window.findChild<QDockWidget*>("algorithmDock")->findChild<IoController*>();
}

/// The texts of the importer's setting fields, by path.
std::map<std::string, std::string> settingTexts(IoController& importer)
{
	std::map<std::string, std::string> texts;
	for (QLineEdit* edit : importer.findChildren<QLineEdit*>())
		if (!edit->objectName().isEmpty() && importer.settingEdit(edit->objectName().toStdString()) == edit)
			texts[edit->objectName().toStdString()] = edit->text().toStdString();
	return texts;
}

}    // namespace

// "Load settings..." reads a settings file as the command line's --config
// does: a file with a misspelt key, or the settings of another algorithm,
// is refused whole, naming the keys, and the panel keeps what it showed.
TEST_F(GuiWindowTest, LoadSettingsRefusesAFileWithKeysTheImporterDoesNotKnow)
{
	const TemporaryDirectory folder;
	const std::filesystem::path scan = scanFolder();
	std::string typo = readText(scan / "import.xml");
	const size_t at = typo.find("\"calibration\"");
	ASSERT_NE(at, std::string::npos) << "import.xml holds no calibration";
	typo.replace(at, 13, "\"calibratoin\"");
	const std::filesystem::path typoFile = folder / "import-typo.xml";
	std::ofstream(typoFile) << typo;
	// The command line refuses the same file, naming the key.
	const ProcessResult cli = runHostHere({"run", "US.FreehandUSFileIo", "--config", typoFile.string(), "--set",
		"location=" + (scan / "recording.mha").string(), "-o", (folder / "never.tvf").string()});
	EXPECT_EQ(cli.exitCode, 2) << cli.err;
	EXPECT_NE(cli.err.find("\"calibratoin\""), std::string::npos) << cli.err;

	MainWindow window;
	window.resize(1280, 800);
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	SafetyAnswers answers(window);
	IoController* importer = openImporter(window);
	ASSERT_NE(importer, nullptr);
	importer->locationEdit()->setText(QString::fromStdString((scan / "recording.mha").string()));
	QPushButton* load = importer->findChild<QPushButton*>("loadSettings");
	ASSERT_NE(load, nullptr);
	const std::map<std::string, std::string> before = settingTexts(*importer);
	ASSERT_FALSE(before.empty());

	struct Refused
	{
		std::filesystem::path file;
		std::vector<std::string> named;    // in the panel's note and the status bar
	};
	const Refused cases[] = {
	    {typoFile, {"Nothing was taken from import-typo.xml", "\"calibratoin\""}},
	    {scan / "landmarks.xml", {"Nothing was taken from landmarks.xml", "US.SweepPointCorr"}},
	};
	for (const Refused& c : cases)
	{
		SCOPED_TRACE(c.file.filename().string());
		answers.choose(c.file.string());
		clickButton(load);
		ASSERT_TRUE(answers.answered());
		const std::string note = importer->settingsNote()->text().toStdString();
		const std::string bar = window.statusBar()->currentMessage().toStdString();
		for (const std::string& named : c.named)
		{
			EXPECT_NE(note.find(named), std::string::npos) << note;
			EXPECT_NE(bar.find(named), std::string::npos) << bar;
		}
		EXPECT_TRUE(importer->settingsNote()->isVisible());
		EXPECT_EQ(settingTexts(*importer), before) << "a refused file changed the fields";
		EXPECT_EQ(importer->locationEdit()->text().toStdString(), (scan / "recording.mha").string());
		if (c.file == typoFile)
		{
			spin(100);
			auto* scroll = qobject_cast<QScrollArea*>(window.findChild<QDockWidget*>("algorithmDock")->widget());
			ASSERT_NE(scroll, nullptr);
			const QRect note(importer->settingsNote()->mapTo(scroll->viewport(), QPoint(0, 0)), importer->settingsNote()->size());
			EXPECT_TRUE(scroll->viewport()->rect().intersects(note)) << "the refusal is out of sight";
			savePicture(window.grab().toImage(), "session-9-refused-settings", folder.path());
		}
	}

	// Nothing of the refused files went into the import: the right file then reads and imports with its calibration.
	answers.choose((scan / "import.xml").string());
	clickButton(load);
	EXPECT_EQ(importer->settingsNote()->text().toStdString(), "Settings read from import.xml.");
	EXPECT_NE(importer->settingEdit("calibration")->text(), "");
	clickButton(importer->computeButton());
	ASSERT_EQ(dataCount(window), 1);
	auto* sweep = dynamic_cast<TrackedSharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	ASSERT_NE(sweep->tracking(-1), nullptr);
	EXPECT_FALSE(sweep->tracking(-1)->calibration().isIdentity());
	// Imported from its file as it is: nothing unsaved.
	EXPECT_TRUE(window.unsavedData().empty());
}

// A failure in a panel says why, in the panel and in the status bar.
TEST_F(GuiWindowTest, AFailedLoadSaysWhyInThePanelAndTheStatusBar)
{
	const TemporaryDirectory folder;
	MainWindow window;
	window.resize(1280, 800);
	window.show();
	ASSERT_TRUE(window.waitForLayout(10000));
	IoController* importer = openImporter(window);
	ASSERT_NE(importer, nullptr);
	struct Failure
	{
		std::string location;
		std::string reason;    // in the panel's line and the status bar
	};
	const std::string missing = (folder / "missing.mha").string();
	const Failure cases[] = {
	    {"", "the Location is empty: choose the file to read (Browse...)."},
	    {missing, missing},
	    {(folder / "notes.txt").string(), "is neither a sequence metafile"},
	};
	for (const Failure& c : cases)
	{
		SCOPED_TRACE(c.location);
		importer->locationEdit()->setText(QString::fromStdString(c.location));
		clickButton(importer->computeButton());
		const std::string line = importer->statusLabel()->text().toStdString();
		const std::string bar = window.statusBar()->currentMessage().toStdString();
		EXPECT_NE(line.find(c.reason), std::string::npos) << line;
		EXPECT_NE(bar.find(c.reason), std::string::npos) << bar;
		EXPECT_EQ(line.find("failed."), std::string::npos) << line;
		EXPECT_EQ(dataCount(window), 0);
	}
}

// Save As says what it wrote: a picture of a sweep holds the frame shown,
// and says which; a MetaImage, which cannot hold a sweep's tracking, is
// refused. The dialog opens where the user saved last.
TEST_F(GuiWindowTest, SaveAsSaysWhichFrameAPictureHoldsAndOpensWhereTheUserLastSaved)
{
	const TemporaryDirectory folder;
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	ASSERT_GT(sweep->size(), 1);
	window.selectData(DataList({sweep}));
	SafetyAnswers answers(window);
	QAction* saveAs = window.findChild<QAction*>("fileSaveAs");
	ASSERT_NE(saveAs, nullptr);

	const std::filesystem::path pictures = folder / "pictures";
	const std::filesystem::path kept = folder / "kept";
	std::filesystem::create_directories(pictures);
	std::filesystem::create_directories(kept);
	answers.choose((pictures / "out.png").string());
	saveAs->trigger();
	ASSERT_TRUE(std::filesystem::exists(pictures / "out.png"));
	EXPECT_EQ(window.statusBar()->currentMessage().toStdString(),
		fmt::format("Saved frame {} of {} of \"{}\" as {}: a PNG picture holds one frame, the one shown; save as .tvf to keep them all.",
			sweep->focus() + 1, sweep->size(), sweep->name(), (pictures / "out.png").string()));
	EXPECT_EQ(window.unsavedData(), std::vector<Data*>{}) << "a picture counted as the sweep saved";

	// The next dialog opens in the folder of the picture; a MetaImage of the tracked sweep is refused and writes nothing.
	answers.choose((kept / "sweep.mha").string());
	saveAs->trigger();
	ASSERT_EQ(answers.directories.size(), 2u);
	EXPECT_EQ(std::filesystem::path(answers.directories[1]), std::filesystem::canonical(pictures));
	EXPECT_FALSE(std::filesystem::exists(kept / "sweep.mha"));
	const std::string refused = window.statusBar()->currentMessage().toStdString();
	EXPECT_NE(refused.find("Not saved: a MetaImage cannot hold the tracking of"), std::string::npos) << refused;

	answers.choose((kept / "sweep.tvf").string());
	saveAs->trigger();
	EXPECT_TRUE(std::filesystem::exists(kept / "sweep.tvf"));
	answers.choose("");
	saveAs->trigger();
	ASSERT_EQ(answers.directories.size(), 4u);
	EXPECT_EQ(std::filesystem::path(answers.directories[3]), std::filesystem::canonical(kept));
	EXPECT_TRUE(answers.questions.empty());
}

// A name typed without an extension in the window's save dialogs (Save As,
// Save from the quit question) is written as a native data file, ".tvf"
// added while that format's filter is chosen; the question about an
// existing file is asked of the file that is written. Another filter adds
// nothing.
TEST_F(GuiWindowTest, ANameTypedWithoutAnExtensionIsSavedAsANativeDataFile)
{
	const TemporaryDirectory folder;
	QApplication::setQuitOnLastWindowClosed(false);
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	ASSERT_NE(sweep, nullptr);
	window.selectData(DataList({sweep}));
	QAction* saveAs = window.findChild<QAction*>("fileSaveAs");
	ASSERT_NE(saveAs, nullptr);
	{
		SafetyAnswers answers(window);
		answers.choose((folder / "plain").string());
		saveAs->trigger();
		EXPECT_TRUE(std::filesystem::exists(folder / "plain.tvf"));
		EXPECT_FALSE(std::filesystem::exists(folder / "plain"));
		EXPECT_EQ(Host::DataFiles::load(folder / "plain.tvf").size(), 1);

		// The picture's filter chosen: the name stays as typed, and names no format.
		answers.whileFileDialogOpen = [] {
			auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
			ASSERT_NE(dialog, nullptr);
			dialog->selectNameFilter("PNG picture (*.png)");
		};
		answers.choose((folder / "picture").string());
		saveAs->trigger();
		EXPECT_FALSE(std::filesystem::exists(folder / "picture.tvf"));
		EXPECT_FALSE(std::filesystem::exists(folder / "picture"));
		EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Not saved")) << window.statusBar()->currentMessage().toStdString();
		EXPECT_EQ(answers.unexpectedFileDialogs, 0);
	}

	// "kept" typed beside an existing kept.tvf: the dialog asks about
	// kept.tvf (from a second timer, as the first waits in the dialog's
	// accepting); No keeps it, Yes writes it.
	const std::filesystem::path kept = folder / "kept.tvf";
	std::ofstream(kept) << "an older file";
	for (const bool replace : {false, true})
	{
		SCOPED_TRACE(replace ? "replace" : "keep");
		std::vector<std::string> asked;
		int fileDialogs = 0;
		QTimer typing;
		QTimer replying;
		QObject::connect(&typing, &QTimer::timeout, [&] {
			auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
			if (!dialog)
				return;
			if (fileDialogs++ > 0)
				return dialog->reject();
			dialog->selectFile(QString::fromStdString((folder / "kept").string()));
			static_cast<QDialog*>(dialog)->accept();
		});
		QObject::connect(&replying, &QTimer::timeout, [&] {
			auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
			if (!box)
				return;
			asked.push_back(box->text().toStdString());
			box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
		});
		typing.start(5);
		replying.start(5);
		saveAs->trigger();
		ASSERT_EQ(asked.size(), 1u);
		EXPECT_NE(asked[0].find("kept.tvf already exists"), std::string::npos) << asked[0];
		EXPECT_FALSE(std::filesystem::exists(folder / "kept"));
		if (replace)
			EXPECT_EQ(Host::DataFiles::load(kept).size(), 1);
		else
			EXPECT_EQ(readText(kept), "an older file");
	}

	// Save from the quit question, the sweep changed.
	window.algorithmAction("US.SweepCropping")->trigger();
	auto* cropping = dynamic_cast<QWidget*>(window.algorithmController("US.SweepCropping"));
	ASSERT_NE(cropping, nullptr);
	cropping->findChild<QLineEdit*>("cropLower")->setText("2 2");
	clickButton(cropping->findChild<QPushButton*>("compute"));
	spin(50);
	ASSERT_EQ(window.unsavedData(), std::vector<Data*>{sweep});
	SafetyAnswers answers(window);
	answers.answer("Save...");
	answers.choose((folder / "fromQuit").string());
	pressQuit(window);
	ASSERT_TRUE(answers.answered());
	EXPECT_FALSE(window.isVisible()) << "the window stayed after saving";
	EXPECT_FALSE(std::filesystem::exists(folder / "fromQuit"));
	ASSERT_TRUE(std::filesystem::exists(folder / "fromQuit.tvf"));
	EXPECT_EQ(Host::DataFiles::load(folder / "fromQuit.tvf").size(), 1);
	QApplication::setQuitOnLastWindowClosed(true);
}

// Closing the window with data made or changed and not saved asks: save,
// discard or stay. Data only looked at closes without a question.
TEST_F(GuiWindowTest, QuittingWithUnsavedWorkAsksToSaveDiscardOrStay)
{
	const TemporaryDirectory folder;
	const std::string ct = (scanFolder() / "ct.mha").string();
	QApplication::setQuitOnLastWindowClosed(false);
	auto crop = [](MainWindow& window, Data* sweep) {
		window.selectData(DataList({sweep}));
		window.algorithmAction("US.SweepCropping")->trigger();
		auto* panel = window.algorithmController("US.SweepCropping");
		auto* widget = dynamic_cast<QWidget*>(panel);
		ASSERT_NE(widget, nullptr);
		auto* lower = widget->findChild<QLineEdit*>("cropLower");
		ASSERT_NE(lower, nullptr);
		lower->setText("2 2");
		clickButton(widget->findChild<QPushButton*>("compute"));
		spin(50);
	};

	{
		SCOPED_TRACE("looked at only");
		MainWindow window;
		window.resize(1280, 800);
		ASSERT_TRUE(window.openFile(guiData().sweep));
		ASSERT_TRUE(window.openFile(ct));
		window.show();
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		SafetyAnswers answers(window);
		for (Data* data : window.dataModel().data())
			window.selectData(DataList({data}));
		spin(100);
		EXPECT_TRUE(window.unsavedData().empty());
		pressQuit(window);
		EXPECT_TRUE(answers.questions.empty()) << answers.questions.front();
		EXPECT_FALSE(window.isVisible()) << "the window did not close";
	}
	{
		SCOPED_TRACE("stay, then discard");
		MainWindow window;
		window.resize(1280, 800);
		ASSERT_TRUE(window.openFile(guiData().sweep));
		ASSERT_TRUE(window.openFile(ct));
		window.show();
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		SafetyAnswers answers(window);
		Data* sweep = window.dataModel().data().front();
		crop(window, sweep);
		// A result of this session: the compounded volume.
		window.selectData(DataList({sweep}));
		window.algorithmAction("US.GlSweepCompounding")->trigger();
		QWidget* compounding = window.findChild<QWidget*>("SweepCompoundingController");
		ASSERT_NE(compounding, nullptr);
		clickButton(compounding->findChild<QPushButton*>("pushButtonCompute"));
		ASSERT_EQ(dataCount(window), 3);
		const std::vector<Data*> unsaved = window.unsavedData();
		ASSERT_EQ(unsaved.size(), 2u);
		EXPECT_EQ(unsaved[0], sweep);
		Data* volume = window.dataModel().data().back();
		EXPECT_EQ(unsaved[1], volume);

		answers.answer("Stay");
		pressQuit(window);
		ASSERT_EQ(answers.questions.size(), 1u);
		const std::string& question = answers.questions[0];
		EXPECT_NE(question.find("2 items are not saved"), std::string::npos) << question;
		EXPECT_NE(question.find("\u201c" + sweep->name() + "\u201d (changed since it was read)"), std::string::npos) << question;
		EXPECT_NE(question.find("\u201c" + volume->name() + "\u201d (made in this session)"), std::string::npos) << question;
		// In the order of the platform's style.
		std::sort(answers.offered.begin(), answers.offered.end());
		EXPECT_EQ(answers.offered, (std::vector<std::string>{"Discard and quit", "Save...", "Stay"}));
		EXPECT_TRUE(window.isVisible()) << "Stay closed the window";
		savePicture(answers.lastQuestion, "session-10-quit-question", folder.path());

		answers.answer("Discard and quit");
		window.findChild<QAction*>("fileQuit")->trigger();
		spin(50);
		EXPECT_EQ(answers.questions.size(), 2u);
		EXPECT_FALSE(window.isVisible()) << "Discard kept the window";
	}
	{
		SCOPED_TRACE("save");
		MainWindow window;
		window.resize(1280, 800);
		ASSERT_TRUE(window.openFile(guiData().sweep));
		window.show();
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		SafetyAnswers answers(window);
		auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
		crop(window, sweep);
		const Eigen::Vector3i cropped = sweep->get(0)->dimensions();
		// Save, the file dialog cancelled: the window stays.
		answers.answer("Save...");
		answers.choose("");
		pressQuit(window);
		EXPECT_TRUE(window.isVisible()) << "a cancelled save closed the window";
		// Save, into a file: written, then the window closes.
		const std::filesystem::path saved = folder / "cropped.tvf";
		answers.answer("Save...");
		answers.choose(saved.string());
		pressQuit(window);
		ASSERT_TRUE(answers.answered());
		EXPECT_FALSE(window.isVisible()) << "the window stayed after saving";
		OwningDataList read = Host::DataFiles::load(saved);
		ASSERT_EQ(read.size(), 1);
		auto* back = dynamic_cast<SharedImageSet*>(read[0]);
		ASSERT_NE(back, nullptr);
		EXPECT_EQ(back->get(0)->dimensions(), cropped);
	}
	QApplication::setQuitOnLastWindowClosed(true);
}

// "Save..." in the quit question saves the items one after the other: an
// item whose save went through counts as saved even when a later item's
// file dialog is cancelled, so the next question names only what is left.
// A session's unsaved work: a cropped sweep, a CT registered to it (its
// panel still open) and a compounded volume.
TEST_F(GuiWindowTest, AnItemSavedFromTheQuitQuestionStaysSavedWhenTheNextSaveIsCancelled)
{
	const TemporaryDirectory folder;
	QApplication::setQuitOnLastWindowClosed(false);
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile((scanFolder() / "ct.mha").string()));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	SafetyAnswers answers(window);
	ASSERT_EQ(dataCount(window), 2);
	auto* sweep = dynamic_cast<SharedImageSet*>(window.dataModel().data().front());
	auto* ct = dynamic_cast<SharedImageSet*>(window.dataModel().data().back());
	ASSERT_NE(sweep, nullptr);
	ASSERT_NE(ct, nullptr);

	window.selectData(DataList({sweep}));
	window.algorithmAction("US.SweepCropping")->trigger();
	auto* cropping = dynamic_cast<QWidget*>(window.algorithmController("US.SweepCropping"));
	ASSERT_NE(cropping, nullptr);
	cropping->findChild<QLineEdit*>("cropLower")->setText("2 2");
	clickButton(cropping->findChild<QPushButton*>("compute"));
	spin(50);
	const Eigen::Vector3i cropped = sweep->get(0)->dimensions();

	// The registration's local rigid pass on a coarse grid; its panel stays open.
	window.selectData(DataList({sweep, ct}));
	window.algorithmAction("US.UltrasoundRegistration")->trigger();
	QWidget* registration = window.findChild<QWidget*>("UltrasoundRegistrationController");
	ASSERT_NE(registration, nullptr);
	registration->findChild<QDoubleSpinBox*>("doubleSpinBoxVolSpacing")->setValue(4.0);
	auto* passes = registration->findChild<QListWidget*>("listWidget");
	ASSERT_NE(passes, nullptr);
	ASSERT_GE(passes->count(), 2);
	for (int i = 0; i < passes->count(); ++i)
		passes->item(i)->setCheckState(i == 1 ? Qt::Checked : Qt::Unchecked);
	const Eigen::Matrix4d ctBefore = ct->matrix();
	clickButton(registration->findChild<QPushButton*>("pushButtonCompute"));
	spin(50);
	ASSERT_FALSE(ct->matrix().isApprox(ctBefore)) << "the CT did not move";
	const Eigen::Matrix4d registered = ct->matrix();

	window.selectData(DataList({sweep}));
	window.algorithmAction("US.GlSweepCompounding")->trigger();
	QWidget* compounding = window.findChild<QWidget*>("SweepCompoundingController");
	ASSERT_NE(compounding, nullptr);
	clickButton(compounding->findChild<QPushButton*>("pushButtonCompute"));
	ASSERT_EQ(dataCount(window), 3);
	auto* volume = dynamic_cast<SharedImageSet*>(window.dataModel().data().back());
	ASSERT_NE(volume, nullptr);
	const Eigen::Vector3i compounded = volume->get(0)->dimensions();
	spin(100);
	ASSERT_EQ(window.unsavedData(), (std::vector<Data*>{sweep, ct, volume}));
	auto entry = [](const Data* data, const char* why) { return "\u201c" + data->name() + "\u201d (" + why + ")"; };

	// Save: the sweep and the CT into files, the volume's dialog cancelled. The window stays.
	const std::filesystem::path sweepFile = folder / "cropped.tvf";
	const std::filesystem::path ctFile = folder / "ct.tvf";
	answers.answer("Save...");
	answers.choose(sweepFile.string());
	answers.choose(ctFile.string());
	answers.choose("");
	// While the sweep's dialog is open the selection moves to the CT (as a
	// panel ending its run selects its data): the file is still the sweep's.
	answers.whileFileDialogOpen = [&] { window.selectData(DataList({ct})); };
	pressQuit(window);
	spin(100);
	ASSERT_TRUE(answers.answered());
	ASSERT_EQ(answers.questions.size(), 1u);
	EXPECT_NE(answers.questions[0].find("3 items are not saved"), std::string::npos) << answers.questions[0];
	EXPECT_TRUE(window.isVisible()) << "a cancelled save closed the window";
	{
		OwningDataList read = Host::DataFiles::load(sweepFile);
		ASSERT_EQ(read.size(), 1);
		auto* back = dynamic_cast<SharedImageSet*>(read[0]);
		ASSERT_NE(back, nullptr);
		EXPECT_EQ(back->get(0)->dimensions(), cropped);
		OwningDataList readCt = Host::DataFiles::load(ctFile);
		ASSERT_EQ(readCt.size(), 1);
		auto* backCt = dynamic_cast<SharedImageSet*>(readCt[0]);
		ASSERT_NE(backCt, nullptr);
		EXPECT_TRUE(backCt->matrix().isApprox(registered, 1e-9)) << "the saved CT lost its registration";
	}
	EXPECT_EQ(window.unsavedData(), std::vector<Data*>{volume}) << "a saved item is still counted unsaved";

	// Asked again, after a look at each item: the volume alone.
	for (Data* data : window.dataModel().data())
		window.selectData(DataList({data}));
	spin(100);
	answers.answer("Stay");
	pressQuit(window);
	ASSERT_EQ(answers.questions.size(), 2u);
	const std::string& again = answers.questions[1];
	EXPECT_NE(again.find(entry(volume, "made in this session") + " is not saved."), std::string::npos) << again;
	EXPECT_NE(again.find("Save it before quitting"), std::string::npos) << again;
	EXPECT_EQ(again.find(entry(sweep, "changed since it was read")), std::string::npos) << again;
	EXPECT_EQ(again.find(entry(ct, "changed since it was read")), std::string::npos) << again;
	EXPECT_TRUE(window.isVisible()) << "Stay closed the window";

	// Save again: one file dialog, for the volume; the files saved before stay as they were.
	const auto sweepWritten = std::filesystem::last_write_time(sweepFile);
	const auto ctWritten = std::filesystem::last_write_time(ctFile);
	const std::filesystem::path volumeFile = folder / "volume.tvf";
	const size_t dialogs = answers.directories.size();
	answers.answer("Save...");
	answers.choose(volumeFile.string());
	pressQuit(window);
	ASSERT_TRUE(answers.answered());
	EXPECT_EQ(answers.directories.size(), dialogs + 2) << "a question and one file dialog";
	EXPECT_EQ(answers.unexpectedFileDialogs, 0);
	EXPECT_FALSE(window.isVisible()) << "the window stayed after saving what was left";
	EXPECT_EQ(std::filesystem::last_write_time(sweepFile), sweepWritten);
	EXPECT_EQ(std::filesystem::last_write_time(ctFile), ctWritten);
	OwningDataList read = Host::DataFiles::load(volumeFile);
	ASSERT_EQ(read.size(), 1);
	auto* back = dynamic_cast<SharedImageSet*>(read[0]);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->get(0)->dimensions(), compounded);
	QApplication::setQuitOnLastWindowClosed(true);
}

// The status line starts empty when a run starts and ends with the run's
// own figures; the greyed spacing field shows the spacing "auto" takes;
// the CT opens in a window on its tissue.
TEST_F(GuiWindowTest, TheStatusLineAndTheFieldsGiveTheRunsOwnFigures)
{
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile((scanFolder() / "ct.mha").string()));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	Data* sweep = window.dataModel().data().front();
	auto* ct = dynamic_cast<SharedImageSet*>(window.dataModel().data().back());
	ASSERT_NE(ct, nullptr);

	// The CT's window holds its soft tissue (about 0 HU), narrower than air (-1000) to bone (1200).
	const auto* options = ct->components().get<DisplayOptions2d>();
	const Eigen::Vector2d wl = options ? Eigen::Vector2d(options->window(), options->level()) : initialWindowLevel(*ct);
	EXPECT_LT(wl[0], 1100.0) << "the CT opens on its whole range";
	EXPECT_LT(wl[1] - wl[0] / 2, 0.0);
	EXPECT_GT(wl[1] + wl[0] / 2, 40.0);

	window.selectData(DataList({sweep}));
	window.algorithmAction("US.GlSweepCompounding")->trigger();
	QWidget* panel = window.findChild<QWidget*>("SweepCompoundingController");
	ASSERT_NE(panel, nullptr);
	auto* spacing = panel->findChild<QDoubleSpinBox*>("doubleSpinBoxSpacing");
	ASSERT_NE(spacing, nullptr);
	EXPECT_FALSE(spacing->isEnabled());
	const double shown = spacing->value();
	EXPECT_NE(spacing->text().toStdString(), "1.000 mm") << "the greyed field shows no chosen spacing";

	std::vector<std::string> lines;
	QObject::connect(window.statusBar(), &QStatusBar::messageChanged, window.statusBar(),
		[&](const QString& text) { lines.push_back(text.toStdString()); });
	// What the line says while the bar shows the run going.
	std::vector<std::string> whileRunning;
	auto* bar = window.findChild<QProgressBar*>("progressBar");
	ASSERT_NE(bar, nullptr);
	QObject::connect(bar, &QProgressBar::valueChanged, bar,
		[&](int) { whileRunning.push_back(window.statusBar()->currentMessage().toStdString()); });
	window.showStatusMessage("The last run's line.", 0);
	lines.clear();
	clickButton(panel->findChild<QPushButton*>("pushButtonCompute"));
	spin(50);
	ASSERT_EQ(dataCount(window), 3);
	auto* volume = dynamic_cast<SharedImageSet*>(window.dataModel().data().back());
	ASSERT_NE(volume, nullptr);
	ASSERT_FALSE(whileRunning.empty()) << "no progress was shown";
	for (const std::string& line : whileRunning)
	{
		EXPECT_NE(line, "The last run's line.") << "the run went on beside the last run's line";
		EXPECT_EQ(line.find("done"), std::string::npos) << "\"" << line << "\" while the run went on";
	}
	EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Compounding done: ")) << window.statusBar()->currentMessage().toStdString();
	EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("done") != std::string::npos; }), 1)
	    << "\"done\" was said more than once";
	EXPECT_NEAR(volume->get(0)->spacing().x(), shown, 0.0005) << "the field showed another spacing than the run took";
}

// A calibration's status line and the optimisation dialog's results give the same count of evaluations.
TEST_F(GuiWindowTest, ACalibrationGivesOneCountOfEvaluations)
{
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	window.selectData(DataList(window.dataModel().data()));
	ASSERT_NE(window.openAlgorithm("US.UltrasoundCalibration", window.selectedData()), nullptr);
	auto* dialog = window.findChild<OptimizationDialog*>();
	ASSERT_NE(dialog, nullptr);
	auto* evaluations = dialog->findChild<QSpinBox*>("spinBoxMaxEvaluations");
	ASSERT_NE(evaluations, nullptr);
	evaluations->selectAll();
	QTest::keyClicks(evaluations, "6");
	QTest::keyClick(evaluations, Qt::Key_Tab);
	clickButton(dialog->runButton());
	const std::string line = window.statusBar()->currentMessage().toStdString();
	const std::vector<std::string> results = dialog->results();
	ASSERT_FALSE(results.empty());
	const size_t after = line.find(" after ");
	ASSERT_NE(after, std::string::npos) << line;
	const std::string count = line.substr(after + 7, line.find(" evaluations") - after - 7);
	EXPECT_NE(results.back().find("(" + count + " evaluations"), std::string::npos) << results.back() << " / " << line;
}

// The panels made for one algorithm say why a run failed, in the panel and
// on the status bar, as the generic panel does: the error the run logged,
// not the bare name of its status.
TEST_F(GuiWindowTest, AFailedRunOfARegistrationPanelSaysWhyInThePanelAndTheStatusBar)
{
	struct Failure
	{
		const char* algorithm;
		/// Spoils the run after the panel opened, as the user's data or landmarks would.
		std::function<void(MainWindow&, Algorithm&)> spoil;
		std::string reason;
	};
	const Failure cases[] = {
	    {"US.SweepPointCorr",
	     [](MainWindow&, Algorithm& a) {
		     // A sweep landmark without its volume partner.
		     Properties landmarks;
		     landmarks.setParam("sweepCoords", std::vector<Eigen::Vector3d>{{0.0, 0.0, 0.0}});
		     landmarks.setParam("sweepFrames", std::vector<int>{0});
		     a.configure(&landmarks);
	     },
	     "There are 1 sweep landmarks but 0 volume landmarks; every landmark needs its partner; nothing was moved."},
	};
	for (const Failure& c : cases)
	{
		SCOPED_TRACE(c.algorithm);
		MainWindow window;
		window.resize(1280, 800);
		ASSERT_TRUE(window.openFile(guiData().sweep));
		ASSERT_TRUE(window.openFile((scanFolder() / "ct.mha").string()));
		window.selectData(DataList(window.dataModel().data()));
		auto* panel = dynamic_cast<AlgorithmController*>(window.openAlgorithm(c.algorithm, window.selectedData()));
		ASSERT_NE(panel, nullptr);
		auto* widget = dynamic_cast<QWidget*>(panel);
		ASSERT_NE(widget, nullptr);
		window.show();
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		SafetyAnswers answers(window);
		c.spoil(window, *panel->algorithm());
		clickButton(widget->findChild<QPushButton*>("pushButtonCompute"));
		spin(50);
		const std::string line = panelFailureText(widget);
		const std::string bar = window.statusBar()->currentMessage().toStdString();
		EXPECT_NE(line.find(c.reason), std::string::npos) << line;
		EXPECT_EQ(bar, line);
		EXPECT_EQ(line.find("without a reason"), std::string::npos) << line;
		for (const std::string& question : answers.questions)
			EXPECT_NE(question.find(c.reason), std::string::npos) << question;
	}
}
