#pragma once

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversion3D.h"

#include <functional>
#include <memory>

namespace Talvoren::US::Test {

/// An 8-bit volume whose voxel (x, y, z) holds value(x, y, z).
inline std::shared_ptr<MemImage> volume(const Eigen::Vector3i& dims, const std::function<double(int, int, int)>& value)
{
	std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(UByte, dims, 1));
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
				image->setValueFromDouble(value(x, y, z), x, y, z);
	return image;
}

/// An ultrasound set of `frames` copies of the volume.
inline std::unique_ptr<SharedImageSet> volumeSet(const Eigen::Vector3i& dims, const std::function<double(int, int, int)>& value,
                                                 int frames = 1)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < frames; ++i)
		set->add(std::shared_ptr<MemImage>(volume(dims, value)->clone()));
	set->setModality(Data::Ultrasound);
	return set;
}

/// Makes the capability tests see the given context while it lives.
class GpuSupportOverride
{
public:
	GpuSupportOverride(int major, int minor, unsigned long long memory)
	{
		ScanConversion3D::setGpuSupportProbe([=] { return ScanConversion3D::GpuSupport{major, minor, 0, memory}; });
	}
	~GpuSupportOverride() { ScanConversion3D::setGpuSupportProbe({}); }
	GpuSupportOverride(const GpuSupportOverride&) = delete;
	GpuSupportOverride& operator=(const GpuSupportOverride&) = delete;
};

}    // namespace Talvoren::US::Test
