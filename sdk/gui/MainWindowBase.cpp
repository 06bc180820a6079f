#include "sdk/gui/MainWindowBase.h"

#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/IoController.h"
#include "sdk/gui/LightweightController.h"
#include "sdk/gui/PlatformControllerFactory.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/StatusBarProgress.h"
#include "sdk/gui/TrackedSharedImageSetProperties.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointCorrAlgorithm.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"

#include <QDialog>
#include <QDockWidget>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QStatusBar>

#include <algorithm>
#include <functional>
#include <typeinfo>

namespace Talvoren {

namespace {

/// Keeps a tool window's dock in step with the window: shown when the window
/// is, hidden when it is, titled as it is; closing the dock closes the window.
class ToolDockFollower : public QObject
{
public:
	ToolDockFollower(QWidget* tool, QDockWidget* dock, std::function<void(QDockWidget*)> shown)
	    : QObject(tool)
	    , m_tool(tool)
	    , m_dock(dock)
	    , m_shown(std::move(shown))
	{
		tool->installEventFilter(this);
		dock->installEventFilter(this);
	}

	bool eventFilter(QObject* watched, QEvent* event) override
	{
		if (!m_dock)
			return false;
		if (watched == m_tool)
		{
			// Sent when the window itself is shown or hidden, whether or not its dock is.
			if (event->type() == QEvent::ShowToParent && m_dock->isHidden())
			{
				m_dock->show();
				m_dock->raise();
				m_shown(m_dock);
			}
			else if (event->type() == QEvent::HideToParent)
				m_dock->hide();
			else if (event->type() == QEvent::WindowTitleChange)
				m_dock->setWindowTitle(m_tool->windowTitle());
		}
		else if (watched == m_dock && event->type() == QEvent::Close && !m_tool->isHidden())
		{
			if (auto* dialog = qobject_cast<QDialog*>(m_tool))
				dialog->reject();
			else
				m_tool->hide();
		}
		return false;
	}

private:
	QWidget* m_tool;
	QPointer<QDockWidget> m_dock;
	std::function<void(QDockWidget*)> m_shown;
};

}    // namespace

namespace {

// The window whose annotations the point-correspondence registration reads
// (the last one opened); the reader asks it at the time of reading.
MainWindowBase* s_annotationWindow = nullptr;

std::vector<Eigen::Vector3d> mainWindowPointAnnotations(const Data& data)
{
	std::vector<Eigen::Vector3d> points;
	if (!s_annotationWindow)
		return points;
	for (InteractiveObject* annotation : s_annotationWindow->annotationModel().getAnnotations(&data, true))
		if (const auto* point = dynamic_cast<const GlPoint*>(annotation ? annotation->object() : nullptr); point && !point->points().empty())
			points.push_back(point->points().front());
	return points;
}

}    // namespace

MainWindowBase::MainWindowBase(QWidget* parent)
    : QMainWindow(parent)
{
	m_progress = new GUI::StatusBarProgress(statusBar());
	s_annotationWindow = this;
	PointCorrAlgorithm::setAnnotationReader(mainWindowPointAnnotations);
	// Plug-in panels ask the registry for the panels of platform algorithms they hold.
	PlatformControllerFactory::install();
}

MainWindowBase::~MainWindowBase()
{
	if (s_annotationWindow == this)
	{
		s_annotationWindow = nullptr;
		PointCorrAlgorithm::setAnnotationReader(nullptr);
	}
	closeAll();
}

void MainWindowBase::connectDataModel()
{
	m_removalConnection = dataModel().aboutToBeRemoved.connect([this](Data* data) { dataAboutToBeRemoved(data); });
}

void MainWindowBase::closeAll()
{
	while (!m_panels.empty())
		removeController(m_panels.back().controller);
	m_algorithms.clear();
	if (m_removalConnection)
		m_removalConnection->disconnect();
	m_removalConnection.reset();
}

void MainWindowBase::selectData(const DataList& data)
{
	DataList selected;
	for (Data* d : data)
		if (dataModel().contains(d) && std::find(selected.begin(), selected.end(), d) == selected.end())
			selected.add(d);
	m_selected = selected;
	GUI::ViewGroup* group = display().viewGroup(0);
	if (group && (!selected.empty() || !(m_flags & EmptySelectionKeepsViews)))
		group->setVisibleData(selected.items());
	updateDataControllers();
	emit selectedDataChanged();
}

void MainWindowBase::dataAboutToBeRemoved(Data* data)
{
	if (std::find(m_selected.begin(), m_selected.end(), data) != m_selected.end())
	{
		std::vector<Data*> rest = m_selected.items();
		std::erase(rest, data);
		selectData(DataList(rest));
	}
	// Views of other groups may show it too: none keeps it past this point.
	hideData(*data, GUI::DisplayWidgetMulti::AnyView);
	// An algorithm made on the data would work on freed memory at its next
	// run (a panel's preview, a button): it goes with its panel, now, while
	// the data is still whole, since an algorithm may take back what it
	// attached to the data as it ends (the calibration its masks). Removal
	// comes from the data list or a menu, not from the panel's own slot, so
	// the panel need not wait for one to return. A copy: closing a panel
	// may close others (the panels it opened).
	std::vector<Algorithm*> ending;
	for (const auto& algorithm : m_algorithms)
		if (!algorithm->survivesDataDeletion(data))
			ending.push_back(algorithm.get());
	for (Algorithm* algorithm : ending)
	{
		// Gone already with a panel closed before it.
		if (std::none_of(m_algorithms.begin(), m_algorithms.end(), [&](const auto& owned) { return owned.get() == algorithm; }))
			continue;
		AlgorithmController* shown = nullptr;
		for (const OpenPanel& panel : m_panels)
			if (auto* controller = dynamic_cast<AlgorithmController*>(panel.controller); controller && controller->algorithm() == algorithm)
				shown = controller;
		if (shown)
			MainWindowBase::closeAlgorithm(*shown, true);
		else
			std::erase_if(m_algorithms, [&](const auto& owned) { return owned.get() == algorithm; });
	}
}

void MainWindowBase::updateDataControllers()
{
	if (m_flags & DataPanelsFollowSelection)
		openAndCloseDataControllers();
	const DataList visible(display().visibleData());
	for (DataController* panel : dataControllers())
	{
		panel->onSelectedDataChanged(m_selected);
		panel->onVisibleDataChanged(visible);
	}
	// Algorithm panels follow the selection too (an outline shown only over
	// the data the algorithm works on). A copy: a panel may close another.
	std::vector<Controller*> open;
	for (const OpenPanel& panel : m_panels)
		open.push_back(panel.controller);
	for (Controller* controller : open)
	{
		if (std::none_of(m_panels.begin(), m_panels.end(), [&](const OpenPanel& p) { return p.controller == controller; }))
			continue;
		if (auto* panel = dynamic_cast<AlgorithmController*>(controller))
		{
			panel->onSelectedDataChanged(m_selected);
			panel->onVisibleDataChanged(visible);
		}
	}
}

void MainWindowBase::openAndCloseDataControllers()
{
	std::vector<std::string> wanted;
	for (AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
		for (const std::string& name : factory->compatibleDataControllers(m_selected))
			if (std::find(wanted.begin(), wanted.end(), name) == wanted.end())
				wanted.push_back(name);
	// Panels that no longer fit the selection close.
	std::vector<Controller*> stale;
	for (const OpenPanel& panel : m_panels)
		if (!panel.name.empty() && std::find(wanted.begin(), wanted.end(), panel.name) == wanted.end())
			stale.push_back(panel.controller);
	for (Controller* controller : stale)
		removeController(controller);
	for (const std::string& name : wanted)
	{
		if (std::any_of(m_panels.begin(), m_panels.end(), [&](const OpenPanel& p) { return p.name == name; }))
			continue;
		for (AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
		{
			std::unique_ptr<DataController> created = factory->createDataController(m_selected, name);
			if (!created)
				continue;
			DataController* panel = created.get();
			panel->setMainWindowBase(this);
			// Handed over without the panel's own reaction: `init` follows.
			if (auto* lightweight = dynamic_cast<LightweightController*>(panel))
				lightweight->LightweightController::setDisplay(&display());
			insertPanel(created.release(), panel->title(), name);
			panel->init();
			break;
		}
	}
}

DataController* MainWindowBase::dataController(const std::string& name) const
{
	for (const OpenPanel& panel : m_panels)
	{
		auto* data = dynamic_cast<DataController*>(panel.controller);
		if (!data)
			continue;
		if ((!panel.name.empty() && (panel.name == name || AlgorithmUtils::parseAlgorithmName(panel.name) == name)) ||
		    (!data->title().empty() && data->title() == name))
			return data;
	}
	return nullptr;
}

std::vector<DataController*> MainWindowBase::dataControllers() const
{
	std::vector<DataController*> panels;
	for (const OpenPanel& panel : m_panels)
		if (auto* data = dynamic_cast<DataController*>(panel.controller))
			panels.push_back(data);
	return panels;
}

void MainWindowBase::addController(Controller* controller, const std::string& title) { insertPanel(controller, title, {}); }

void MainWindowBase::insertPanel(Controller* controller, const std::string& title, const std::string& name)
{
	if (!controller || std::any_of(m_panels.begin(), m_panels.end(), [&](const OpenPanel& p) { return p.controller == controller; }))
		return;
	OpenPanel panel;
	panel.controller = controller;
	panel.name = name;
	controller->setMainWindowBase(this);
	if (auto* widget = dynamic_cast<QWidget*>(controller))
	{
		QString shown = QString::fromStdString(title);
		if (shown.isEmpty())
			if (auto* generic = dynamic_cast<DefaultAlgorithmController*>(controller))
				shown = generic->title();
		// A panel that names itself nowhere is headed by its algorithm's
		// menu name, so that the column says which panel is which.
		if (shown.isEmpty())
			if (auto* algorithmPanel = dynamic_cast<AlgorithmController*>(controller); algorithmPanel && algorithmPanel->algorithm())
				shown = QString::fromStdString(algorithmPanel->algorithm()->factoryInfo().name);
		auto* frame = new DefaultControllerDecorator(widget, shown);
		controller->setDecorator(frame);
		// The panels sit in a scrolled column: the wheel scrolls it rather
		// than changing a setting it passes over.
		QtHelpers::ignoreWheelUnlessFocused(frame);
		panel.frame = frame;
		if (name.empty())
			placeController(frame);
		else
			placeDataController(frame);
	}
	else
		panel.owned.reset(controller);
	m_panels.push_back(std::move(panel));
}

bool MainWindowBase::removeController(Controller* controller)
{
	auto it = std::find_if(m_panels.begin(), m_panels.end(), [&](const OpenPanel& p) { return p.controller == controller; });
	if (it == m_panels.end())
		return false;
	OpenPanel panel = std::move(*it);
	m_panels.erase(it);
	// The frame owns the panel widget (its Qt child).
	delete panel.frame;
	panel.owned.reset();
	return true;
}

bool MainWindowBase::releaseController(Controller* controller)
{
	auto it = std::find_if(m_panels.begin(), m_panels.end(), [&](const OpenPanel& p) { return p.controller == controller; });
	if (it == m_panels.end())
		return false;
	OpenPanel panel = std::move(*it);
	m_panels.erase(it);
	if (auto* widget = dynamic_cast<QWidget*>(controller))
	{
		// Out of the frame first: deleting the frame would take its child along.
		widget->hide();
		widget->setParent(nullptr);
	}
	controller->setDecorator(nullptr);
	delete panel.frame;
	(void)panel.owned.release();
	return true;
}

Controller* MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm, bool createController)
{
	if (!algorithm)
		return nullptr;
	Algorithm* kept = algorithm.get();
	m_algorithms.push_back(std::move(algorithm));
	if (!createController)
		return nullptr;
	AlgorithmController* shown = nullptr;
	try
	{
		std::unique_ptr<AlgorithmController> panel = FactoryRegistry::get().createAlgorithmController(kept);
		// The platform's own properties algorithm gets the platform's panel
		// unless a plug-in offers one (for its own kind of sets).
		if (auto* properties = dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(kept);
			!panel && properties && typeid(*properties) == typeid(TrackedSharedImageSetPropertiesAlgorithm))
			panel = std::make_unique<TrackedSharedImageSetProperties>(properties);
		if (!panel && dynamic_cast<IoAlgorithm*>(kept))
			panel = std::make_unique<IoController>(kept);
		if (!panel)
			panel = std::make_unique<DefaultAlgorithmController>(kept);
		shown = panel.get();
		shown->setMainWindowBase(this);
		insertPanel(panel.release(), {}, {});
		shown->init();
		// The connection belongs to the panel and ends with it.
		kept->parameterChanged.connect(shown, [shown](ParameterBase*) { shown->onAlgorithmParametersChanged(); });
		kept->outputChanged.connect(shown, [shown] { shown->onAlgorithmOutputChanged(); });
		return shown;
	}
	catch (const std::exception& e)
	{
		// A faulty panel must not take the application down with it.
		const std::string& name = kept->factoryInfo().name;
		Log::logf(Log::Error, "", "The panel of {} could not be opened: {}", name.empty() ? std::string("the algorithm") : name, e.what());
	}
	if (shown)
		removeController(shown);
	std::erase_if(m_algorithms, [&](const auto& owned) { return owned.get() == kept; });
	return nullptr;
}

std::vector<Algorithm*> MainWindowBase::algorithms() const
{
	std::vector<Algorithm*> list;
	for (const auto& algorithm : m_algorithms)
		list.push_back(algorithm.get());
	return list;
}

std::vector<Algorithm*> MainWindowBase::algorithmsOn(const Data& data) const
{
	std::vector<Algorithm*> list;
	for (const auto& algorithm : m_algorithms)
		if (!algorithm->survivesDataDeletion(&data))
			list.push_back(algorithm.get());
	return list;
}

AlgorithmController* MainWindowBase::controllerOf(const Algorithm* algorithm) const
{
	if (!algorithm || std::none_of(m_algorithms.begin(), m_algorithms.end(), [&](const auto& a) { return a.get() == algorithm; }))
		return nullptr;
	for (auto it = m_panels.rbegin(); it != m_panels.rend(); ++it)
		if (auto* panel = dynamic_cast<AlgorithmController*>(it->controller); panel && panel->algorithm() == algorithm)
			return panel;
	return nullptr;
}

AlgorithmController* MainWindowBase::algorithmController(const std::string& id) const
{
	for (auto it = m_panels.rbegin(); it != m_panels.rend(); ++it)
		if (auto* panel = dynamic_cast<AlgorithmController*>(it->controller))
			if (panel->algorithm() && panel->algorithm()->factoryInfo().id == id &&
			    std::any_of(m_algorithms.begin(), m_algorithms.end(), [&](const auto& a) { return a.get() == panel->algorithm(); }))
				return panel;
	return nullptr;
}

AnnotationModel& MainWindowBase::annotationModel() { return display().annotationModel(); }

void MainWindowBase::showMovedData(MainWindowBase* window, SharedImageSet& data)
{
	Selection selection = data.selection();
	selection.setFocus(data.focus());
	data.setSelection(selection);
	if (window)
		window->display().update();
}

Progress& MainWindowBase::progress() { return *m_progress; }

void MainWindowBase::hideData(const Data& data, int viewFilter) { display().hideData(&data, viewFilter); }

void MainWindowBase::addData(OwningDataList data, const std::string& name, const std::string& group)
{
	for (std::unique_ptr<Data>& item : data.extractAll())
		dataModel().add(std::move(item), name, group);
}

void MainWindowBase::closeAlgorithm(AlgorithmController& panel, bool deleteAlgorithm)
{
	Algorithm* algorithm = panel.algorithm();
	removeController(&panel);
	if (deleteAlgorithm)
		std::erase_if(m_algorithms, [&](const auto& owned) { return owned.get() == algorithm; });
}

void MainWindowBase::dockToolWindow(QWidget* tool)
{
	if (!tool)
		return;
	auto* dock = new QDockWidget(tool->windowTitle(), this);
	dock->setObjectName(QString("toolDock%1").arg(m_toolDocks.size()));
	// The window becomes a widget of the dock, hidden until it is shown.
	const bool shown = tool->isVisible();
	tool->setWindowFlags(Qt::Widget);
	dock->setWidget(tool);
	dock->hide();
	placeToolDock(dock);
	m_toolDocks.push_back(dock);
	new ToolDockFollower(tool, dock, [this](QDockWidget* d) { toolDockShown(d); });
	connect(tool, &QObject::destroyed, dock, &QObject::deleteLater);
	if (shown)
		tool->show();
	else
		tool->hide();
}

std::vector<QDockWidget*> MainWindowBase::toolDocks() const
{
	std::vector<QDockWidget*> docks;
	// A dock whose window is gone waits for its deferred deletion: it counts no more.
	for (const QPointer<QDockWidget>& dock : m_toolDocks)
		if (dock && dock->widget())
			docks.push_back(dock.data());
	return docks;
}

void MainWindowBase::placeToolDock(QDockWidget* dock)
{
	const std::vector<QDockWidget*> before = toolDocks();
	addDockWidget(Qt::LeftDockWidgetArea, dock);
	if (!before.empty())
		tabifyDockWidget(before.back(), dock);
}

void MainWindowBase::showStatusMessage(const std::string& message, int timeoutMs)
{
	statusBar()->showMessage(QString::fromStdString(message), std::max(timeoutMs, 0));
}

}    // namespace Talvoren
