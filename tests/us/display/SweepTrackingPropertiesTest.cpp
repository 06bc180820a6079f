/*
 * Drives the tracking panel of one or more sweeps through its widgets and checks what arrives in
 * the sweeps. A sweep stores its calibration C relative to the image centre; with a fan of
 * transformation T the panel shows C * T, the form seen from the probe tip, and stores a typed
 * matrix M as M * inverse(T). The fixture builds algorithm, window and panel around sweeps owned
 * by the test body. Further tests cover sweeps without a fan, results stored and recalled across
 * several sets, and the factory that chooses the panel.
 */
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "us/display/CalibrationMatrixWidget.h"
#include "us/display/SweepTrackingProperties.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <QCheckBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace Talvoren::US {
namespace {

// Three frames with one tracking stream at identity poses, so the calibration and registration
// under test are not mixed with probe motion.
std::unique_ptr<UltrasoundSweep> sweepTrackingPropertiesMakeSweep(bool withGeometry)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int f = 0; f < 3; ++f)
	{
		sweep->add(std::make_shared<SharedImage>(std::make_shared<TypedImage<unsigned char>>(Test::frameDescriptor(24, 30, {0.5, 0.5}))));
		tracking->add(Eigen::Matrix4d::Identity());
	}
	Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
	// A rotation about an oblique axis together with a shift does not commute with the fan's
	// transformation in general, so a product taken in the wrong order would show up.
	c.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	c.block<3, 1>(0, 3) = Eigen::Vector3d(-2, 8, 1);
	tracking->setCalibration(c);
	sweep->addTracking(std::move(tracking));
	if (withGeometry)
	{
		auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		// The fan is given in pixels and later asked for in image coordinates, which takes the
		// frame's size and spacing from this descriptor. The offset 11.5 is the middle of pixel
		// columns 0 to 23.
		g->setImgDesc(sweep->get(0)->descriptor());
		g->setOffset({11.5, 2.5});
		g->setWidth(16.0);
		g->setDepth(20.0);
		sweep->setFrameGeometry(std::move(g));
	}
	return sweep;
}

struct PanelFixture : ::testing::Test
{
	// Qt needs its application object before the first widget is constructed.
	void SetUp() override { Talvoren::Test::guiApplication(); }
	// The panel gets its main window before init. Only raw pointers to the sets are passed in, so
	// the caller keeps owning them.
	void open(std::vector<TrackedSharedImageSet*> sets)
	{
		algorithm = std::make_unique<TrackedSharedImageSetPropertiesAlgorithm>(sets);
		window = std::make_unique<PlainMainWindow>();
		panel = std::make_unique<SweepTrackingProperties>(algorithm.get());
		panel->setMainWindowBase(window.get());
		panel->init();
	}
	// The panel goes before the window it points to, and the algorithm follows with the fixture.
	// The sweeps, local to the test bodies, are already destroyed at this point.
	void TearDown() override
	{
		panel.reset();
		window.reset();
	}
	std::unique_ptr<TrackedSharedImageSetPropertiesAlgorithm> algorithm;
	std::unique_ptr<PlainMainWindow> window;
	std::unique_ptr<SweepTrackingProperties> panel;
};

TEST_F(PanelFixture, AMatrixTypedFromTheProbeTipIsStoredToTheImageCentreAndShownBackUnchanged)
{
	auto sweep = sweepTrackingPropertiesMakeSweep(true);
	open({sweep.get()});
	auto* widget = dynamic_cast<CalibrationMatrixWidget*>(panel->calibrationWidget());
	ASSERT_NE(widget, nullptr);
	// T takes fan coordinates to the image centre, which is why it stands on the right of the
	// calibration.
	const Eigen::Matrix4d t = sweep->frameGeometry(CoordinateSystem::Image)->transformation();
	EXPECT_LT((widget->matrix() - sweep->tracking(-1)->calibration() * t).cwiseAbs().maxCoeff(), 1e-12);

	Eigen::Matrix4d typed = widget->matrix();
	// Shifting y by 7.5 must change the stored matrix to M * inverse(T); showing it again
	// multiplies by T and gives M back, up to rounding.
	typed(1, 3) -= 7.5;
	widget->setMatrix(typed);
	EXPECT_LT((sweep->tracking(-1)->calibration() - typed * t.inverse()).cwiseAbs().maxCoeff(), 1e-12);
	// Reading the sweep again makes the next check compare the stored value after a full round
	// trip, not merely the numbers left in the widget.
	panel->updateCalibrationGUI();
	EXPECT_LT((widget->matrix() - typed).cwiseAbs().maxCoeff(), 1e-12);

	// Shown to the image centre, the numbers are the stored ones.
	widget->conventionCheckBox()->setChecked(true);
	panel->updateCalibrationGUI();
	EXPECT_LT((widget->matrix() - sweep->tracking(-1)->calibration()).cwiseAbs().maxCoeff(), 1e-12);
	Eigen::Matrix4d stored = widget->matrix();
	stored(0, 3) = 3.0;
	widget->setMatrix(stored);
	// No fan transformation takes part in this form, so the matrices must be equal bit for bit.
	EXPECT_EQ(sweep->tracking(-1)->calibration(), stored);
}

// The fan changed in another panel after this one opened: the calibration
// is shown through the sweep's current fan, and a matrix typed from the
// probe tip comes back as typed.
TEST_F(PanelFixture, TheProbeTipFormFollowsAFanChangedElsewhere)
{
	auto sweep = sweepTrackingPropertiesMakeSweep(true);
	open({sweep.get()});
	auto* widget = dynamic_cast<CalibrationMatrixWidget*>(panel->calibrationWidget());
	ASSERT_NE(widget, nullptr);

	auto moved = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	moved->setImgDesc(sweep->get(0)->descriptor());
	moved->setOffset({9.5, 6.5});
	moved->setWidth(12.0);
	moved->setDepth(18.0);
	// Nothing tells the panel about the new fan, and the check below runs without
	// updateCalibrationGUI, so the widget has to follow the sweep by itself.
	sweep->setFrameGeometry(std::move(moved));
	const Eigen::Matrix4d t = sweep->frameGeometry(CoordinateSystem::Image)->transformation();
	EXPECT_LT((widget->matrix() - sweep->tracking(-1)->calibration() * t).cwiseAbs().maxCoeff(), 1e-12) << "shown through the old fan";

	Eigen::Matrix4d typed = widget->matrix();
	typed(0, 3) += 4.25;
	widget->setMatrix(typed);
	EXPECT_LT((sweep->tracking(-1)->calibration() - typed * t.inverse()).cwiseAbs().maxCoeff(), 1e-12);
	panel->updateCalibrationGUI();
	EXPECT_LT((widget->matrix() - typed).cwiseAbs().maxCoeff(), 1e-12) << "the typed matrix came back different";
}

TEST_F(PanelFixture, WithoutAGeometryThePlainWidgetPassesMatricesOn)
{
	auto sweep = sweepTrackingPropertiesMakeSweep(false);
	open({sweep.get()});
	// Without a fan there is no probe tip to refer to, so matrices pass in both directions
	// unconverted and can be compared exactly.
	EXPECT_EQ(dynamic_cast<CalibrationMatrixWidget*>(panel->calibrationWidget()), nullptr);
	EXPECT_EQ(panel->calibrationWidget()->matrix(), sweep->tracking(-1)->calibration());
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(2, 3) = 4.0;
	panel->calibrationWidget()->setMatrix(m);
	EXPECT_EQ(sweep->tracking(-1)->calibration(), m);
}

TEST_F(PanelFixture, StoredResultsAreRecalledIntoEverySet)
{
	auto a = sweepTrackingPropertiesMakeSweep(true);
	auto b = sweepTrackingPropertiesMakeSweep(true);
	open({a.get(), b.get()});
	// Record i carries the number i in offset, registration and calibration, so a recalled value
	// tells which record it came from. Only a is edited here.
	for (int i = 1; i <= 3; ++i)
	{
		Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
		r(0, 3) = i;
		a->tracking(-1)->setTemporalOffset(i);
		a->tracking(-1)->setCalibration(Eigen::Matrix4d::Identity() * i);
		a->setRegistration(r);
		panel->addResult();
	}
	EXPECT_EQ(panel->numberOfResults(), 3);
	// Record numbers start at 1 and are clamped to the stored range: 0 gives record 1, and 9 gives
	// record 3.
	for (const auto& [n, record] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 2}, {9, 3}})
	{
		panel->setResultNumber(n);
		// b was never edited directly, so the matching numbers in it can only come from the
		// recall.
		for (UltrasoundSweep* s : {a.get(), b.get()})
		{
			EXPECT_EQ(s->tracking(-1)->temporalOffset(), record) << n;
			EXPECT_EQ(s->tracking(-1)->registration()(0, 3), record) << n;
			EXPECT_EQ(s->tracking(-1)->calibration()(0, 0), record) << n;
		}
	}
	// Clearing restarts the count: the next stored result makes one, not four.
	panel->clearResult();
	panel->addResult();
	EXPECT_EQ(panel->numberOfResults(), 1);

	// Reverting undoes the recalls.
	panel->revertButton()->click();
	EXPECT_EQ(b->tracking(-1)->temporalOffset(), 0.0);
	EXPECT_EQ(b->tracking(-1)->registration(), Eigen::Matrix4d::Identity());
}

TEST_F(PanelFixture, TheFactoryGivesThePanelForSweepsOnly)
{
	auto sweep = sweepTrackingPropertiesMakeSweep(true);
	TrackedSharedImageSet plain;
	TrackedSharedImageSetPropertiesAlgorithm forSweep({sweep.get()});
	TrackedSharedImageSetPropertiesAlgorithm forPlain({&plain});
	USAlgorithmControllerFactory factory;
	// The created controller is a temporary, so its pointer is compared with null and not kept.
	EXPECT_NE(dynamic_cast<SweepTrackingProperties*>(factory.create(&forSweep).get()), nullptr);
	EXPECT_EQ(factory.create(&forPlain), nullptr);
}

}    // namespace
}    // namespace Talvoren::US
