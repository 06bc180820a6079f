#pragma once

#include "sdk/gl/GlImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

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

/// A volume compounded from the sweeps in the world box at 0.5 mm in `mode`,
/// downloaded; null volume when the compounding fails (a test failure).
struct WorldVolume
{
	std::unique_ptr<SharedImageSet> volume;
	std::vector<unsigned char> voxels;

	/// Calls visit(voxel index, world position) for every voxel.
	template <typename Visit>
	void forEachVoxel(Visit visit) const
	{
		const ImageDescriptor& desc = volume->img(0)->descriptor();
		const Eigen::Matrix4d pose = volume->matrix(0);
		const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
		size_t index = 0;
		for (int k = 0; k < desc.slices(); ++k)
			for (int j = 0; j < desc.height(); ++j)
				for (int i = 0; i < desc.width(); ++i, ++index)
					visit(index, Eigen::Vector3d((pose * ((Eigen::Vector3d(i, j, k) - half) * desc.spacing().x()).homogeneous()).head<3>()));
	}
};

inline WorldVolume compoundInWorldBox(const std::vector<UltrasoundSweep*>& sweeps, GlSweepCompounding::Mode mode)
{
	GlSweepCompounding algorithm(sweeps);
	algorithm.setMode(mode);
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.setVerbose(false);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	WorldVolume result;
	result.volume = algorithm.takeOutput().extractFirstImage();
	if (result.volume)
		result.voxels = result.volume->get(0)->gl()->download();
	return result;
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
