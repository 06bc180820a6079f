// The needle calibration panel on the phantom tool's needle recording: the
// tips the tool marked, calibrated from the panel, and the needle drawn from
// the tip the recording says along the needle the tracker reports.
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/ImportedRecording.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/NeedleSweepCalibrationController.h"

#include <QListWidget>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

// Wipes a known calibration from an imported synthetic recording and lets the panel's calibrate
// button find it again. The sweep moves into the window's data model and the algorithm into the
// window, which hands back the panel, so the checks work through plain pointers to both. Shifting
// the selection's focus from frame to frame drives the panel's needle line, and the 2D view is
// rendered last. The click has to precede the line checks, since they use the calibrated sweep
// matrices.
class NeedleCalibrationPanelRecording : public Talvoren::Test::GlTest
{
};

TEST_F(NeedleCalibrationPanelRecording, AfterCalibratingTheNeedleIsDrawnFromTheMarkedTipAlongTheNeedle)
{
	// Qt needs its application object before the first widget is built.
	Talvoren::Test::guiApplication();
	Talvoren::Test::TemporaryDirectory folder;
	Tools::FreehandRecording::Settings settings;
	settings.frames = 8;
	settings.needle = true;
	// Far from the identity, so a click that changed nothing would fail the comparison with the
	// truth.
	settings.calibration = {3.5, -48.0, 12.0, 75.0, -4.0, 165.0};
	const Tools::FreehandRecording recording(settings);
	std::string error;
	auto imported = Talvoren::Test::importRecording(recording, folder / "needle.mha", &error);
	ASSERT_TRUE(imported) << error;
	// Held by value, so it survives the reset below.
	const Eigen::Matrix4d truth = imported->tracking(-1)->calibration();
	// As a user imports it without knowing the calibration (every stream
	// takes the import's calibration: the needle's pose stays its tip's).
	for (int s = 0; s < imported->numTracking(); ++s)
		imported->tracking(s)->setCalibration(Eigen::Matrix4d::Identity());

	US::Test::RegisteredPanels panels;
	PlainMainWindow window;
	auto* sweep = static_cast<UltrasoundSweep*>(window.dataModel().add(std::move(imported)));
	window.selectData(DataList({sweep}));
	auto made = std::make_unique<NeedleSweepCalibrationAlgorithm>(*sweep);
	made->setFactoryInfo({"US.NeedleSweepCalibration", "Needle-based Sweep Calibration", DataList({sweep})});
	const Properties marked = recording.needlePoints();
	made->configure(&marked);
	// Taken before the move below, which leaves `made` empty.
	NeedleSweepCalibrationAlgorithm* algorithm = made.get();
	ASSERT_EQ(algorithm->points().size(), 8);
	auto* panel = dynamic_cast<NeedleSweepCalibrationController*>(window.addAlgorithm(std::move(made)));
	ASSERT_TRUE(panel);
	EXPECT_EQ(panel->findChild<QListWidget*>("corrListWidget")->count(), 8);

	panel->findChild<QPushButton*>("pushButtonCalibrate")->click();
	// The norm covers all sixteen entries, so rotation and shift must both agree.
	EXPECT_LT((sweep->tracking(-1)->calibration() - truth).norm(), 1e-6);
	const int slider = panel->findChild<QSlider*>("pointSizeSlider")->value();
	const TrackingSequence* needle = sweep->tracking(1);
	ASSERT_TRUE(needle);
	for (int i = 0; i < algorithm->points().size(); ++i)
	{
		const auto [tip, frame] = algorithm->points().imagePoint(i);
		SCOPED_TRACE(frame);
		// Changing a copy keeps the rest of the selection; setting it back is what moves the panel
		// to the frame.
		Selection focus = sweep->selection();
		focus.setFocus(frame);
		sweep->setSelection(focus);
		const GlLine& line = panel->needleLine();
		ASSERT_TRUE(line.visible());
		ASSERT_EQ(line.points().size(), 2u);
		EXPECT_LT((line.points()[0] - tip).norm(), 1e-4) << line.points()[0].transpose() << " / " << tip.transpose();
		// The needle's third axis in the frame's own coordinates: needle to world, then world to
		// image. An axis of (0, 0, 1) puts the line's second point 50 beyond the tip in z.
		const Eigen::Vector3d axis = (sweep->matrix(frame).inverse() * needle->matrix(frame)).block<3, 1>(0, 2);
		EXPECT_LT((line.points()[1] - line.points()[0] - 50.0 * axis).norm(), 1e-6);
		EXPECT_NEAR(line.lineWidth(), 2.0 * slider, 1e-3);
	}
	const QImage picture = window.display().view2D(0)->render(QSize(240, 200)).convertToFormat(QImage::Format_RGB32);
	int red = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QColor c = picture.pixelColor(x, y);
			// Adds 1 for a strongly red pixel: (200, 40, 40) counts, while a grey (200, 200, 200)
			// fails on green and blue.
			red += c.red() > 150 && c.green() < 80 && c.blue() < 80;
		}
	EXPECT_GT(red, 20);
}

}    // namespace
}    // namespace Talvoren::US
