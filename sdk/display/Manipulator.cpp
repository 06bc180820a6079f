/*
 * Links manipulators and listeners in both directions: each side holds plain pointers to the
 * other, and adding, removing or destroying on either side updates both lists. The base event
 * handlers consume nothing.
 */
#include "sdk/display/Manipulator.h"

#include "sdk/display/ManipulatorListener.h"

#include <algorithm>

namespace Talvoren {

Manipulator::Manipulator() = default;

// Copying the list would name listeners that have no pointer back to the copy.
Manipulator::Manipulator(const Manipulator&) {}

Manipulator::~Manipulator()
{
	for (ManipulatorListener* listener : m_listeners)
		std::erase(listener->m_manipulators, this);
}

bool Manipulator::handleInputEvent(QEvent* event, const GlView& view) { return sceneEvent(event, view); }

bool Manipulator::sceneEvent(QEvent*, const GlView&) { return false; }

bool Manipulator::openContextMenu(QMenu*) { return false; }

void Manipulator::addListener(ManipulatorListener* listener)
{
	if (!listener || std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
		return;
	m_listeners.push_back(listener);
	listener->m_manipulators.push_back(this);
}

void Manipulator::removeListener(ManipulatorListener* listener)
{
	if (!listener)
		return;
	std::erase(m_listeners, listener);
	std::erase(listener->m_manipulators, this);
}

void Manipulator::notifyListeners(void* payload)
{
	// A callback may add or remove listeners, which would invalidate iterators of the live list.
	// One added during the call is first told next time.
	const std::vector<ManipulatorListener*> listeners = m_listeners;
	for (ManipulatorListener* listener : listeners)
		if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
			listener->onManipulatorEvent(this, payload);
}

ManipulatorListener::ManipulatorListener() = default;

ManipulatorListener::~ManipulatorListener()
{
	// removeListener erases from m_manipulators, so the loop runs over a copy.
	for (Manipulator* manipulator : std::vector<Manipulator*>(m_manipulators))
		manipulator->removeListener(this);
}

}    // namespace Talvoren
