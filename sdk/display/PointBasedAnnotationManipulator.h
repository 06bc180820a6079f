#pragma once

#include "sdk/display/Manipulator.h"

#include <Eigen/Core>

namespace Talvoren {

class GlAnnotation;
class GlView;

/// Edits the points of a `GlAnnotation` with the left mouse button.
///
/// Editing modes: 0 nothing (events pass on), 1 a press on the annotation
/// drags it as a whole, 2 a press near one of its points drags that point.
/// An annotation without points is being created: the next press places
/// its first point there (in any mode but 0). Points move in the plane
/// through the grabbed point that faces the camera.
///
/// While the user places points (`startPlacing`, in any mode), each left
/// click adds one where the slice is clicked, until the requested count is
/// reached, or a right click or Escape ends the placing.
///
/// Listeners are told after every change of the points; the payload is the
/// annotation. The annotation must outlive the manipulator.
class PointBasedAnnotationManipulator : public Manipulator
{
public:
	enum EditingMode : int
	{
		NoEditing = 0,
		MoveWhole = 1,
		MovePoints = 2
	};

	explicit PointBasedAnnotationManipulator(GlAnnotation& annotation, int editingMode = MovePoints);

	int editingMode() const { return m_mode; }
	void setEditingMode(int mode) { m_mode = mode == MoveWhole || mode == MovePoints ? mode : NoEditing; }

	/// Starts placing points. `mode` 0 places as many points as the
	/// annotation has room for by its kind (here: one), any other value
	/// places points until the user ends it. A view limits the placing to
	/// clicks in that view; null takes any view.
	void startPlacing(int mode, const GlView* view);
	bool isPlacing() const { return m_placing; }
	void stopPlacing() { m_placing = false; }

	bool sceneEvent(QEvent* event, const GlView& view) override;
	bool requiresFocus() const override { return m_placing || m_dragging; }
	GlAnnotation& annotation() const { return m_annotation; }

	/// Points within this many screen pixels are grabbed.
	static constexpr double grabPixels = 8.0;

private:
	bool placingEvent(QEvent* event, const GlView& view);

	GlAnnotation& m_annotation;
	int m_mode;
	bool m_dragging = false;
	int m_point = -1;    // the dragged point; -1 the whole annotation
	double m_depth = 0.5;
	Eigen::Vector3d m_last = Eigen::Vector3d::Zero();
	bool m_placing = false;
	int m_remaining = -1;    // points still to place; negative: until ended
	const GlView* m_placingView = nullptr;
};

}    // namespace Talvoren
