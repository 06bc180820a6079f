/*
 * Asks the user for a calibration file and runs the export algorithm on it, without showing a
 * form. `init` only queues `run`, which calls `getFilePath`, hands the chosen path to the
 * algorithm, computes, and then closes the panel. The last folder and name pass from one export to
 * the next through the application settings.
 */
#include "us/calibration/ExportCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/QtHelpers.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QUrl>

namespace Talvoren::US {

namespace {

const QString exportCalibrationFolderKey = QStringLiteral("ExportCalibrationController/outputFolder");
const QString exportCalibrationNameKey = QStringLiteral("ExportCalibrationController/outputName");

}    // namespace

ExportCalibrationController::ExportCalibrationController(ExportCalibrationAlgorithm& algorithm)
	: AlgorithmController(&algorithm), m_algorithm(algorithm)
{
}

ExportCalibrationController::~ExportCalibrationController() = default;

void ExportCalibrationController::init()
{
	// The zero timer lets `init` return before the modal dialog opens and before `run` closes the
	// panel. The call goes by name, so `run` has to stay a slot.
	QTimer::singleShot(0, this, SLOT(run()));
}

QString ExportCalibrationController::getFilePath()
{
	auto settings = QtHelpers::applicationSettings();
	const QString folder = settings->value(exportCalibrationFolderKey, QString()).toString();

	QFileDialog dialog(mainWindowBase(), tr("Select output calibration file"), folder, tr("Talvoren Calibration File (*.ucal);;All Files (*)"));
	dialog.selectFile(settings->value(exportCalibrationNameKey, QStringLiteral("calibrations.ucal")).toString());
	dialog.setFileMode(QFileDialog::AnyFile);
	// An existing file is a normal choice, since the export adds to it and keeps its other
	// calibrations, so no overwrite question is asked.
	dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
	dialog.setAcceptMode(QFileDialog::AcceptSave);
	// Cancelling returns before the settings are written, so the remembered folder and name stay.
	if (dialog.exec() != QDialog::Accepted)
		return {};

	const QList<QUrl> urls = dialog.selectedUrls();
	// A URL that is not a local file gives an empty text, which `run` treats like a cancel.
	const QString path = (urls.isEmpty() ? QUrl() : urls.front()).toLocalFile();
	if (!path.isEmpty())
	{
		// Stored before the export runs, so a choice is remembered even if writing it fails.
		const QFileInfo info(path);
		settings->setValue(exportCalibrationFolderKey, info.absolutePath());
		settings->setValue(exportCalibrationNameKey, info.fileName());
	}
	return path;
}

void ExportCalibrationController::run()
{
	const QString path = getFilePath();
	if (!path.isEmpty())
	{
		m_algorithm.path.setValue(Filesystem::Path(path.toStdString()));
		const PanelRun run = computeFromPanel(m_algorithm);
		if (run.failed())
		{
			// The panel closes: the reason stays on the status bar.
			if (MainWindowBase* window = mainWindowBase())
				window->showStatusMessage("Could not export the calibration: " + run.reason, 0);
			QMessageBox box(QMessageBox::Information, tr("Export calibration"), tr("Could not export calibration"), QMessageBox::Ok,
			                mainWindowBase());
			box.setInformativeText(QString::fromStdString(run.reason));
			// The modal box holds `run` here until the user dismisses it, so the panel closes only
			// afterwards.
			box.exec();
		}
		else
			Log::log(Log::Info, "", "Calibration successfully saved");
	}
	// Reached after a cancel, a failure and a success alike. The flag tells only whether a file
	// was chosen: it is true after a failed export too.
	if (MainWindowBase* window = mainWindowBase())
		window->closeAlgorithm(*this, !path.isEmpty());
}

}    // namespace Talvoren::US
