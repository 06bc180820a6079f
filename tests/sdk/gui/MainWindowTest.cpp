/*
 * Drives a main window as a host application would: data goes into its model, selections open and
 * close data panels, and algorithms are handed over and get panels of their own. Data panels reach
 * the window by way of a factory in the shared FactoryRegistry, while algorithms are moved in
 * directly, so the tests keep plain pointers taken before the move to look things up later. Panels
 * are then read back through their decorators, which carry the title, the folding and the menu.
 * The last test follows a dialog that the window docks, from being shown to being deleted.
 */
#include "sdk/core/Parameter.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OwningDataList.h"
#include "tests/sdk/gui/ViewFixture.h"

#include <QDockWidget>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QPointer>

using namespace Talvoren;
using MainWindowTest = Test::ViewFixture;

namespace {

/// A data panel for any image set, as a plug-in registers one.
struct VolumePanel : QWidget, DataController
{
	explicit VolumePanel(const DataList& data) : DataController(data) {}
	// Answers a question and makes the panel in one function: with a null out it only tells
	// whether the data fits, otherwise it also stores a new panel there. On a false return out is
	// left as it was.
	static bool createCompatible(const DataList& data, DataController** out)
	{
		if (!data.getImage())
			return false;
		if (out)
			*out = new VolumePanel(data);
		return true;
	}
	// Differs on purpose from the registered name, so that a lookup by title cannot succeed
	// through the name.
	std::string title() const override { return "Volume Inspector"; }
	void init() override { ++inits; }
	void onVisibleDataChanged(const DataList& data) override { visible = data.size(); }
	int inits = 0;
	// No list has a size of -1, so this start value tells a panel that was never notified from one
	// notified of an empty selection.
	int visible = -1;
};

struct PanelFactory : AlgorithmControllerFactory
{
	// The whole text is the full name; the part after the semicolon, "Volume Panel", works as the
	// short name in lookups.
	PanelFactory() : AlgorithmControllerFactory("Test panels") { registerDataController<VolumePanel>("Testing;Volume Panel"); }
};

struct Doubler : Algorithm
{
	Parameter<int> factor{"factor", 2, this};
	// Reports success without reading or changing data; these tests look at the handling of
	// algorithms, not at a result.
	void compute() override { setStatus(Success); }
};

}    // namespace

TEST_F(MainWindowTest, DataPanelsFollowTheSelectionAndAreFoundByNameShortNameOrTitle)
{
	auto& registry = FactoryRegistry::get();
	auto factory = std::make_unique<PanelFactory>();
	// The move below empties the unique pointer, so the address is kept here as the key for
	// removing the factory at the end.
	const AlgorithmControllerFactory* registered = factory.get();
	registry.registerFactories(nullptr, std::move(factory));
	{
		// The window lives in an inner block so that it and its panels are gone before their
		// factory leaves the registry.
		PlainMainWindow window;
		Data* volume = window.dataModel().add(rampVolume());
		// Adding data opens nothing by itself; the panel comes with the selection.
		EXPECT_EQ(window.dataController("Volume Panel"), nullptr);
		QSignalSpy selected(&window, &MainWindowBase::selectedDataChanged);
		window.selectData(DataList{volume});
		EXPECT_EQ(selected.count(), 1);
		for (const char* name : {"Testing;Volume Panel", "Volume Panel", "Volume Inspector"})
			EXPECT_NE(window.dataController(name), nullptr) << name;
		// The cast checks that the window made the registered type, and the assertion after it
		// stops the test before a null pointer is used.
		auto* panel = dynamic_cast<VolumePanel*>(window.dataController("Volume Panel"));
		ASSERT_NE(panel, nullptr);
		EXPECT_EQ(panel->inits, 1);
		EXPECT_EQ(panel->mainWindowBase(), &window);
		ASSERT_NE(panel->getDecorator(), nullptr);
		EXPECT_EQ(panel->getDecorator()->title(), "Volume Inspector");
		// The panel has been told of the current selection, which holds one item.
		EXPECT_EQ(panel->visible, 1);
		// Selecting again keeps the open panel; selecting nothing closes it.
		window.selectData(DataList{volume});
		// Comparing addresses shows that the panel was kept rather than replaced by an equal one.
		EXPECT_EQ(window.dataController("Volume Panel"), panel);
		window.selectData(DataList{});
		EXPECT_EQ(window.dataController("Volume Panel"), nullptr);
		// Data the model does not hold cannot be selected.
		auto stray = rampVolume();
		// The stray volume is of the same kind as the one selected before, so only its absence
		// from the model can keep it out. The test still owns it.
		window.selectData(DataList{stray.get()});
		EXPECT_TRUE(window.selectedData().empty());
	}
	// The registry outlives this test, so a factory left behind would offer its panel to later
	// tests in the same program. A non-null return shows that the factory was still registered.
	EXPECT_NE(registry.removeAlgorithmControllerFactory(registered), nullptr);
}

TEST_F(MainWindowTest, PanelsInsidePanelsResultsStatusAndProgressGoThroughTheWindow)
{
	PlainMainWindow window;
	auto doubler = std::make_unique<Doubler>();
	// Taken before the move, after which the window holds the algorithm and the unique pointer is
	// empty.
	Algorithm* algorithm = doubler.get();
	Controller* opened = window.addAlgorithm(std::move(doubler));
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(opened);
	ASSERT_NE(panel, nullptr);
	EXPECT_EQ(window.algorithms(), std::vector<Algorithm*>{algorithm});

	// The compute button hides for panels that compute on their own.
	panel->hideComputeButton(true);
	// This window is never shown, so isVisible would be false in both cases; isHidden tells the
	// button's own state.
	EXPECT_TRUE(panel->computeButton()->isHidden());
	panel->hideComputeButton(false);
	EXPECT_FALSE(panel->computeButton()->isHidden());

	// A panel inside the panel: added, titled by an override, folded, then removed.
	auto* inner = new DefaultAlgorithmController(algorithm, "Inner");
	window.addController(inner, "Inner");
	DefaultControllerDecorator* frame = inner->getDecorator();
	ASSERT_NE(frame, nullptr);
	EXPECT_EQ(frame->title(), "Inner");
	// The override lies over the panel's own title without replacing it, which is why "Inner" can
	// show again afterwards.
	frame->setTitleOverride("Step 2 of 3");
	EXPECT_EQ(frame->title(), "Step 2 of 3");
	frame->setTitleOverride("");
	EXPECT_EQ(frame->title(), "Inner");
	// Folding hides the panel's widget itself, while its frame stays usable for the menu checks
	// below.
	frame->setExpanded(false);
	EXPECT_TRUE(inner->isHidden());
	int populated = 0;
	// The function is kept by the frame and called when a menu is filled. It captures a local
	// counter by reference, so the frame must not fill a menu after this test has ended.
	frame->addMenuActionPopulator([&](QMenu& menu) {
		menu.addAction("Copy configuration");
		++populated;
	});
	QMenu menu;
	frame->populateMenu(menu);
	EXPECT_EQ(populated, 1);
	// The menu began empty, so a size of one means that filling it added the registered action and
	// nothing else.
	EXPECT_EQ(menu.actions().size(), 1);
	EXPECT_TRUE(window.removeController(inner));
	// A second removal finds nothing under this pointer and reports false.
	EXPECT_FALSE(window.removeController(inner));

	// Results join the model; closing the panel with its algorithm deletes both.
	OwningDataList results;
	results.add(rampVolume());
	// The list is moved in, so its volume passes to the model, where it carries the name given
	// here.
	window.addData(std::move(results), "result", "outputs");
	ASSERT_EQ(window.dataModel().size(), 1);
	EXPECT_EQ(window.dataModel().data().front()->name(), "result");
	// Ends the life of the algorithm and its panel, so neither pointer may be used below this
	// line.
	window.closeAlgorithm(*panel, true);
	EXPECT_TRUE(window.algorithms().empty());

	window.showStatusMessage("Compounded 3 sweeps.", 0);
	EXPECT_EQ(window.statusBar()->currentMessage(), "Compounded 3 sweeps.");
	{
		// The task goes out of scope with two of its four steps done, so progress that stops
		// halfway is covered too. Events are processed afterwards while the window still exists.
		auto task = window.progress().addTask(4, "Compounding");
		task->incrementStep(2);
	}
	QCoreApplication::processEvents();
	QSignalSpy settings(&window, &MainWindowBase::settingsChanged);
	emit window.settingsChanged();
	EXPECT_EQ(settings.count(), 1);
}

TEST_F(MainWindowTest, HelpersFoldGroupBoxesAndAlwaysGiveIconsOfEverySize)
{
	QGroupBox box;
	auto* label = new QLabel("inside", &box);
	QtHelpers::makeExpandable(&box);
	EXPECT_TRUE(box.isCheckable());
	// Unchecking the box folds it by hiding its children. The box is never shown, so again
	// isHidden is the state to ask for.
	box.setChecked(false);
	EXPECT_TRUE(label->isHidden());
	box.setChecked(true);
	EXPECT_FALSE(label->isHidden());

	// No such picture anywhere: a lettered square in every size, never a blank button.
	const QIcon icon = QtHelpers::generateMultiSizeIcon("NoSuchIcon.png");
	EXPECT_FALSE(icon.isNull());
	for (int side : {16, 24, 32, 48})
		EXPECT_EQ(icon.pixmap(side, side).size(), QSize(side, side)) << side;
}

TEST_F(MainWindowTest, AlgorithmsKeptOnAnItemAndTheirPanelsAreFoundByTheItem)
{
	PlainMainWindow window;
	Data* volume = window.dataModel().add(rampVolume());
	Data* other = window.dataModel().add(rampVolume());
	auto onVolume = std::make_unique<Doubler>();
	// The data list given here is what ties an algorithm to items: this one belongs to volume
	// alone, the next to both items, and the third, without any such list, to neither.
	onVolume->setFactoryInfo({"Test.Doubler", "Doubler", DataList({volume})});
	Algorithm* first = onVolume.get();
	Controller* firstPanel = window.addAlgorithm(std::move(onVolume));
	auto onBoth = std::make_unique<Doubler>();
	onBoth->setFactoryInfo({"Test.Doubler", "Doubler", DataList({volume, other})});
	Algorithm* second = onBoth.get();
	// With false the window keeps the algorithm but opens no panel for it.
	window.addAlgorithm(std::move(onBoth), false);
	auto onNothing = std::make_unique<Doubler>();
	window.addAlgorithm(std::move(onNothing));

	// Both are listed in the order in which they were added.
	EXPECT_EQ(window.algorithmsOn(*volume), std::vector<Algorithm*>({first, second}));
	EXPECT_EQ(window.algorithmsOn(*other), std::vector<Algorithm*>({second}));
	EXPECT_EQ(window.controllerOf(first), firstPanel);
	EXPECT_EQ(window.controllerOf(second), nullptr) << "kept without a panel";
	EXPECT_EQ(window.controllerOf(nullptr), nullptr);

	// Once closed, neither the algorithm nor its panel is found.
	window.closeAlgorithm(*window.controllerOf(first), true);
	EXPECT_EQ(window.algorithmsOn(*volume), std::vector<Algorithm*>({second}));
	EXPECT_EQ(window.controllerOf(first), nullptr);
}

TEST_F(MainWindowTest, AnAlgorithmPanelWithoutTitleIsHeadedByItsMenuName)
{
	PlainMainWindow window;
	auto named = std::make_unique<Doubler>();
	// The second entry is the menu name, and it heads the panel because the panel brings no title.
	named->setFactoryInfo({"Test.Doubler", "Doubler", {}});
	Controller* panel = window.addAlgorithm(std::move(named));
	ASSERT_NE(panel, nullptr);
	ASSERT_NE(panel->getDecorator(), nullptr);
	EXPECT_EQ(panel->getDecorator()->title(), "Doubler");
	// A title given by the panel stays; an algorithm made outside a factory has no name to show.
	auto* titled = new DefaultAlgorithmController(static_cast<AlgorithmController*>(panel)->algorithm(), "Own title");
	window.addController(titled, "");
	EXPECT_EQ(titled->getDecorator()->title(), "Own title");
	Controller* unnamed = window.addAlgorithm(std::make_unique<Doubler>());
	EXPECT_EQ(unnamed->getDecorator()->title(), "");
	EXPECT_TRUE(window.removeController(titled));
}

// A panel's optimisation dialog made for the main window is docked beside
// the views: it covers neither them nor the panels, lists its parameters
// in full, and its dock follows it: hidden and shown with it, closing the
// dock rejects the dialog, deleting the dialog removes the dock.
TEST_F(MainWindowTest, AToolWindowIsDockedBesideTheViewsAndFollowsItsWindow)
{
	PlainMainWindow window;
	window.resize(1280, 800);
	window.show();
	// Visibility and geometry are compared below, and both are meaningful only once the window is
	// on screen.
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	auto* dialog = new OptimizationDialog(&window);
	// Twelve affine parameters and the twelve extra ones make the 24 rows named in the message
	// below.
	dialog->addAffineParameters(true);
	for (int i = 0; i < 12; ++i)
		dialog->addParameter("Extra " + std::to_string(i + 1), false, false);
	dialog->show();
	QCoreApplication::processEvents();

	EXPECT_FALSE(dialog->isWindow());
	ASSERT_EQ(window.toolDocks().size(), 1u);
	QDockWidget* dock = window.toolDocks()[0];
	EXPECT_TRUE(dock->isVisible());
	EXPECT_EQ(dock->windowTitle(), dialog->windowTitle());
	// Both rectangles are mapped into the window's coordinates, since positions relative to
	// different parents could not be compared.
	const QRect docked(dialog->mapTo(&window, QPoint(0, 0)), dialog->size());
	const QWidget& centre = *window.centralWidget();
	EXPECT_FALSE(docked.intersects(QRect(centre.mapTo(&window, QPoint(0, 0)), centre.size()))) << "the dialog lies over the views or panels";
	QTableWidget* table = dialog->parameterTable();
	// Integer division counts whole rows only: a viewport of 610 pixels with rows of 30 shows 20.
	// It takes the first row's height for all of them.
	const int rowsShown = table->viewport()->height() / table->rowHeight(0);
	EXPECT_GE(rowsShown, 20) << "the list shows " << rowsShown << " of 24 rows";

	// The results' list takes room only once a run has a result.
	EXPECT_TRUE(dialog->resultList()->isHidden());
	dialog->appendResult("1: cost 0.5 (3 evaluations)");
	EXPECT_FALSE(dialog->resultList()->isHidden());

	// Watches the whole sequence of hiding, showing and closing, so the count of one below means
	// that hiding alone does not finish the dialog.
	QSignalSpy finished(dialog, &QDialog::finished);
	dialog->hide();
	EXPECT_FALSE(dock->isVisible());
	dialog->show();
	EXPECT_TRUE(dock->isVisible());
	dock->close();
	EXPECT_TRUE(dialog->isHidden());
	EXPECT_EQ(finished.count(), 1);

	// Becomes null when the dock is destroyed, which a plain pointer could not tell.
	QPointer<QDockWidget> watched(dock);
	delete dialog;
	// Objects given to deleteLater are destroyed only when their deferred event is delivered, and
	// no event loop is running here to do that.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	EXPECT_TRUE(watched.isNull());
	EXPECT_TRUE(window.toolDocks().empty());
}
