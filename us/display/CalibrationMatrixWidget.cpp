/*
 * Shows a probe calibration either from the probe tip or from the image centre and converts the
 * shown matrix when the user switches. A toggle runs the slot, which multiplies by the geometry's
 * transformation or its inverse and then refreshes the labels. The setters only store their value
 * and refresh, so the numbers stay as they were. The convention flag and the geometry together
 * decide which controls are visible and whether the matrix can be edited.
 */
#include "us/display/CalibrationMatrixWidget.h"

#include "sdk/core/Log.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/WrappingCheckBox.h"
#include "us/sweep/FrameGeometry.h"

#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

namespace Talvoren::US {

// With no geometry and the flag at its default, this starts editable, with the probe tip note in
// place of the check box.
CalibrationMatrixWidget::CalibrationMatrixWidget()
	: CalibrationMatrixWidget(Eigen::Matrix4d::Identity(), nullptr, Pose::WorldToLocal, Flags<TransformationMatrixWidget::Option>(255), nullptr)
{
}

CalibrationMatrixWidget::CalibrationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent, Pose::TransformationConvention convention,
	Flags<TransformationMatrixWidget::Option> options, std::unique_ptr<FrameGeometry> geometry)
	: TransformationMatrixWidget(matrix, parent, convention, "Tracker", "Probe", Flags<TransformationMatrixWidget::Type>(3), options)
	, m_geometry(std::move(geometry))
{
	// Wraps in a narrow panel column rather than widen it.
	m_checkBox = new WrappingCheckBox(tr("Show internal calibration to image center"), this);
	m_checkBox->setObjectName("checkBoxCalibrationToImageCenter");
	m_checkBox->hide();
	mainLayout()->insertWidget(0, m_checkBox);
	m_note = new QLabel(this);
	m_note->setObjectName("labelCalibrationConvention");
	m_note->setWordWrap(true);
	m_note->hide();
	// Also inserted at index 0, so the note ends up above the check box.
	mainLayout()->insertWidget(0, m_note);
	connect(m_checkBox, &QCheckBox::toggled, this, &CalibrationMatrixWidget::onToggleCalibrationConventionCheckbox);
	updateCalibrationConventionUi();
}

// Defined here because the header only forward-declares FrameGeometry, and unique_ptr needs the
// complete type to delete it.
CalibrationMatrixWidget::~CalibrationMatrixWidget() = default;

void CalibrationMatrixWidget::setCalibrationConventionToImageCenter(bool toImageCenter)
{
	m_toImageCenter = toImageCenter;
	updateCalibrationConventionUi();
}

void CalibrationMatrixWidget::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	// The shown matrix is not recomputed for the new geometry; it only serves later toggles. Null
	// is allowed and hides the check box.
	m_geometry = std::move(geometry);
	updateCalibrationConventionUi();
}

void CalibrationMatrixWidget::setMatrixSilent(const Eigen::Matrix4d& matrix)
{
	TransformationMatrixWidget::setMatrixSilent(matrix);
}

Eigen::Matrix4d CalibrationMatrixWidget::tipOfProbeTransformation(const FrameGeometry* geometry)
{
	if (!geometry)
		return Eigen::Matrix4d::Identity();
	// The geometry may be in pixels; the calibration is in millimetres around the image centre.
	try
	{
		return geometry->convertTo(CoordinateSystem::Image)->transformation();
	}
	catch (const std::exception& e)
	{
		// A pixel geometry that lost its frame descriptor cannot be put in
		// millimetres; showing the stored matrix beats ending the program.
		Log::log(Log::Warning, "CalibrationMatrixWidget", std::string("The probe tip is not known: ") + e.what());
		return Eigen::Matrix4d::Identity();
	}
}

void CalibrationMatrixWidget::onToggleCalibrationConventionCheckbox(bool toImageCenter)
{
	// A toggle that matches the flag changes nothing, so a matrix is never converted twice;
	// without a geometry there is nothing to convert with.
	if (toImageCenter == m_toImageCenter || !m_geometry)
		return;
	m_toImageCenter = toImageCenter;
	const Eigen::Matrix4d t = tipOfProbeTransformation(m_geometry.get());
	const Eigen::Matrix4d shown = matrix();
	// Multiplying on the right changes the probe side of the calibration. If T is a shift of 40
	// along y and the tip matrix is the identity, switching on gives a shift of -40, and switching
	// off multiplies by T and gives the identity again.
	TransformationMatrixWidget::setMatrixSilent(toImageCenter ? Eigen::Matrix4d(shown * t.inverse()) : Eigen::Matrix4d(shown * t));
	updateCalibrationConventionUi();
}

void CalibrationMatrixWidget::updateCalibrationConventionUi()
{
	setCoordinateFrameNames("Tracker", m_toImageCenter ? "Image" : "Probe");
	if (m_geometry)
	{
		// The flag is already set at this point, so even a toggled signal from here would end at
		// the slot's first check.
		QtHelpers::setSilent(m_checkBox, m_toImageCenter);
		m_checkBox->show();
		m_note->hide();
		setReadOnly(false);
		return;
	}
	m_checkBox->hide();
	if (m_toImageCenter)
	{
		m_note->setText(tr("Calibration is to the image center,\nbut the frame geometry is unknown.\nTherefore, the matrix is set to read-only."));
		m_note->show();
		setReadOnly(true);
		return;
	}
	m_note->setText(tr("Calibration is to the tip of the probe."));
	m_note->show();
	// Each branch sets the read-only state itself, because the widget may come from the branch
	// that locked it.
	setReadOnly(false);
}

}    // namespace Talvoren::US
