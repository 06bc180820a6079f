#pragma once

#include <QDialog>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace Talvoren {

class OptimizerNL;

/// The optimisation dialog that panels share: the list of the parameters
/// an optimiser works on (each one checked when the optimiser may change
/// it), the method and its stopping rules, a Run button and the list of
/// results of the runs.
///
/// The dialog runs nothing itself. Run emits `run()`; the panel connected to
/// it takes an optimiser from `createOptimizer` and runs it synchronously.
/// An optimiser made with `recordResult` is remembered, and when the
/// emission returns after it evaluated anything, the dialog lists its best
/// cost as a new result and emits `addResult()`, so that whoever keeps the
/// state of the data per result (a tracking-properties panel) stores it.
/// Choosing a listed result emits `selectResult(n)` (n counted from 1);
/// "Clear Results" empties the list and emits `clearResults()`.
///
/// Made with the application's main window for parent, it is docked there
/// (`MainWindowBase::dockToolWindow`) rather than floating over the views.
class OptimizationDialog : public QDialog
{
	Q_OBJECT

public:
	explicit OptimizationDialog(QWidget* parent = nullptr);
	~OptimizationDialog() override;

	/// Appends "Translation X", "Translation Y", "Translation Z", "Rotation X",
	/// "Rotation Y", "Rotation Z", each checked. With `clear` the list is
	/// emptied first (see `addParameter` for what is kept of it).
	void addRigidParameters(bool clear);
	/// Appends the rigid six (checked) and then "Scaling X", "Scaling Y",
	/// "Scaling Z", "Shear XY", "Shear XZ", "Shear YZ" (unchecked: an affine
	/// fit usually starts from a rigid one), twelve entries in the order
	/// `SweepOptimization::applyRegistrationPars` reads them.
	void addAffineParameters(bool clear);
	/// Appends one parameter, checked when `selected`; with `clear` the list
	/// is emptied first. A parameter whose name was listed before the list
	/// was last emptied keeps the check the user gave it.
	void addParameter(const std::string& name, bool clear, bool selected);
	/// Empties the parameter list.
	void clearParameters();

	int numberOfParameters() const;
	std::vector<std::string> parameterNames() const;
	std::vector<bool> selection() const;
	void setSelected(int index, bool selected);
	/// Initial steps of the parameters (0: the method's own choice).
	std::vector<double> steps() const;
	void setStep(int index, double step);

	/// The method (an `OptimizerNL` type) and the stopping rules of the
	/// optimisers the dialog makes.
	int method() const;
	void setMethod(int type);
	int maxEvaluations() const;
	void setMaxEvaluations(int count);
	double absoluteTolerance() const;
	void setAbsoluteTolerance(double tolerance);

	/// An optimiser over the listed parameters with the dialog's settings;
	/// no cost function and no progress yet. See the class comment for
	/// `recordResult`.
	std::shared_ptr<OptimizerNL> createOptimizer(bool recordResult);

	/// The listed results, as shown ("1: cost 0.734 (120 evaluations)").
	std::vector<std::string> results() const;
	/// Lists a result without a run (for panels that run on their own); emits `addResult()`.
	void appendResult(const std::string& text);
	/// During `run()`: the evaluations the whole run took, where the panel's
	/// algorithm runs the recorded optimiser more than once (restarts, or a
	/// pass per stage): the result lists them instead of the last pass's.
	void reportRunEvaluations(int evaluations) { m_runEvaluations = evaluations; }

	QPushButton* runButton() const { return m_run; }
	QPushButton* clearResultsButton() const { return m_clearResults; }
	QListWidget* resultList() const { return m_results; }
	QTableWidget* parameterTable() const { return m_parameters; }

signals:
	void run();
	void addResult();
	void clearResults();
	void selectResult(int number);

public slots:
	/// Emits `run()` and lists the result of the optimiser it used.
	void onRun();
	void onClearResults();

private:
	void onResultChosen(int row);
	/// The results' list and its row are shown once there is a result.
	void showResultsArea();

	QTableWidget* m_parameters = nullptr;
	QComboBox* m_method = nullptr;
	QSpinBox* m_maxEvaluations = nullptr;
	QDoubleSpinBox* m_tolerance = nullptr;
	QPushButton* m_run = nullptr;
	QPushButton* m_clearResults = nullptr;
	QListWidget* m_results = nullptr;
	QLabel* m_resultsLabel = nullptr;
	/// Checks of parameters that left the list, by name.
	std::map<std::string, bool> m_rememberedSelection;
	/// The optimiser of the run under way, whose outcome becomes a result.
	std::shared_ptr<OptimizerNL> m_recorded;
	bool m_recording = false;
	int m_runEvaluations = -1;
};

}    // namespace Talvoren
