#include "host/MainWindow.h"

#include "host/DataFiles.h"
#include "host/DataListWidget.h"
#include "sdk/core/Log.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/display/PointCloudDisplayHandler.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/SettingsDialog.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/PlatformAlgorithmFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace Talvoren::Host {

namespace {

/// The window's own save dialog. A name typed without an extension while
/// the native format's filter is chosen gets ".tvf", before the dialog asks
/// whether to replace an existing file: the question is about the file
/// that will be written, and the file is found among the .tvf files.
class SaveDialog : public QFileDialog
{
public:
	SaveDialog(QWidget* parent, const QString& caption, const QString& start, const QString& filters)
		: QFileDialog(parent, caption, start, filters)
	{
		// Qt's own dialog on every platform: the extension and the question
		// about an existing file are then the same everywhere.
		setOption(QFileDialog::DontUseNativeDialog);
		setFileMode(QFileDialog::AnyFile);
		setAcceptMode(QFileDialog::AcceptSave);
		followFilter();
	}
	/// Shows the dialog: the file to write, or nothing when cancelled.
	QString chooseFile()
	{
		if (exec() != QDialog::Accepted)
			return {};
		followFilter();
		return selectedFiles().value(0);
	}

protected:
	void accept() override
	{
		followFilter();
		QFileDialog::accept();
	}

private:
	void followFilter() { setDefaultSuffix(selectedNameFilter().contains(QStringLiteral("*.tvf")) ? QStringLiteral("tvf") : QString()); }
};

}    // namespace

bool MainWindow::saveSelection(const std::string& path)
{
	if (selectedData().empty())
	{
		reportMessage(Log::Warning, "Nothing is selected: select the data to save in the data list first.");
		return false;
	}
	return saveData(DataList(selectedData().items()), path);
}

bool MainWindow::saveData(const DataList& data, const std::string& path)
{
	std::string extension = std::filesystem::path(path).extension().string();
	std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	const std::vector<SharedImageSet*> sets = data.getImages();
	// A MetaImage keeps one pose for all frames: the tracking would be lost
	// without a word in a file that reads back as a plain stack of frames.
	if (extension == ".mha" || extension == ".mhd")
		for (const SharedImageSet* set : sets)
			if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(set); tracked && tracked->numTracking() > 0)
			{
				reportMessage(Log::Error, fmt::format("Not saved: a MetaImage cannot hold the tracking of \"{}\" (the poses of its {} frames); "
				                                      "save it as a native data file (.tvf) to keep it.",
					set->name(), set->size()));
				return false;
			}
	// Pixels that could not be read from their file are not there to write:
	// the line names the data and what became of its file, not the target.
	// (A picture holds the frame shown alone.)
	for (const SharedImageSet* set : extension == ".png" ? std::vector<SharedImageSet*>() : sets)
	{
		int lost = 0;
		std::string why;
		for (int i = 0; i < set->size(); ++i)
			if (const SharedImage* image = set->get(i); image && !image->memFailure().empty() && !lost++)
				why = image->memFailure();
		if (lost > 0)
		{
			Log::log(Log::Info, "", fmt::format("\"{}\": {}", set->name(), why));
			reportMessage(Log::Error, "Not saved: " + lostPixelsMessage(lost, *set));
			return false;
		}
	}
	// Frames that live on the GPU alone (a sweep's frames in the views'
	// layers) are read back to be written; they leave memory again after
	// the writing, so that a save does not leave the recording held twice.
	std::vector<SharedImage*> onGpuOnly;
	for (SharedImageSet* set : sets)
		for (int i = 0; i < set->size(); ++i)
			if (SharedImage* image = set->get(i); image && !image->isMemValid() && image->isGlValid())
				onGpuOnly.push_back(image);
	// (In the window blocks of a frame's size have pages of their own, which
	// go back to the system as the frames let go: host/main.cpp.)
	const auto releaseReadBack = [&onGpuOnly] {
		for (SharedImage* image : onGpuOnly)
			image->releaseMem();
	};
	try
	{
		DataFiles::save(data, path);
	}
	catch (const std::exception& e)
	{
		releaseReadBack();
		reportMessage(Log::Error, fmt::format("Not saved: {}", e.what()));
		return false;
	}
	releaseReadBack();
	m_lastSaveFolder = std::filesystem::absolute(std::filesystem::path(path)).parent_path().string();
	// A picture holds one frame of what it shows, and nothing of its place:
	// the data stays unsaved.
	if (extension == ".png")
	{
		const SharedImageSet* set = sets.size() == 1 ? sets.front() : nullptr;
		if (set && set->size() > 1)
			showStatusMessage(fmt::format("Saved frame {} of {} of \"{}\" as {}: a PNG picture holds one frame, the one shown; "
			                              "save as .tvf to keep them all.",
				set->focus() + 1, set->size(), set->name(), path), 0);
		else
			showStatusMessage(fmt::format("Saved {} (a picture of the frame).", path), 5000);
		return true;
	}
	// What the file holds counts as saved from now on: change notices that
	// the writing itself set off are taken in first, so that none comes
	// after and marks the item changed again.
	QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
	for (Data* item : data)
		markSaved(*item);
	showStatusMessage(fmt::format("Saved {}.", path), 5000);
	return true;
}

std::vector<Data*> MainWindow::unsavedData() const
{
	std::vector<Data*> unsaved;
	for (Data* data : m_model.data())
		if (m_unsaved.count(data))
			unsaved.push_back(data);
	return unsaved;
}

void MainWindow::markSaved(const Data& data) { m_unsaved.erase(&data); }

void MainWindow::markUnsaved(const Data* data, bool made)
{
	if (!m_model.contains(data))
		return;
	// Made in this session stays so until saved.
	m_unsaved.emplace(data, made);
}

void MainWindow::forget(const Data* data)
{
	m_unsaved.erase(data);
	if (auto found = m_changeWatches.find(data); found != m_changeWatches.end())
	{
		for (const std::shared_ptr<SignalConnection>& watch : found->second)
			watch->disconnect();
		m_changeWatches.erase(found);
	}
}

void MainWindow::watchForChanges(Data* data)
{
	if (m_changeWatches.count(data))
		return;
	// The signals may come from a thread that feeds frames: the record is
	// kept on the window's.
	auto changed = [this, data] {
		QMetaObject::invokeMethod(this, [this, data] { markUnsaved(data, false); });
	};
	std::vector<std::shared_ptr<SignalConnection>>& watches = m_changeWatches[data];
	watches.push_back(data->matrixChanged.connect([changed](Data*) { changed(); }));
	if (auto* set = dynamic_cast<SharedImageSet*>(data))
		watches.push_back(set->framesChanged.connect(changed));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
	if (!settleUnsavedWork())
	{
		event->ignore();
		return;
	}
	MainWindowBase::closeEvent(event);
}

bool MainWindow::settleUnsavedWork()
{
	// Changes announced from other threads are recorded first.
	QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
	const std::vector<Data*> unsaved = unsavedData();
	if (unsaved.empty())
		return true;
	QStringList names;
	for (const Data* data : unsaved)
		names << tr("\u201c%1\u201d (%2)").arg(QString::fromStdString(data->name().empty() ? std::string("unnamed") : data->name()),
			m_unsaved.at(data) ? tr("made in this session") : tr("changed since it was read"));
	QMessageBox box(QMessageBox::Warning, tr("Quit"),
		unsaved.size() == 1 ? tr("%1 is not saved.").arg(names.front()) : tr("%1 items are not saved: %2.").arg(unsaved.size()).arg(names.join(", ")),
		QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
	box.setObjectName("quitQuestion");
	box.setInformativeText(unsaved.size() == 1 ? tr("Save it before quitting, quit and discard the changes, or stay?")
	                                           : tr("Save them before quitting (a file for each), quit and discard the changes, or stay?"));
	box.button(QMessageBox::Save)->setText(tr("Save..."));
	box.button(QMessageBox::Discard)->setText(tr("Discard and quit"));
	box.button(QMessageBox::Cancel)->setText(tr("Stay"));
	box.setDefaultButton(QMessageBox::Save);
	box.setEscapeButton(QMessageBox::Cancel);
	const int answer = box.exec();
	if (answer == QMessageBox::Discard)
		return true;
	if (answer != QMessageBox::Save)
		return false;
	for (Data* data : unsaved)
	{
		// Removed meanwhile (a panel closing with what it made).
		if (!m_model.contains(data))
			continue;
		selectData(DataList({data}));
		const QString file = SaveDialog(this, tr("Save \u201c%1\u201d").arg(QString::fromStdString(data->name())), suggestedSaveName(*data),
			tr("Native data file (*.tvf);;All files (*)"))
		                         .chooseFile();
		// Cancelled, or not written: the window stays with what is unsaved.
		// The item the dialog was for is written, whatever the selection
		// became while the dialog was open, and counts as saved at once.
		if (file.isEmpty() || !m_model.contains(data) || !saveData(DataList({data}), file.toStdString()))
			return false;
	}
	return true;
}

QString MainWindow::suggestedSaveName(const Data& data) const
{
	std::string stem = data.name().empty() ? std::string("data") : data.name();
	for (char& c : stem)
		if (c == '/' || c == '\\' || c == ':')
			c = '_';
	const std::filesystem::path folder = m_lastSaveFolder.empty() ? std::filesystem::current_path() : std::filesystem::path(m_lastSaveFolder);
	return QString::fromStdString((folder / (stem + ".tvf")).string());
}

void MainWindow::saveAsDialog()
{
	if (selectedData().empty())
	{
		reportMessage(Log::Warning, "Nothing is selected: select the data to save in the data list first.");
		return;
	}
	// Where the user saved last, under the data's name.
	const QString start = selectedData().size() == 1 ? suggestedSaveName(*selectedData().at(0))
	                                                  : QString::fromStdString(m_lastSaveFolder);
	const QString file =
		SaveDialog(this, tr("Save As"), start, tr("Native data file (*.tvf);;MetaImage (*.mha *.mhd);;DICOM (*.dcm);;PNG picture (*.png)"))
			.chooseFile();
	if (!file.isEmpty())
		saveSelection(file.toStdString());
}

}    // namespace Talvoren::Host
