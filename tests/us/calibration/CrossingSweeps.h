#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace Talvoren::US::Test {

/// Anatomy-like texture over the world (mm): several wavelengths in every
/// direction, so that a frame and a reslice agree only where they meet.
inline double crossingField(const Eigen::Vector3d& p)
{
	return 120.0 + 45.0 * std::sin(0.31 * p.x() + 0.5) * std::cos(0.27 * p.y()) + 40.0 * std::sin(0.23 * p.z() - 0.17 * p.x()) +
	       25.0 * std::cos(0.19 * (p.y() + p.z())) + 15.0 * std::sin(0.6 * p.x() + 0.45 * p.z());
}

using WorldPose = std::function<Eigen::Matrix4d(int)>;
using Content = std::function<double(const Eigen::Vector3d&)>;

/// A tracked sweep whose frame i lies at world pose `world(i)` (image
/// centre, x lateral, y depth): the tracking holds world(i) · C⁻¹ with C the
/// calibration, and every pixel the content at its world position. Frames
/// of `size` × `size` pixels of `pixel` mm, 8 bits, a linear fan over the
/// whole frame.
inline std::unique_ptr<UltrasoundSweep> crossingSweep(int frames, const WorldPose& world, const Eigen::Matrix4d& calibration, int size = 48,
                                                      double pixel = 0.6, const Content& content = crossingField)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int i = 0; i < frames; ++i)
	{
		ImageDescriptor desc(5121, size, size, 1, 1);
		desc.setSpacing(Eigen::Vector3d(pixel, pixel, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		const Eigen::Matrix4d m = world(i);
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				const Eigen::Vector3d local((x - 0.5 * (size - 1)) * pixel, (y - 0.5 * (size - 1)) * pixel, 0.0);
				const double value = content((m * local.homogeneous()).head<3>());
				image->pointer()[y * size + x] = static_cast<uint8_t>(std::lround(std::clamp(value, 1.0, 255.0)));
			}
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(m * calibration.inverse());
	}
	tracking->setCalibration(calibration);
	sweep->addTracking(std::move(tracking));
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (size - 1), -0.5));
	fan->setWidth(size);
	fan->setDepth(size);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

/// A pass along world z, tilting and rocking the probe as a hand does.
inline Eigen::Matrix4d alongPass(int i, int frames, double tilt = 12.0)
{
	const double s = frames > 1 ? static_cast<double>(i) / (frames - 1) - 0.5 : 0.0;
	return Talvoren::Test::pose(1.5 * std::sin(3.0 * s), 0.5 * s, 18.0 * s, tilt * 2.0 * s, 0.5 * tilt * std::sin(4.0 * s), 3.0);
}

/// The crossing pass: the probe turned 90° about its beam axis, moving along world x.
inline Eigen::Matrix4d acrossPass(int i, int frames, double tilt = 12.0)
{
	const double s = frames > 1 ? static_cast<double>(i) / (frames - 1) - 0.5 : 0.0;
	return Talvoren::Test::pose(18.0 * s, 0.5 * s, 1.5 * std::cos(3.0 * s), tilt * 2.0 * s, 90.0 + 0.5 * tilt * std::sin(4.0 * s), -2.0);
}

}    // namespace Talvoren::US::Test
