/*
 * Converts window and level between the data's original values and the values a shader reads from
 * a texture, using the descriptor's shift and scale and the range of its pixel type.
 */
#include "sdk/display/GlUtils.h"

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/PixelType.h"

namespace Talvoren::GlUtils {

double normalizationFactor(const ImageDescriptor& descriptor)
{
	switch (descriptor.pixelType())
	{
		case UByte: return 255.0;
		case Byte: return 127.0;
		case UShort: return 65535.0;
		case Short: return 32767.0;
		default: return 1.0;
	}
}

Eigen::Vector2d windowLevelOriginalToNormalized(const ImageDescriptor& descriptor, double window, double level)
{
	// read = stored / n, stored = (original + shift) * scale
	const double f = descriptor.scale() / normalizationFactor(descriptor);
	// A window is a difference, so the shift cancels out of it and enters the level alone. For
	// unsigned bytes with scale 1 and shift 10, window 51 and level 92 become 0.2 and 0.4.
	return {window * f, (level + descriptor.shift()) * f};
}

Eigen::Vector2d windowLevelNormalizedToOriginal(const ImageDescriptor& descriptor, double window, double level)
{
	const double f = descriptor.scale() / normalizationFactor(descriptor);
	return {window / f, level / f - descriptor.shift()};
}

}    // namespace Talvoren::GlUtils
