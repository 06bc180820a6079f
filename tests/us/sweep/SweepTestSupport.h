#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <memory>

namespace Talvoren::US::Test {

inline Eigen::Matrix4d translationMatrix(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = x;
	m(1, 3) = y;
	m(2, 3) = z;
	return m;
}

/// An 8-bit frame whose first four pixels hold `tag` (little-endian) and the
/// rest `fill`, so that a frame can be recognised after it went through a buffer.
inline std::shared_ptr<SharedImage> makeFrame(int width, int height, uint32_t tag = 0, uint8_t fill = 7,
											  const Eigen::Vector3d& spacing = Eigen::Vector3d::Ones())
{
	ImageDescriptor desc(5121, width, height, 1, 1);
	desc.setSpacing(spacing, true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	std::memset(image->pointer(), fill, size_t(width) * size_t(height));
	if (width * height >= 4)
		std::memcpy(image->pointer(), &tag, 4);
	return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
}

inline uint32_t frameTag(const SharedImage& frame)
{
	uint32_t tag = 0;
	std::memcpy(&tag, frame.mem()->data(), 4);
	return tag;
}

/// A sweep of `n` frames of width x height pixels, tracked by index, frame i
/// at z = i * step.
template <typename Sweep = UltrasoundSweep>
std::unique_ptr<Sweep> makeSweep(int n, int width = 40, int height = 30,
												   const Eigen::Vector3d& spacing = Eigen::Vector3d(0.5, 0.25, 1.0),
												   double step = 1.0)
{
	auto sweep = std::make_unique<Sweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < n; ++i)
	{
		sweep->add(makeFrame(width, height, uint32_t(i), 7, spacing));
		tracking->add(translationMatrix(0, 0, i * step));
	}
	sweep->addTracking(std::move(tracking));
	return sweep;
}

}    // namespace Talvoren::US::Test
