#include "sdk/lib/MemImage.h"

#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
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
		fraction[a] = p - base[a];
	}
	double sum = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		double weight = 1.0;
		int at[3];
		for (int a = 0; a < 3; ++a)
		{
			const bool upper = (corner >> a) & 1;
			weight *= upper ? fraction[a] : 1.0 - fraction[a];
			at[a] = base[a] + (upper ? 1 : 0);
		}
		if (weight > 0.0)
			sum += weight * valueAsDouble(at[0], at[1], at[2], channel);
	}
	return sum;
}

}    // namespace Talvoren
