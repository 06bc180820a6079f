#pragma once

#include "sdk/gui/DataModel.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/AlgorithmFactory.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QCloseEvent;
class QDockWidget;
class QMenu;
class QVBoxLayout;

namespace Talvoren {
class SharedImageSet;
class SignalConnection;
}

namespace Talvoren::Host {

class DataListWidget;

/// The main window of the desktop application (`talvoren gui`): the data
/// list in a dock on the left, the display with its view group in the
/// middle, algorithm panels in the dock "Algorithms" and data panels in the
/// dock "Data panels" on the right (two tabs of one column, as wide as the
/// widest panel asks), messages and progress in the status bar.
///
/// The menu "Algorithms" lists every algorithm the factories offer under
/// its menu path; those whose path begins with "IO;" are listed under
/// File > Import instead. An entry is enabled exactly when its algorithm
/// accepts the selected data; an importer is offered on no data, so that a
/// selection never keeps a user from importing. Results of an algorithm join the data list
/// and are shown; a panel that asks to close is closed once its signal has
/// returned to it. Edit > Remove (the data list's context menu and Delete
/// key too) takes the selected data out of the list.
class MainWindow : public MainWindowBase
{
	Q_OBJECT

public:
	explicit MainWindow(QWidget* parent = nullptr);
	~MainWindow() override;

	DataModel& dataModel() override { return m_model; }
	GUI::DisplayWidgetMulti& display() override { return *m_display; }
	DataListWidget& dataList() const { return *m_dataList; }

	/// Reads a file as File > Open does: its data joins the list and is
	/// selected. False, with a message and nothing added, when it cannot be read.
	bool openFile(const std::string& path);
	/// A level-3 message for each frame-based cloud of `loaded` (read from
	/// `path`) that lacks its frames, which no view can then draw.
	void warnOfUnplacedClouds(const OwningDataList& loaded, const std::string& path);
	/// Writes the selected data as File > Save As does; false with a message.
	/// A format that would lose what the data holds (the poses of a tracked
	/// sweep in a MetaImage) is refused; a PNG picture of a set of several
	/// frames holds the focus frame, and the status line says which.
	bool saveSelection(const std::string& path);
	/// The folder File > Save As opens in: where the user last saved (empty
	/// before the first save).
	const std::string& lastSaveFolder() const { return m_lastSaveFolder; }

	/// Data made (a result) or changed (moved, cropped, its frames or poses
	/// changed) in this session and not saved since, in the data list's
	/// order. Data read from a file, by File > Open or an importer, is saved
	/// until it changes.
	std::vector<Data*> unsavedData() const;
	/// Data the caller read from a file as it is (the command line's files).
	void markSaved(const Data& data);
	/// Closing the window (File > Quit, Ctrl+Q, the window's close button)
	/// with unsaved data asks first: save each (a file dialog for each),
	/// discard, or stay. True when the window may close.
	bool settleUnsavedWork();
	/// Takes the selected data out of the data list and deletes it, as
	/// Edit > Remove (or Delete in the data list) does: the views stop
	/// showing it and panels working on it close. The number removed.
	int removeSelection();
	/// Edit > Remove, also the data list's context menu and Delete key.
	QAction* removeAction() const { return m_removeAction; }

	/// The menu entry of an algorithm id (under Algorithms or File > Import), or null.
	QAction* algorithmAction(const std::string& id) const;
	QMenu* algorithmsMenu() const { return m_algorithmsMenu; }
	QMenu* importMenu() const { return m_importMenu; }
	/// Creates the algorithm on the data with its panel, as its menu entry
	/// does on the selection. Null, with a message, for an unknown id, data
	/// the algorithm refuses or a panel that cannot be made.
	Controller* openAlgorithm(const std::string& id, const DataList& data);
	/// Makes sure the data panel (full or short name, or title) is open on
	/// the selection; null with a message when no factory offers it for it.
	DataController* openDataPanel(const std::string& name);

	/// Sizes and places the window so that it lies, frame and all, within
	/// `available` (a screen's area less its task bars): as large as the
	/// default 1280 × 800 where that fits, smaller where not, down to the
	/// window's minimum. The window does it itself with its screen's area
	/// when it is made and when it is first shown, on a real screen.
	void fitInto(const QRect& available);

	/// Shows a message in the status bar and logs it at the level.
	void reportMessage(int level, const std::string& message);
	/// The level-3-and-above messages shown so far (newest last), for the
	/// status bar's history and for tests.
	const std::vector<std::string>& messages() const { return m_messages; }

	/// Shows the window and processes events until every view shown has a
	/// size; false after `timeoutMs` without that.
	bool waitForLayout(int timeoutMs);
	/// Processes events until every view shown has been drawn once and the
	/// window painted; false after `timeoutMs` without that.
	bool waitForFirstPaint(int timeoutMs);
	/// Whether every view shown has been drawn at least once.
	bool viewsDrawn();

	/// Images of the items whose pixels were left in their file (read
	/// through DataFiles::loadForViews) are read once every view
	/// shown has drawn again, or after half a minute: the frames a view took
	/// to the GPU meanwhile were read one by one and are not read again; the
	/// rest no longer depends on the file. A file written into since is
	/// reported, naming the item.
	void readPixelsLeftInFiles(std::vector<Data*> items);

	void addData(OwningDataList data, const std::string& name, const std::string& group) override;
	void closeAlgorithm(AlgorithmController& panel, bool deleteAlgorithm) override;

public slots:
	void openFileDialog();
	void saveAsDialog();
	void openSettings();

private slots:
	void onPanelComputed(int status);
	void onPanelCloseRequested();

protected:
	void showEvent(QShowEvent* event) override;
	void closeEvent(QCloseEvent* event) override;
	bool eventFilter(QObject* watched, QEvent* event) override;
	void placeController(QWidget* panel) override;
	void placeDataController(QWidget* panel) override;
	/// Tool windows (a panel's optimisation dialog) go below the data list,
	/// which needs little height, as tabs of one another.
	void placeToolDock(QDockWidget* dock) override;
	void toolDockShown(QDockWidget* dock) override;

private:
	struct Entry
	{
		QAction* action = nullptr;
		AlgorithmFactory::Descriptor descriptor;
		/// Listed under File > Import: reads files, whatever is selected.
		bool import = false;
	};
	void buildMenus();
	QMenu* submenu(QMenu* root, const std::vector<std::string>& path);
	void updateActions();
	/// Hands the results of a panel's algorithm to the data list; their names.
	std::vector<std::string> collectResults(Algorithm* algorithm);
	void watchPanel(Controller* panel);
	/// From now on a change of the data marks it unsaved.
	void watchForChanges(Data* data);
	void markUnsaved(const Data* data, bool made);
	void forget(const Data* data);
	/// Reads the pixels still left in the files of the items now.
	void readPixelsLeftNow(const std::vector<Data*>& items);
	/// The status line for `failed` images of `set` whose pixels could not
	/// be read from their file.
	static std::string lostPixelsMessage(int failed, const SharedImageSet& set);
	/// Writes `data` into `path` as saveSelection does and marks what was
	/// written saved (a PNG picture does not count); false with a message.
	bool saveData(const DataList& data, const std::string& path);
	/// Where a Save As dialog starts for the data: the last folder saved
	/// to (else the working folder), the data's name, ".tvf".
	QString suggestedSaveName(const Data& data) const;
	QVBoxLayout* panelColumn(QDockWidget* dock);
	/// Hides a panel dock whose last panel closed.
	void hideEmptyPanelDocks();
	/// Sizes the panel column (the dock shown of the two) to what its panels
	/// ask for, within limits.
	void fitPanelDock(QDockWidget* dock);
	/// The width of the left column: the data list and the tool windows below it.
	int leftColumnWidth() const;
	/// Gives a shown tool dock the left column's height but the data list's share.
	void fitToolDock(QDockWidget* dock);
	/// Scrolls the panel column of the dock so that the panel (its frame)
	/// shows, its top first where it is taller than the column.
	void scrollToPanel(QDockWidget* dock, QWidget* panel);
	/// The available area of the window's screen; empty where the platform
	/// has no screen of its own (offscreen pictures keep the default size).
	QRect availableScreenArea() const;

	/// Widths (pixels) of the data list and, at least, of a panel dock.
	static constexpr int kListWidth = 264;
	static constexpr int kPanelMinimumWidth = 300;
	/// The width a panel column leaves each view group, where its panels allow.
	static constexpr int kViewMinimumWidth = 300;
	/// Height (pixels) the data list keeps above a tool window, and the
	/// widest the left column grows for one.
	static constexpr int kListHeightBesideTool = 110;
	static constexpr int kToolMaximumWidth = 320;
	/// The size the window opens at where the screen has room for it.
	static constexpr int kDefaultWidth = 1280;
	static constexpr int kDefaultHeight = 800;

	DataModel m_model;
	GUI::DisplayWidgetMulti* m_display = nullptr;
	DataListWidget* m_dataList = nullptr;
	QDockWidget* m_listDock = nullptr;
	QDockWidget* m_algorithmDock = nullptr;
	QDockWidget* m_dataPanelDock = nullptr;
	QVBoxLayout* m_algorithmPanels = nullptr;
	QVBoxLayout* m_dataPanels = nullptr;
	QMenu* m_fileMenu = nullptr;
	QMenu* m_editMenu = nullptr;
	QAction* m_removeAction = nullptr;
	QMenu* m_importMenu = nullptr;
	QMenu* m_algorithmsMenu = nullptr;
	std::vector<Entry> m_entries;
	std::vector<std::string> m_messages;
	int m_logSink = -1;
	bool m_shown = false;
	/// Unsaved data: true for data made in this session, false for data changed.
	std::map<const Data*, bool> m_unsaved;
	std::map<const Data*, std::vector<std::shared_ptr<SignalConnection>>> m_changeWatches;
	std::shared_ptr<SignalConnection> m_forgetConnection;
	/// Above 0 while data read from files joins the list.
	int m_readingFiles = 0;
	std::string m_lastSaveFolder;
};

}    // namespace Talvoren::Host
