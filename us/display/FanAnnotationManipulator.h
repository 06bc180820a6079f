#pragma once

#include "sdk/display/Manipulator.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren::US {

class GlFanGeometry;

/// The fan editor of 2D views: hovering shows a move cursor over the fan's
/// control points and a resize cursor over its edges, and dragging one of
/// them hands the mouse movement, in pixels of the fan's image, to that
/// item's callback, which changes the fan's geometry. Listeners are told
/// after every drag step; they read `GlFanGeometry::geometry()` and rebuild
/// the fan with `updatePoints`.
///
/// Control points come before edges, and earlier items before later ones,
/// so the probe-tip point that moves the whole fan yields to the others.
/// The mouse is tested in the fan's own coordinates, through the inverse of
/// the fan's matrix: a fan placed on a tracked frame is edited where it is
/// drawn, and a drag moves it by the same pixels as on an untracked one.
class FanAnnotationManipulator : public Manipulator
{
public:
	enum InteractionMode : int
	{
		Idle = 0,
		DraggingEdge = 2,
		DraggingControlPoint = 4,
	};

	/// The application override cursor the manipulator last set.
	enum CursorMode : int
	{
		ArrowCursor = 0,         ///< nothing under the mouse
		HorizontalCursor = 1,    ///< a side edge
		VerticalCursor = 2,      ///< a top or bottom edge
		MoveCursor = 3,          ///< a control point
	};

	/// What is under the mouse.
	enum HoverKind : int
	{
		HoverControlPoint = 0,
		HoverEdge = 1,
		HoverNothing = 2,
	};

	/// Switches the fan's control points on; the fan must outlive the manipulator.
	explicit FanAnnotationManipulator(GlFanGeometry& fan);
	/// Edits the same fan with the same state, but sets no cursor of the
	/// original's: each manipulator removes only what it set itself.
	FanAnnotationManipulator(const FanAnnotationManipulator& other);
	/// Switches the fan's control points off and removes its own cursor.
	~FanAnnotationManipulator() override;

	bool enabled() const { return m_enabled; }
	/// A disabled manipulator handles no event; a drag under way stays
	/// until it is enabled again and the left button is released.
	void setEnabled(bool enabled) { m_enabled = enabled; }

	InteractionMode interactionMode() const { return m_mode; }
	void setInteractionMode(InteractionMode mode, bool unused = false);

	bool requiresFocus() const override { return m_focus; }
	bool sceneEvent(QEvent* event, const GlView& view) override;

	HoverKind hoverKind() const { return m_hoverKind; }
	int hoveredControlPoint() const { return m_hoveredPoint; }
	int hoveredEdge() const { return m_hoveredEdge; }
	CursorMode cursorMode() const { return m_cursorMode; }
	/// Whether one of the application's override cursors is this manipulator's.
	bool holdsOverrideCursor() const { return m_ownsOverrideCursor; }

	/// The pick tolerance at a view position: four diagonal pixel steps in
	/// world units.
	static double pickTolerance(double x, double y, const GlView& view);

private:
	/// The view position in the fan's own coordinates (through the inverse
	/// of the fan's matrix).
	Eigen::Vector3d fanPointAt(double x, double y, const GlView& view) const;
	/// `pickTolerance` measured in the fan's own coordinates.
	double fanTolerance(double x, double y, const GlView& view) const;
	bool hitTestPoint(const Eigen::Vector3d& point, double x, double y, const GlView& view) const;
	bool hitTestEdge(const std::vector<Eigen::Vector3d>& points, double x, double y, const GlView& view) const;
	void setCursor(CursorMode mode);
	void resetCursor();
	/// Runs the hovered item's callback; false when the item no longer exists.
	void drag(const Eigen::Vector2d& delta);

	GlFanGeometry& m_fan;
	InteractionMode m_mode = Idle;
	bool m_enabled = true;
	bool m_focus = false;
	int m_hoveredPoint = -1;
	int m_hoveredEdge = -1;
	HoverKind m_hoverKind = HoverNothing;
	Eigen::Vector2d m_lastPosition = Eigen::Vector2d::Zero();
	CursorMode m_cursorMode = ArrowCursor;
	bool m_ownsOverrideCursor = false;
};

}    // namespace Talvoren::US
