#pragma once

#include "sdk/display/ManipulatorListener.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/DataList.h"

#include <QWidget>

#include <memory>

class QPushButton;
class QVBoxLayout;

namespace Talvoren {
class GlView;
class Manipulator;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class FanPlacement;
class FrameGeometry;
class FrameGeometryPropertiesAlgorithm;
class FrameGeometryWidget;
class GlFanGeometry;
class InteractiveFanAnnotation;

/// The panel of the frame geometry properties: the first image set's fan in
/// the form editor, as an editable outline in the first 2D view and as an
/// outline in the first 3D view (both on the set's focus frame, see
/// FanPlacement), all three kept in step with the set's frame-geometry
/// component. "Initialize" fits every set's fan to the first
/// set's frame; "Mask" and "Crop" run the fan actions on every set.
///
/// The geometry lives in the first set's component only; the editor and the
/// outlines hold copies that are refreshed after every change, whatever its
/// source. A set whose component holds no geometry shows (and, at the first
/// edit, stores) the linear geometry over its whole frame.
class FrameGeometryPropertiesController : public QWidget, public AlgorithmController, public ManipulatorListener
{
	Q_OBJECT

public:
	explicit FrameGeometryPropertiesController(FrameGeometryPropertiesAlgorithm* algorithm);
	~FrameGeometryPropertiesController() override;

	void init() override;
	/// Takes over the geometry dragged in the 2D view.
	void onManipulatorEvent(Manipulator* manipulator, void* payload) override;

	FrameGeometryWidget* editor() const { return m_editor.get(); }
	InteractiveFanAnnotation* interactiveAnnotation() const { return m_annotation.get(); }
	GlFanGeometry* fan3d() const { return m_fan3d.get(); }
	QPushButton* initializeButton() const { return m_initialize; }
	QPushButton* maskButton() const { return m_mask; }
	QPushButton* cropButton() const { return m_crop; }

signals:
	void frameGeometryPropertiesChanged(SharedImageSet* sweep);

public slots:
	/// Shows the first set's geometry in pixels; once the panel is built this
	/// stores it back in pixels.
	virtual void updateGUI();
	void initGeometry();
	void maskFan();
	void maskZero();
	void cropFan();
	void onSelectedDataChanged(const Talvoren::DataList& data) override;

private slots:
	void onFrameGeometryChanged(const Talvoren::US::FrameGeometry& geometry);

private:
	SharedImageSet& firstSet() const;
	/// The first set's geometry, or the whole-frame linear one when its
	/// component holds none (null for a set without frames either).
	std::unique_ptr<FrameGeometry> currentGeometry() const;
	void updateGeometry();
	/// One user action changes the geometry several times over (the editor,
	/// the component's signal, the editor again in pixels); the copies are
	/// refreshed each time, but the "Sweep Display" panel and the display
	/// only once, when the outermost action ends.
	class RefreshScope;
	void refreshViews();
	void updateDisplay();
	void emitFrameGeometryPropertiesChangedSignal();
	GlView* view2d() const;
	GlView* view3d() const;

	std::unique_ptr<GlFanGeometry> m_fan3d;
	FrameGeometryPropertiesAlgorithm* m_algorithm;
	std::unique_ptr<FrameGeometryWidget> m_editor;
	std::unique_ptr<InteractiveFanAnnotation> m_annotation;
	std::unique_ptr<FanPlacement> m_placement;
	QVBoxLayout* m_layout = nullptr;
	QPushButton* m_initialize = nullptr;
	QPushButton* m_mask = nullptr;
	QPushButton* m_crop = nullptr;
	bool m_annotationShown = false;
	int m_refreshDepth = 0;
	bool m_refreshDue = false;
};

}    // namespace Talvoren::US
