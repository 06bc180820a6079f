#pragma once

#include "sdk/display/Manipulator.h"

#include <Eigen/Core>

namespace Talvoren {

class GlBox;

/// Moves and resizes a `GlBox` in a 2D view with the left mouse button: a
/// press on an edge or corner (within a few screen pixels) drags that edge
/// or corner, a press inside drags the whole box. Listeners are told after
/// every change of the box during a drag; the payload is the box.
///
/// Used as `Interactive<GlBox, BoxAnnotationManipulator>`; the box must
/// outlive the manipulator.
class BoxAnnotationManipulator : public Manipulator
{
public:
	explicit BoxAnnotationManipulator(GlBox& box);

	bool sceneEvent(QEvent* event, const GlView& view) override;
	bool requiresFocus() const override { return m_dragging; }

	/// Edges within this many screen pixels are grabbed.
	static constexpr double grabPixels = 6.0;

	GlBox& box() const { return m_box; }

private:
	/// A window position in the box's axes relative to its centre (x, y).
	Eigen::Vector2d boxPoint(const Eigen::Vector2d& window, const GlView& view) const;

	GlBox& m_box;
	bool m_dragging = false;
	/// Which sides a drag moves: -1 the low side, +1 the high side, 0 none, per axis;
	/// both 0 moves the whole box.
	Eigen::Vector2i m_sides = Eigen::Vector2i::Zero();
	Eigen::Vector2d m_last = Eigen::Vector2d::Zero();
};

}    // namespace Talvoren
