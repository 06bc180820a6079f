#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace Talvoren {
class Data;
class OptimizationDialog;
class SharedImageSet;
class TrackedSharedImageSetPropertiesAlgorithm;
namespace GUI {
class ImageView2D;
}
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundCalibration;
class UltrasoundSweep;

/// The panel "Ultrasound Calibration": chooses the similarity and the
/// sweeps the calibration compares, evaluates it once, runs it through the
/// optimisation dialog, resets or flips the calibration, and shows in an
/// extra view the focused frame of one sweep over the slice the other sweeps
/// give at that frame. It opens the tracking properties of the sweeps,
/// stores a state there for every result of the dialog, and keeps the
/// calibrations of all sweeps equal when one of them is edited there.
///
/// When each of two sweeps has a sweep motion open, the optimiser moves the
/// sweeps' registrations and motion parameters instead of the calibration
/// (motion mode, decided once by `init`).
///
/// The algorithm and its sweeps must outlive the panel.
class UltrasoundCalibrationController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit UltrasoundCalibrationController(UltrasoundCalibration* algorithm);
	~UltrasoundCalibrationController() override;

	void init() override;
	void onSelectedDataChanged(const DataList& selected) override;
	/// The focused frame of a sweep changed (s may be another set or null).
	void selectionChanged(const SharedImageSet* s);

	OptimizationDialog* dialog() const { return m_dialog; }
	GUI::ImageView2D* previewView() const { return m_previewView; }
	/// What the preview view shows: the slice of the other sweeps, and the frame.
	SharedImageSet& previewSet() const { return *m_previewSet; }
	SharedImageSet& frameSet() const { return *m_frameSet; }
	const std::vector<TrackedSharedImageSetPropertiesAlgorithm*>& propertyAlgorithms() const { return m_propertyAlgorithms; }
	bool motionMode() const { return m_motionMode; }
	int currentSweep() const { return m_currentSweep; }

signals:
	void calibrationChanged();

public slots:
	void onEval();
	void onRun();
	void onFlip();
	void onInit();
	void onReset();
	void onNumMotionParsChanged();
	void onSetMask(bool on);
	void onSetMinOverlap(int percent);
	void onSetMultiMode(int mode);
	void onSetPatchSize(int size);
	void onSetSM(int measure);
	void onSetShow(bool show);
	void onSetUseSweeps(int index);
	void onCalibrationChanged(const Data* data);

private:
	struct Form;

	/// Redraws the preview of the current sweep's focused frame.
	void updateMPR();
	void definePreviousSizes();
	int whichSweep(const SharedImageSet* s) const;
	/// When the preview is shown: redraws it and the display.
	void refresh();
	void repaint();
	void detectMotionMode();
	void openPropertiesPanels();

	std::unique_ptr<Form> m_ui;
	UltrasoundCalibration* m_algorithm;
	OptimizationDialog* m_dialog = nullptr;
	std::vector<TrackedSharedImageSetPropertiesAlgorithm*> m_propertyAlgorithms;
	GUI::ImageView2D* m_previewView = nullptr;
	int m_currentSweep = 0;
	int m_currentFrame = -1;
	bool m_updatingPreview = false;
	/// Set while the panel itself changes calibrations, whose change signals
	/// are then no edits of the user's to pass on.
	bool m_changingCalibration = false;
	bool m_motionMode = false;
	std::unique_ptr<SharedImageSet> m_previewSet;
	std::unique_ptr<SharedImageSet> m_frameSet;
	std::vector<std::pair<double, double>> m_previousSizes;
};

}    // namespace Talvoren::US
