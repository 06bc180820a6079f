#pragma once

#include "sdk/display/InteractiveObject.h"
#include "sdk/display/Manipulator.h"

namespace Talvoren {

/// An interactive object that knows the types of its object and manipulator.
template <typename T, typename M = Manipulator>
class Interactive : public InteractiveObject
{
public:
	explicit Interactive(T* object, M* manipulator = nullptr, bool ownsObject = true)
	    : InteractiveObject(object, manipulator, ownsObject)
	    , m_gl(object)
	    , m_typedManipulator(manipulator)
	{
	}

	T* gl() const { return m_gl; }
	M* manipulator() const { return m_typedManipulator; }
	/// Takes the manipulator over; the previous one is deleted.
	void setManipulator(M* manipulator)
	{
		InteractiveObject::setManipulator(manipulator);
		m_typedManipulator = manipulator;
	}

private:
	T* m_gl;
	M* m_typedManipulator;
};

}    // namespace Talvoren
