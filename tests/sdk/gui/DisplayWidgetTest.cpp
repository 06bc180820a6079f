#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/display/GlVolumeRenderer.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/display/InteractionView3D.h"
#include "sdk/gui/DisplayOptions2dWidget.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "tests/sdk/gui/ViewFixture.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>

using namespace Talvoren;
using GUI::DisplayWidgetMulti;
using DisplayWidgetTest = Test::ViewFixture;

namespace {

QImage displayWidgetOpaque(const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); }

bool shows(const GUI::View& view, const Data* data)
{
	return std::find(view.visibleData().begin(), view.visibleData().end(), data) != view.visibleData().end();
}

}    // namespace

TEST_F(DisplayWidgetTest, DefaultGroupHoldsAFrameViewThreeMprViewsInPlaneOrderAndA3dView)
{
	DisplayWidgetMulti display;
	ASSERT_EQ(display.viewGroups().size(), 1u);
	GUI::ViewGroup& group = *display.viewGroup(0);
	ASSERT_EQ(group.frameViews().size(), 1u);
	ASSERT_EQ(group.mprViews().size(), 3u);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(group.mprViews()[size_t(i)]->sliceView().anatomicalPlane(), i);
	}
	ASSERT_EQ(group.volumeViews().size(), 1u);
	EXPECT_EQ(display.view3D(0), group.volumeViews().front());
	EXPECT_EQ(display.view3D(1), nullptr);
	EXPECT_EQ(display.view2D(0), group.frameViews().front());
	EXPECT_EQ(display.viewSlice(2), group.mprViews()[2]);
	EXPECT_EQ(display.views().size(), 5u);
	EXPECT_EQ(display.views(DisplayWidgetMulti::SliceViews).size(), 4u);
	EXPECT_EQ(display.views(DisplayWidgetMulti::VolumeViews).size(), 1u);

	// A view added into a group of its own starts hidden, for its owner to set up.
	GUI::ImageView2D* added = display.addView2D(true, true);
	ASSERT_NE(added, nullptr);
	EXPECT_EQ(display.viewGroups().size(), 2u);
	EXPECT_EQ(display.group(added), display.viewGroup(1));
	EXPECT_FALSE(added->isVisible());
	EXPECT_EQ(display.view2D(1), added);
	GUI::ImageView2D* second = display.addView2D(false, false);
	EXPECT_EQ(display.group(second), display.viewGroup(0));
	// Planes of equal rank keep the order added: the new axial view comes second.
	EXPECT_EQ(display.viewGroup(0)->mprViews()[1], second);

	QSignalSpy removed(&display, &DisplayWidgetMulti::viewRemoved);
	QSignalSpy deleted(&display, &DisplayWidgetMulti::viewDeleted);
	EXPECT_TRUE(display.removeView(added));
	EXPECT_FALSE(display.removeView(added));
	EXPECT_EQ(removed.count(), 1);
	EXPECT_EQ(deleted.count(), 1);
	EXPECT_EQ(display.view2D(1), nullptr);
}

// The default group as `talvoren view --layout group` draws it: the frame
// view and the 3D view (two cells wide) above, the MPR views below; in a
// tall, narrow place the views are laid out again to fill it, none a strip.
TEST_F(DisplayWidgetTest, DefaultGroupIsLaidOutAsTheViewCommandDrawsIt)
{
	DisplayWidgetMulti display;
	display.resize(900, 640);
	display.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&display));
	GUI::ViewGroup& group = *display.viewGroup(0);
	const auto rect = [&](GUI::View* view) { return group.viewWidget(view)->geometry(); };
	const QRect frame = rect(display.view2D(0)), scene = rect(display.view3D(0));
	EXPECT_EQ(frame.top(), scene.top());
	EXPECT_LT(frame.right(), scene.left());
	EXPECT_NEAR(scene.width(), 2 * frame.width() + group.layout()->spacing(), 2);
	for (int i = 0; i < 3; ++i)
	{
		const QRect mpr = rect(group.mprViews()[size_t(i)]);
		EXPECT_GT(mpr.top(), frame.bottom());
		EXPECT_NEAR(mpr.width(), frame.width(), 2);
		EXPECT_NEAR(mpr.height(), frame.height(), 2);
	}

	display.resize(450, 900);
	QCoreApplication::processEvents();
	int bottom = 0;
	for (GUI::View* view : group.views())
	{
		EXPECT_LE(rect(view).height(), 1.45 * rect(view).width())
		    << "a view of type " << view->type() << " is a strip of " << rect(view).width() << " x " << rect(view).height();
		bottom = std::max(bottom, rect(view).bottom());
	}
	EXPECT_GE(bottom, group.height() - 2) << "a band below the views stays empty";
}

// Beside a panel dock the display is taller than its given grid suits: the
// shown views are laid out again, as many to a row as gives each the
// largest square, so that they use the area and none is a strip; in a wide
// area they keep their given cells. A view shown or hidden later takes or
// frees its cell.
TEST_F(DisplayWidgetTest, ATallAreaLaysTheViewsOutAgainSoThatTheyFillIt)
{
	struct Case
	{
		const char* name;
		QSize size;
		int addedViews;    // 2D views added (as a panel's result and plot views)
		bool given;
		int columns;
	};
	const Case cases[] = {
	    {"wide", {900, 640}, 0, true, 3},
	    {"beside a panel dock", {660, 750}, 0, false, 2},
	    {"narrow and tall", {450, 900}, 0, false, 2},
	    {"seven views in a wide area", {1060, 750}, 2, true, 3},
	    {"seven views beside a wide dock", {484, 750}, 2, false, 2},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DisplayWidgetMulti display;
		for (int i = 0; i < c.addedViews; ++i)
			display.addView2D(true, false)->setVisible(true);
		display.resize(c.size);
		display.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&display));
		QCoreApplication::processEvents();
		GUI::ViewGroup& group = *display.viewGroup(0);
		EXPECT_EQ(group.showsGivenCells(), c.given);
		EXPECT_EQ(group.columnsShown(), c.columns);
		std::vector<QRect> rects;
		long long area = 0;
		for (GUI::View* view : group.views())
		{
			const QRect r = group.viewWidget(view)->geometry();
			EXPECT_LE(r.height(), 1.45 * r.width()) << "a view of type " << view->type() << " is a strip of " << r.width() << " x " << r.height();
			for (const QRect& other : rects)
				EXPECT_FALSE(r.intersects(other)) << "views overlap";
			rects.push_back(r);
			area += (long long)r.width() * r.height();
		}
		// The views fill the area: no band below or beside them stays empty
		// (a given cell no view takes may, as the given grid has it).
		EXPECT_GE(double(area), (c.given ? 0.85 : 0.97) * c.size.width() * c.size.height()) << "the views leave the area empty";
		QRect all;
		for (const QRect& r : rects)
			all |= r;
		EXPECT_GE(all.bottom(), c.size.height() - 2) << "a band below the views stays empty";
		EXPECT_GE(all.right(), c.size.width() - 2) << "a band beside the views stays empty";
		if (c.addedViews == 0)
			continue;
		// The last view hidden and shown again: it frees and takes back its place.
		GUI::View* last = group.views().back();
		last->setVisible(false);
		QCoreApplication::processEvents();
		for (GUI::View* view : group.views())
			if (view != last)
				EXPECT_LE(group.viewWidget(view)->height(), 1.45 * group.viewWidget(view)->width());
		last->setVisible(true);
		QCoreApplication::processEvents();
		EXPECT_EQ(group.viewWidget(last)->geometry(), rects.back());
	}
}

// A panel's views in a group of their own took half the area; hidden, or
// taken away with their data, they left their half empty beside the default
// group. A group with nothing to show gives its room back, and takes it again
// when one of its views is shown.
TEST_F(DisplayWidgetTest, AGroupWithNoViewShownGivesItsRoomBack)
{
	DisplayWidgetMulti display;
	display.resize(1000, 600);
	display.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&display));
	QWidget& first = *display.viewGroup(0);
	const auto settle = [] {
		for (int i = 0; i < 3; ++i)
			QCoreApplication::processEvents();
	};
	settle();
	const int whole = first.width();

	GUI::ImageView2D* added = display.addView2D(false, true);
	settle();
	EXPECT_EQ(first.width(), whole) << "a group whose views are still hidden takes room";
	added->setVisible(true);
	settle();
	EXPECT_LT(first.width(), 0.6 * whole);
	added->setVisible(false);
	settle();
	EXPECT_EQ(first.width(), whole) << "the hidden view's group keeps its share";
	added->setVisible(true);
	settle();
	EXPECT_LT(first.width(), 0.6 * whole);
	ASSERT_TRUE(display.removeView(added));
	settle();
	EXPECT_EQ(first.width(), whole) << "the removed view's empty group keeps its share";
}

// A data item shown for the first time in a 3D view is framed: the camera at
// the default angles looks at that item; shown again after hiding, it leaves
// the camera where it was.
TEST_F(DisplayWidgetTest, DataShownForTheFirstTimeIn3dIsFramed)
{
	DisplayWidgetMulti display;
	GUI::ViewGroup& group = *display.viewGroup(0);
	GUI::ImageView3D& view = *display.view3D(0);
	view.glView().setViewport(Eigen::Vector4i(0, 0, 200, 160));
	auto near = rampVolume("near");
	auto far = rampVolume("far");
	Eigen::Matrix4d away = Eigen::Matrix4d::Identity();
	away.block<3, 1>(0, 3) = Eigen::Vector3d(300.0, -40.0, 120.0);
	far->setMatrixToWorld(away);

	group.setVisibleData({near.get()});
	EXPECT_TRUE(view.volumeView().sceneCenter().isApprox(near->bounds().center(), 1e-9));
	const Eigen::Matrix4d first = view.volumeView().matrix();
	GUI::ImageView3D reference;
	reference.glView().setViewport(Eigen::Vector4i(0, 0, 200, 160));
	reference.volumeView().showBox(far->bounds(), 30.0, 20.0);

	group.showData(far.get());
	EXPECT_TRUE(view.volumeView().sceneCenter().isApprox(far->bounds().center(), 1e-9)) << "the new item is not framed";
	const Eigen::Matrix3d turn = view.volumeView().matrix().topLeftCorner<3, 3>();
	const Eigen::Matrix3d expectedTurn = reference.volumeView().matrix().topLeftCorner<3, 3>();
	EXPECT_TRUE(turn.isApprox(expectedTurn, 1e-9)) << "not at the default angles";
	// Fitted to the box's corners, nearer than the sphere around it.
	EXPECT_LT(view.volumeView().cameraDistance(), reference.volumeView().cameraDistance());
	EXPECT_GT(view.volumeView().cameraDistance(), 0.5 * reference.volumeView().cameraDistance());
	EXPECT_FALSE(view.volumeView().matrix().isApprox(first, 1e-6));

	// Turned by the user, then the near one hidden and shown again: the camera stays.
	view.volumeView().setCamera(75.0, -10.0, view.volumeView().cameraDistance());
	const Eigen::Matrix4d turned = view.volumeView().matrix();
	group.hideData(near.get());
	group.showData(near.get());
	EXPECT_TRUE(view.volumeView().matrix().isApprox(turned, 1e-12));
}

TEST_F(DisplayWidgetTest, HidingDataInOneGroupLeavesTheOtherGroupsAlone)
{
	auto volume = rampVolume();
	DisplayWidgetMulti display;
	GUI::ImageView2D* other = display.addView2D(false, true);
	display.viewGroup(0)->setVisibleData({volume.get()});
	display.viewGroup(1)->setVisibleData({volume.get()});
	ASSERT_TRUE(shows(*other, volume.get()));
	const size_t everywhere = display.dataViews(volume.get()).size();
	EXPECT_EQ(everywhere, 6u) << "the five views of the first group, one view of the second";

	display.viewGroup(1)->hideData(volume.get());
	EXPECT_FALSE(shows(*other, volume.get()));
	EXPECT_TRUE(other->sliceView().slice().data().empty());
	EXPECT_EQ(display.dataViews(volume.get()).size(), everywhere - 1);
	for (GUI::View* view : display.viewGroup(0)->views())
	{
		EXPECT_TRUE(shows(*view, volume.get()));
	}
	EXPECT_EQ(display.visibleData(), std::vector<Data*>{volume.get()});
	EXPECT_TRUE(display.viewGroup(1)->visibleData().empty());

	// The MPR views started on their planes through the middle of the volume.
	for (GUI::ImageView2D* view : display.viewGroup(0)->mprViews())
	{
		EXPECT_LE((view->sliceView().slice().slice().position() - volume->bounds().center()).norm(), 0.8);
	}
	// Hiding by view filter: the MPR views everywhere, the frame and 3D views keep it.
	display.hideData(volume.get(), DisplayWidgetMulti::MprViews);
	EXPECT_EQ(display.dataViews(volume.get()), (std::vector<GUI::View*>{display.view2D(0), display.view3D(0)}));
	display.viewGroup(0)->setVisibleData({volume.get()});
	display.viewGroup(0)->centerSlices(Eigen::Vector3d(1, 2, 3));
	for (GUI::ImageView2D* view : display.viewGroup(0)->mprViews())
	{
		EXPECT_TRUE(view->sliceView().slice().slice().position().isApprox(Eigen::Vector3d(1, 2, 3)));
	}
}

TEST_F(DisplayWidgetTest, RemovedDataIsAnnouncedWhileWholeAndNoViewKeepsIt)
{
	PlainMainWindow window;
	window.resize(900, 500);
	window.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
	Data* volume = window.dataModel().add(rampVolume(), "ramp volume", "volumes");
	EXPECT_EQ(window.dataModel().group(volume), "volumes");
	window.selectData(DataList{volume});
	ASSERT_EQ(window.display().dataViews(volume).size(), 5u);
	// Give the views their first pictures with the data in them.
	processUntil([&] { return window.display().viewGroup(0)->viewWidget(window.display().viewSlice(0))->renderCount() > 0; });

	int announced = 0;
	auto connection = window.dataModel().aboutToBeRemoved.connect([&](Data* data) {
		++announced;
		EXPECT_EQ(data->name(), "ramp volume") << "announced after it was deleted";
		EXPECT_TRUE(window.dataModel().contains(data));
	});
	EXPECT_TRUE(window.dataModel().remove(volume));
	EXPECT_EQ(announced, 1);
	EXPECT_FALSE(window.dataModel().remove(volume));
	EXPECT_TRUE(window.selectedData().empty());
	for (GUI::View* view : window.display().views())
	{
		EXPECT_TRUE(view->visibleData().empty());
		if (auto* view2d = dynamic_cast<GUI::ImageView2D*>(view))
		{
			EXPECT_TRUE(view2d->sliceView().slice().data().empty());
		}
	}
	// Drawing every view again touches nothing of the deleted volume (ASan would say).
	for (GUI::View* view : window.display().views())
		view->render(QSize(32, 32));
	window.display().update();
	QCoreApplication::processEvents();
}

TEST_F(DisplayWidgetTest, OptionsWidgetsChangeTheComponentsAndTheViewsFollow)
{
	auto volume = rampVolume();
	DisplayWidgetMulti display;
	display.resize(600, 400);
	display.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&display));
	display.viewGroup(0)->setVisibleData({volume.get()});
	GUI::ImageView2D& view = *display.viewSlice(0);
	GUI::ViewWidget& widget = *display.viewGroup(0)->viewWidget(&view);
	ASSERT_TRUE(processUntil([&] { return widget.renderCount() > 0 && !widget.picture().isNull(); }));
	const QImage before = displayWidgetOpaque(widget.picture());
	const int renders = widget.renderCount();

	DisplayOptions2d& options = view.displayOptions(volume.get());
	DisplayOptions2dWidget editor(&options, &display);
	EXPECT_DOUBLE_EQ(editor.windowBox()->value(), options.window());
	editor.windowBox()->setValue(options.window() / 4.0);
	EXPECT_DOUBLE_EQ(options.window(), editor.windowBox()->value());
	ASSERT_TRUE(processUntil([&] { return widget.renderCount() > renders; }));
	EXPECT_NE(displayWidgetOpaque(widget.picture()), before);
	EXPECT_EQ(displayWidgetOpaque(widget.picture()), displayWidgetOpaque(view.render(widget.size())));
	// A change made elsewhere shows in the form without being written back.
	options.setLevel(42.0);
	EXPECT_DOUBLE_EQ(editor.levelBox()->value(), 42.0);

	DisplayOptions3d options3d(*volume);
	DisplayOptions3dWidget editor3d(&display);
	EXPECT_FALSE(editor3d.isEnabled());
	editor3d.setDataOptions(&options3d);
	editor3d.setShowMinMax(true);
	editor3d.firstBox()->setValue(20.0);
	editor3d.secondBox()->setValue(100.0);
	EXPECT_DOUBLE_EQ(options3d.window(), 80.0);
	EXPECT_DOUBLE_EQ(options3d.level(), 60.0);
	// A reversed range is no window: refused, and the form shows the options again.
	editor3d.firstBox()->setValue(150.0);
	EXPECT_DOUBLE_EQ(options3d.window(), 80.0);
	EXPECT_DOUBLE_EQ(editor3d.firstBox()->value(), 20.0);
	editor3d.setShowMinMax(false);
	EXPECT_DOUBLE_EQ(editor3d.firstBox()->value(), 80.0);
	EXPECT_DOUBLE_EQ(editor3d.secondBox()->value(), 60.0);
}

TEST_F(DisplayWidgetTest, LeftDragIn3dTurnsTheCameraAboutTheSceneCentre)
{
	auto volume = rampVolume();
	GlVolumeRenderer renderer(volume.get());
	renderer.setJitter(false);
	GUI::ImageView3D view;
	GUI::ViewWidget widget(view);
	widget.resize(96, 96);
	view.glView().setViewport(Eigen::Vector4i(0, 0, 96, 96));
	view.volumeView().addObject(&renderer);
	view.resetCamera();
	widget.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
	ASSERT_TRUE(processUntil([&] { return widget.renderCount() > 0; }));
	const QImage before = displayWidgetOpaque(widget.picture());
	const Eigen::Matrix4d camera = view.volumeView().matrix();
	const Eigen::Vector3d centre = view.interaction3D().sceneCenter();
	const double distance = view.volumeView().cameraDistance();

	auto send = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint at) {
		QMouseEvent event(type, at, widget.mapToGlobal(at), button, held, Qt::NoModifier);
		QCoreApplication::sendEvent(&widget, &event);
	};
	send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(40, 40));
	send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(70, 40));
	send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(70, 40));
	const Eigen::Matrix4d turned = view.volumeView().matrix();
	EXPECT_FALSE(turned.isApprox(camera));
	EXPECT_NEAR(view.volumeView().cameraDistance(), distance, 1e-9);
	EXPECT_TRUE(view.interaction3D().sceneCenter().isApprox(centre));
	// 30 pixels across turn the camera by 15 degrees about the picture's vertical.
	const double cosine = camera.block<3, 1>(0, 2).normalized().dot(turned.block<3, 1>(0, 2).normalized());
	EXPECT_NEAR(std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / 3.14159265358979323846, 15.0, 1e-6);
	ASSERT_TRUE(processUntil([&] { return displayWidgetOpaque(widget.picture()) != before; }));
	EXPECT_EQ(displayWidgetOpaque(widget.picture()), displayWidgetOpaque(view.render(widget.size())));

	// A right drag upwards brings the camera closer; a middle drag moves the centre along.
	send(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, QPoint(40, 60));
	send(QEvent::MouseMove, Qt::NoButton, Qt::RightButton, QPoint(40, 10));
	send(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, QPoint(40, 10));
	EXPECT_LT(view.volumeView().cameraDistance(), distance);
	send(QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, QPoint(40, 40));
	send(QEvent::MouseMove, Qt::NoButton, Qt::MiddleButton, QPoint(50, 40));
	send(QEvent::MouseButtonRelease, Qt::MiddleButton, Qt::NoButton, QPoint(50, 40));
	EXPECT_FALSE(view.interaction3D().sceneCenter().isApprox(centre));
	view.interaction3D().setSceneCenter(Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(view.volumeView().sceneCenter(), Eigen::Vector3d(1, 2, 3));
}
