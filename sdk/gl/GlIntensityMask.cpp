/*
 * Moves a marker from stored pixel units into the units a texture sampler returns and passes it on
 * as uniforms. One scale per pixel type drives both the marker and its tolerance, so the two stay
 * in the same units; a scale of 0 means values are compared as stored.
 */
#include "sdk/gl/GlIntensityMask.h"

#include "sdk/gl/Program.h"
#include "sdk/lib/PixelType.h"

#include <algorithm>
#include <cmath>

namespace Talvoren {

namespace {

// The largest stored value of a normalised integer type, 0 for types the
// texture reads as they are.
double normalisationScale(int pixelType)
{
	switch (pixelType)
	{
		case Byte: return 127.0;
		case UByte: return 255.0;
		case Short: return 32767.0;
		case UShort: return 65535.0;
		default: return 0.0;
	}
}

bool readableByInclude(int pixelType)
{
	// Double belongs here because the GPU holds doubles as single floats.
	return pixelType == Byte || pixelType == UByte || pixelType == Short || pixelType == UShort || pixelType == Float || pixelType == Double;
}

}    // namespace

GlIntensityMask::GlIntensityMask(int pixelType, double marker)
    : IntensityMask(pixelType, marker)
    , GlMask("TalvorenGL/IntensityMask.glh")
{
}

GlMask* GlIntensityMask::glMask()
{
	return readableByInclude(pixelType()) ? this : nullptr;
}

float GlIntensityMask::normalisedMarker() const
{
	const double scale = normalisationScale(pixelType());
	if (scale == 0.0)
		return static_cast<float>(marker());
	// Signed normalised values are clamped at -1 when read.
	const bool isSigned = pixelType() == Byte || pixelType() == Short;
	// A UByte marker of 51 gives 51 / 255 = 0.2; a Short marker of -32768 gives about -1.00003,
	// which is raised to -1.
	return static_cast<float>(std::max(marker() / scale, isSigned ? -1.0 : 0.0));
}

float GlIntensityMask::tolerance() const
{
	const double scale = normalisationScale(pixelType());
	// For UByte this is about 0.00196, while neighbouring values lie 0.0039 apart.
	return static_cast<float>(scale == 0.0 ? 0.0 : 0.5 / scale);
}

int GlIntensityMask::setIncludeArguments(GL::Program& program, const std::string& prefix) const
{
	program.setArgument(prefix + "Marker", normalisedMarker());
	program.setArgument(prefix + "Tolerance", tolerance());
	// NaN compares unequal even to itself, so the shader needs a flag.
	program.setArgument(prefix + "MarkerIsNaN", std::isnan(marker()));
	return 0;
}

}    // namespace Talvoren
