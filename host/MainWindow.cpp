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
#include <map>

namespace Talvoren::Host {

namespace {

std::vector<std::string> splitPath(const std::string& path)
{
	std::vector<std::string> parts;
	size_t start = 0;
	while (true)
	{
		const size_t end = path.find(';', start);
		parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
		if (end == std::string::npos)
			return parts;
		start = end + 1;
	}
}

/// A compatibility test that throws refuses: one odd test must not take the menu down.
bool accepts(const AlgorithmFactory::Descriptor& descriptor, const DataList& data)
{
	if (!descriptor.isCompatible)
		return false;
	try
	{
		return descriptor.isCompatible(data);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Diagnostic, "", "The compatibility test of {} failed: {}", descriptor.id, e.what());
		return false;
	}
}

}    // namespace

MainWindow::MainWindow(QWidget* parent)
    : MainWindowBase(parent)
{
	setObjectName("mainWindow");
	setWindowTitle("Talvoren");
	// The platform's own algorithms are offered whoever opens the window.
	PlatformAlgorithmFactory::install();
	// Panels make GPU images as they open, views draw later: whichever asks
	// first gets the window's context.
	GL::ContextManager::get().makeCurrentOnFirstUse("Host", "No OpenGL context is available; views and GPU algorithms will fail.");
	m_display = new GUI::DisplayWidgetMulti(this);
	setCentralWidget(m_display);
	connectDataModel();
	m_forgetConnection = m_model.aboutToBeRemoved.connect([this](Data* data) { forget(data); });
	setFlags(flags() | EmptySelectionKeepsViews);

	auto* listDock = new QDockWidget(tr("Data"), this);
	listDock->setObjectName("dataDock");
	m_listDock = listDock;
	m_dataList = new DataListWidget(*this, listDock);
	listDock->setWidget(m_dataList);
	addDockWidget(Qt::LeftDockWidgetArea, listDock);

	m_algorithmDock = new QDockWidget(tr("Algorithms"), this);
	m_algorithmDock->setObjectName("algorithmDock");
	m_algorithmPanels = panelColumn(m_algorithmDock);
	addDockWidget(Qt::RightDockWidgetArea, m_algorithmDock);
	m_dataPanelDock = new QDockWidget(tr("Data panels"), this);
	m_dataPanelDock->setObjectName("dataPanelDock");
	m_dataPanels = panelColumn(m_dataPanelDock);
	addDockWidget(Qt::RightDockWidgetArea, m_dataPanelDock);
	// One above the other, each panel would get half the height and its
	// buttons would fall below the fold: the two docks share the column as tabs.
	tabifyDockWidget(m_algorithmDock, m_dataPanelDock);
	// The panel docks appear with their first panel, so that the views have
	// the room until then.
	m_algorithmDock->hide();
	m_dataPanelDock->hide();

	buildMenus();
	connect(this, &MainWindowBase::selectedDataChanged, this, &MainWindow::updateActions);
	updateActions();

	// Warnings and errors from anywhere reach the user in the status bar;
	// the sink may be called on any thread, the bar is touched on its own.
	m_logSink = Log::addSink(
		[this](const Log::Entry& entry) {
			const std::string text = entry.message;
			QMetaObject::invokeMethod(this, [this, text] {
				m_messages.push_back(text);
				showStatusMessage(text, 0);
			});
		},
		Log::Warning);
	resize(kDefaultWidth, kDefaultHeight);
	if (const QRect available = availableScreenArea(); !available.isEmpty())
		fitInto(available);
	resizeDocks({listDock}, {kListWidth}, Qt::Horizontal);
}

QRect MainWindow::availableScreenArea() const
{
	// The offscreen platform's screen is a stand-in of 800 × 600: a picture
	// taken there shows the window at its own size.
	if (QGuiApplication::platformName() == "offscreen")
		return {};
	const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
	return screen ? screen->availableGeometry() : QRect();
}

void MainWindow::fitInto(const QRect& available)
{
	if (available.isEmpty())
		return;
	// The frame the window system puts around the window is known once it
	// is shown; before that it counts as none.
	const QRect frame = frameGeometry();
	const QRect inner = geometry();
	const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(), frame.bottom() - inner.bottom());
	const QSize room = available.size().shrunkBy(margins);
	const QSize wanted = QSize(kDefaultWidth, kDefaultHeight).boundedTo(room).expandedTo(minimumSizeHint().boundedTo(room));
	if (size() != wanted)
		resize(wanted);
	// Moved in where it reaches beyond the area: left and top first.
	QPoint at = frameGeometry().topLeft();
	const QSize outer = wanted.grownBy(margins);
	at.setX(std::max(available.left(), std::min(at.x(), available.right() + 1 - outer.width())));
	at.setY(std::max(available.top(), std::min(at.y(), available.bottom() + 1 - outer.height())));
	if (at != frameGeometry().topLeft())
		move(at);
}

MainWindow::~MainWindow()
{
	Log::removeSink(m_logSink);
	// Data going with the window changes no record of what is unsaved.
	m_forgetConnection->disconnect();
	for (auto& [data, watches] : m_changeWatches)
		for (const std::shared_ptr<SignalConnection>& watch : watches)
			watch->disconnect();
	m_changeWatches.clear();
	// Panels refer to views and data, views to data: they go in that order.
	closeAll();
	delete m_dataList;
	delete takeCentralWidget();
	m_model.clear();
}

void MainWindow::showEvent(QShowEvent* event)
{
	MainWindowBase::showEvent(event);
	if (m_shown)
		return;
	m_shown = true;
	// Shown, the window has its frame (and perhaps another screen): it fits
	// the area again once the window system placed it.
	QTimer::singleShot(0, this, [this] {
		if (const QRect available = availableScreenArea(); !available.isEmpty() && !isMaximized() && !isFullScreen() &&
		                                                   !available.contains(frameGeometry()))
			fitInto(available);
	});
	for (QDockWidget* dock : toolDocks())
		fitToolDock(dock);
	// Data given before the window was laid out had its 3D cameras fitted to
	// a viewport of no particular shape; now the views have their sizes.
	for (GUI::ViewGroup* group : display().viewGroups())
		for (GUI::ImageView3D* view : group->volumeViews())
			if (const GUI::ViewWidget* widget = group->viewWidget(view); widget && !view->visibleData().empty())
			{
				view->glView().setViewport(Eigen::Vector4i(0, 0, widget->width(), widget->height()));
				view->frame(view->visibleData());
			}
}

QVBoxLayout* MainWindow::panelColumn(QDockWidget* dock)
{
	auto* scroll = new QScrollArea(dock);
	scroll->setWidgetResizable(true);
	auto* column = new QWidget(scroll);
	// A panel that closes (Cancel, or done) leaves its frame; the dock goes with the last one.
	column->installEventFilter(this);
	auto* layout = new QVBoxLayout(column);
	layout->addStretch(1);
	scroll->setWidget(column);
	dock->setWidget(scroll);
	dock->setMinimumWidth(kPanelMinimumWidth);
	return layout;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
	if (event->type() == QEvent::ChildRemoved)
		QTimer::singleShot(0, this, [this] { hideEmptyPanelDocks(); });
	return MainWindowBase::eventFilter(watched, event);
}

void MainWindow::hideEmptyPanelDocks()
{
	for (auto [dock, layout] : {std::pair{m_algorithmDock, m_algorithmPanels}, std::pair{m_dataPanelDock, m_dataPanels}})
	{
		bool shown = false;
		for (int i = 0; i < layout->count(); ++i)
			if (QWidget* panel = layout->itemAt(i)->widget(); panel && !panel->isHidden())
				shown = true;
		if (!shown && dock->isVisible())
			dock->hide();
	}
}

void MainWindow::placeController(QWidget* panel)
{
	m_algorithmPanels->insertWidget(m_algorithmPanels->count() - 1, panel);
	m_algorithmDock->show();
	m_algorithmDock->raise();
	fitPanelDock(m_algorithmDock);
	// A panel builds most of its form in `init`, after it is placed; a panel
	// below others is scrolled into view then.
	QTimer::singleShot(0, this, [this, guarded = QPointer<QWidget>(panel)] {
		fitPanelDock(m_algorithmDock);
		if (guarded)
			scrollToPanel(m_algorithmDock, guarded);
	});
}

void MainWindow::placeDataController(QWidget* panel)
{
	m_dataPanels->insertWidget(m_dataPanels->count() - 1, panel);
	m_dataPanelDock->show();
	// An algorithm panel asked for stays in front of the data panels.
	if (m_algorithmDock->isHidden())
		m_dataPanelDock->raise();
	fitPanelDock(m_dataPanelDock);
	QTimer::singleShot(0, this, [this, guarded = QPointer<QWidget>(panel)] {
		fitPanelDock(m_dataPanelDock);
		if (guarded)
			scrollToPanel(m_dataPanelDock, guarded);
	});
}

void MainWindow::scrollToPanel(QDockWidget* dock, QWidget* panel)
{
	auto* scroll = qobject_cast<QScrollArea*>(dock->widget());
	if (!scroll || !scroll->widget() || !scroll->widget()->isAncestorOf(panel) || panel->isHidden())
		return;
	// The column takes the panel's full height first.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
	QScrollBar* bar = scroll->verticalScrollBar();
	const int top = panel->mapTo(scroll->widget(), QPoint(0, 0)).y();
	const int bottom = top + panel->height();
	const int shownTop = bar->value();
	const int shownBottom = shownTop + scroll->viewport()->height();
	if (top >= shownTop && bottom <= shownBottom)
		return;
	const int margin = 4;
	const int value = panel->height() + 2 * margin > scroll->viewport()->height() ? top - margin : bottom + margin - scroll->viewport()->height();
	bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
}

void MainWindow::placeToolDock(QDockWidget* dock)
{
	const std::vector<QDockWidget*> before = toolDocks();
	if (before.empty())
		splitDockWidget(m_listDock, dock, Qt::Vertical);
	else
		tabifyDockWidget(before.back(), dock);
}

void MainWindow::toolDockShown(QDockWidget* dock)
{
	fitToolDock(dock);
	// Shown before the window was laid out, the docks have no heights yet.
	QTimer::singleShot(0, this, [this, guarded = QPointer<QDockWidget>(dock)] {
		if (guarded)
			fitToolDock(guarded);
	});
}

void MainWindow::fitToolDock(QDockWidget* dock)
{
	if (!isVisible() || !dock->isVisible())
		return;
	// The tool takes the column's height but what the data list needs, and
	// the column widens to the tool's width, within limits.
	const int column = std::clamp(dock->sizeHint().width(), kListWidth, kToolMaximumWidth);
	if (m_listDock->width() < column)
		resizeDocks({m_listDock}, {column}, Qt::Horizontal);
	const int height = m_listDock->height() + dock->height();
	if (height > 2 * kListHeightBesideTool)
		resizeDocks({m_listDock, dock}, {kListHeightBesideTool, height - kListHeightBesideTool}, Qt::Vertical);
	// The wider left column leaves the panels less.
	for (QDockWidget* panels : {m_algorithmDock, m_dataPanelDock})
		if (panels->isVisible())
			fitPanelDock(panels);
}

int MainWindow::leftColumnWidth() const
{
	if (m_listDock->isHidden())
		return 0;
	// A tool window shown below the list widens the column (fitToolDock),
	// perhaps only once the window lays its docks out again.
	int width = m_listDock->width();
	for (QDockWidget* dock : toolDocks())
		if (dock->isVisible())
			width = std::max(width, std::clamp(dock->sizeHint().width(), kListWidth, kToolMaximumWidth));
	return width;
}

void MainWindow::fitPanelDock(QDockWidget* dock)
{
	// The two panel docks are tabs of one column, as wide as the widest of
	// their panels asks (beside a vertical scroll bar) within limits: at
	// most three eighths of the window, and no more than leaves every view
	// group of the middle kViewMinimumWidth, so that the views keep a usable
	// size beside a wide panel. A panel's minimum still holds: no field is
	// cut, nothing scrolls sideways (a panel that can, stacks its fields).
	int wanted = 0;
	int needed = 0;
	for (QDockWidget* column : {m_algorithmDock, m_dataPanelDock})
	{
		auto* scroll = qobject_cast<QScrollArea*>(column->widget());
		if (column->isHidden() || !scroll || !scroll->widget())
			continue;
		const int besides = scroll->verticalScrollBar()->sizeHint().width() + 2 * scroll->frameWidth() + 8;
		wanted = std::max(wanted, scroll->widget()->sizeHint().width() + besides);
		needed = std::max(needed, scroll->widget()->minimumSizeHint().width() + besides);
	}
	if (wanted == 0)
		return;
	int groups = 0;
	for (GUI::ViewGroup* group : display().viewGroups())
		if (!group->isHidden())
			++groups;
	const int separators = 2 * style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, this);
	const int room = this->width() - leftColumnWidth() - std::max(groups, 1) * kViewMinimumWidth - separators;
	const int cap = std::max(kPanelMinimumWidth, std::min(this->width() * 3 / 8, room));
	const int width = std::max(std::clamp(wanted, kPanelMinimumWidth, cap), needed);
	// Both tabs keep the column's width: the other's old minimum would hold it wider.
	for (QDockWidget* column : {m_algorithmDock, m_dataPanelDock})
		column->setMinimumWidth(std::min(wanted, width));
	if (dock->width() != width)
		resizeDocks({dock}, {width}, Qt::Horizontal);
}

void MainWindow::buildMenus()
{
	m_fileMenu = menuBar()->addMenu(tr("&File"));
	QAction* open = m_fileMenu->addAction(tr("&Open..."), this, &MainWindow::openFileDialog);
	open->setShortcut(QKeySequence::Open);
	open->setObjectName("fileOpen");
	QAction* save = m_fileMenu->addAction(tr("Save &As..."), this, &MainWindow::saveAsDialog);
	save->setShortcut(QKeySequence::SaveAs);
	save->setObjectName("fileSaveAs");
	m_importMenu = m_fileMenu->addMenu(tr("&Import"));
	m_fileMenu->addSeparator();
	m_fileMenu->addAction(tr("&Settings..."), this, &MainWindow::openSettings)->setObjectName("settings");
	m_fileMenu->addSeparator();
	QAction* quit = m_fileMenu->addAction(tr("&Quit"), this, &QWidget::close);
	quit->setShortcut(QKeySequence::Quit);
	quit->setObjectName("fileQuit");
	m_editMenu = menuBar()->addMenu(tr("&Edit"));
	m_removeAction = m_editMenu->addAction(tr("&Remove"), this, &MainWindow::removeSelection);
	m_removeAction->setObjectName("editRemove");
	m_removeAction->setToolTip(tr("Takes the selected data out of the data list"));
	m_removeAction->setShortcut(QKeySequence::Delete);
	// Delete removes data only where the data list has the focus: in a
	// panel's field it deletes text, as everywhere.
	m_removeAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
	m_dataList->addAction(m_removeAction);
	m_dataList->setContextMenuPolicy(Qt::ActionsContextMenu);
	m_algorithmsMenu = menuBar()->addMenu(tr("&Algorithms"));
	connect(m_algorithmsMenu, &QMenu::aboutToShow, this, &MainWindow::updateActions);
	connect(m_importMenu, &QMenu::aboutToShow, this, &MainWindow::updateActions);

	for (AlgorithmFactory::Descriptor& descriptor : FactoryRegistry::get().algorithmDescriptors())
	{
		if ((descriptor.flags & AlgorithmFactory::Hidden) || descriptor.name.empty())
			continue;
		std::vector<std::string> path = splitPath(descriptor.name);
		QMenu* root = m_algorithmsMenu;
		const bool import = path.size() > 1 && path.front() == "IO";
		if (import)
		{
			root = m_importMenu;
			path.erase(path.begin());
		}
		const std::string label = path.back();
		path.pop_back();
		QString text = QString::fromStdString(label);
		if (descriptor.flags & AlgorithmFactory::Experimental)
			text += tr(" (experimental)");
		QAction* action = submenu(root, path)->addAction(text);
		action->setObjectName(QString::fromStdString(descriptor.id));
		const std::string id = descriptor.id;
		m_entries.push_back({action, std::move(descriptor), import});
		const Entry& entry = m_entries.back();
		// A reader is opened on no data whatever is selected; a writer of that menu on the selection.
		connect(action, &QAction::triggered, this, [this, id, readsFiles = import && accepts(entry.descriptor, DataList())] {
			openAlgorithm(id, readsFiles ? DataList() : selectedData());
		});
	}
	if (m_algorithmsMenu->isEmpty())
		m_algorithmsMenu->addAction(tr("(no plug-in offers algorithms)"))->setEnabled(false);
	if (m_importMenu->isEmpty())
		m_importMenu->addAction(tr("(nothing to import)"))->setEnabled(false);
}

QMenu* MainWindow::submenu(QMenu* root, const std::vector<std::string>& path)
{
	QMenu* menu = root;
	for (const std::string& part : path)
	{
		const QString title = QString::fromStdString(part);
		QMenu* found = nullptr;
		for (QAction* action : menu->actions())
			if (action->menu() && action->menu()->title() == title)
				found = action->menu();
		menu = found ? found : menu->addMenu(title);
	}
	return menu;
}

void MainWindow::updateActions()
{
	const DataList& selected = selectedData();
	m_removeAction->setEnabled(!selected.empty());
	for (Entry& entry : m_entries)
		entry.action->setEnabled((entry.import && accepts(entry.descriptor, DataList())) || accepts(entry.descriptor, selected));
}

QAction* MainWindow::algorithmAction(const std::string& id) const
{
	for (const Entry& entry : m_entries)
		if (entry.descriptor.id == id)
			return entry.action;
	return nullptr;
}

Controller* MainWindow::openAlgorithm(const std::string& id, const DataList& data)
{
	const std::optional<AlgorithmFactory::Descriptor> descriptor = FactoryRegistry::get().algorithmDescriptor(id);
	if (!descriptor)
	{
		reportMessage(Log::Error, fmt::format("There is no algorithm \"{}\" (\"talvoren list\" names them all).", id));
		return nullptr;
	}
	const std::string name = descriptor->displayName();
	if (!accepts(*descriptor, data))
	{
		reportMessage(Log::Error, fmt::format("{} ({}) does not accept the {} data item(s) given.{}", name, id, data.size(),
			descriptor->inputs.empty() ? std::string() : " It takes " + descriptor->inputs + "."));
		return nullptr;
	}
	std::unique_ptr<Algorithm> algorithm;
	try
	{
		algorithm = descriptor->create ? descriptor->create(data) : nullptr;
	}
	catch (const std::exception& e)
	{
		reportMessage(Log::Error, fmt::format("{} could not be created: {}", name, e.what()));
		return nullptr;
	}
	if (!algorithm)
	{
		reportMessage(Log::Error, fmt::format("{} could not be created on the data given.", name));
		return nullptr;
	}
	Algorithm* created = algorithm.get();
	created->setProgress(&progress());
	// A panel that cannot be made is reported by addAlgorithm, which then drops the algorithm.
	Controller* panel = addAlgorithm(std::move(algorithm));
	if (panel)
		watchPanel(panel);
	return panel;
}

void MainWindow::watchPanel(Controller* panel)
{
	auto* object = dynamic_cast<QObject*>(panel);
	if (!object)
		return;
	// Panels of every kind say by these signals that they computed or want
	// to close; their algorithm's results are taken then.
	const QMetaObject* meta = object->metaObject();
	if (meta->indexOfSignal("computed(int)") >= 0)
		connect(object, SIGNAL(computed(int)), this, SLOT(onPanelComputed(int)));
	if (meta->indexOfSignal("closeRequested()") >= 0)
		connect(object, SIGNAL(closeRequested()), this, SLOT(onPanelCloseRequested()));
}

void MainWindow::onPanelComputed(int status)
{
	auto* panel = dynamic_cast<AlgorithmController*>(sender());
	if (!panel || !panel->algorithm())
		return;
	Algorithm* algorithm = panel->algorithm();
	std::string name = algorithm->factoryInfo().name.empty() ? std::string("The algorithm") : algorithm->factoryInfo().name;
	if (const size_t semicolon = name.rfind(';'); semicolon != std::string::npos)
		name = name.substr(semicolon + 1);
	if (status != Algorithm::Success)
	{
		// The log's own line (an error) stays; this one says the run is over.
		const bool canceled = progress().wasCanceled();
		// The panel's reason (what the algorithm said or logged), as the panel gives it.
		const auto* generic = dynamic_cast<DefaultAlgorithmController*>(panel);
		const std::string reason = generic && !generic->failureReason().isEmpty() ? generic->failureReason().toStdString()
		                                                                          : algorithm->statusMeaning() + ".";
		showStatusMessage(canceled ? name + ": cancelled, nothing added." : name + " failed: " + reason, 0);
		return;
	}
	const std::vector<std::string> added = collectResults(algorithm);
	// An algorithm that says what it did is quoted: the line is its own.
	const std::string said = algorithm->statusMeaning();
	if (said != Algorithm::statusText(Algorithm::Success))
	{
		showStatusMessage(added.empty() ? said : fmt::format("{} Added {}.", said, fmt::join(added, ", ")), 0);
		return;
	}
	showStatusMessage(added.empty() ? name + ": done." : fmt::format("{}: done, added {}.", name, fmt::join(added, ", ")), 0);
}

void MainWindow::onPanelCloseRequested()
{
	auto* panel = dynamic_cast<AlgorithmController*>(sender());
	if (!panel)
		return;
	collectResults(panel->algorithm());
	closeAlgorithm(*panel, true);
}

std::vector<std::string> MainWindow::collectResults(Algorithm* algorithm)
{
	const std::vector<Algorithm*> kept = algorithms();
	if (std::find(kept.begin(), kept.end(), algorithm) == kept.end())
		return {};
	OwningDataList results;
	try
	{
		results = algorithm->takeOutput();
	}
	catch (const std::exception& e)
	{
		reportMessage(Log::Error, fmt::format("The results of {} could not be taken: {}", algorithm->factoryInfo().name, e.what()));
		return {};
	}
	std::vector<std::string> names;
	for (Data* item : results)
		names.push_back(item->name().empty() ? std::string("an unnamed result") : "\"" + item->name() + "\"");
	// What an importer hands over is read from its file as it is there.
	const auto* io = dynamic_cast<const IoAlgorithm*>(algorithm);
	const bool read = io && io->ioMode() == IoAlgorithm::Load;
	m_readingFiles += read ? 1 : 0;
	if (!results.empty())
		addData(std::move(results), {}, {});
	m_readingFiles -= read ? 1 : 0;
	return names;
}

void MainWindow::addData(OwningDataList data, const std::string& name, const std::string& group)
{
	std::vector<Data*> added;
	for (Data* item : data)
		added.push_back(item);
	MainWindowBase::addData(std::move(data), name, group);
	for (Data* item : added)
		if (m_model.contains(item))
		{
			watchForChanges(item);
			if (m_readingFiles == 0)
				markUnsaved(item, true);
		}
	if (!added.empty())
		selectData(DataList(added));
}

void MainWindow::closeAlgorithm(AlgorithmController& panel, bool deleteAlgorithm)
{
	auto* widget = dynamic_cast<QWidget*>(&panel);
	if (!widget)
	{
		MainWindowBase::closeAlgorithm(panel, deleteAlgorithm);
		return;
	}
	// Panels ask to close from their own slots: the panel goes once the
	// signal that reached it has returned, not under its feet.
	if (QWidget* frame = panel.getDecorator())
		frame->hide();
	AlgorithmController* closing = &panel;
	QTimer::singleShot(0, this, [this, guard = QPointer<QWidget>(widget), closing, deleteAlgorithm] {
		if (guard)
			MainWindowBase::closeAlgorithm(*closing, deleteAlgorithm);
	});
}

DataController* MainWindow::openDataPanel(const std::string& name)
{
	if (DataController* open = dataController(name))
	{
		m_dataPanelDock->show();
		return open;
	}
	std::vector<std::string> known;
	for (AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
		for (const std::string& panel : factory->dataControllerNames())
			known.push_back(panel);
	reportMessage(Log::Error, known.empty() ? fmt::format("There is no data panel \"{}\": no plug-in offers data panels.", name)
	                                        : fmt::format("No data panel \"{}\" opens on the selected data (the data panels are: {}).", name,
	                                                      fmt::join(known, ", ")));
	return nullptr;
}

bool MainWindow::openFile(const std::string& path)
{
	OwningDataList loaded;
	try
	{
		loaded = DataFiles::loadForViews(path);
	}
	catch (const std::exception& e)
	{
		reportMessage(Log::Error, e.what());
		return false;
	}
	const std::string stem = std::filesystem::path(path).stem().string();
	for (Data* item : loaded)
		if (item->name().empty())
			item->setName(stem);
	warnOfUnplacedClouds(loaded, path);
	std::vector<Data*> items;
	for (Data* item : loaded)
		items.push_back(item);
	++m_readingFiles;
	addData(std::move(loaded), {}, {});
	--m_readingFiles;
	readPixelsLeftInFiles(std::move(items));
	showStatusMessage(fmt::format("Opened {}.", path), 5000);
	return true;
}

void MainWindow::warnOfUnplacedClouds(const OwningDataList& loaded, const std::string& path)
{
	// The frames a frame-based cloud's points are kept in are not stored with it.
	for (const Data* item : loaded)
		if (const auto* cloud = dynamic_cast<const PointCloud*>(item); cloud && !PointCloudDisplayHandler::placeable(*cloud))
			reportMessage(Log::Warning, fmt::format("{} holds a point cloud in the coordinates of frames the file does not hold (a frame-based "
			                                        "cloud): nothing places its points, so no view draws it. Export the cloud without "
			                                        "frame-based coordinates to view it.",
			                                        path));
}

int MainWindow::removeSelection()
{
	// A copy: each removal changes the selection.
	const std::vector<Data*> chosen = selectedData().items();
	if (chosen.empty())
	{
		showStatusMessage("Nothing is selected: select the data to remove in the data list first.", 5000);
		return 0;
	}
	std::vector<std::string> names;
	for (Data* data : chosen)
	{
		const std::string name = data->name().empty() ? std::string("an unnamed item") : "\"" + data->name() + "\"";
		// The model announces the removal first: views let go of the item,
		// and panels whose algorithm works on it close.
		if (m_model.remove(data))
			names.push_back(name);
	}
	showStatusMessage(fmt::format("Removed {}.", fmt::join(names, ", ")), 5000);
	return int(names.size());
}

void MainWindow::openFileDialog()
{
	const QStringList files = QFileDialog::getOpenFileNames(this, tr("Open"), {},
		tr("Data files (*.tvf *.mha *.mhd *.dcm);;All files (*)"));
	for (const QString& file : files)
		openFile(file.toStdString());
}

void MainWindow::openSettings()
{
	SettingsDialog dialog(this);
	if (dialog.exec() == QDialog::Accepted)
		emit settingsChanged();
}

void MainWindow::reportMessage(int level, const std::string& message)
{
	// Warnings and errors reach the status bar through the log's sink.
	Log::log(level, "", message);
	if (level < Log::Warning)
		showStatusMessage(message, 5000);
}

void MainWindow::readPixelsLeftInFiles(std::vector<Data*> items)
{
	const auto widgetOf = [this](GUI::View* view) {
		GUI::ViewGroup* group = display().group(view);
		return group ? group->viewWidget(view) : nullptr;
	};
	std::map<const GUI::View*, int> drawsBefore;
	for (GUI::View* view : display().views())
		if (GUI::ViewWidget* widget = widgetOf(view))
			drawsBefore[view] = widget->renderCount();
	auto* wait = new QTimer(this);
	wait->setInterval(100);
	QElapsedTimer since;
	since.start();
	connect(wait, &QTimer::timeout, this, [this, wait, widgetOf, drawsBefore = std::move(drawsBefore), items = std::move(items), since] {
		bool drawn = true;
		for (GUI::View* view : display().views())
		{
			GUI::ViewWidget* widget = widgetOf(view);
			const auto before = drawsBefore.find(view);
			if (widget && widget->isVisible() && widget->renderCount() <= (before == drawsBefore.end() ? 0 : before->second))
				drawn = false;
		}
		if (!drawn && since.elapsed() < 30000)
			return;
		wait->stop();
		wait->deleteLater();
		readPixelsLeftNow(items);
	});
	wait->start();
}

void MainWindow::readPixelsLeftNow(const std::vector<Data*>& items)
{
	for (Data* item : items)
	{
		// Removed meanwhile: nothing is read for it.
		if (!m_model.contains(item))
			continue;
		auto* set = dynamic_cast<SharedImageSet*>(item);
		if (!set)
			continue;
		std::string why;
		const int failed = DataFiles::readPixelsLeft(*set, why);
		if (failed > 0)
		{
			// The reader's own words go to the log; the status bar's line stays short enough to be read whole.
			Log::log(Log::Info, "", fmt::format("\"{}\": {}", set->name(), why));
			reportMessage(Log::Error, lostPixelsMessage(failed, *set));
		}
	}
}

std::string MainWindow::lostPixelsMessage(int failed, const SharedImageSet& set)
{
	return fmt::format("{} of the {} images of \"{}\" could not be read: their file changed or went since it was opened. Open the file again.", failed,
	                   set.size(), set.name());
}

bool MainWindow::viewsDrawn()
{
	for (GUI::View* view : display().views())
	{
		GUI::ViewGroup* group = display().group(view);
		GUI::ViewWidget* widget = group ? group->viewWidget(view) : nullptr;
		if (widget && widget->isVisible() && widget->renderCount() == 0)
			return false;
	}
	return true;
}

bool MainWindow::waitForLayout(int timeoutMs)
{
	if (!isVisible())
		show();
	auto laidOut = [this] {
		for (GUI::View* view : display().views())
		{
			GUI::ViewGroup* group = display().group(view);
			GUI::ViewWidget* widget = group ? group->viewWidget(view) : nullptr;
			if (widget && widget->isVisible() && (widget->width() < 2 || widget->height() < 2))
				return false;
		}
		return true;
	};
	QElapsedTimer timer;
	timer.start();
	do
		QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
	while (!laidOut() && timer.elapsed() < timeoutMs);
	return laidOut();
}

bool MainWindow::waitForFirstPaint(int timeoutMs)
{
	if (!isVisible())
		show();
	QElapsedTimer timer;
	timer.start();
	while (timer.elapsed() < timeoutMs)
	{
		QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
		if (viewsDrawn())
		{
			// Late requests of this pass (panels, status bar) are painted too.
			QCoreApplication::processEvents();
			return true;
		}
	}
	return false;
}

}    // namespace Talvoren::Host
