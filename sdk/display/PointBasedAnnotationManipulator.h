#pragma once

#include "sdk/display/Manipulator.h"

#include <Eigen/Core>

namespace Talvoren {

class GlAnnotation;

/// Edits the points of a `GlAnnotation` with the left mouse button.
///
/// Editing modes: 0 nothing (events pass on), 1 a press on the annotation
/// drags it as a whole, 2 a press near one of its points drags that point.
/// An annotation without points is being created: the next press places
/// its first point there (in any mode but 0). Listeners are told after
/// every change; the payload is the annotation. Points move in the plane
/// through the grabbed point that faces the camera.
class PointBasedAnnotationManipulator : public Manipulator
{
public:
	enum EditingMode : int
	{
		NoEditing = 0,
		MoveWhole = 1,
		MovePoints = 2
	};

	/// The annotation must outlive the manipulator.
	explicit PointBasedAnnotationManipulator(GlAnnotation& annotation, int editingMode = MovePoints);

	int editingMode() const { return m_mode; }
	void setEditingMode(int mode) { m_mode = mode == MoveWhole || mode == MovePoints ? mode : NoEditing; }

	bool sceneEvent(QEvent* event, const GlView& view) override;
	bool requiresFocus() const override { return m_dragging; }
	GlAnnotation& annotation() const { return m_annotation; }

	/// Points within this many screen pixels are grabbed.
	static constexpr double grabPixels = 8.0;

private:
	GlAnnotation& m_annotation;
	int m_mode;
	bool m_dragging = false;
	int m_point = -1;    // the dragged point; -1 the whole annotation
	double m_depth = 0.5;
	Eigen::Vector3d m_last = Eigen::Vector3d::Zero();
};

}    // namespace Talvoren
