#pragma once

#include <vector>

namespace Talvoren {

class Manipulator;

/// Told by manipulators when they changed their object. A listener that is
/// destroyed leaves every manipulator it listens to, and a manipulator that
/// is destroyed forgets its listeners, so neither keeps a dangling pointer.
class ManipulatorListener
{
public:
	ManipulatorListener();
	ManipulatorListener(const ManipulatorListener&) = delete;
	ManipulatorListener& operator=(const ManipulatorListener&) = delete;
	virtual ~ManipulatorListener();

	virtual void onManipulatorEvent(Manipulator* manipulator, void* payload) = 0;

private:
	friend class Manipulator;
	std::vector<Manipulator*> m_manipulators;
};

}    // namespace Talvoren
