// The desktop application as a user meets it with the recording imported
// step by step (tracked, so no frame stands at the identity), alone and
// beside its compounded volume.
#include "host/DataListWidget.h"
#include "host/MainWindow.h"
#include "sdk/display/GlObject.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/GuiWindowFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QDockWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableWidget>
#include <QTreeWidget>
#include <QWheelEvent>

#include <Eigen/LU>

#include <cmath>
#include <filesystem>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

/// The compounded volume of the recording, made once.
const std::string& compoundedVolume()
{
	static const std::string volume = [] {
		const std::string file = (guiData().folder / "volume.tvf").string();
		const ProcessResult r = runHost({"run", "US.GlSweepCompounding", guiData().sweep, "-o", file});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		return file;
	}();
	return volume;
}

SharedImageSet* sweepIn(MainWindow& window)
{
	for (Data* data : window.dataModel().data())
		if (auto* set = dynamic_cast<SharedImageSet*>(data); set && set->size() > 1)
			return set;
	return nullptr;
}

GlObject* objectNamed(GUI::View& view, const std::string& type)
{
	for (GlObject* object : view.glView().objects())
		if (object->typeName() == type)
			return object;
	return nullptr;
}

/// The share of pixels that differ from the picture's corner (the background).
double coverage(const QImage& picture)
{
	const QRgb background = picture.pixel(0, 0);
	int covered = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			covered += picture.pixel(x, y) != background;
	return double(covered) / double(picture.width() * picture.height());
}

/// The box around the pixels that differ from the background.
QRect coveredBox(const QImage& picture)
{
	const QRgb background = picture.pixel(0, 0);
	QRect box;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			if (picture.pixel(x, y) != background)
				box |= QRect(x, y, 1, 1);
	return box;
}

bool planeOfFrame(const Eigen::Matrix4d& view, const Eigen::Matrix4d& frame)
{
	const Eigen::Vector3d normal = frame.block<3, 1>(0, 2).normalized();
	return std::abs(std::abs(view.block<3, 1>(0, 2).normalized().dot(normal)) - 1.0) < 1e-6 &&
	       std::abs(normal.dot(view.block<3, 1>(0, 3) - frame.block<3, 1>(0, 3))) < 1e-4;
}

void wheel(GUI::ViewWidget& widget, int notches)
{
	const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
	QWheelEvent event(at, widget.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
	QApplication::sendEvent(&widget, &event);
}

}    // namespace

// The view group beside the panel docks of the 1280 x 800 window: the frame
// view and the 3D view above, the MPR views below, two to a row (the given
// three to a row would leave a third of the middle empty below cells kept
// close to square), none a strip, together filling the middle; the docks
// show the panels' controls and the data list its boxes. In the window's
// picture each view holds its data: the frame view the fan, the 3D view the
// framed sweep.
TEST_F(GuiWindowTest, TheGroupIsLaidOutAsTheViewCommandDrawsItAndEveryViewHoldsItsData)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_NE(window.openAlgorithm("US.FrameGeometryProperties", window.selectedData()), nullptr);
	ASSERT_NE(window.dataController("Sweep Display"), nullptr);
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	EXPECT_EQ(window.size(), QSize(1280, 800));

	GUI::ViewGroup& group = *window.display().viewGroup(0);
	const auto rectOf = [&](GUI::View* view) { return QRect(group.viewWidget(view)->mapTo(&window, QPoint(0, 0)), group.viewWidget(view)->size()); };
	const QRect frame = rectOf(window.display().view2D(0));
	const QRect scene = rectOf(window.display().view3D(0));
	const std::vector<GUI::ImageView2D*> mpr = group.mprViews();
	ASSERT_EQ(mpr.size(), 3u);
	EXPECT_EQ(frame.top(), scene.top());
	EXPECT_LT(frame.right(), scene.left());
	long long area = (long long)frame.width() * frame.height() + (long long)scene.width() * scene.height();
	for (size_t i = 0; i < mpr.size(); ++i)
	{
		const QRect r = rectOf(mpr[i]);
		EXPECT_GT(r.top(), frame.bottom()) << "MPR view " << i << " is not below";
		EXPECT_LE(r.height(), 1.45 * r.width()) << "MPR view " << i << " is a strip of " << r.width() << " x " << r.height();
		EXPECT_GE(std::min(r.width(), r.height()), 200) << "MPR view " << i << " is " << r.width() << " x " << r.height();
		area += (long long)r.width() * r.height();
	}
	EXPECT_EQ(rectOf(mpr[0]).top(), rectOf(mpr[1]).top());
	EXPECT_LT(rectOf(mpr[0]).right(), rectOf(mpr[1]).left());
	EXPECT_GT(double(frame.width()) / frame.height(), 0.7);
	EXPECT_LT(double(frame.width()) / frame.height(), 1.45);
	const QWidget& middle = window.display();
	EXPECT_GE(double(area), 0.8 * middle.width() * middle.height()) << "the views leave the middle empty";

	// Every control of the fan editor's panel can be reached without
	// scrolling sideways, and the data list shows its boxes.
	auto* dock = window.findChild<QDockWidget*>("algorithmDock");
	ASSERT_NE(dock, nullptr);
	auto* scroll = dock->findChild<QScrollArea*>();
	ASSERT_NE(scroll, nullptr);
	EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "the panel is wider than its dock";
	for (const char* name : {"pushButtonFanCrop", "pushButtonPaste"})
	{
		auto* button = dock->findChild<QPushButton*>(name);
		ASSERT_NE(button, nullptr) << name;
		const QRect shown(button->mapTo(scroll->viewport(), QPoint(0, 0)), button->size());
		EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << name << " lies outside the dock's view";
	}
	auto* list = window.findChild<QTreeWidget*>();
	ASSERT_NE(list, nullptr);
	const int boxes = Host::DataListWidget::groupColumn(0);
	EXPECT_LE(list->header()->sectionViewportPosition(boxes) + list->header()->sectionSize(boxes), list->viewport()->width())
	    << "the data list's boxes are cut off";

	const QImage picture = window.grab().toImage().convertToFormat(QImage::Format_RGB888);
	const QImage framePicture = picture.copy(frame);
	EXPECT_GT(coverage(framePicture), 0.2) << "the frame view shows no frame";
	const SharedImageSet* sweep = sweepIn(window);
	ASSERT_NE(sweep, nullptr);
	const QImage scenePicture = picture.copy(scene);
	const QRect drawn = coveredBox(scenePicture);
	EXPECT_GT(coverage(scenePicture), 0.08) << "the 3D view is nearly empty";
	EXPECT_GT(std::max(double(drawn.width()) / scene.width(), double(drawn.height()) / scene.height()), 0.6)
	    << "the sweep fills " << drawn.width() << " x " << drawn.height() << " of " << scene.width() << " x " << scene.height();
	for (size_t i = 0; i < mpr.size(); ++i)
	{
		EXPECT_GT(coverage(picture.copy(rectOf(mpr[i]))), 0.05) << "MPR view " << i << " shows nothing";
	}
}

// A sweep and its compounded volume shown together, the volume first: the
// frame view shows the sweep's focus frame as it does alone (its ruler on
// the frame); the 3D view framed the sweep when it first showed it.
TEST_F(GuiWindowTest, BesideAVolumeTheFrameViewShowsTheSweepsFocusFrame)
{
	QImage alone;
	Eigen::Matrix4d framePose;
	{
		MainWindow window;
		ASSERT_TRUE(window.openFile(guiData().sweep));
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		GUI::ImageView2D* view = window.display().view2D(0);
		alone = view->render(QSize(300, 300));
		framePose = sweepIn(window)->matrix(-1);
	}
	MainWindow window;
	ASSERT_TRUE(window.openFile(compoundedVolume()));
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.selectData(DataList(window.dataModel().data()));
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	GUI::ImageView2D* view = window.display().view2D(0);
	ASSERT_EQ(view->visibleData().size(), 2u);
	EXPECT_TRUE(planeOfFrame(view->sliceView().slice().matrix(), framePose)) << "the frame view cuts elsewhere";
	GlObject* ruler = objectNamed(*view, "GlUltrasoundRuler");
	ASSERT_NE(ruler, nullptr);
	EXPECT_TRUE(ruler->visible());
	const QImage beside = view->render(QSize(300, 300));
	EXPECT_EQ(beside, alone) << "the frame view does not show the frame as it does alone";
}

// Linked MPR views with a volume shown before the sweep: the wheel in the
// first view steps the frames and its ruler stays on the frame; unlinking
// and linking again puts the views back on the focus frame, and the wheel
// still steps.
TEST_F(GuiWindowTest, LinkedViewsBesideAVolumeScrollTheFramesAndKeepTheirRuler)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(compoundedVolume()));
	ASSERT_TRUE(window.openFile(guiData().sweep));
	window.selectData(DataList(window.dataModel().data()));
	DataController* panel = window.dataController("Sweep Display");
	ASSERT_NE(panel, nullptr);
	auto* link = dynamic_cast<QWidget*>(panel)->findChild<QAbstractButton*>("linkButton");
	ASSERT_NE(link, nullptr);
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	SharedImageSet* sweep = sweepIn(window);
	ASSERT_NE(sweep, nullptr);
	GUI::ImageView2D* first = window.display().viewGroup(0)->mprViews().front();
	GUI::ViewWidget* widget = window.display().viewGroup(0)->viewWidget(first);
	const auto rulerShown = [&] {
		GlObject* ruler = objectNamed(*first, "GlUltrasoundRuler");
		return ruler && ruler->visible();
	};

	for (int round = 0; round < 2; ++round)
	{
		SCOPED_TRACE(round == 0 ? "linked" : "unlinked and linked again");
		link->click();
		if (round == 1)
		{
			ASSERT_FALSE(link->isChecked());
			link->click();
		}
		ASSERT_TRUE(link->isChecked());
		Selection selection = sweep->selection();
		selection.setFocus(6);
		sweep->setSelection(selection);
		EXPECT_TRUE(planeOfFrame(first->sliceView().matrix(), sweep->matrix(-1)));
		EXPECT_TRUE(rulerShown()) << "no ruler on the linked frame";
		for (int notch = 1; notch <= 4; ++notch)
		{
			wheel(*widget, 1);
			EXPECT_EQ(sweep->focus(), 6 - notch) << "notch " << notch << " did not step the frames";
			EXPECT_TRUE(planeOfFrame(first->sliceView().matrix(), sweep->matrix(-1))) << "notch " << notch << " left the frame";
			EXPECT_TRUE(rulerShown()) << "the ruler is gone after notch " << notch;
		}
		wheel(*widget, -2);
		EXPECT_EQ(sweep->focus(), 4);
	}
}

// Two registration panels on a sweep and its CT, as a user opens them from
// the command line: the frame-by-frame panel's optimisation window is docked
// below the data list, over neither the views nor the panels, with its list
// showing most of its 24 rows; the views, its result and plot views among
// them, fill the middle without strips; and the short sweep, evaluated over
// all frames, shows its result frame and the similarity at once.
TEST_F(GuiWindowTest, TwoRegistrationPanelsLeaveTheViewsAndTheOptimisationWindowTheirPlaces)
{
	MainWindow window;
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile((std::filesystem::path(guiData().sweep).parent_path() / "scan" / "ct.mha").string()));
	window.selectData(DataList(window.dataModel().data()));
	ASSERT_NE(window.openAlgorithm("US.SliceToVolumeRegistration", window.selectedData()), nullptr);
	ASSERT_NE(window.openAlgorithm("US.UltrasoundRegistration", window.selectedData()), nullptr);
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	QCoreApplication::processEvents();

	const auto rectIn = [&](const QWidget& w) { return QRect(w.mapTo(&window, QPoint(0, 0)), w.size()); };
	auto* dialog = window.findChild<OptimizationDialog*>();
	ASSERT_NE(dialog, nullptr);
	EXPECT_TRUE(dialog->isVisible());
	EXPECT_FALSE(dialog->isWindow()) << "the optimisation window floats";
	const QRect optimiser = rectIn(*dialog);
	const QRect views = rectIn(window.display());
	auto* panels = window.findChild<QDockWidget*>("algorithmDock");
	ASSERT_NE(panels, nullptr);
	EXPECT_FALSE(optimiser.intersects(views)) << "the optimisation window lies over the views";
	EXPECT_FALSE(optimiser.intersects(rectIn(*panels))) << "the optimisation window lies over the panels";
	QTableWidget* table = dialog->parameterTable();
	EXPECT_EQ(table->rowCount(), 24);
	const int rowsShown = table->viewport()->height() / table->rowHeight(0);
	EXPECT_GE(rowsShown, 16) << "the list shows " << rowsShown << " of 24 rows";

	GUI::ViewGroup& group = *window.display().viewGroup(0);
	long long area = 0;
	int shown = 0;
	for (GUI::View* view : group.views())
	{
		if (!view->isVisible())
			continue;
		++shown;
		const QRect r = rectIn(*group.viewWidget(view));
		EXPECT_LE(r.height(), 1.45 * r.width()) << "a view of type " << view->type() << " is a strip of " << r.width() << " x " << r.height();
		area += (long long)r.width() * r.height();
	}
	EXPECT_EQ(shown, 7) << "frame, 3D, three MPR, result and plot views";
	EXPECT_GE(double(area), 0.8 * views.width() * views.height()) << "the views leave the middle empty";

	EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Similarity")) << window.statusBar()->currentMessage().toStdString();
	GUI::ImageView2D* result = window.display().view2D(1);
	ASSERT_NE(result, nullptr);
	EXPECT_TRUE(result->isVisible());
	EXPECT_EQ(result->imageData().size(), 1u) << "the result view is empty";
}
