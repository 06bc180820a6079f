/*
 * Renders masks into 8-bit images and serves masks from such images. createExplicitMask asks the
 * virtual maskValue about each pixel of the grid, and ExplicitMask answers from its stored image.
 */
#include "sdk/lib/Mask.h"

#include "sdk/lib/SharedImage.h"

#include <stdexcept>

namespace Talvoren {

std::unique_ptr<TypedImage<uint8_t>> Mask::createExplicitMask(const SharedImage& image, CreateOption option) const
{
	ImageDescriptor d(UByte, image.dimensions(), 1);
	d.setSpacing(image.spacing(), image.isMetric());
	auto result = std::make_unique<TypedImage<uint8_t>>(d);
	// Without a value buffer, channels is 0 and v stays zero, so no source pixel is read.
	const MemImage* values = requiresPixelValue() ? image.mem() : nullptr;
	const int channels = values ? std::min(values->channels(), 4) : 0;
	// out advances once per pixel, so the loops must keep x innermost and z outermost to match the
	// buffer's order.
	uint8_t* out = result->pointer();
	for (int z = 0; z < d.slices(); ++z)
		for (int y = 0; y < d.height(); ++y)
			for (int x = 0; x < d.width(); ++x)
			{
				Eigen::Vector4f v = Eigen::Vector4f::Zero();
				for (int c = 0; c < channels; ++c)
					v[c] = static_cast<float>(values->valueAsDouble(x, y, z, c));
				const unsigned char m = maskValue(Eigen::Vector3i(x, y, z), v);
				*out++ = option == Binary255 ? (m ? 255 : 0) : m;
			}
	return result;
}

ExplicitMask::ExplicitMask(std::shared_ptr<const TypedImage<uint8_t>> image) : m_image(std::move(image))
{
	if (!m_image)
		throw std::invalid_argument("ExplicitMask: the mask needs an image.");
}

unsigned char ExplicitMask::maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f&) const
{
	return m_image->value(pixel[0], pixel[1], pixel[2], 0);
}

}    // namespace Talvoren
