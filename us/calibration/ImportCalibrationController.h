#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace Talvoren::US {

class ImportCalibrationAlgorithm;
class SweepCalibrationDataWidget;

/// The panel of the calibration import: choose a calibration file, apply the
/// calibration that matches the selected sweeps, or pick one of the file's
/// calibrations, which is applied at once as a preview; "Accept selected
/// calibration" keeps it, "Reset" returns the sweeps to the calibrations
/// they had when the panel opened.
///
/// The file's location is remembered under "ImportCalibrationController/CalibFile".
class ImportCalibrationController : public QWidget, public AlgorithmController
{
public:
	explicit ImportCalibrationController(ImportCalibrationAlgorithm* algorithm);
	~ImportCalibrationController() override;

	void init() override;

	SweepCalibrationDataWidget* dataWidget() const { return m_dataWidget; }
	QPushButton* acceptButton() const { return m_accept; }
	QPushButton* resetButton() const { return m_reset; }
	QLabel* noteLabel() const { return m_note; }

private:
	void onFileSelect();
	void onCalibrationDataChanged();
	void onListItemChanged();
	void onAccept();
	void onReset();
	void redraw();

	ImportCalibrationAlgorithm* m_algorithm = nullptr;
	SweepCalibrationDataWidget* m_dataWidget = nullptr;
	QPushButton* m_accept = nullptr;
	QPushButton* m_reset = nullptr;
	QLabel* m_note = nullptr;
	QMetaObject::Connection m_listConnection;
};

}    // namespace Talvoren::US
