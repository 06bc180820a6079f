#pragma once

#include "sdk/display/Interactive.h"
#include "us/display/FanAnnotationManipulator.h"
#include "us/display/GlFanGeometry.h"

namespace Talvoren::US {

/// One fan drawn and edited in a 2D view: the view object panels add to a
/// view. It owns the fan and its `FanAnnotationManipulator`; panels listen to
/// `manipulator()` and delete this object, never the fan.
class InteractiveFanAnnotation : public Interactive<GlFanGeometry, FanAnnotationManipulator>
{
public:
	/// Takes the fan over; throws std::invalid_argument for null.
	explicit InteractiveFanAnnotation(GlFanGeometry* fan);
};

}    // namespace Talvoren::US
