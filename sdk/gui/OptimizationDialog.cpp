/*
 * Builds the tool window for an optimisation run: a table of parameters, each with a check box and
 * a step, the method and its limits, and a list of results. The table itself is the store, so
 * names, checks and steps are read back row by row and share one index. Pressing Run emits a
 * signal, and the connected slot is expected to fetch an optimizer from the dialog and finish its
 * work before it returns. The optimizer handed out meanwhile is remembered, and its best cost
 * becomes a line in the results.
 */
#include "sdk/gui/OptimizationDialog.h"

#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/OptimizerNL.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvoren {

namespace {

// These texts are also the keys under which check marks are remembered, so a renamed entry starts
// from its default again.
const char* const kOptimizationDialogRigidNames[] = {"Translation X", "Translation Y", "Translation Z", "Rotation X", "Rotation Y", "Rotation Z"};
const char* const kOptimizationDialogScaleShearNames[] = {"Scaling X", "Scaling Y", "Scaling Z", "Shear XY", "Shear XZ", "Shear YZ"};

}    // namespace

OptimizationDialog::OptimizationDialog(QWidget* parent)
    : QDialog(parent)
{
	setObjectName("OptimizationDialog");
	setWindowTitle(tr("Optimization"));
	// A tool window beside the application: the panel that opened it stays usable.
	setModal(false);
	auto* layout = new QVBoxLayout(this);

	m_parameters = new QTableWidget(0, 2, this);
	m_parameters->setObjectName("parameterTable");
	m_parameters->setHorizontalHeaderLabels({tr("Parameter"), tr("Step")});
	m_parameters->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
	m_parameters->verticalHeader()->setVisible(false);
	m_parameters->setSelectionMode(QAbstractItemView::NoSelection);
	// Rows as tall as a line of text with a frameless spin box, so that a
	// list of two dozen parameters fits beside the views.
	m_parameters->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
	const int rowHeight = fontMetrics().height() + 4;
	m_parameters->verticalHeader()->setMinimumSectionSize(rowHeight);
	m_parameters->verticalHeader()->setDefaultSectionSize(rowHeight);
	layout->addWidget(m_parameters, 1);

	auto* form = new QFormLayout;
	m_method = new QComboBox(this);
	m_method->setObjectName("comboBoxMethod");
	// The item data holds the OptimizerNL constant, and lookups go by it, so entries can be
	// reordered or translated freely.
	m_method->addItem(tr("BOBYQA"), OptimizerNL::Bobyqa);
	m_method->addItem(tr("Nelder-Mead"), OptimizerNL::NelderMead);
	m_method->addItem(tr("DIRECT (global)"), OptimizerNL::Direct);
	form->addRow(tr("Method:"), m_method);
	m_maxEvaluations = new QSpinBox(this);
	m_maxEvaluations->setObjectName("spinBoxMaxEvaluations");
	// The range precedes the value: a spin box ends at 99 by default and would cut 1000 down to
	// that. The minimum, 0, is what shows as "no limit".
	m_maxEvaluations->setRange(0, 1000000);
	m_maxEvaluations->setSpecialValueText(tr("no limit"));
	m_maxEvaluations->setValue(1000);
	form->addRow(tr("Max. evaluations:"), m_maxEvaluations);
	m_tolerance = new QDoubleSpinBox(this);
	m_tolerance->setObjectName("spinBoxTolerance");
	// With the default two decimals, stepping from 0.01 by 0.001 would round back to 0.01.
	m_tolerance->setDecimals(5);
	m_tolerance->setRange(0.0, 100.0);
	m_tolerance->setSingleStep(0.001);
	m_tolerance->setValue(0.01);
	m_tolerance->setToolTip(tr("The run ends when no parameter moves by more than this"));
	form->addRow(tr("Tolerance:"), m_tolerance);
	layout->addLayout(form);

	m_run = new QPushButton(tr("Run"), this);
	m_run->setObjectName("pushButtonRun");
	m_run->setDefault(true);
	layout->addWidget(m_run);

	auto* resultsRow = new QHBoxLayout;
	m_resultsLabel = new QLabel(tr("Results:"), this);
	resultsRow->addWidget(m_resultsLabel);
	resultsRow->addStretch(1);
	m_clearResults = new QPushButton(tr("Clear Results"), this);
	m_clearResults->setObjectName("pushButtonClearResults");
	resultsRow->addWidget(m_clearResults);
	layout->addLayout(resultsRow);
	m_results = new QListWidget(this);
	m_results->setObjectName("resultList");
	m_results->setToolTip(tr("Click a result to go back to it"));
	// A few results are kept at a time; the height goes to the parameters.
	m_results->setMinimumHeight(2 * (fontMetrics().height() + 4));
	m_results->setMaximumHeight(4 * (fontMetrics().height() + 4));
	layout->addWidget(m_results);

	connect(m_run, &QPushButton::clicked, this, &OptimizationDialog::onRun);
	connect(m_clearResults, &QPushButton::clicked, this, &OptimizationDialog::onClearResults);
	connect(m_results, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { onResultChosen(m_results->row(item)); });
	// The list is still empty, so this hides the whole results area.
	showResultsArea();
	resize(360, 480);
	// Floating over the main window it would hide the views and the panels.
	if (auto* window = qobject_cast<MainWindowBase*>(parent))
	{
		// Only a main window passed directly as the parent docks the dialog; with another parent
		// it keeps floating. The dialog is not visible yet, so its dock stays hidden until the
		// dialog is shown.
		window->dockToolWindow(this);
		layout->setContentsMargins(4, 4, 4, 4);
		layout->setSpacing(4);
	}
}

OptimizationDialog::~OptimizationDialog() = default;

// Saves the check marks by name before the rows go, for addParameter to restore. Steps are not
// saved: a parameter added again starts at "auto".
void OptimizationDialog::clearParameters()
{
	const std::vector<std::string> names = parameterNames();
	const std::vector<bool> checks = selection();
	for (size_t i = 0; i < names.size(); ++i)
		m_rememberedSelection[names[i]] = checks[i];
	m_parameters->setRowCount(0);
}

void OptimizationDialog::addRigidParameters(bool clear)
{
	// Cleared once here, then each row is added with false; clearing per row would leave only the
	// last one.
	if (clear)
		clearParameters();
	for (const char* name : kOptimizationDialogRigidNames)
		addParameter(name, false, true);
}

// On a cleared table this gives twelve rows: the rigid ones at 0 to 5, checked by default, and
// scaling and shear at 6 to 11, unchecked.
void OptimizationDialog::addAffineParameters(bool clear)
{
	addRigidParameters(clear);
	for (const char* name : kOptimizationDialogScaleShearNames)
		addParameter(name, false, false);
}

// A remembered check mark overrides `selected`. If the user unchecks "Rotation X" and the rigid
// set is then added anew, clearing stores false and the row comes back unchecked despite the
// default of true. Clearing must therefore come before the lookup.
void OptimizationDialog::addParameter(const std::string& name, bool clear, bool selected)
{
	if (clear)
		clearParameters();
	if (auto it = m_rememberedSelection.find(name); it != m_rememberedSelection.end())
		selected = it->second;
	const int row = m_parameters->rowCount();
	m_parameters->insertRow(row);
	auto* item = new QTableWidgetItem(QString::fromStdString(name));
	// Without the editable flag the name stays fixed, as it is the key for the remembered check.
	item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
	item->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
	m_parameters->setItem(row, 0, item);
	auto* step = new QDoubleSpinBox(m_parameters);
	step->setFrame(false);
	step->setDecimals(4);
	step->setRange(0.0, 1000.0);
	// The minimum, 0, reads "auto", and createOptimizer takes it as no step given.
	step->setSpecialValueText(tr("auto"));
	step->setValue(0.0);
	m_parameters->setCellWidget(row, 1, step);
}

int OptimizationDialog::numberOfParameters() const { return m_parameters->rowCount(); }

std::vector<std::string> OptimizationDialog::parameterNames() const
{
	std::vector<std::string> names;
	for (int r = 0; r < m_parameters->rowCount(); ++r)
		names.push_back(m_parameters->item(r, 0)->text().toStdString());
	return names;
}

std::vector<bool> OptimizationDialog::selection() const
{
	std::vector<bool> checks;
	for (int r = 0; r < m_parameters->rowCount(); ++r)
		checks.push_back(m_parameters->item(r, 0)->checkState() == Qt::Checked);
	return checks;
}

void OptimizationDialog::setSelected(int index, bool selected)
{
	if (index >= 0 && index < m_parameters->rowCount())
		m_parameters->item(index, 0)->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
}

// The cast relies on addParameter having put a QDoubleSpinBox into column 1 of every row.
std::vector<double> OptimizationDialog::steps() const
{
	std::vector<double> values;
	for (int r = 0; r < m_parameters->rowCount(); ++r)
		values.push_back(static_cast<QDoubleSpinBox*>(m_parameters->cellWidget(r, 1))->value());
	return values;
}

// The spin box clamps to 0 to 1000 and rounds to four decimals, so 0.00002 becomes 0, which means
// "auto". An index outside the table is ignored.
void OptimizationDialog::setStep(int index, double step)
{
	if (index >= 0 && index < m_parameters->rowCount())
		static_cast<QDoubleSpinBox*>(m_parameters->cellWidget(index, 1))->setValue(step);
}

int OptimizationDialog::method() const { return m_method->currentData().toInt(); }

// A type the list does not offer leaves the current method in place.
void OptimizationDialog::setMethod(int type)
{
	const int index = m_method->findData(type);
	if (index >= 0)
		m_method->setCurrentIndex(index);
}

int OptimizationDialog::maxEvaluations() const { return m_maxEvaluations->value(); }
void OptimizationDialog::setMaxEvaluations(int count) { m_maxEvaluations->setValue(count); }
double OptimizationDialog::absoluteTolerance() const { return m_tolerance->value(); }
void OptimizationDialog::setAbsoluteTolerance(double tolerance) { m_tolerance->setValue(tolerance); }

// The optimizer spans all rows, checked or not; the selection tells it which to vary. If several
// are made with `recordResult` during one run, the last is the one listed.
std::shared_ptr<OptimizerNL> OptimizationDialog::createOptimizer(bool recordResult)
{
	const int n = numberOfParameters();
	auto optimizer = std::make_shared<OptimizerNL>(n, method(), nullptr, parameterNames());
	optimizer->setSelection(selection());
	optimizer->setMaxEvaluations(maxEvaluations());
	optimizer->setAbsoluteTolerance(absoluteTolerance());
	// Steps left at "auto" take the method's choice; once one is given the
	// others need a value too, and 1 is what the methods start from.
	std::vector<double> s = steps();
	if (std::any_of(s.begin(), s.end(), [](double v) { return v > 0.0; }))
	{
		// For example, steps of 0, 0.5 and 0 become 1, 0.5 and 1; if all are 0, setSteps is not
		// called.
		for (double& v : s)
			if (v <= 0.0)
				v = 1.0;
		optimizer->setSteps(s);
	}
	// Only a run the dialog started lists a result.
	if (recordResult && m_recording)
		m_recorded = optimizer;
	return optimizer;
}

void OptimizationDialog::onRun()
{
	// A second click while a run is under way (its progress lets events through) starts nothing.
	if (m_recording)
		return;
	m_recording = true;
	m_recorded.reset();
	// A negative value means no count was supplied; one of 0 or more after the signal replaces the
	// optimizer's own count.
	m_runEvaluations = -1;
	m_run->setEnabled(false);
	// Directly connected slots run inside this call, the only time createOptimizer records. A
	// queued slot would run too late to list a result.
	emit run();
	m_run->setEnabled(true);
	m_recording = false;
	const std::shared_ptr<OptimizerNL> used = std::move(m_recorded);
	m_recorded.reset();
	// No line is added when the slot made no recorded optimizer or it never evaluated the cost.
	if (!used || used->numberOfEvaluations() == 0)
		return;
	const int evaluations = m_runEvaluations >= 0 ? m_runEvaluations : used->numberOfEvaluations();
	// A third result may read "3: cost 0.0123457 (250 evaluations, stopped)". Numbering restarts
	// at 1 once the list is cleared.
	appendResult(fmt::format("{}: cost {:.6g} ({} evaluations{})", m_results->count() + 1, used->bestCost(), evaluations,
	                         used->wasCanceled() ? ", stopped" : ""));
}

// The line is in the list before the signal goes out, so a slot that reads results() finds it
// there.
void OptimizationDialog::appendResult(const std::string& text)
{
	m_results->addItem(QString::fromStdString(text));
	showResultsArea();
	emit addResult();
}

void OptimizationDialog::showResultsArea()
{
	// Until a run has a result the height goes to the parameters.
	const bool any = m_results->count() > 0;
	m_resultsLabel->setVisible(any);
	m_clearResults->setVisible(any);
	m_results->setVisible(any);
}

std::vector<std::string> OptimizationDialog::results() const
{
	std::vector<std::string> texts;
	for (int r = 0; r < m_results->count(); ++r)
		texts.push_back(m_results->item(r)->text().toStdString());
	return texts;
}

void OptimizationDialog::onClearResults()
{
	m_results->clear();
	showResultsArea();
	emit clearResults();
}

// The signal counts from 1, matching the number in the line: row 0 is sent as 1.
void OptimizationDialog::onResultChosen(int row)
{
	if (row >= 0 && row < m_results->count())
		emit selectResult(row + 1);
}

}    // namespace Talvoren
