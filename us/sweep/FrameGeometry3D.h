#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/SubProperty.h"
#include "sdk/lib/DataComponent.h"
#include "us/sweep/FrameGeometryConvex3D.h"
#include "us/sweep/ScanlineConfiguration3D.h"

#include <optional>
#include <string>

namespace Talvoren::US {

/// Where the scan lines of a 3D probe lie: the depth range of the beams and,
/// when known, the scanline counts and the steering ranges of a convex probe.
/// Depths in millimetres.
class FrameGeometry3D : public DataComponent<FrameGeometry3D>
{
public:
	FrameGeometry3D();
	FrameGeometry3D(const FrameGeometry3D& other);
	FrameGeometry3D& operator=(const FrameGeometry3D& other);
	~FrameGeometry3D() override;

	void configure(const Properties* p) override { Configurable::configure(p); }
	void configuration(Properties* p) const override { Configurable::configuration(p); }

	std::string id() const override { return "FrameGeometry3D"; }

	/// Exact comparison; the optional parts must be both empty or both equal.
	bool operator==(const FrameGeometry3D& other) const;
	bool operator!=(const FrameGeometry3D& other) const { return !(*this == other); }

	Parameter<double> beamStartDepth{"beamStartDepth", 50.0, this};
	Parameter<double> beamEndDepth{"beamEndDepth", 140.0, this};
	SubProperty<std::optional<ScanlineConfiguration3D>> scanlineDimensions{"scanlineDimensions", this};
	SubProperty<std::optional<FrameGeometryConvex3D>> convex{"convex", this};
};

}    // namespace Talvoren::US
