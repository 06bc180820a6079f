#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/AlgorithmController.h"

#include <Eigen/Core>

#include <vector>

class QDoubleSpinBox;
class QHBoxLayout;
class QTabWidget;
class QWidget;

namespace Talvoren {

class TrackedSharedImageSetPropertiesAlgorithm;
class TrackingSequence;
class TransformationMatrixWidget;

namespace GUI {
class DisplayWidgetMulti;
}

/// What the properties panel and the properties dialog of tracked image sets
/// share: the form with tabs 0 "Image" (the frames' physical size), 1
/// "Tracking" (calibration and temporal offset) and 2 "Registration" (the
/// registration and a row of buttons), and the operations behind it.
///
/// Edits act at once on the algorithm's sets and tracking sequences. The
/// values they had when the form was built are recorded; `revert` restores
/// them through `resetValues` when anything was changed since.
///
/// Derived panels override the virtual operations to show the calibration
/// in another form (`createCalibrationMatrixWidget`, `updateCal`,
/// `updateCalibrationGUI`) or to add tabs (`propertiesTabChanged` is told of
/// every change of the current tab).
class TrackedSharedImageSetPropertiesEditor : public AlgorithmController
{
public:
	explicit TrackedSharedImageSetPropertiesEditor(TrackedSharedImageSetPropertiesAlgorithm* algorithm);
	~TrackedSharedImageSetPropertiesEditor() override;

	TrackedSharedImageSetPropertiesAlgorithm* propertiesAlgorithm() const { return m_algorithm; }

	/// Shows the current values without reporting them as edits.
	virtual void updateGUI();
	/// Every set gets the width (height), keeping its other size.
	virtual void setSizeX(double x);
	virtual void setSizeY(double y);
	/// The current tab became `index`; nothing here.
	virtual void propertiesTabChanged(int index);
	/// Tells listeners (`imageSetPropertiesChanged`) that the sets changed.
	virtual void emitImageSetPropertiesChangedSignal();
	/// The user edited the calibration: every edited tracking sequence gets it.
	virtual void updateCal(const Eigen::Matrix4d& calibration);
	/// The user edited the registration: every edited tracking sequence gets it.
	virtual void updateReg(const Eigen::Matrix4d& registration);
	virtual void updateTemporalOffset(double offset);
	/// Restores the recorded values and clears the change flag.
	virtual void resetValues();
	/// The calibration widget of the "Tracking" tab; called once while the form is built.
	virtual TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent);
	/// Shows the current calibration in the calibration widget, silently.
	virtual void updateCalibrationGUI();

	/// Calls `resetValues` when anything was changed since the values were recorded.
	void revert();
	/// Whether anything was edited since the values were recorded (the guard of `revert`).
	bool hasChanges() const { return m_changed; }
	/// Records the current values as those `revert` restores.
	void recordValues();

	/// The tracking sequence in use of the shown set, and every edited one.
	TrackingSequence* trackingSequence() const;
	std::vector<TrackingSequence*> trackingSequences() const;

	QTabWidget* tabWidget() const { return m_tabs; }
	TransformationMatrixWidget* calibrationWidget() const { return m_calibration; }
	TransformationMatrixWidget* registrationWidget() const { return m_registration; }
	/// The row of buttons on the "Registration" tab.
	QHBoxLayout* registrationButtonLayout() const { return m_registrationButtons; }
	QDoubleSpinBox* sizeXField() const { return m_sizeX; }
	QDoubleSpinBox* sizeYField() const { return m_sizeY; }
	QDoubleSpinBox* temporalOffsetField() const { return m_temporalOffset; }
	/// The application's display, or null outside an application.
	GUI::DisplayWidgetMulti* displayWidget() const;
	/// Redraws the display, if any.
	void redraw() const;
	/// Shows sizes in the size fields without reporting them.
	void setImageSizeDataSilent(double sizeX, double sizeY);

	/// Fired by `emitImageSetPropertiesChangedSignal`.
	SignalImpl<> imageSetPropertiesChanged;

protected:
	/// Builds the form into the widget (whose layout it creates); call once, from `init`.
	void buildForm(QWidget* host);
	/// Marks an edit, so that `revert` has something to undo.
	void markChanged() { m_changed = true; }

private:
	struct Recorded
	{
		TrackingSequence* tracking;
		Eigen::Matrix4d calibration;
		Eigen::Matrix4d registration;
		double temporalOffset;
	};

	TrackedSharedImageSetPropertiesAlgorithm* m_algorithm;
	QTabWidget* m_tabs = nullptr;
	QDoubleSpinBox* m_sizeX = nullptr;
	QDoubleSpinBox* m_sizeY = nullptr;
	QDoubleSpinBox* m_temporalOffset = nullptr;
	TransformationMatrixWidget* m_calibration = nullptr;
	TransformationMatrixWidget* m_registration = nullptr;
	QHBoxLayout* m_registrationButtons = nullptr;
	std::vector<Recorded> m_recordedTracking;
	std::vector<std::pair<double, double>> m_recordedSizes;
	bool m_changed = false;
};

}    // namespace Talvoren
