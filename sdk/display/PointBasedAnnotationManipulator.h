#pragma once

#include "sdk/display/Manipulator.h"

#include <Eigen/Core>

namespace Talvoren {

class GlAnnotation;
class GlView;

/// Edits the points of an annotation in 2D views with the left mouse button:
/// a press near a point (within a few screen pixels) drags it. While the
/// user places points (`startPlacing`), each left click adds one where the
/// slice is clicked, until the requested count is reached, a right click or
/// Escape ends the placing. Listeners are told after every change of the
/// points; the payload is the annotation.
///
/// The annotation must outlive the manipulator.
class PointBasedAnnotationManipulator : public Manipulator
{
public:
	explicit PointBasedAnnotationManipulator(GlAnnotation& annotation);

	/// Starts placing points. `mode` 0 places as many points as the
	/// annotation has room for by its kind (here: one), any other value
	/// places points until the user ends it. A view limits the placing to
	/// clicks in that view; null takes any view.
	void startPlacing(int mode, const GlView* view);
	bool isPlacing() const { return m_placing; }
	void stopPlacing() { m_placing = false; }

	bool sceneEvent(QEvent* event, const GlView& view) override;
	bool requiresFocus() const override { return m_placing || m_dragged >= 0; }

	/// Points within this many screen pixels are grabbed.
	static constexpr double grabPixels = 6.0;

	GlAnnotation& annotation() const { return m_annotation; }

private:
	/// The world point under a window position, in the annotation's own coordinates.
	Eigen::Vector3d localPoint(const Eigen::Vector2d& window, const GlView& view) const;

	GlAnnotation& m_annotation;
	bool m_placing = false;
	int m_remaining = -1;    // points still to place; negative: until ended
	const GlView* m_placingView = nullptr;
	int m_dragged = -1;
};

}    // namespace Talvoren
