#include "sdk/display/ViewInteraction.h"

#include <QKeyEvent>

namespace Talvoren {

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
	return false;
}

void ViewInteraction::contextMenuCreate(QMenu*) {}

bool ViewInteraction::openContextMenu() const { return true; }

void ViewInteraction::reset() {}

void ViewInteraction::createActions() {}

bool ViewInteraction::contextMenuEvaluate(QAction*) { return false; }

ViewActionMap ViewInteraction::createCustomViewActionMap() const { return {}; }

void ViewInteraction::setViewActionMap(const ViewActionMap& map) { m_map = map; }

const ViewActionMap& ViewInteraction::viewActionMap() const { return m_map; }

bool ViewInteraction::keyPressEvent(QKeyEvent*) { return false; }

ViewAction ViewInteraction::actionFor(int button, int modifiers) const
{
	auto it = m_map.find({button, modifiers & ~int(Qt::KeypadModifier)});
	return it == m_map.end() ? ViewAction::None : it->second;
}

}    // namespace Talvoren
