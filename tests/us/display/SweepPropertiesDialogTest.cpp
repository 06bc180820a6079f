/*
 * Drives the sweep properties dialog inside a plain main window and checks that sweeps, widgets
 * and fan annotations stay in step. DialogFixture::open creates the algorithm, then the window,
 * then the dialog, and calls init once the dialog knows its window. Tests act through widgets,
 * buttons or the dialog's own methods, then compare the sweep with what the widgets and views
 * show. The dialog works on the sweeps that the test passed in, so a change can be read from the
 * sweep at once.
 */
#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "us/display/CalibrationMatrixWidget.h"
#include "us/display/FanAnnotationManipulator.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/GlFanGeometry.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/SweepProperties.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Talvoren::US {
namespace {

using Test::frameDescriptor;

// `n` frames of 32 × 40 pixels of 0.5 mm posed by `pose`, with a fan that
// does not fill the frames and a calibration with a rotation.
std::unique_ptr<UltrasoundSweep> sweepPropertiesDialogMakeSweep(int n = 4, const std::function<Eigen::Matrix4d(int)>& pose = {})
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int f = 0; f < n; ++f)
	{
		auto image = std::make_shared<TypedImage<unsigned char>>(frameDescriptor(32, 40, Eigen::Vector2d(0.5, 0.5)));
		std::fill(image->pointer(), image->pointer() + 32 * 40, static_cast<unsigned char>(100));
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
		p(2, 3) = f;
		// An empty function tests false, and the frames then lie 1 mm apart along z.
		tracking->add(pose ? pose(f) : p);
	}
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	// The turn about y and the offset make the order of matrix products matter in the calibration
	// checks.
	calibration.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
	calibration.block<3, 1>(0, 3) = Eigen::Vector3d(4, 5, 6);
	tracking->setCalibration(calibration);
	sweep->addTracking(std::move(tracking));
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	g->setImgDesc(sweep->get(0)->descriptor());
	// The fan spans columns 5.5 to 25.5 and rows 4.5 to 34.5 of a 32 × 40 frame. The margin on all
	// sides lets a crop change the size.
	g->setOffset({15.5, 4.5});
	g->setWidth(20.0);
	g->setDepth(30.0);
	sweep->setFrameGeometry(std::move(g));
	return sweep;
}

// Owns the algorithm, window and dialog for one test. Nothing exists until open is called, so a
// test can prepare its sweeps first.
struct DialogFixture : ::testing::Test
{
	// Qt needs its application object before the first widget is made.
	void SetUp() override { Talvoren::Test::guiApplication(); }
	void TearDown() override
	{
		// The dialog goes first because it takes its fan objects out of the window's views when it
		// is destroyed.
		dialog.reset();
		window.reset();
	}
	void open(std::vector<UltrasoundSweep*> sweeps)
	{
		algorithm = std::make_unique<SweepPropertiesAlgorithm>(sweeps);
		window = std::make_unique<PlainMainWindow>();
		dialog = std::make_unique<SweepProperties>(algorithm.get());
		// The window is set before init, which is when the dialog is ready to work with its views.
		dialog->setMainWindowBase(window.get());
		dialog->init();
	}
	GlView& view2d() const { return window->display().view2D(0)->glView(); }
	GlView& view3d() const { return window->display().view3D(0)->glView(); }
	// Looks for the address among the view's objects and does not dereference the pointer that is
	// passed in.
	bool in(const GlView& view, const GlObject* object) const
	{
		const auto& objects = view.objects();
		return std::find(objects.begin(), objects.end(), object) != objects.end();
	}

	std::unique_ptr<SweepPropertiesAlgorithm> algorithm;
	std::unique_ptr<PlainMainWindow> window;
	std::unique_ptr<SweepProperties> dialog;
};

// The widget shows calibration * t, with t the transformation of the fan geometry. A typed matrix
// M is therefore stored as M * t⁻¹, and refreshing the widget gives M * t⁻¹ * t = M again.
TEST_F(DialogFixture, OpeningLeavesTheGeometryInPixelsAndShowsTheCalibrationFromTheProbeTip)
{
	auto sweep = sweepPropertiesDialogMakeSweep();
	// Puts the geometry into image coordinates first, so that the change to pixels on opening can
	// be seen.
	sweep->setFrameGeometry(sweep->frameGeometry(CoordinateSystem::Image));
	ASSERT_EQ(sweep->frameGeometry().coordinateSystem(), CoordinateSystem::Image);
	open({sweep.get()});
	EXPECT_EQ(sweep->frameGeometry().coordinateSystem(), CoordinateSystem::Pixel);
	EXPECT_EQ(dialog->tabWidget()->count(), 4);
	EXPECT_EQ(dialog->tabWidget()->widget(3), dialog->fanTab());

	auto* widget = dynamic_cast<CalibrationMatrixWidget*>(dialog->calibrationWidget());
	ASSERT_NE(widget, nullptr);
	const Eigen::Matrix4d c = sweep->tracking(-1)->calibration();
	const Eigen::Matrix4d t = sweep->frameGeometry(CoordinateSystem::Image)->transformation();
	EXPECT_LT((widget->matrix() - c * t).cwiseAbs().maxCoeff(), 1e-12);

	// A matrix typed in the probe-tip form is stored in the image-centre form.
	Eigen::Matrix4d typed = c;
	typed(0, 3) += 3.0;
	widget->setMatrix(typed);
	EXPECT_LT((sweep->tracking(-1)->calibration() - typed * t.inverse()).cwiseAbs().maxCoeff(), 1e-12);
	dialog->updateCalibrationGUI();
	EXPECT_LT((widget->matrix() - typed).cwiseAbs().maxCoeff(), 1e-12);
}

// With two sweeps open, an edit in the geometry editor reaches the first, current one and leaves
// the second alone. The Initialize button then overwrites both, including the edit made before.
TEST_F(DialogFixture, AnEditChangesOnlyTheCurrentSweepWhileInitializeChangesEverySweep)
{
	auto a = sweepPropertiesDialogMakeSweep();
	auto b = sweepPropertiesDialogMakeSweep();
	open({a.get(), b.get()});
	const std::unique_ptr<FrameGeometry> before = b->frameGeometry(CoordinateSystem::Pixel);
	auto edited = a->frameGeometry(CoordinateSystem::Pixel);
	edited->setOffset({12.5, 6.5});    // on the editor's grid
	dialog->geometryEditor()->setFrameGeometry(*edited);
	EXPECT_TRUE(a->frameGeometry().isSimilar(edited.get(), false, 1e-9));
	EXPECT_TRUE(b->frameGeometry().isSimilar(before.get(), false, 1e-9));

	// The button is found by its object name, so renaming it in the form breaks this lookup.
	dialog->fanTab()->findChild<QPushButton*>("pushButtonInitialize")->click();
	auto initialised = a->frameGeometry(CoordinateSystem::Pixel);
	// Builds the expected geometry by running the same initialisation on a copy, rather than with
	// fixed numbers.
	FrameGeometryUtils::initialize(*initialised, a->get(-1)->descriptor());
	EXPECT_TRUE(b->frameGeometry().isSimilar(initialised.get(), false, 1e-9));
	// The current sweep shows the editor's echo, which may snap to its grid.
	EXPECT_LE((a->frameGeometry(CoordinateSystem::Pixel)->offset() - initialised->offset()).norm(), 1.0);
	EXPECT_FALSE(a->frameGeometry().isSimilar(edited.get(), false, 1e-9));
}

// The drag is imitated by moving the annotation's geometry in place and then notifying the
// listeners, with no mouse events involved.
TEST_F(DialogFixture, AFanDragWritesTheSweepOnceAndRefreshesTheEditor)
{
	auto sweep = sweepPropertiesDialogMakeSweep();
	open({sweep.get()});
	int writes = 0;
	int editorReports = 0;
	auto connection = sweep->geometryChanged.connect([&writes](const UltrasoundSweep*) { ++writes; });
	QObject::connect(dialog->geometryEditor(), &FrameGeometryWidget::frameGeometryChanged, [&editorReports] { ++editorReports; });
	dialog->tabWidget()->setCurrentIndex(3);

	GlFanGeometry* fan = dialog->fanAnnotation()->gl();
	fan->geometry().setOffset(fan->geometry().offset() + Eigen::Vector2d(1.0, 0.5));
	const Eigen::Vector2d dragged = fan->geometry().offset();
	dialog->fanAnnotation()->manipulator()->notifyListeners();
	// The editor is refreshed from the sweep after the drag. A second write would mean that the
	// refresh was fed back into the sweep.
	EXPECT_EQ(writes, 1);
	// The annotation works in image coordinates and the editor in pixels, so each is compared with
	// the sweep's geometry in its own system.
	EXPECT_LT((sweep->frameGeometry(CoordinateSystem::Image)->offset() - dragged).norm(), 1e-9);
	EXPECT_LT((dialog->geometryEditor()->frameGeometry()->offset() - sweep->frameGeometry(CoordinateSystem::Pixel)->offset()).norm(), 1e-9);
	// The slot refers to a local counter, so it is disconnected before that counter goes out of
	// scope.
	connection->disconnect();
}

// Reverting goes back to the state after the crop and not to the one at opening, as the cropped
// pixels are gone and the old size would no longer fit them.
TEST_F(DialogFixture, RevertingAfterACropRestoresTheCroppedSizesAndGeometries)
{
	auto sweep = sweepPropertiesDialogMakeSweep();
	open({sweep.get()});
	dialog->fanTab()->findChild<QPushButton*>("pushButtonFanCrop")->click();
	const double croppedX = sweep->sizeX();
	const double croppedY = sweep->sizeY();
	const std::unique_ptr<FrameGeometry> cropped = sweep->frameGeometry(CoordinateSystem::Pixel);
	ASSERT_LT(sweep->width(), 32);

	dialog->sizeXField()->setValue(croppedX * 2);
	auto moved = cropped->clone();
	moved->setOffset(cropped->offset() + Eigen::Vector2d(2.0, 0.0));
	dialog->geometryEditor()->setFrameGeometry(*moved);
	ASSERT_NEAR(sweep->sizeX(), croppedX * 2, 1e-9);
	// Makes sure that there is something to revert, so the checks below cannot pass merely because
	// the edits had no effect.
	ASSERT_TRUE(dialog->hasChanges());

	dialog->revert();
	EXPECT_NEAR(sweep->sizeX(), croppedX, 1e-9);
	EXPECT_NEAR(sweep->sizeY(), croppedY, 1e-9);
	EXPECT_TRUE(sweep->frameGeometry().isSimilar(cropped.get(), false, 1e-9));
	// The tolerance is wider than for the sweep because a spin box rounds to its number of
	// decimals.
	EXPECT_NEAR(dialog->sizeXField()->value(), croppedX, 1e-3);
}

// Three results are stored, with calibrations shifted by 10, 20 and 30 mm, and each recall must
// restore calibration, temporal offset and registration on both sweeps.
TEST_F(DialogFixture, StoredResultsAreRecalledByNumberFromOne)
{
	auto a = sweepPropertiesDialogMakeSweep();
	auto b = sweepPropertiesDialogMakeSweep();
	open({a.get(), b.get()});
	std::vector<Eigen::Matrix4d> calibrations;
	for (int i = 0; i < 3; ++i)
	{
		Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
		c(0, 3) = 10.0 * (i + 1);
		Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
		r(1, 3) = i + 1;
		for (UltrasoundSweep* s : {a.get(), b.get()})
		{
			s->tracking(-1)->setCalibration(c);
			s->tracking(-1)->setTemporalOffset(i + 1);
			s->setRegistration(r);
		}
		calibrations.push_back(c);
		// Stores the values the sweeps hold at this moment, so it has to follow the setters.
		dialog->resultAdd();
	}
	struct Case
	{
		int n;
		int record;
	};
	// Numbers start at one, so 2 recalls index 1. Numbers out of range go to the nearest record: 0
	// and -3 give the first, 7 gives the last.
	for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{7, 2}, Case{-3, 0}})
	{
		dialog->resultNum(c.n);
		for (UltrasoundSweep* s : {a.get(), b.get()})
		{
			EXPECT_EQ(s->tracking(-1)->calibration(), calibrations[c.record]) << c.n;
			EXPECT_EQ(s->tracking(-1)->temporalOffset(), c.record + 1) << c.n;
			EXPECT_EQ(s->tracking(-1)->registration()(1, 3), c.record + 1) << c.n;
		}
	}
	dialog->resultClear();
	const Eigen::Matrix4d kept = a->tracking(-1)->calibration();
	// With the list cleared, a recall must leave the sweep as it is.
	dialog->resultNum(1);
	EXPECT_EQ(a->tracking(-1)->calibration(), kept);
}

// Walks through tab and selection changes and checks the 2D annotation, the 3D outline and the
// listener after each. The steps build on each other, so their order matters.
TEST_F(DialogFixture, TheFanIsShownOnlyOnTheFanTabWhileTheSweepIsSelected)
{
	auto sweep = sweepPropertiesDialogMakeSweep();
	UltrasoundSweep other;
	open({sweep.get()});
	// Counted before the fan tab is opened. The same counts after the dialog is gone show that it
	// left nothing behind in the views.
	const size_t objects2d = view2d().objects().size();
	const size_t objects3d = view3d().objects().size();
	const GlObject* annotation = dialog->fanAnnotation();
	const GlObject* outline = dialog->fanOutline3d();
	struct Step
	{
		const char* what;
		int tab;             // -1: no change
		int selectSweep;     // -1: no change, 0: another data, 1: the sweep
		bool in2d, in3d, listening;
	};
	// Deselecting the sweep hides the 2D annotation but leaves the 3D outline until the tab
	// changes. Selecting it again brings back just the 2D part, and the outline returns when the
	// fan tab is entered again.
	const std::vector<Step> steps = {
		{"after init", -1, -1, false, false, true},
		{"fan tab", 3, -1, true, true, true},
		{"sweep deselected", -1, 0, false, true, false},
		{"image tab", 0, -1, false, false, false},
		{"fan tab while deselected", 3, -1, false, false, false},
		{"sweep selected again", -1, 1, true, false, true},
		{"fan tab entered again", 3 + 10, -1, true, true, true},
	};
	for (const Step& s : steps)
	{
		// The 13 comes from 3 + 10 and marks a second entry to the tab already shown. The slot is
		// called directly for it.
		if (s.tab == 13)
		{
			dialog->propertiesTabChanged(0);
			dialog->propertiesTabChanged(3);
		}
		else if (s.tab >= 0)
		{
			// Qt signals a tab change only when the index differs, so tab 0 is visited first to
			// make the move to tab 3 count.
			dialog->tabWidget()->setCurrentIndex(s.tab == 3 ? 0 : s.tab);
			dialog->tabWidget()->setCurrentIndex(s.tab);
		}
		if (s.selectSweep >= 0)
			dialog->onSelectedDataChanged(s.selectSweep ? DataList{sweep.get()} : DataList{&other});
		EXPECT_EQ(in(view2d(), annotation), s.in2d) << s.what;
		EXPECT_EQ(in(view3d(), outline), s.in3d) << s.what;
		const auto& listeners = dialog->fanAnnotation()->manipulator()->listeners();
		// Counting instead of searching also catches a listener added twice. The cast yields the
		// address of the listener base, which can differ from that of the dialog.
		EXPECT_EQ(std::count(listeners.begin(), listeners.end(), static_cast<ManipulatorListener*>(dialog.get())), s.listening ? 1 : 0) << s.what;
	}
	dialog.reset();
	EXPECT_EQ(view2d().objects().size(), objects2d);
	EXPECT_EQ(view3d().objects().size(), objects3d);
}

// Starts from a sweep that is both oblique and far from the origin, so both the rotation and the
// translation of the new registration are tested.
TEST_F(DialogFixture, AlignToMainAxisPutsTheSweepOnWorldZAroundTheOrigin)
{
	// Frames 2 mm apart along an oblique line, each facing along it.
	const Eigen::Vector3d direction = Eigen::Vector3d(1, 1, 1).normalized();
	// Turns the frame normal z onto the line of travel. Eight frames 2 mm apart then cover 14 mm.
	const Eigen::Matrix3d facing = Math::rotationBetween(Eigen::Vector3d::UnitZ(), direction);
	auto sweep = sweepPropertiesDialogMakeSweep(8, [&](int f) {
		Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
		p.block<3, 3>(0, 0) = facing;
		p.block<3, 1>(0, 3) = Eigen::Vector3d(30, -10, 50) + 2.0 * f * direction;
		return p;
	});
	// Replaces the helper's turned calibration by a plain 5 mm shift, so that the frames keep
	// facing along the line.
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	calibration(1, 3) = 5.0;
	sweep->tracking(-1)->setCalibration(calibration);
	open({sweep.get()});
	dialog->findChild<QPushButton*>("pushButtonMainAxisReg")->click();
	Eigen::Vector3d normal = Eigen::Vector3d::Zero();
	for (int i = 0; i < sweep->size(); ++i)
		normal += sweep->matrix(i).block<3, 1>(0, 2);
	normal.normalize();
	// The absolute value accepts a sweep that runs either up or down the z axis.
	EXPECT_GT(std::abs(normal.z()), 1.0 - 1e-9) << normal.transpose();
	Eigen::Vector3d centre, extent;
	sweep->globalBoundingBox(false, true, centre, extent);
	EXPECT_LT(centre.norm(), 1e-6) << centre.transpose();
	EXPECT_EQ(dialog->registrationWidget()->matrix(), sweep->tracking(-1)->registration());
}

// The dialog's constructor throws for a sweep without frames, and the factory turns that into a
// null result and one logged error.
TEST_F(DialogFixture, ASweepWithoutFramesGetsNoDialogAndTheApplicationGoesOn)
{
	UltrasoundSweep empty;
	SweepPropertiesAlgorithm properties({&empty});
	EXPECT_THROW(SweepProperties{&properties}, std::runtime_error);

	std::vector<Log::Entry> entries;
	// Added after the direct construction above, so the single entry expected below comes from the
	// factory.
	const int sink = Log::addSink([&entries](const Log::Entry& e) { entries.push_back(e); }, Log::Diagnostic);
	USAlgorithmControllerFactory factory;
	EXPECT_EQ(factory.create(&properties), nullptr);
	Log::removeSink(sink);
	// Asserted rather than expected, because the next lines read the first entry.
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].level, Log::Error);
	EXPECT_NE(entries[0].message.find("Cannot create frame geometry on empty UltrasoundSweep"), std::string::npos) << entries[0].message;

	// A sweep with frames gets the dialog from the factory.
	auto sweep = sweepPropertiesDialogMakeSweep();
	SweepPropertiesAlgorithm shown({sweep.get()});
	// The created dialog lives until the end of this statement, so it is gone before the algorithm
	// and the sweep are.
	EXPECT_NE(dynamic_cast<SweepProperties*>(factory.create(&shown).get()), nullptr);
}

}    // namespace
}    // namespace Talvoren::US
