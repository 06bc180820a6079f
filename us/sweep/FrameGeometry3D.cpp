/*
 * Copies and compares the beam depths and the optional scanline and convex parts of a 3D scan
 * geometry.
 */
#include "us/sweep/FrameGeometry3D.h"

namespace Talvoren::US {

FrameGeometry3D::FrameGeometry3D() = default;

// The default member initialisers first tie each member to this new object; the assignment then
// brings over just the values, so no member ends up constructed with `other` as its owner.
FrameGeometry3D::FrameGeometry3D(const FrameGeometry3D& other)
	: DataComponent<FrameGeometry3D>(other)
{
	*this = other;
}

FrameGeometry3D& FrameGeometry3D::operator=(const FrameGeometry3D& other)
{
	if (this == &other)
		return *this;
	beamStartDepth.setValue(other.beamStartDepth);
	beamEndDepth.setValue(other.beamEndDepth);
	// Assigning the optional parts engages, copies or empties them to match
	// and keeps their change forwarding.
	scanlineDimensions = other.scanlineDimensions.value();
	convex = other.convex.value();
	return *this;
}

FrameGeometry3D::~FrameGeometry3D() = default;

bool FrameGeometry3D::operator==(const FrameGeometry3D& other) const
{
	return beamStartDepth.value() == other.beamStartDepth.value() &&
		   beamEndDepth.value() == other.beamEndDepth.value() &&
		   scanlineDimensions.value() == other.scanlineDimensions.value() && convex.value() == other.convex.value();
}

}    // namespace Talvoren::US
