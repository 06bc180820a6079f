/*
 * Copies and compares the steering parameters of a 3D convex probe by value; the copy constructor
 * goes through the assignment operator, so a new parameter has to be added there and in the
 * comparison.
 */
#include "us/sweep/FrameGeometryConvex3D.h"

namespace Talvoren::US {

FrameGeometryConvex3D::FrameGeometryConvex3D() = default;

// The member initializers first bind each parameter to this object, and the assignment then brings
// over the values alone.
FrameGeometryConvex3D::FrameGeometryConvex3D(const FrameGeometryConvex3D& other)
	: DataComponent<FrameGeometryConvex3D>(other)
{
	*this = other;
}

FrameGeometryConvex3D& FrameGeometryConvex3D::operator=(const FrameGeometryConvex3D& other)
{
	if (this == &other)
		return *this;
	steeringLateralMin.setValue(other.steeringLateralMin);
	steeringLateralSpan.setValue(other.steeringLateralSpan);
	steeringElevationalMin.setValue(other.steeringElevationalMin);
	steeringElevationalSpan.setValue(other.steeringElevationalSpan);
	zAxialMin.setValue(other.zAxialMin);
	pyramidMode.setValue(other.pyramidMode);
	return *this;
}

FrameGeometryConvex3D::~FrameGeometryConvex3D() = default;

// Comparing a NaN value yields false, so an object holding one is unequal even to itself.
bool FrameGeometryConvex3D::operator==(const FrameGeometryConvex3D& other) const
{
	return steeringLateralMin.value() == other.steeringLateralMin.value() &&
		   steeringLateralSpan.value() == other.steeringLateralSpan.value() &&
		   steeringElevationalMin.value() == other.steeringElevationalMin.value() &&
		   steeringElevationalSpan.value() == other.steeringElevationalSpan.value() &&
		   zAxialMin.value() == other.zAxialMin.value() && pyramidMode.value() == other.pyramidMode.value();
}

}    // namespace Talvoren::US
