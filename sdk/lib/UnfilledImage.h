#pragma once

#include "sdk/lib/PixelType.h"
#include "sdk/lib/TypedImage.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Talvoren {

namespace detail {

// A typed image over values it owns but never set: zero-filling a large image
// that a reader or a download overwrites at once costs a pass over every page.
template <typename T>
class UnfilledTypedImage final : public TypedImage<T>
{
public:
	UnfilledTypedImage(const ImageDescriptor& descriptor, std::unique_ptr<T[]> values)
	    : TypedImage<T>(descriptor, values.get())
	    , m_values(std::move(values))
	{
	}
	bool ownsMemory() const override { return true; }

private:
	std::unique_ptr<T[]> m_values;
};

}    // namespace detail

/// A new memory image of the descriptor whose values are left unset, for a
/// writer that fills every one of them before anything reads the image (a
/// file reader, a download from the GPU). Otherwise as MemImage::create:
/// throws std::invalid_argument for an invalid descriptor or one too large.
inline std::unique_ptr<MemImage> createUnfilledImage(const ImageDescriptor& descriptor)
{
	if (!descriptor.isValid())
		throw std::invalid_argument("createUnfilledImage: the descriptor " + descriptor.toString() + " does not describe a valid image.");
	if (descriptor.byteSize() > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 2)
		throw std::invalid_argument("createUnfilledImage: the image " + descriptor.toString() + " is too large to hold in memory.");
	std::unique_ptr<MemImage> result;
	dispatchPixelType(descriptor.pixelType(), [&](auto v) {
		using T = decltype(v);
		std::unique_ptr<T[]> values(new T[static_cast<size_t>(descriptor.numberOfValues())]);
		result = std::make_unique<detail::UnfilledTypedImage<T>>(descriptor, std::move(values));
	});
	return result;
}

}    // namespace Talvoren
