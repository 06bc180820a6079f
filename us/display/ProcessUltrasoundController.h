#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/ManipulatorListener.h"
#include "sdk/lib/Controller.h"

#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace Talvoren {
class AlgorithmController;
class GlView;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class FanPlacement;
class FrameGeometry;
class FrameGeometryWidget;
class InteractiveFanAnnotation;
class ProcessUltrasound;

/// The panel of per-frame processing of grabbed ultrasound video: the fan as
/// numbers (the geometry editor) and as an editable outline in the first 2D
/// view, crop, margins, mask, depth scaling, colour removal and duplicate
/// removal.
///
/// The processor may process frames on another thread while the panel is
/// in use. The panel never writes the processor's state directly: every edit
/// is a function handed to `ProcessUltrasound::updateParameters` or a
/// geometry handed to `updateGeometry`, reads are copies, and the
/// processor's notifications reach the panel's slots only through Qt's
/// meta-object invocation by name, so that widget and view work stays on the
/// panel's (GUI) thread.
class ProcessUltrasoundController : public QWidget, public Controller, public ManipulatorListener, public SignalReceiver
{
	Q_OBJECT

public:
	/// Which geometry the outline shows.
	enum Visualization : int
	{
		/// Always the processor's input geometry.
		InputGeometry = 0,
		/// The geometry of the processed frames while cropping or depth scaling is on.
		ProcessedGeometry = 1,
	};

	/// The processor is not owned and must outlive the panel.
	explicit ProcessUltrasoundController(ProcessUltrasound* processor, QWidget* parent = nullptr);
	~ProcessUltrasoundController() override;

	std::string title() const { return "Process Ultrasound Sweep"; }
	/// Connects the form and the processor; call once, on the GUI thread.
	void init() override;

	/// False forbids editing the fan in the view (the owner's switch).
	void setAllowInteraction(bool allow);
	bool allowInteraction() const { return m_allowInteraction; }
	/// The owner's switch for the outline in the first 2D view.
	void setShowFanGeometry(bool show);
	bool showFanGeometry() const { return m_showFanGeometry; }
	/// Adds or removes the button that links the depth field to the fan's depth.
	void showButtonLinkDepth(bool show);
	/// The image set whose frames the processor works on: the outline lies on
	/// its focus frame (FanPlacement), where the first 2D view shows it. The
	/// set is not owned and must outlive the panel; null leaves the outline
	/// in the frames' own coordinates.
	void setFrames(SharedImageSet* set);
	/// Takes effect at the next outline update.
	void setVisualization(const Visualization& visualization) { m_visualization = visualization; }
	Visualization visualization() const { return m_visualization; }

	void onManipulatorEvent(Manipulator* manipulator, void* payload) override;

	ProcessUltrasound* processor() const { return m_processor; }
	FrameGeometryWidget* geometryEditor() const { return m_editor; }
	/// Null before the first outline update that found a geometry.
	InteractiveFanAnnotation* fanAnnotation() const { return m_annotation.get(); }
	/// Null unless requested.
	QPushButton* linkDepthButton() const { return m_linkDepth; }
	double depthLinkFactor() const { return m_depthLinkFactor; }
	/// The panel of the duplicate remover while duplicate removal is on.
	AlgorithmController* duplicateRemovalPanel() const { return m_duplicatePanel; }

signals:
	/// After the panel followed a change of the processor's parameters.
	void parametersChanged();

public slots:
	/// Shows the processor's state in the widgets without writing anything back.
	void updateGUI();
	void onParametersChanged();
	void onFrameGeometryChanged();
	/// Moves the fan's depth with the depth field while the depth link is on.
	void updateFrameGeometry(double depth);

private:
	struct Form;
	/// Lets the processor's threads reach the panel while it exists.
	struct Guard;

	/// True (after moving the call over) when a slot runs off the panel's thread.
	bool offGuiThread(const char* slot);
	void connectForm();
	void connectProcessor();
	void updateGeometryOutline();
	std::unique_ptr<FrameGeometry> geometryOutline() const;
	void updateDuplicateFramesRemoval(bool on);
	void onLinkDepthToggled(bool checked);
	void onEditorGeometryChanged(const FrameGeometry& geometry);
	/// Depth field := the outline's depth in millimetres times the link factor.
	void followOutlineDepth();
	/// The outline's depth in millimetres, or 0 without an outline.
	double outlineDepth() const;
	GlView* firstView() const;
	void updateDisplay();
	void removeDuplicatePanel();
	/// The panel of the processor's duplicate remover, when it has one.
	void showDuplicatePanel();

	std::unique_ptr<Form> m_form;
	ProcessUltrasound* m_processor;
	bool m_showFanGeometry = true;
	bool m_showOutline = true;
	bool m_allowInteraction = true;
	double m_depthLinkFactor = 1.0;
	QPushButton* m_linkDepth = nullptr;
	FrameGeometryWidget* m_editor = nullptr;
	QWidget* m_editorFrame = nullptr;
	AlgorithmController* m_duplicatePanel = nullptr;
	/// The application holds the duplicate-removal panel (and may have closed it).
	bool m_duplicatePanelInWindow = false;
	std::unique_ptr<InteractiveFanAnnotation> m_annotation;
	std::unique_ptr<FanPlacement> m_placement;
	GlView* m_annotationView = nullptr;
	std::shared_ptr<SignalConnection> m_connections[3];
	std::shared_ptr<Guard> m_guard;
	Visualization m_visualization = ProcessedGeometry;
	bool m_followingDepth = false;
};

}    // namespace Talvoren::US
