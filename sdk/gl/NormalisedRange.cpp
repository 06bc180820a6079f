/*
 * Converts between image intensities and the 0 to 1 or -1 to 1 range of normalised textures.
 */
#include "sdk/gl/NormalisedRange.h"

#include <epoxy/gl.h>

namespace Talvoren::GL {

double normalisedMaximum(unsigned pixelType)
{
	switch (pixelType)
	{
		case GL_BYTE: return 127.0;
		case GL_UNSIGNED_BYTE: return 255.0;
		case GL_SHORT: return 32767.0;
		case GL_UNSIGNED_SHORT: return 65535.0;
		default: return 0.0;
	}
}

double normalisedMinimum(unsigned pixelType)
{
	return pixelType == GL_BYTE || pixelType == GL_SHORT ? -normalisedMaximum(pixelType) : 0.0;
}

double toNormalised(unsigned pixelType, double intensity)
{
	const double maximum = normalisedMaximum(pixelType);
	// An unsigned byte of 51 gives 51 / 255 = 0.2; a maximum of 0 would otherwise divide by zero.
	return maximum > 0.0 ? intensity / maximum : intensity;
}

}    // namespace Talvoren::GL
