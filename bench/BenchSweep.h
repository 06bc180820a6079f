#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren::Bench {

/// A tracked sweep of square 8-bit frames under a linear fan filling each
/// frame: frame i sits at pose(i), and pixel(i, x, y, pose) gives its values.
template <typename PoseFunction, typename PixelFunction>
std::unique_ptr<US::UltrasoundSweep> linearSweep(int frames, int pixels, double spacing, PoseFunction pose, PixelFunction pixel)
{
	auto sweep = std::make_unique<US::UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		const Eigen::Matrix4d m = pose(i);
		ImageDescriptor f(5121, pixels, pixels, 1, 1);
		f.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
		auto image = std::make_shared<TypedImage<unsigned char>>(f);
		for (int y = 0; y < pixels; ++y)
			for (int x = 0; x < pixels; ++x)
				image->pointer()[y * pixels + x] = pixel(i, x, y, m);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(m);
	}
	sweep->addTracking(std::move(tracking));
	auto fan = std::make_unique<US::FrameGeometryLinear>(US::CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (pixels - 1), -0.5));
	fan->setWidth(pixels);
	fan->setDepth(pixels);
	sweep->setFrameGeometry(std::move(fan));
	sweep->setModality(Data::Ultrasound);
	return sweep;
}

}    // namespace Talvoren::Bench
