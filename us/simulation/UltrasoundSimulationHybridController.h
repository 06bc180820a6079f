#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class QMenu;

namespace Talvoren::US {

class SyntheticUltrasoundSweepController;
class UltrasoundSimulationHybrid;

/// The panel of the hybrid simulation: every simulation, ray, convolution and
/// post-processing setting with the four flips, the tissue editor, "Simulate
/// Sweep", and copying and pasting the whole configuration through the
/// clipboard. It hands the panel of the synthetic sweep's definition to the
/// application when the simulation lays out its own sweep.
///
/// Opening the panel changes no setting: controls are set with their
/// signals blocked, and a control's change writes only its own setting,
/// leaving every other one as the algorithm holds it (also values the
/// controls could not show exactly).
class UltrasoundSimulationHybridController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit UltrasoundSimulationHybridController(UltrasoundSimulationHybrid* algorithm);
	~UltrasoundSimulationHybridController() override;

	void init() override;
	void onAlgorithmParametersChanged() override;

	/// The panel of the synthetic sweep's definition, or null.
	SyntheticUltrasoundSweepController* sweepDefinitionPanel() const;

public slots:
	void updateAcParam();
	void updateGUI();
	/// Writes the setting of the control that sent the change.
	void onParsChanged();
	void onComputeSweep();
	void onSaveAcParam();
	void onResetAcParam();

private:
	struct Form;
	void setupUi();
	void connectControls();
	void fillMediumList();
	void setUpSweepDefinitionPanel();
	/// The medium of the list's current entry; none for text without a number.
	std::optional<int> currentMedium() const;
	void addConfigurationMenuActions(QMenu& menu);
	void copyConfigurationToClipboard();
	void pasteConfigurationFromClipboard();
	void showStatus(const QString& message);

	std::unique_ptr<Form> m_form;
	UltrasoundSimulationHybrid* m_algorithm = nullptr;
	bool m_updating = false;
	/// What each control writes into the algorithm when the user changes it.
	std::unordered_map<const QObject*, std::function<void()>> m_writers;
	// The sweep-definition panel: owned until the application takes it over;
	// the pointer watches its widget so that a panel the application already
	// closed is not closed again.
	std::unique_ptr<SyntheticUltrasoundSweepController> m_ownedSweepPanel;
	SyntheticUltrasoundSweepController* m_sweepPanel = nullptr;
	QPointer<QWidget> m_sweepPanelWidget;
};

}    // namespace Talvoren::US
