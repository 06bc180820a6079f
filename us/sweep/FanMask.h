#pragma once

#include "sdk/gl/GlMask.h"
#include "sdk/lib/Mask.h"

#include <memory>
#include <string>

namespace Talvoren::US {

class FrameGeometry;

/// Which pixels of an ultrasound frame lie inside the fan of a frame geometry,
/// asked pixel by pixel on the CPU or through the GPU include
/// "TalvorenUS/FanMask.glh", which computes the same inside test.
///
/// Holds its own copy of the geometry in image coordinates (millimetres) with
/// a valid image descriptor; linear, sector, convex and circular geometries
/// are supported.
class FanMask
    : public Mask
    , public GlMask
{
public:
	/// Takes the geometry converted to image coordinates. Throws
	/// std::runtime_error when the geometry has no valid image descriptor or is
	/// of a kind the mask cannot handle.
	explicit FanMask(const FrameGeometry& geometry);
	/// Takes ownership; null throws std::runtime_error, then as above.
	explicit FanMask(std::unique_ptr<FrameGeometry> geometry);
	~FanMask() override;

	FanMask(const FanMask&) = delete;
	FanMask& operator=(const FanMask&) = delete;

	/// 1 inside the fan, 0 outside; the value is not looked at.
	unsigned char maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const override;
	bool requiresPixelValue() const override { return false; }
	/// The geometry's descriptor matches the image's in size, slices, spacing and metric flag.
	bool isCompatible(const SharedImage* image) const override;
	GlMask* glMask() override { return this; }
	std::string typeName() const override { return "FanMask"; }

	/// Sets the fan's uniforms (prefix + "FanOffset", "FanTopDownSwitch",
	/// "ImageSize", "Spacing", "FanGeometry", "FanAngle", "FanLength",
	/// "SectorBottomCurvature") and returns 0.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;

	/// The geometry as the metadata component writes it, then the descriptor.
	void configuration(Properties* p) const override;
	/// Reads a geometry (sub-block "Geometry", else the block itself) and the
	/// descriptor; see tryConfigure.
	void configure(const Properties* p) override;
	/// As configure, and says whether the mask now holds the configured
	/// geometry. A block without a readable geometry, without a valid
	/// descriptor or with a kind the mask cannot handle keeps the previous
	/// geometry, logs why and answers false.
	bool tryConfigure(const Properties* p);

	/// The held geometry, in image coordinates.
	const FrameGeometry& geometry() const { return *m_geometry; }

private:
	std::unique_ptr<FrameGeometry> m_geometry;
};

}    // namespace Talvoren::US
