/*
 * Turns drags and wheel notches into changes of a 2D view. Wheel events are handled here and step
 * the slice or the focus frame; other events go to the base class, whose drag hooks are overridden
 * to pan, zoom or change window and level. No picture state is kept here: results are written to
 * the slice view, the view's own display options or the followed set.
 */
#include "sdk/display/InteractionView2D.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/lib/SharedImageSet.h"

#include <QWheelEvent>

#include <cmath>

namespace Talvoren {

namespace {

// Pixels of drag that double the zoom, and widen the window by e.
constexpr double kZoomPixels = 100.0;
constexpr double kWindowPixels = 200.0;

}    // namespace

// The cast is unchecked, so the event must be a wheel event. An angle delta of 60 gives one step
// and -60 gives none, because halves round upwards; 40 rounds to zero and falls through to the
// pixel delta.
QPoint wheelSteps(const QEvent& event)
{
	const auto& wheel = static_cast<const QWheelEvent&>(event);
	const QPoint angle = wheel.angleDelta();
	const QPoint steps(int(std::floor(angle.x() / 120.0 + 0.5)), int(std::floor(angle.y() / 120.0 + 0.5)));
	if (!steps.isNull())
		return steps;
	return wheel.pixelDelta();
}

InteractionView2D::InteractionView2D(GUI::ImageView2D& view)
    : ViewInteraction(view)
    , m_view2d(view)
{
	// A virtual call made during the base's construction would not reach this class's
	// createCustomViewActionMap, so the map is set up here.
	initViewActionMap();
}

InteractionView2D::~InteractionView2D() = default;

ViewActionMap InteractionView2D::createCustomViewActionMap() const
{
	return {{{Qt::LeftButton, Qt::NoModifier}, ViewAction::Pan},
	        {{Qt::RightButton, Qt::NoModifier}, ViewAction::Zoom},
	        {{Qt::LeftButton, Qt::ShiftModifier}, ViewAction::WindowLevel}};
}

bool InteractionView2D::handleInputEvent(QEvent* event)
{
	if (event->type() == QEvent::Wheel)
		return wheel(event);
	return ViewInteraction::handleInputEvent(event);
}

void InteractionView2D::beginDrag(ViewAction action)
{
	if (action == ViewAction::Pan)
		emit moveImageStart();
}

void InteractionView2D::endDrag(ViewAction action)
{
	if (action == ViewAction::Pan)
		emit moveImageEnd();
}

bool InteractionView2D::wheel(QEvent* event)
{
	const int steps = wheelSteps(*event).y();
	if (steps == 0)
		return true;
	if (m_view2d.type() == GlView::FrameView)
	{
		// The frames the view shows; a notch away from the user goes back a
		// frame, as in an MPR view linked to the frames.
		SharedImageSet* followed = m_view2d.followedSet();
		if (!followed)
			return false;
		SharedImageSet& set = *followed;
		Selection selection = set.selection();
		// Stops at the ends instead of wrapping: five notches away from frame 2 give frame 0. The
		// followed set is not empty, so the upper limit is at least 0.
		selection.setFocus(std::clamp(set.focus() - steps, 0, set.size() - 1));
		set.setSelection(selection);
		m_view2d.updateRequested.emitSignal();
		return true;
	}
	// Seen from behind, away from the viewer is the other way along the normal.
	m_view2d.sliceView().slice().setNextSlice(m_view2d.flip() ? -steps : steps);
	return true;
}

void InteractionView2D::dragBy(ViewAction action, const QPointF& delta)
{
	GlSliceView& sliceView = m_view2d.sliceView();
	switch (action)
	{
	case ViewAction::Pan:
	{
		const Eigen::Vector2d pixel = sliceView.pixelSize();
		// Pan moves the view over the image, so it is subtracted to make the image follow the
		// mouse. In a mirrored view the horizontal direction turns round.
		const double dx = delta.x() * pixel.x() * (sliceView.mirrored() ? -1.0 : 1.0);
		sliceView.setPan(sliceView.pan() - Eigen::Vector2d(dx, delta.y() * pixel.y()));
		break;
	}
	case ViewAction::Zoom:
		// Powers multiply, so two moves of 50 pixels upwards zoom as much as one of 100: by a
		// factor of 2.
		sliceView.setZoom(sliceView.zoom() * std::pow(2.0, -delta.y() / kZoomPixels));
		break;
	case ViewAction::WindowLevel:
	{
		const double height = std::max(1, sliceView.viewport()[3]);
		for (const auto& [data, options] : sliceView.slice().data())
		{
			DisplayOptions2d& own = m_view2d.displayOptions(data);
			// The window from before the change scales the level too: a drag over the full height
			// of the view shifts the level by one window width. The exponential keeps a positive
			// window positive, and dragging back restores it.
			const double window = own.window();
			own.setWindowLevel(window * std::exp(delta.x() / kWindowPixels), own.level() + window * delta.y() / height);
		}
		break;
	}
	default:
		return;
	}
	m_view2d.updateRequested.emitSignal();
}

}    // namespace Talvoren
