#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"

#include <string>

namespace Talvoren::US {

/// Steering ranges of a convex 3D probe, in degrees, and the axial minimum of
/// its convex arrangement in millimetres.
class FrameGeometryConvex3D : public DataComponent<FrameGeometryConvex3D>
{
public:
	FrameGeometryConvex3D();
	FrameGeometryConvex3D(const FrameGeometryConvex3D& other);
	FrameGeometryConvex3D& operator=(const FrameGeometryConvex3D& other);
	~FrameGeometryConvex3D() override;

	void configure(const Properties* p) override { Configurable::configure(p); }
	void configuration(Properties* p) const override { Configurable::configuration(p); }

	std::string id() const override { return "FrameGeometryConvex3D"; }

	/// Exact comparison: IEEE equality for the doubles.
	bool operator==(const FrameGeometryConvex3D& other) const;
	bool operator!=(const FrameGeometryConvex3D& other) const { return !(*this == other); }

	Parameter<double> steeringLateralMin{"steeringLateralMin", -35.0, this};
	Parameter<double> steeringLateralSpan{"steeringLateralSpan", 70.0, this};
	Parameter<double> steeringElevationalMin{"steeringElevationalMin", -35.0, this};
	Parameter<double> steeringElevationalSpan{"steeringElevationalSpan", 70.0, this};
	Parameter<double> zAxialMin{"zAxialMin", 10.0, this};
	Parameter<bool> pyramidMode{"pyramidMode", false, this};
};

}    // namespace Talvoren::US
