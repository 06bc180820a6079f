#pragma once

#include "sdk/gl/GlImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace Talvoren::US::Test {

/// A smooth field over the world (mm) that linear interpolation between
/// frames reproduces exactly: the known content of the synthetic sweeps.
inline double field(const Eigen::Vector3d& p)
{
	return 110.0 + 1.5 * p.x() + 1.0 * p.y() + 2.0 * p.z();
}

/// `frames` frames of `size` x `rows` pixels (`size` x `size` when `rows` is
/// 0) of `pixel` mm, frame i posed by `pose(i)`, each pixel holding the field
/// at its world position; the fan covers the whole frame.
inline std::unique_ptr<UltrasoundSweep> makeFieldSweep(int frames, const std::function<Eigen::Matrix4d(int)>& pose, int size = 64,
                                                       double pixel = 0.5, int rows = 0)
{
	const int height = rows > 0 ? rows : size;
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		ImageDescriptor desc(5121, size, height, 1, 1);
		desc.setSpacing(Eigen::Vector3d(pixel, pixel, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		const Eigen::Matrix4d m = pose(i);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < size; ++x)
			{
				const Eigen::Vector3d local((x - 0.5 * (size - 1)) * pixel, (y - 0.5 * (height - 1)) * pixel, 0.0);
				const Eigen::Vector3d world = (m * local.homogeneous()).head<3>();
				image->pointer()[y * size + x] = static_cast<uint8_t>(std::lround(std::clamp(field(world), 0.0, 255.0)));
			}
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(m);
	}
	sweep->addTracking(std::move(tracking));
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (size - 1), -0.5));
	fan->setWidth(size);
	fan->setDepth(height);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

/// Frames turned `degrees` about y, stepping `step` mm along their normal.
inline std::function<Eigen::Matrix4d(int)> tiltedPath(double degrees, double step)
{
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
	return [turn, step](int i) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = turn;
		m.block<3, 1>(0, 3) = turn * Eigen::Vector3d(0, 0, step * i);
		return m;
	};
}

}    // namespace Talvoren::US::Test
