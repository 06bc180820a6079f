/*
 * Tests a widget that shows a calibration matrix in one of two conventions, relative to the probe
 * tip or to the image centre. The two forms differ by a transformation taken from the frame
 * geometry, here one with its tip 20 mm from the image centre. Two paths are kept apart: the check
 * box converts the numbers, while the setter changes what they mean. Without a geometry no
 * conversion is possible, and the read-only state, the note and the check box's visibility follow
 * from that.
 */
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/FanGeometries.h"
#include "us/display/CalibrationMatrixWidget.h"

#include <Eigen/Geometry>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

// Turns by -0.7 rad about z first, then by 0.4 rad about x. With an unrotated matrix, a swapped
// multiplication order in the conversion would go unnoticed.
Eigen::Matrix4d someCalibration()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitZ())).toRotationMatrix();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(12.5, -3.0, 40.0);
	return m;
}

// Top-down linear geometry in millimetres with the probe tip at (0, -20).
std::unique_ptr<FrameGeometry> tipAtMinus20()
{
	auto g = Test::linearFan();
	g->setOffset({0.0, -20.0});
	g->setTopDown(true);
	return g;
}

struct CalibrationMatrixWidgetTest : ::testing::Test
{
	void SetUp() override { Talvoren::Test::guiApplication(); }
};

TEST_F(CalibrationMatrixWidgetTest, TogglingConvertsTheShownMatrixWithoutReportingIt)
{
	const Eigen::Matrix4d tip = someCalibration();
	CalibrationMatrixWidget widget(tip, nullptr, Pose::LocalToWorld, Flags<TransformationMatrixWidget::Option>(15), tipAtMinus20());
	int changes = 0;
	QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&changes] { ++changes; });
	EXPECT_FALSE(widget.isCalibrationConventionToImageCenter());
	// isVisible would be false here whatever the widget decides, because its window has not been
	// shown.
	EXPECT_FALSE(widget.conventionCheckBox()->isHidden());
	EXPECT_EQ(widget.secondCoordinateFrameName(), "Probe");

	widget.conventionCheckBox()->setChecked(true);
	EXPECT_TRUE(widget.isCalibrationConventionToImageCenter());
	EXPECT_EQ(widget.secondCoordinateFrameName(), "Image");
	// The image centre lies 20 mm below the tip along the beam: M × T⁻¹ moves
	// the translation by M's rotation applied to (0, 20, 0).
	const Eigen::Matrix4d centre = widget.matrix();
	EXPECT_LT((centre.block<3, 3>(0, 0) - tip.block<3, 3>(0, 0)).norm(), 1e-12);
	// The rotation's second column is about (0.644, 0.704, 0.298); times 20 it moves the
	// translation from (12.5, -3, 40) to about (25.38, 11.09, 45.96).
	const Eigen::Vector3d expected = tip.block<3, 1>(0, 3) + tip.block<3, 3>(0, 0) * Eigen::Vector3d(0, 20, 0);
	EXPECT_LT((centre.block<3, 1>(0, 3) - expected).norm(), 1e-12);

	widget.conventionCheckBox()->setChecked(false);
	EXPECT_LT((widget.matrix() - tip).cwiseAbs().maxCoeff(), 1e-12);
	EXPECT_EQ(changes, 0);
}

// The setter states which convention the present numbers are in, so they must stay bit for bit. It
// also ticks the box, and that must not set off the conversion a click does.
TEST_F(CalibrationMatrixWidgetTest, SettingTheConventionAloneKeepsTheNumbers)
{
	const Eigen::Matrix4d m = someCalibration();
	CalibrationMatrixWidget widget(m, nullptr, Pose::LocalToWorld, Flags<TransformationMatrixWidget::Option>(15), tipAtMinus20());
	widget.setCalibrationConventionToImageCenter(true);
	EXPECT_EQ(widget.matrix(), m);
	EXPECT_TRUE(widget.conventionCheckBox()->isChecked());
	widget.setCalibrationConventionToImageCenter(false);
	EXPECT_EQ(widget.matrix(), m);
}

// Read-only needs both the image-centre convention and a missing geometry. Lifting either one,
// first by the setter and then by a new geometry, makes the widget editable again.
TEST_F(CalibrationMatrixWidgetTest, WithoutAGeometryTheImageCentreFormIsReadOnlyWithANote)
{
	CalibrationMatrixWidget widget(someCalibration(), nullptr, Pose::LocalToWorld, Flags<TransformationMatrixWidget::Option>(15), tipAtMinus20());
	widget.setCalibrationConventionToImageCenter(true);
	widget.setFrameGeometry(nullptr);
	EXPECT_TRUE(widget.isReadOnly());
	EXPECT_TRUE(widget.field(0, 3)->isReadOnly());
	EXPECT_TRUE(widget.conventionCheckBox()->isHidden());
	EXPECT_FALSE(widget.noteLabel()->isHidden());
	EXPECT_EQ(widget.noteLabel()->text(),
		"Calibration is to the image center,\nbut the frame geometry is unknown.\nTherefore, the matrix is set to read-only.");
	// Toggling cannot convert without a geometry.
	const Eigen::Matrix4d before = widget.matrix();
	widget.conventionCheckBox()->setChecked(false);
	EXPECT_EQ(widget.matrix(), before);

	widget.setCalibrationConventionToImageCenter(false);
	EXPECT_FALSE(widget.isReadOnly());
	EXPECT_EQ(widget.noteLabel()->text(), "Calibration is to the tip of the probe.");

	widget.setCalibrationConventionToImageCenter(true);
	widget.setFrameGeometry(tipAtMinus20());
	EXPECT_FALSE(widget.isReadOnly());
	EXPECT_FALSE(widget.conventionCheckBox()->isHidden());
	EXPECT_TRUE(widget.noteLabel()->isHidden());
}

TEST_F(CalibrationMatrixWidgetTest, APixelGeometryIsPutInMillimetresAndTheDefaultIsTheIdentity)
{
	CalibrationMatrixWidget plain;
	EXPECT_EQ(plain.matrix(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(plain.frameGeometry(), nullptr);

	const std::unique_ptr<FrameGeometry> mm = tipAtMinus20();
	const std::unique_ptr<FrameGeometry> pixels = mm->convertTo(CoordinateSystem::Pixel);
	// The pixel geometry is brought back to millimetres first, hence a tolerance instead of an
	// exact match.
	EXPECT_LT((CalibrationMatrixWidget::tipOfProbeTransformation(pixels.get()) - mm->transformation()).norm(), 1e-9);
	EXPECT_EQ(CalibrationMatrixWidget::tipOfProbeTransformation(nullptr), Eigen::Matrix4d::Identity());
}

TEST_F(CalibrationMatrixWidgetTest, EditingAFieldReportsTheWholeMatrix)
{
	CalibrationMatrixWidget widget(someCalibration(), nullptr, Pose::LocalToWorld, Flags<TransformationMatrixWidget::Option>(15), tipAtMinus20());
	int changes = 0;
	QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&changes] { ++changes; });
	widget.field(1, 3)->setText("7.25");
	// setText does not emit editingFinished, which Qt sends on Return or loss of focus, so the
	// test emits it.
	emit widget.field(1, 3)->editingFinished();
	ASSERT_EQ(changes, 1);
	EXPECT_EQ(widget.matrix()(1, 3), 7.25);
	// This entry is cos(0.7), about 0.764842; reading it back from a shortened text would change
	// it, which the exact comparison catches.
	EXPECT_EQ(widget.matrix()(0, 0), someCalibration()(0, 0)) << "untouched entries keep every digit";
}

}    // namespace
}    // namespace Talvoren::US
