/*
 * Lets the user load a calibration file, try its entries on the selected sweeps and keep or undo
 * the result. Picking an entry in the list sets it as the algorithm's custom key and computes at
 * once, so the sweeps change before anything is accepted. Accepting only closes the panel, and
 * resetting puts the original matrices back. The list shows the algorithm's own database and is
 * refreshed through its change signal.
 */
#include "us/calibration/ImportCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/QtHelpers.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationDataWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Talvoren::US {

ImportCalibrationController::ImportCalibrationController(ImportCalibrationAlgorithm* algorithm)
	: QWidget(nullptr), AlgorithmController(algorithm), m_algorithm(algorithm)
{
	// The signal may arrive before `init` has built the widgets; `onCalibrationDataChanged`
	// returns early in that case.
	if (m_algorithm)
		m_algorithm->calibrationDataChanged.connect(this, [this] { onCalibrationDataChanged(); });
}

ImportCalibrationController::~ImportCalibrationController()
{
	// The list is disconnected before its data is taken away, so a change of the current item
	// during the teardown cannot start a computation through `onListItemChanged`.
	QObject::disconnect(m_listConnection);
	disconnectAll();
	// The database belongs to the algorithm, which may go first.
	if (m_dataWidget)
		m_dataWidget->setCalibrationData(nullptr);
}

void ImportCalibrationController::init()
{
	auto* layout = new QVBoxLayout(this);

	auto* select = new QPushButton(tr("Select calibration file ..."), this);
	layout->addWidget(select);

	m_note = new QLabel(tr("Note: The probe names in the selected sweeps are not consistent. Selecting and applying a calibration will use the "
						   "same calibration for all sweeps."),
		this);
	m_note->setWordWrap(true);
	m_note->hide();
	layout->addWidget(m_note);

	layout->addWidget(new QLabel(tr("File calibrations:"), this));

	// Only the widget's list is shown; its editor and "Remove" are not
	// offered here, the file is not changed by an import.
	m_dataWidget = new SweepCalibrationDataWidget(this);
	// Adding the list to this layout makes it a child of this panel, so it stays visible while the
	// widget that fills it is hidden.
	m_dataWidget->hide();
	layout->addWidget(m_dataWidget->listWidget());

	auto* row = new QHBoxLayout();
	m_accept = new QPushButton(tr("Accept selected calibration"), this);
	m_accept->setEnabled(false);
	m_reset = new QPushButton(tr("Reset"), this);
	m_reset->setEnabled(false);
	row->addWidget(m_accept);
	row->addWidget(m_reset);
	layout->addLayout(row);

	connect(select, &QPushButton::clicked, this, [this] { onFileSelect(); });
	// The connection is kept so that the destructor can cut it by itself.
	m_listConnection = connect(m_dataWidget->listWidget(), &QListWidget::currentItemChanged, this, [this] { onListItemChanged(); });
	connect(m_accept, &QPushButton::clicked, this, [this] { onAccept(); });
	connect(m_reset, &QPushButton::clicked, this, [this] { onReset(); });

	// Shows calibrations that the algorithm already holds, for example from its settings, since
	// their change signal may have come before the list existed.
	onCalibrationDataChanged();
}

void ImportCalibrationController::onCalibrationDataChanged()
{
	if (!m_dataWidget || !m_algorithm)
		return;
	m_dataWidget->setCalibrationData(&m_algorithm->calibrationData());
	// Any known key enables the button here; once the current item changes, `onListItemChanged`
	// ties it to the selection instead.
	m_accept->setEnabled(!m_algorithm->calibrationData().knownProbeTrackerPairs().empty());
}

void ImportCalibrationController::redraw()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	// A new calibration moves the sweep, often by centimetres: the slices
	// follow it, or they would cut beside it and show nothing.
	if (GUI::ViewGroup* group = window->display().viewGroup(0))
		for (Data* data : m_algorithm->factoryInfo().data)
			if (window->dataModel().contains(data))
			{
				group->centerOnData(*data);
				break;
			}
	window->display().update();
}

void ImportCalibrationController::onListItemChanged()
{
	const auto key = m_dataWidget->selectedProbeTrackerPair();
	m_accept->setEnabled(key.has_value());
	if (key)
	{
		// The key stays set after this, so later runs use it for every sweep until another is
		// picked or `removeCustomProbeName` is called.
		m_algorithm->setCustomProbeName(*key);
		clearPanelFailure(this);
		if (const PanelRun run = computeFromPanel(*m_algorithm); run.failed())
			showPanelFailure(this, mainWindowBase(), "Could not apply the selected calibration: " + run.reason);
		// Also needed after a failure: sweeps ahead of the one that failed already carry the new
		// calibration.
		redraw();
	}
	m_reset->setEnabled(true);
}

void ImportCalibrationController::onFileSelect()
{
	const QString file = QtHelpers::getOpenFilename(this, QStringLiteral("ImportCalibrationController/CalibFile"), tr("Select calibration file"),
		QStringLiteral("*.ucal"), nullptr, QString(), nullptr, {});
	if (file.isEmpty())
		return;
	if (!m_algorithm->loadCalibrationData(Filesystem::Path(file.toStdString())))
		Log::log(Log::Error, "", "Calibration file could not be loaded");

	if (m_algorithm->hasMatchingCalibration())
	{
		const int answer = QMessageBox::question(this, tr("Matching calibration found"),
			tr("A calibration matching the sweep has been found, apply?"), tr("View other calibrations"),
			tr("Apply matching calibration"), QString(), 0, -1);
		// Button 1 is "Apply matching calibration". Any other answer leaves the panel open with
		// the list; button 0, "View other calibrations", is the default.
		if (answer == 1)
		{
			// An earlier pick in the list may have left a custom key, and `compute` would then
			// give that one calibration to all sweeps instead of each sweep's own.
			m_algorithm->removeCustomProbeName();
			clearPanelFailure(this);
			const PanelRun run = computeFromPanel(*m_algorithm);
			redraw();
			if (run.failed())
			{
				// The panel stays open with the reason: the user may choose another.
				showPanelFailure(this, mainWindowBase(), "Could not apply the matching calibration: " + run.reason);
				// The panel stays open on this path, so the note has to be brought up to date
				// before returning, just as at the end of the method.
				m_note->setVisible(!m_algorithm->sweepProbeNamesConsistent());
				return;
			}
			if (MainWindowBase* window = mainWindowBase())
				window->closeAlgorithm(*this, true);
			return;
		}
	}
	m_note->setVisible(!m_algorithm->sweepProbeNamesConsistent());
}

void ImportCalibrationController::onAccept()
{
	// Computes nothing: an entry picked in the list was already applied by `onListItemChanged`.
	if (MainWindowBase* window = mainWindowBase())
		window->closeAlgorithm(*this, true);
}

void ImportCalibrationController::onReset()
{
	m_algorithm->resetCalibrations();
	redraw();
	QListWidget* list = m_dataWidget->listWidget();
	list->clearSelection();
	// The list reports only changes of the current item. Were the old item left current, clicking
	// it again after a reset would not apply it. If there was a current item, this call itself
	// runs `onListItemChanged` once more.
	list->setCurrentItem(nullptr);
}

}    // namespace Talvoren::US
