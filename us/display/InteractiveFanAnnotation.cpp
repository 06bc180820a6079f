/*
 * Hands a fan to the manipulator that edits it and starts that manipulator in Idle mode; a null
 * fan throws before the base class receives it.
 */
#include "us/display/InteractiveFanAnnotation.h"

#include <stdexcept>

namespace Talvoren::US {

namespace {
GlFanGeometry* required(GlFanGeometry* fan)
{
	if (!fan)
		throw std::invalid_argument("InteractiveFanAnnotation needs a fan to edit.");
	return fan;
}
}    // namespace

InteractiveFanAnnotation::InteractiveFanAnnotation(GlFanGeometry* fan)
    : Interactive(required(fan), nullptr, true)
{
	setManipulator(new FanAnnotationManipulator(*fan));
	manipulator()->setInteractionMode(FanAnnotationManipulator::Idle);
}

}    // namespace Talvoren::US
