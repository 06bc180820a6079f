#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QObject>
#include <QString>

namespace Talvoren::US {

class ExportCalibrationAlgorithm;

/// The panel of the calibration export, which has no form: once opened it
/// asks for the calibration file (in the folder and under the name of the
/// previous export, "calibrations.ucal" the first time), exports and closes.
///
/// Remembered under "ExportCalibrationController/outputFolder" and
/// "ExportCalibrationController/outputName" in the application's Qt settings.
class ExportCalibrationController : public QObject, public AlgorithmController
{
	Q_OBJECT

public:
	explicit ExportCalibrationController(ExportCalibrationAlgorithm& algorithm);
	~ExportCalibrationController() override;

	/// Runs the export from the event loop, right after the panel opened.
	void init() override;

public slots:
	void run();

private:
	/// The chosen file, or an empty text when the user cancelled.
	QString getFilePath();

	ExportCalibrationAlgorithm& m_algorithm;
};

}    // namespace Talvoren::US
