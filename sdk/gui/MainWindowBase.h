#pragma once

#include "sdk/core/Progress.h"
#include "sdk/gui/AlgorithmPanelHost.h"
#include "sdk/lib/DataList.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

class QDockWidget;

namespace Talvoren {

class Algorithm;
class AlgorithmController;
class AnnotationModel;
class Controller;
class DataController;
class DataModel;
class SharedImageSet;

namespace GUI {
class DisplayWidgetMulti;
class StatusBarProgress;
}

/// What panels reach of the application: its data model, its display, the
/// selection, the open panels, the status bar and progress. It is also the
/// host the panels hand results to (`AlgorithmPanelHost`).
///
/// Selecting data shows it in the first view group and keeps the data
/// panels in step: every panel that a controller factory offers for the
/// selection is opened (set up with this window, then `init`), panels that
/// no longer fit are closed, and the open ones are told about the selection
/// and the data shown. Derived windows say where panels go.
class MainWindowBase : public QMainWindow, public AlgorithmPanelHost
{
	Q_OBJECT

public:
	explicit MainWindowBase(QWidget* parent = nullptr);
	~MainWindowBase() override;

	virtual DataModel& dataModel() = 0;
	virtual GUI::DisplayWidgetMulti& display() = 0;

	const DataList& selectedData() const { return m_selected; }
	/// Data the model does not hold is left out.
	void selectData(const DataList& data);

	/// The annotations drawn on the data (its display owns them: they go after
	/// the panels, with the views).
	AnnotationModel& annotationModel();

	/// Bits of the flag word: switches of the window's behaviour that a panel
	/// may turn off while it rearranges the selection itself.
	enum Flag : int
	{
		/// Selecting data opens and closes the data panels that fit it (the
		/// open ones hear of every selection either way).
		DataPanelsFollowSelection = 1,
		/// An empty selection leaves the views as they are (clicking beside
		/// the data list's rows would otherwise blank them); without it the
		/// first view group shows exactly the selection.
		EmptySelectionKeepsViews = 2,
	};
	int flags() const { return m_flags; }
	void setFlags(int flags) { m_flags = flags; }

	/// The open data panel of that full name ("Ultrasound;Sweep Display"),
	/// short name ("Sweep Display") or title; null when none is open.
	DataController* dataController(const std::string& name) const;
	std::vector<DataController*> dataControllers() const;

	/// Shows a panel in the panel area and takes it over; a panel that is no
	/// widget is only kept. The title is shown above it.
	void addController(Controller* controller, const std::string& title = {});
	/// Takes the panel out of the panel area and deletes it; false when unknown.
	bool removeController(Controller* controller);
	/// Takes the panel out of the panel area and hands it back to the caller,
	/// who owns it again (a widget has no parent then); false when unknown.
	bool releaseController(Controller* controller);

	/// Keeps the algorithm and, with `createController`, opens its panel (the
	/// factories' panel, or the generic one: the I/O panel for an I/O
	/// algorithm). Returns the panel, if any. A panel that cannot be made
	/// (its factory or `init` throws) is logged as an error, and the
	/// algorithm is dropped: null is returned.
	Controller* addAlgorithm(std::unique_ptr<Algorithm> algorithm, bool createController = true);
	std::vector<Algorithm*> algorithms() const;
	/// The kept algorithms that work on the data: those selected on it at
	/// their creation, or that would not survive its deletion; in the order
	/// they were added.
	std::vector<Algorithm*> algorithmsOn(const Data& data) const;
	/// The open panel of a kept algorithm, or null (none shown, or not kept).
	AlgorithmController* controllerOf(const Algorithm* algorithm) const;
	/// The open panel of the kept algorithm registered under that id (the
	/// last opened when several are), or null.
	AlgorithmController* algorithmController(const std::string& id) const;

	/// After an algorithm moved the data: its focus frame is selected again,
	/// so that views and panels following the selection take the new poses,
	/// and the window's views (when there is a window) are redrawn.
	static void showMovedData(MainWindowBase* window, SharedImageSet& data);

	/// Docks a panel's tool window (an optimisation dialog) beside the views,
	/// where it hides neither them nor the panels: it gets a dock of its own,
	/// shown and hidden with the window and deleted with it; closing the dock
	/// hides the window (a dialog is rejected, as closing it would).
	void dockToolWindow(QWidget* tool);
	/// The docks of the tool windows, in the order docked.
	std::vector<QDockWidget*> toolDocks() const;

	/// The reporter that shows progress in the status bar.
	Progress& progress();

	void hideData(const Data& data, int viewFilter) override;
	void addData(OwningDataList data, const std::string& name, const std::string& group) override;
	void closeAlgorithm(AlgorithmController& panel, bool deleteAlgorithm) override;
	void showStatusMessage(const std::string& message, int timeoutMs) override;
	Progress* progressReporter() override { return &progress(); }

signals:
	/// The user's settings changed; panels read theirs again.
	void settingsChanged();
	void selectedDataChanged();

protected:
	/// Puts a panel widget into the window's panel area (the window owns it from then on).
	virtual void placeController(QWidget* panel) = 0;
	/// Puts the frame of a data panel (one that follows the selection) into
	/// the window; by default where the other panels go.
	virtual void placeDataController(QWidget* panel) { placeController(panel); }
	/// Adds a tool window's dock to the window; by default to the left dock
	/// area, as a tab beside the tool docks there before it.
	virtual void placeToolDock(QDockWidget* dock);
	/// Called when a tool window's dock is shown, so that the window can make
	/// room for it.
	virtual void toolDockShown(QDockWidget* dock) { (void)dock; }
	/// Call once the data model and display exist.
	void connectDataModel();
	/// Closes every panel and deletes the algorithms; derived windows call it
	/// first in their destructor, while display and data still exist.
	void closeAll();

private:
	struct OpenPanel
	{
		std::unique_ptr<Controller> owned;    // panels that are no widgets
		Controller* controller = nullptr;
		QWidget* frame = nullptr;             // the decorator holding the panel widget
		std::string name;                     // full name of a data panel
	};
	void updateDataControllers();
	void openAndCloseDataControllers();
	void dataAboutToBeRemoved(Data* data);
	void insertPanel(Controller* controller, const std::string& title, const std::string& name);

	DataList m_selected;
	std::vector<OpenPanel> m_panels;
	std::vector<std::unique_ptr<Algorithm>> m_algorithms;
	GUI::StatusBarProgress* m_progress = nullptr;    // owned by the status bar
	std::vector<QPointer<QDockWidget>> m_toolDocks;
	std::shared_ptr<SignalConnection> m_removalConnection;
	int m_flags = DataPanelsFollowSelection;
};

}    // namespace Talvoren
