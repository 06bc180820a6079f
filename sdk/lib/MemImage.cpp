/*
 * Creates images by run-time pixel type, and copies and samples their values. Both factories check
 * the descriptor, then let dispatchPixelType pass a value whose type selects the typed image to
 * build; they differ in whether the values start at zero or unset. Sampling goes through the
 * virtual valueAsDouble, so it needs no knowledge of the pixel type.
 */
#include "sdk/lib/MemImage.h"

#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace Talvoren {

namespace {

// A typed image over values it owns but never set.
template <typename T>
class MemImageUnfilled final : public TypedImage<T>
{
public:
	// The base is initialised before m_values, so values.get() still yields the buffer there; the
	// later move passes on ownership without changing the address.
	MemImageUnfilled(const ImageDescriptor& descriptor, std::unique_ptr<T[]> values)
	    : TypedImage<T>(descriptor, values.get())
	    , m_values(std::move(values))
	{
	}
	bool ownsMemory() const override { return true; }

private:
	std::unique_ptr<T[]> m_values;
};

}    // namespace

std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor)
{
	if (!descriptor.isValid())
		throw std::invalid_argument("MemImage::create: the descriptor " + descriptor.toString() + " does not describe a valid image.");
	std::unique_ptr<MemImage> result;
	dispatchPixelType(descriptor.pixelType(), [&](auto v) { result = std::make_unique<TypedImage<decltype(v)>>(descriptor); });
	return result;
}

std::unique_ptr<MemImage> MemImage::createUnfilled(const ImageDescriptor& descriptor)
{
	if (!descriptor.isValid())
		throw std::invalid_argument("MemImage::createUnfilled: the descriptor " + descriptor.toString() + " does not describe a valid image.");
	if (descriptor.byteSize() > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 2)
		throw std::invalid_argument("MemImage::createUnfilled: the image " + descriptor.toString() + " is too large to hold in memory.");
	std::unique_ptr<MemImage> result;
	dispatchPixelType(descriptor.pixelType(), [&](auto v) {
		using T = decltype(v);
		// new T[n] without parentheses leaves plain numbers unset, whereas std::make_unique for an
		// array would zero them.
		std::unique_ptr<T[]> values(new T[static_cast<size_t>(descriptor.numberOfValues())]);
		result = std::make_unique<MemImageUnfilled<T>>(descriptor, std::move(values));
	});
	return result;
}

bool MemImage::copyPixelsFrom(const MemImage& other)
{
	if (!m_descriptor.isPixelBufferCompatible(other.descriptor()))
		return false;
	// memcpy must not be given overlapping buffers, so copying an image onto itself is skipped and
	// still counts as success.
	if (&other != this && byteSize() > 0)
		std::memcpy(data(), other.data(), static_cast<size_t>(byteSize()));
	return true;
}

double MemImage::interpolatedValue(const Eigen::Vector3d& position, int channel) const
{
	const Eigen::Vector3i size(width(), height(), slices());
	if (size.minCoeff() < 1)
		return 0.0;
	int base[3];
	double fraction[3];
	for (int a = 0; a < 3; ++a)
	{
		const double p = std::clamp(position[a], 0.0, static_cast<double>(size[a] - 1));
		base[a] = std::min(static_cast<int>(std::floor(p)), size[a] - 1);
		// At x = 2.25 the base is 2 and the fraction 0.25, so pixel 2 weighs 0.75 and pixel 3
		// weighs 0.25.
		fraction[a] = p - base[a];
	}
	double sum = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		double weight = 1.0;
		int at[3];
		for (int a = 0; a < 3; ++a)
		{
			// Bit a of corner picks the lower or upper neighbour on axis a: corner 5 is upper in x
			// and z, lower in y.
			const bool upper = (corner >> a) & 1;
			weight *= upper ? fraction[a] : 1.0 - fraction[a];
			at[a] = base[a] + (upper ? 1 : 0);
		}
		// On the last pixel of an axis the fraction is 0, so the neighbour past the edge drops out
		// here.
		if (weight > 0.0)
			sum += weight * valueAsDouble(at[0], at[1], at[2], channel);
	}
	return sum;
}

}    // namespace Talvoren
