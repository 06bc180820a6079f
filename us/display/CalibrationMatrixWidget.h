#pragma once

#include "sdk/gui/TransformationMatrixWidget.h"

#include <memory>

class QCheckBox;
class QLabel;

namespace Talvoren::US {

class FrameGeometry;

/// The probe calibration as a matrix editor. Sweeps store the calibration to
/// the image centre; this widget shows it from the probe tip by default, and
/// a check box switches to the stored form.
///
/// With T the transformation of the frame geometry in image coordinates
/// (`FrameGeometry::transformation`), for the same calibration:
/// tip-of-probe = image-centre × T, image-centre = tip-of-probe × T⁻¹.
/// The widget converts what it shows when the check box is toggled; callers
/// convert what they exchange with the tracking sequence according to
/// `isCalibrationConventionToImageCenter`. Without a geometry the check box
/// is hidden, and the image-centre form is shown read-only with a note.
class CalibrationMatrixWidget : public TransformationMatrixWidget
{
	Q_OBJECT

public:
	/// The identity, no parent, convention 0, every option, no geometry.
	CalibrationMatrixWidget();
	CalibrationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent, Pose::TransformationConvention convention,
		Flags<TransformationMatrixWidget::Option> options, std::unique_ptr<FrameGeometry> geometry);
	~CalibrationMatrixWidget() override;

	bool isCalibrationConventionToImageCenter() const { return m_toImageCenter; }
	/// Changes what the numbers mean without converting them.
	void setCalibrationConventionToImageCenter(bool toImageCenter);

	/// The geometry used for the conversion, or null.
	const FrameGeometry* frameGeometry() const { return m_geometry.get(); }
	void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);

	void setMatrixSilent(const Eigen::Matrix4d& matrix) override;

	/// T of a geometry (see the class description); the identity for null.
	static Eigen::Matrix4d tipOfProbeTransformation(const FrameGeometry* geometry);

	QCheckBox* conventionCheckBox() const { return m_checkBox; }
	QLabel* noteLabel() const { return m_note; }

private slots:
	void onToggleCalibrationConventionCheckbox(bool toImageCenter);

private:
	void updateCalibrationConventionUi();

	bool m_toImageCenter = false;
	std::unique_ptr<FrameGeometry> m_geometry;
	QCheckBox* m_checkBox = nullptr;
	QLabel* m_note = nullptr;
};

}    // namespace Talvoren::US
