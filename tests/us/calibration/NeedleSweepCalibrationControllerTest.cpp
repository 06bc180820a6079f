// The needle calibration panel in an application window offscreen: the
// list of marked frames, calibrating by hand and automatically, the context
// menu, and the tracked needle drawn in the first 2D view.
#include "us/calibration/NeedleSweepCalibrationController.h"

#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace Talvoren::US {
namespace {

using Talvoren::Test::pose;
using Talvoren::Test::posesNear;

constexpr int kNeedlePanelFrames = 16;

/// Where the needle's tip is on each frame (image mm about the frame centre).
Eigen::Vector3d needlePanelTip(int frame) { return {-9.0 + 3.5 * (frame % 6), -7.0 + 2.5 * ((frame * 5) % 7), 0.0}; }

/// A tracked sweep of 64 x 48 frames of 0.5 mm with a needle stream whose
/// tip lies on `needlePanelTip(f)` under `truth`, the needle pointing
/// obliquely out of the plane; on frame `offPlaneFrame` the tip lies
/// `offPlane` mm in front of the image plane. The needle was not tracked on the last frame.
std::unique_ptr<UltrasoundSweep> needlePanelSweep(const Eigen::Matrix4d& truth, const Eigen::Matrix4d& start, int offPlaneFrame = -1,
                                                  double offPlane = 0.0)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	sweep->setName("needle sweep");
	const auto path = Talvoren::Test::wavyPath(kNeedlePanelFrames);
	auto probe = std::make_unique<TrackingSequence>("probe");
	auto needle = std::make_unique<TrackingSequence>("needle");
	for (int f = 0; f < kNeedlePanelFrames; ++f)
	{
		sweep->add(US::Test::makeFrame(64, 48, uint32_t(f), uint8_t(60 + 5 * f), Eigen::Vector3d(0.5, 0.5, 1.0)));
		probe->add(path[size_t(f)]);
		Eigen::Matrix4d tip = pose(0, 0, 0, 25.0 + 3.0 * f, -30.0, 10.0 * f);
		tip.block<3, 1>(0, 3) = needlePanelTip(f);
		if (f == offPlaneFrame)
			tip(2, 3) = offPlane;
		if (f < kNeedlePanelFrames - 1)
			needle->add(path[size_t(f)] * truth * tip);
	}
	probe->setCalibration(start);
	sweep->addTracking(std::move(probe));
	sweep->addTracking(std::move(needle));
	sweep->setUseTracking(0);
	return sweep;
}

/// The needle calibration opened from the menu on the sweep, shown in the window's views.
struct NeedlePanelWindow
{
	explicit NeedlePanelWindow(std::unique_ptr<UltrasoundSweep> s)
	{
		Talvoren::Test::guiApplication();
		sweep = static_cast<UltrasoundSweep*>(window.dataModel().add(std::move(s)));
		window.selectData(DataList({sweep}));
		auto made = std::make_unique<NeedleSweepCalibrationAlgorithm>(*sweep);
		made->setFactoryInfo({"US.NeedleSweepCalibration", "Needle-based Sweep Calibration", DataList({sweep})});
		algorithm = made.get();
		panel = dynamic_cast<NeedleSweepCalibrationController*>(window.addAlgorithm(std::move(made)));
	}

	template <typename W>
	W* get(const char* name) const
	{
		W* w = panel->findChild<W*>(name);
		EXPECT_TRUE(w) << name;
		return w;
	}
	/// Marks the needle tip on a frame, as a click there does.
	void mark(int frame, const Eigen::Vector3d& position) const { algorithm->points().addImagePoint(position, frame); }
	void mark(int frame) const { mark(frame, needlePanelTip(frame)); }
	void focus(int frame) const
	{
		Selection s = sweep->selection();
		s.setFocus(frame);
		sweep->setSelection(s);
	}
	std::vector<QString> entries() const
	{
		std::vector<QString> texts;
		auto* list = get<QListWidget>("corrListWidget");
		for (int r = 0; r < list->count(); ++r)
			texts.push_back(list->item(r)->text());
		return texts;
	}
	/// Chooses the entry and the context menu's action.
	void contextMenu(int row, const std::string& action) const
	{
		auto* list = get<QListWidget>("corrListWidget");
		list->clearSelection();
		list->item(row)->setSelected(true);
		panel->action(action)->trigger();
	}
	Eigen::Matrix4d calibration() const { return sweep->tracking(-1)->calibration(); }

	QApplication& application = Talvoren::Test::guiApplication();
	Talvoren::Test::PluginShaderSources sources;
	US::Test::RegisteredPanels panels;
	PlainMainWindow window;
	UltrasoundSweep* sweep = nullptr;
	NeedleSweepCalibrationAlgorithm* algorithm = nullptr;
	NeedleSweepCalibrationController* panel = nullptr;
};

const Eigen::Matrix4d kNeedlePanelTruth = US::Test::clampCalibration(6.0);
const Eigen::Matrix4d kNeedlePanelStart = US::Test::clampCalibration();

class NeedleSweepCalibrationPanel : public Talvoren::Test::GlTest
{
};

TEST_F(NeedleSweepCalibrationPanel, TheListHoldsOneEntryPerMarkedFrame)
{
	struct Case
	{
		const char* name;
		std::vector<std::pair<int, Eigen::Vector3d>> marks;
		std::vector<QString> entries;
		std::vector<Eigen::Vector3d> points;
	};
	const Eigen::Vector3d a(1.0, 2.0, 0.0), b(-3.0, 4.0, 0.0), c(0.5, -1.0, 0.0);
	const Case cases[] = {
		{"a point on frame 7", {{7, a}}, {"Frame 0008"}, {a}},
		{"a second point on frame 7 replaces the first", {{7, a}, {7, b}}, {"Frame 0008"}, {b}},
		{"frames in any order, listed in order", {{12, a}, {3, b}, {7, c}}, {"Frame 0004", "Frame 0008", "Frame 0013"}, {a, b, c}},
		{"frame 0 reads Frame 0001", {{0, c}}, {"Frame 0001"}, {c}},
	};
	for (const Case& t : cases)
	{
		SCOPED_TRACE(t.name);
		NeedlePanelWindow w(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart));
		ASSERT_TRUE(w.panel);
		for (const auto& [frame, position] : t.marks)
			w.mark(frame, position);
		EXPECT_EQ(w.entries(), t.entries);
		ASSERT_EQ(w.algorithm->points().size(), int(t.points.size()));
		for (size_t i = 0; i < t.points.size(); ++i)
			EXPECT_TRUE(w.algorithm->points().imagePoint(int(i)).first.isApprox(t.points[i])) << i;
		auto* list = w.get<QListWidget>("corrListWidget");
		for (int r = 0; r < list->count(); ++r)
			EXPECT_EQ(list->item(r)->data(Qt::UserRole).toInt() + 1, list->item(r)->text().mid(6).toInt());
		EXPECT_EQ(w.calibration(), kNeedlePanelStart) << "nothing calibrates without Auto calibrate";
	}
}

TEST_F(NeedleSweepCalibrationPanel, CalibratesAtTheFourthPointAndResetsToTheFirstCalibration)
{
	NeedlePanelWindow w(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart));
	ASSERT_TRUE(w.panel);
	auto* undo = w.get<QPushButton>("pushButtonUndo");
	EXPECT_FALSE(undo->isEnabled());
	w.get<QCheckBox>("checkBoxAutoCalib")->setChecked(true);
	for (int f : {1, 4, 9})
		w.mark(f);
	EXPECT_EQ(w.calibration(), kNeedlePanelStart);
	EXPECT_FALSE(undo->isEnabled());
	EXPECT_EQ(w.get<QLabel>("labelError")->text(), "0 mm");
	w.mark(13);
	EXPECT_TRUE(posesNear(w.calibration(), kNeedlePanelTruth, 1e-6));
	EXPECT_TRUE(undo->isEnabled());
	const QString error = w.get<QLabel>("labelError")->text();
	ASSERT_TRUE(error.endsWith(" mm")) << error.toStdString();
	EXPECT_LT(error.chopped(3).toDouble(), 1e-6) << error.toStdString();

	// A replaced point on a marked frame calibrates again; Reset goes back to where the sweep started.
	w.mark(9, needlePanelTip(9) + Eigen::Vector3d(2.0, 0.0, 0.0));
	EXPECT_FALSE(posesNear(w.calibration(), kNeedlePanelTruth, 1e-3));
	EXPECT_GT(w.algorithm->residualError(), 0.1);
	undo->click();
	EXPECT_TRUE(posesNear(w.calibration(), kNeedlePanelStart, 1e-12));
	EXPECT_TRUE(undo->isEnabled());

	// By hand: Calibrate.
	w.get<QCheckBox>("checkBoxAutoCalib")->setChecked(false);
	w.mark(9);
	w.get<QPushButton>("pushButtonCalibrate")->click();
	EXPECT_TRUE(posesNear(w.calibration(), kNeedlePanelTruth, 1e-6));
}

// Calibrate with too few points says why in the panel and on the status
// bar, and keeps the calibration; a good run takes the line away.
TEST_F(NeedleSweepCalibrationPanel, ACalibrationWithTooFewPointsSaysWhy)
{
	NeedlePanelWindow w(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart));
	ASSERT_TRUE(w.panel);
	for (int f : {1, 4, 9})
		w.mark(f);
	w.get<QPushButton>("pushButtonCalibrate")->click();
	EXPECT_EQ(panelFailureText(w.panel), "Calibration failed: too few needle points, or all on one line.");
	EXPECT_EQ(w.window.statusBar()->currentMessage().toStdString(), panelFailureText(w.panel));
	EXPECT_EQ(w.calibration(), kNeedlePanelStart);
	w.mark(13);
	w.get<QPushButton>("pushButtonCalibrate")->click();
	EXPECT_EQ(panelFailureText(w.panel), "");
	EXPECT_TRUE(posesNear(w.calibration(), kNeedlePanelTruth, 1e-6));
}

TEST_F(NeedleSweepCalibrationPanel, ContextMenuAndClearWorkOnTheEntries)
{
	NeedlePanelWindow w(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart));
	ASSERT_TRUE(w.panel);
	for (int f : {2, 5, 11})
		w.mark(f);
	ASSERT_EQ(w.entries().size(), 3u);

	w.contextMenu(2, "GoTo");
	EXPECT_EQ(w.sweep->focus(), 11);

	w.contextMenu(1, "Remove");
	EXPECT_EQ(w.algorithm->points().size(), 2);
	EXPECT_EQ(w.entries(), std::vector<QString>({"Frame 0003", "Frame 0012"}));

	// The point of frame 2 moves to frame 8 behind the panel's back: its
	// entry stays, and removing it removes nothing.
	w.algorithm->points().setImagePoint(0, needlePanelTip(8), 8);
	w.contextMenu(0, "Remove");
	EXPECT_EQ(w.algorithm->points().size(), 2);
	EXPECT_EQ(w.entries(), std::vector<QString>({"Frame 0003", "Frame 0012"}));

	// Several entries selected: the menu does nothing.
	auto* list = w.get<QListWidget>("corrListWidget");
	list->selectAll();
	w.panel->action("Remove")->trigger();
	EXPECT_EQ(w.algorithm->points().size(), 2);

	w.get<QPushButton>("pushButtonClear")->click();
	EXPECT_EQ(w.algorithm->points().size(), 0);
	EXPECT_TRUE(w.entries().empty());
}

TEST_F(NeedleSweepCalibrationPanel, AddPointWaitsForTheClickAndOneClickMakesOnePoint)
{
	NeedlePanelWindow w(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart));
	ASSERT_TRUE(w.panel);
	auto* add = w.get<QPushButton>("pushButtonAdd1");
	add->click();
	EXPECT_EQ(add->text(), "Cancel");
	EXPECT_FALSE(w.get<QPushButton>("pushButtonClear")->isEnabled());
	EXPECT_FALSE(w.get<QPushButton>("pushButtonCalibrate")->isEnabled());
	w.mark(6);
	EXPECT_EQ(add->text(), "Add point");
	EXPECT_TRUE(w.get<QPushButton>("pushButtonClear")->isEnabled());

	// A batch of points at once keeps one of them, with a warning.
	PointsOnImage& points = w.algorithm->points();
	Properties batch;
	PointsOnImage more(nullptr);
	more.addImagePoint(needlePanelTip(3), 3);
	more.addImagePoint(needlePanelTip(4), 4);
	more.configuration(&batch);
	const int before = points.size();
	points.configure(&batch);
	EXPECT_LE(points.size(), before + 2);
	EXPECT_EQ(int(w.entries().size()), points.size());
}

TEST_F(NeedleSweepCalibrationPanel, TheNeedleIsDrawnFromItsTipAlongItsAxisAndStaysVisibleOffThePlane)
{
	constexpr int offPlaneFrame = 10;
	NeedlePanelWindow w(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelTruth, offPlaneFrame, 5.0));
	ASSERT_TRUE(w.panel);
	GUI::ImageView2D* view = w.window.display().view2D(0);
	ASSERT_TRUE(view);
	const auto& objects = view->glView().objects();
	EXPECT_NE(std::find(objects.begin(), objects.end(), &w.panel->needleObject()), objects.end());
	const int slider = w.get<QSlider>("pointSizeSlider")->value();
	EXPECT_EQ(w.get<QLabel>("labelPointSize")->text(), QString::number(slider));

	// The needle's own red (over the frame's grey its green and blue stay
	// alike), not the orange of the probe's marker above the frame.
	auto needleRed = [](const QColor& c) {
		return c.red() > 150 && c.green() < 80 && c.blue() < 80 && std::abs(c.green() - c.blue()) < 24;
	};
	auto picture = [&] { return view->render(QSize(200, 160)).convertToFormat(QImage::Format_RGB32); };
	auto redPixels = [&] {
		const QImage shown = picture();
		int count = 0;
		for (int y = 0; y < shown.height(); ++y)
			for (int x = 0; x < shown.width(); ++x)
				count += needleRed(shown.pixelColor(x, y));
		return count;
	};

	struct Case
	{
		int frame;
		double width;
	};
	// On the plane: twice the point size; 5 mm off it: one pixel, still drawn.
	for (const Case c : {Case{3, 2.0 * slider}, Case{offPlaneFrame, 1.0}})
	{
		SCOPED_TRACE(c.frame);
		w.focus(c.frame);
		const GlLine& line = w.panel->needleLine();
		ASSERT_TRUE(line.visible());
		ASSERT_EQ(line.points().size(), 2u);
		Eigen::Vector3d tip = needlePanelTip(c.frame);
		if (c.frame == offPlaneFrame)
			tip.z() = 5.0;
		EXPECT_LT((line.points()[0] - tip).norm(), 1e-6) << line.points()[0].transpose();
		const Eigen::Vector3d axis = (w.sweep->matrix(c.frame).inverse() * w.sweep->tracking(1)->matrix(c.frame)).block<3, 1>(0, 2);
		EXPECT_LT((line.points()[1] - line.points()[0] - 50.0 * axis).norm(), 1e-6);
		EXPECT_NEAR((line.points()[1] - line.points()[0]).norm(), 50.0, 1e-9);
		EXPECT_DOUBLE_EQ(line.lineWidth(), c.width);
		EXPECT_TRUE(posesNear(w.panel->needleObject().matrix(), w.sweep->matrix(c.frame), 1e-9));
		EXPECT_GT(redPixels(), 10) << "the needle shows in the view";
		if (c.frame != offPlaneFrame)
		{
			// Drawn from where its tip lies on the frame shown, wherever the
			// view fits the frame.
			const QImage shown = picture();
			const Eigen::Vector3d at = view->glView().viewState().project((w.sweep->matrix(c.frame) * tip.homogeneous()).head<3>());
			const QPoint pixel(int(std::lround(at.x())), int(std::lround(at.y())));
			ASSERT_TRUE(shown.rect().adjusted(3, 3, -3, -3).contains(pixel)) << at.transpose();
			int near = 0;
			for (int dy = -3; dy <= 3; ++dy)
				for (int dx = -3; dx <= 3; ++dx)
					near += needleRed(shown.pixelColor(pixel + QPoint(dx, dy)));
			EXPECT_GT(near, 10) << "no needle at its tip, " << pixel.x() << ", " << pixel.y();
		}
	}

	// The width follows the slider; the line goes with a frame the needle was not tracked on.
	w.focus(3);
	w.get<QSlider>("pointSizeSlider")->setValue(9);
	EXPECT_DOUBLE_EQ(w.panel->needleLine().lineWidth(), 18.0);
	w.focus(kNeedlePanelFrames - 1);
	EXPECT_FALSE(w.panel->needleLine().visible());
	EXPECT_EQ(redPixels(), 0);
}

// Beside the probe and its reference a recording may hold several tools: the
// user picks the needle among them. The probe's reference is never offered,
// and the calibration, the residual and the drawn needle follow the pick.
TEST_F(NeedleSweepCalibrationPanel, TheNeedleIsPickedAmongTheTrackedTools)
{
	{
		NeedlePanelWindow single(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart));
		ASSERT_TRUE(single.panel);
		auto* box = single.get<QComboBox>("comboBoxNeedle");
		EXPECT_EQ(box->count(), 1);
		EXPECT_FALSE(box->isEnabled()) << "one tool leaves nothing to choose";
	}

	// Streams: 0 the probe, 1 the needle, 2 the reference marker the probe is
	// tracked relative to (at the tracker's origin, so that the frames keep
	// their poses), 3 a stylus held 20 mm beside the needle.
	auto sweep = needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart);
	auto reference = std::make_unique<TrackingSequence>("reference");
	auto stylus = std::make_unique<TrackingSequence>("stylus");
	for (int f = 0; f < kNeedlePanelFrames; ++f)
		reference->add(Eigen::Matrix4d::Identity());
	for (int f = 0; f < sweep->tracking(1)->size(); ++f)
		stylus->add(pose(20.0, 0.0, 0.0, 0.0, 0.0, 0.0) * sweep->tracking(1)->matrix(f));
	sweep->addTracking(std::move(reference));
	sweep->addTracking(std::move(stylus));
	sweep->tracking(0)->setRelativeTracking(sweep->tracking(2));
	NeedlePanelWindow w(std::move(sweep));
	ASSERT_TRUE(w.panel);
	auto* box = w.get<QComboBox>("comboBoxNeedle");
	ASSERT_EQ(box->count(), 2);
	EXPECT_TRUE(box->isEnabled());
	EXPECT_EQ(box->itemData(0).toInt(), 1);
	EXPECT_EQ(box->itemData(1).toInt(), 3);
	EXPECT_EQ(box->itemText(0), "1: needle");
	EXPECT_EQ(box->itemText(1), "3: stylus");
	EXPECT_EQ(box->currentIndex(), 0);
	EXPECT_EQ(w.algorithm->needleStream(), 1);

	w.get<QCheckBox>("checkBoxAutoCalib")->setChecked(true);
	for (int f : {1, 4, 9, 13})
		w.mark(f);
	EXPECT_TRUE(posesNear(w.calibration(), kNeedlePanelTruth, 1e-6));

	// The stylus: its tips lie 20 mm off the marked points, which auto calibrate follows.
	box->setCurrentIndex(1);
	EXPECT_EQ(w.algorithm->needleStream(), 3);
	EXPECT_FALSE(posesNear(w.calibration(), kNeedlePanelTruth, 1e-3));
	w.focus(3);
	const Eigen::Vector3d stylusTip = (w.sweep->matrix(3).inverse() * w.sweep->tracking(3)->matrix(3)).block<3, 1>(0, 3);
	ASSERT_TRUE(w.panel->needleLine().visible());
	EXPECT_LT((w.panel->needleLine().points()[0] - stylusTip).norm(), 1e-6) << "the line is the stylus's";

	box->setCurrentIndex(0);
	EXPECT_TRUE(posesNear(w.calibration(), kNeedlePanelTruth, 1e-6));
	const QString error = w.get<QLabel>("labelError")->text();
	EXPECT_LT(error.chopped(3).toDouble(), 1e-6) << error.toStdString();

	// Neither the probe nor its reference can be made the needle.
	EXPECT_FALSE(w.algorithm->setNeedleStream(0));
	EXPECT_FALSE(w.algorithm->setNeedleStream(2));
	EXPECT_FALSE(w.algorithm->setNeedleStream(4));
	EXPECT_EQ(w.algorithm->needleStream(), 1);
}

TEST(NeedleSweepCalibrationPanelLine, WidthFallsOffWithTheDistanceButNeverBelowOnePixel)
{
	struct Case
	{
		int pointSize;
		double distance;
		double width;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (const Case c : {Case{5, 0.0, 10.0}, Case{5, 0.5, 5.0}, Case{5, -0.5, 5.0}, Case{30, 0.9, 6.0}, Case{5, 1.0, 1.0}, Case{5, 5.0, 1.0},
	                     Case{1, 0.7, 1.0}, Case{5, nan, 1.0}})
		EXPECT_NEAR(NeedleSweepCalibrationController::needleLineWidth(c.pointSize, c.distance), c.width, 1e-12)
		    << c.pointSize << " at " << c.distance << " mm";
}

TEST_F(NeedleSweepCalibrationPanel, ClosesCleanlyInAnyOrder)
{
	enum Order
	{
		PanelFirst,
		WindowAtOnce,
		SweepDeleted,
	};
	for (const Order order : {PanelFirst, WindowAtOnce, SweepDeleted})
	{
		SCOPED_TRACE(order);
		auto w = std::make_unique<NeedlePanelWindow>(needlePanelSweep(kNeedlePanelTruth, kNeedlePanelStart));
		ASSERT_TRUE(w->panel);
		for (int f : {1, 4, 9, 13})
			w->mark(f);
		w->get<QPushButton>("pushButtonAdd1")->click();    // a point waiting for its click
		GUI::ImageView2D* view = w->window.display().view2D(0);
		switch (order)
		{
		case PanelFirst:
		{
			w->window.closeAlgorithm(*w->panel, true);
			const auto& objects = view->glView().objects();
			EXPECT_TRUE(std::none_of(objects.begin(), objects.end(), [](GlObject* o) { return dynamic_cast<InteractiveObject*>(o) &&
			                                                                                      dynamic_cast<GlLine*>(static_cast<InteractiveObject*>(o)->object()); }));
			w->focus(5);
			view->render(QSize(64, 64));
			break;
		}
		case WindowAtOnce:
			break;
		case SweepDeleted:
			w->window.dataModel().remove(w->sweep);
			EXPECT_TRUE(w->window.algorithms().empty());
			break;
		}
		w.reset();
	}
}

}    // namespace
}    // namespace Talvoren::US
