#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>
#include <string>

class QTabWidget;

namespace Talvoren {
struct DeformationEvent;
class ImageRegistration;
class MainWindowBase;
class OptimizationDialog;
class PropertiesWidget;
}

namespace Talvoren::US {

class SweepRegPenaltyWidget;
class UltrasoundRegistrationAlgorithm;
class UltrasoundSweep;

/// The panel of a sweep-to-volume registration: target resolution, which
/// side moves, slice-based mode, probe compression with its two sliders,
/// gating offset, initialisation, passes and weight types with their
/// editors; the penalties of the panels open on the same sweep; an advanced
/// mode that exposes the prepared registration's optimiser or the panel of
/// the sub-algorithm that will run; and the computation.
///
/// The form is loaded from the algorithm once, by `init`; from then on the
/// algorithm gets the spin boxes, check boxes, initialisation entry, passes
/// and weighting editors before every advanced preparation and computation,
/// and probe compression, weight types and the combination entry at once.
/// The algorithm must outlive the panel.
class UltrasoundRegistrationController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit UltrasoundRegistrationController(UltrasoundRegistrationAlgorithm* algorithm);
	~UltrasoundRegistrationController() override;

	void init() override;

	/// Loads the sliders from a deformation's first two parameters.
	void onDeformationEvent(const DeformationEvent& event);

	/// Connects a panel of the global initialisation or of landmark
	/// correspondences on `sweep` to the penalties of every registration
	/// panel open on the same sweep.
	static void addRelatedController(MainWindowBase* mainWindow, UltrasoundSweep* sweep, AlgorithmController* controller, Algorithm* algorithm);

	SweepRegPenaltyWidget* penaltyWidget() const { return m_penaltyWidget.get(); }
	OptimizationDialog* optimizationDialog() const { return m_optimizationDialog; }
	AlgorithmController* advancedController() const { return m_advancedController; }
	ImageRegistration* advancedRegistration() const { return m_advancedRegistration; }
	UltrasoundRegistrationAlgorithm* registration() const { return m_alg; }

public slots:
	void onProbeComp(bool flag);
	void onProbeCompParChanged();
	void onAdvanced(bool flag);
	void onCompute();
	void onAlgorithmModeChanged() const;
	void onWeightingModeChanged();

private:
	struct Form;

	void updatePars();
	void startPointCorrespondences();
	/// Adds the run to the application's registration results, when open.
	void recordResult();
	/// The status line a run ends with: what moved and by how much, or why
	/// nothing did (`reason`, the failed run's).
	std::string finalLine(int status, const std::string& reason) const;
	/// Leaves the advanced state (optimiser or embedded panel) without touching "Advanced".
	void leaveAdvanced();
	void onInitializationChanged();
	void onPropagation(bool checked);
	void connectDeformation();
	void redraw();
	QString panelTitle() const;

	std::unique_ptr<Form> m_ui;
	UltrasoundRegistrationAlgorithm* m_alg;
	AlgorithmController* m_advancedController = nullptr;
	std::unique_ptr<SweepRegPenaltyWidget> m_penaltyWidget;
	ImageRegistration* m_advancedRegistration = nullptr;
	OptimizationDialog* m_optimizationDialog = nullptr;
	PropertiesWidget* m_segmentationWidget = nullptr;
	PropertiesWidget* m_landmarkWidget = nullptr;
};

}    // namespace Talvoren::US
