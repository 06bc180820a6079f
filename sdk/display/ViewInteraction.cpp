/*
 * Turns mouse events into drags. A press looks up its button and modifiers in the action map,
 * moves pass on the distance since the last event, and releasing the same button ends the drag
 * through reset. One drag runs at a time, and its state also decides whether a right click may
 * open the context menu.
 */
#include "sdk/display/ViewInteraction.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace Talvoren {

namespace {

// A right press that moves less than this still opens the context menu.
constexpr double kClickTolerance = 3.0;

}    // namespace

// The map starts empty, so no drag can start until a derived constructor fills it: a virtual call
// made here would not reach the derived override.
ViewInteraction::ViewInteraction(GUI::View& view, QObject* parent)
    : Interaction(parent)
    , m_view(view)
{
}

ViewInteraction::~ViewInteraction() = default;

bool ViewInteraction::handleInputEvent(QEvent* event)
{
	if (event->type() == QEvent::KeyPress)
		return keyPressEvent(static_cast<QKeyEvent*>(event));
	return handleDragEvent(event);
}

bool ViewInteraction::handleDragEvent(QEvent* event)
{
	switch (event->type())
	{
	case QEvent::MouseButtonPress:
	{
		auto* mouse = static_cast<QMouseEvent*>(event);
		// Cleared before the early return, so a right press during another drag also starts
		// afresh.
		if (mouse->button() == Qt::RightButton)
			m_rightDragged = false;
		if (m_action != ViewAction::None)
			return true;
		const ViewAction action = actionFor(mouse->button(), int(mouse->modifiers()));
		if (action == ViewAction::None)
			return false;
		m_action = action;
		m_button = mouse->button();
		m_last = m_press = mouse->localPos();
		beginDrag(action);
		return true;
	}
	case QEvent::MouseMove:
	{
		if (m_action == ViewAction::None)
			return false;
		auto* mouse = static_cast<QMouseEvent*>(event);
		const QPointF delta = mouse->localPos() - m_last;
		m_last = mouse->localPos();
		// Measured from the press, not along the path: an offset of (2, 1) sums to 3 and counts as
		// a drag, (1, 1) does not. Once set, moving back does not clear it.
		if (m_button == Qt::RightButton && (m_last - m_press).manhattanLength() >= kClickTolerance)
			m_rightDragged = true;
		dragBy(m_action, delta);
		return true;
	}
	case QEvent::MouseButtonRelease:
	{
		auto* mouse = static_cast<QMouseEvent*>(event);
		// Releasing another button leaves the drag running.
		if (m_action == ViewAction::None || int(mouse->button()) != m_button)
			return false;
		reset();
		return true;
	}
	default:
		return false;
	}
}

void ViewInteraction::contextMenuCreate(QMenu*) {}

bool ViewInteraction::openContextMenu() const { return !m_rightDragged; }

void ViewInteraction::reset()
{
	// The state is cleared before endDrag, so an override sees no action under way and a nested
	// reset does nothing.
	const ViewAction ended = m_action;
	m_action = ViewAction::None;
	m_button = 0;
	if (ended != ViewAction::None)
		endDrag(ended);
}

void ViewInteraction::createActions() {}

bool ViewInteraction::contextMenuEvaluate(QAction*) { return false; }

ViewActionMap ViewInteraction::createCustomViewActionMap() const { return {}; }

void ViewInteraction::setViewActionMap(const ViewActionMap& map) { m_map = map; }

const ViewActionMap& ViewInteraction::viewActionMap() const { return m_map; }

bool ViewInteraction::keyPressEvent(QKeyEvent*) { return false; }

ViewAction ViewInteraction::actionFor(int button, int modifiers) const
{
	// Keypad presses count as unmodified, but other modifiers must match exactly: a plain
	// left-button entry is not found while Shift is held.
	auto it = m_map.find({button, modifiers & ~int(Qt::KeypadModifier)});
	return it == m_map.end() ? ViewAction::None : it->second;
}

}    // namespace Talvoren
