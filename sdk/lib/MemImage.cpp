#include "sdk/lib/MemImage.h"

#include "sdk/lib/TypedImage.h"

#include <cstring>

namespace Talvoren {

std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor)
{
	if (!descriptor.isValid())
		throw std::invalid_argument("MemImage::create: the descriptor " + descriptor.toString() + " does not describe a valid image.");
	std::unique_ptr<MemImage> result;
	dispatchPixelType(descriptor.pixelType(), [&](auto v) { result = std::make_unique<TypedImage<decltype(v)>>(descriptor); });
	return result;
}

bool MemImage::copyPixelsFrom(const MemImage& other)
{
	if (!m_descriptor.isPixelBufferCompatible(other.descriptor()))
		return false;
	if (&other != this && byteSize() > 0)
		std::memcpy(data(), other.data(), static_cast<size_t>(byteSize()));
	return true;
}

}    // namespace Talvoren
