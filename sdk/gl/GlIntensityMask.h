#pragma once

#include "sdk/gl/GlMask.h"
#include "sdk/lib/IntensityMask.h"

namespace Talvoren {

/// An intensity mask with its GPU form ("TalvorenGL/IntensityMask.glh"): the
/// include reads the masked 2D image through its sampler (see
/// `GlMask::readsMaskedImage`) and compares the first channel with the marker.
///
/// Textures of 8- and 16-bit images hold normalised values, so the marker is
/// compared in those units, within half a step of the stored type; for signed
/// 16-bit images the two lowest values (-32768 and -32767) both read as -1 and
/// are both taken for a marker of either. Images of 32-bit integers are read
/// through integer samplers, which the include does not use: for them the
/// mask has no GPU form.
class GlIntensityMask
    : public IntensityMask
    , public GlMask
{
public:
	GlIntensityMask(int pixelType, double marker);

	/// Null for pixel types the include cannot read.
	GlMask* glMask() override;
	bool readsMaskedImage() const override { return true; }
	/// Sets prefix + "Marker", "Tolerance" and "MarkerIsNaN"; returns 0. The
	/// image (prefix + "Image") is the caller's to bind.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;

	/// The marker as the texture reads it.
	float normalisedMarker() const;
	/// How far a texture value may lie from `normalisedMarker` and still be
	/// the marker: half a step of the stored type (0 for float types).
	float tolerance() const;
};

}    // namespace Talvoren
