#pragma once

#include "sdk/display/Interactive.h"
#include "sdk/display/ManipulatorListener.h"
#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>

class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace Talvoren {
class BoxAnnotationManipulator;
class DataList;
class GlBox;
class GlView;
class SignalConnection;
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGrabbingConfigEditorAlgorithm;
class InteractiveFanAnnotation;

/// The panel of the frame-grabbing presets editor: the focused image of the
/// presets' image set stands for its preset, whose depth the panel edits;
/// its fan is edited in the first 2D view, a box there is the templates'
/// crop rectangle, and the presets are exported as a new image set for
/// another speed of sound.
class FrameGrabbingConfigEditorController : public QWidget, public AlgorithmController, public ManipulatorListener
{
	Q_OBJECT

public:
	explicit FrameGrabbingConfigEditorController(FrameGrabbingConfigEditorAlgorithm& algorithm);
	~FrameGrabbingConfigEditorController() override;

	/// Builds the form and the box, then shows the focused preset.
	void init() override;
	/// Shows the annotations exactly while the input is among the data shown.
	void onVisibleDataChanged(const DataList& visible) override;
	void onManipulatorEvent(Manipulator* manipulator, void* payload) override;

	/// Shows the preset of the input's focus image.
	void onFocusChanged();

	QDoubleSpinBox* newSpeedOfSoundBox() const { return m_newSpeedOfSound; }
	QDoubleSpinBox* depthBox() const { return m_depth; }
	QPushButton* exportButton() const { return m_export; }
	QLabel* speedOfSoundLabel() const { return m_speedOfSoundLabel; }
	Interactive<GlBox, BoxAnnotationManipulator>* boxAnnotation() const { return m_box.get(); }
	/// The fan of the focused preset, once a preset with a fan had the focus.
	InteractiveFanAnnotation* fanAnnotation() const { return m_fan.get(); }

public slots:
	void onExport();

private:
	/// The first 2D view of the application's display, or null.
	GlView* view() const;
	void updateDisplay();

	FrameGrabbingConfigEditorAlgorithm& m_algorithm;
	std::unique_ptr<Interactive<GlBox, BoxAnnotationManipulator>> m_box;
	std::unique_ptr<InteractiveFanAnnotation> m_fan;
	std::shared_ptr<SignalConnection> m_focusConnection;
	QLabel* m_speedOfSoundLabel = nullptr;
	QDoubleSpinBox* m_newSpeedOfSound = nullptr;
	QDoubleSpinBox* m_depth = nullptr;
	QPushButton* m_export = nullptr;
};

}    // namespace Talvoren::US
