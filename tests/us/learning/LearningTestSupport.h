#pragma once

#include "sdk/core/Pose.h"
#include "sdk/lib/DataLogger.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/sweep/FrameGeometry3D.h"

#include <Eigen/Dense>

#include <functional>
#include <memory>

namespace Talvoren::US::LearningTest {

/// The pose of the test volumes: turned and moved, as a volume in a
/// workspace would be.
inline Eigen::Matrix4d volumePose()
{
	return Pose::eulerToMat(Eigen::Vector3d(12.0, -7.0, 30.0), Eigen::Vector3d(10.0, -20.0, 35.0));
}

/// A volume of float voxels (`dims`, `spacing` mm) at `pose`, each voxel
/// holding value(world position of its centre).
inline std::shared_ptr<SharedImageSet> worldVolume(const Eigen::Vector3i& dims, double spacing, const Eigen::Matrix4d& pose,
	const std::function<double(const Eigen::Vector3d&)>& value, Data::Modality modality = Data::Ultrasound)
{
	auto image = TypedImage<float>::zeros(dims, 1);
	image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
	const ImageDescriptor desc = image->descriptor();
	for (int k = 0; k < dims.z(); ++k)
		for (int j = 0; j < dims.y(); ++j)
			for (int i = 0; i < dims.x(); ++i)
			{
				const Eigen::Vector3d world = (pose * desc.pixelToImage(Eigen::Vector3d(i, j, k)).homogeneous()).head<3>();
				image->at(i, j, k) = static_cast<float>(value(world));
			}
	auto set = std::make_shared<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	set->setMatrixToWorld(pose);
	set->setModality(modality);
	return set;
}

/// A convex 3D probe geometry, as 3D scan conversion attaches it.
inline void attachProbeGeometry(SharedImageSet& volume, double start, double end, bool pyramid, bool withConvexPart = true)
{
	auto geometry = std::make_unique<FrameGeometry3D>();
	geometry->beamStartDepth = start;
	geometry->beamEndDepth = end;
	if (withConvexPart)
	{
		FrameGeometryConvex3D convex;
		convex.steeringLateralMin = -40.0;
		convex.steeringLateralSpan = 60.0;
		convex.steeringElevationalMin = -20.0;
		convex.steeringElevationalSpan = 50.0;
		convex.zAxialMin = 8.0;
		convex.pyramidMode = pyramid;
		geometry->convex = convex;
	}
	volume.components().add(std::move(geometry));
}

/// The world position of a frame pixel.
inline Eigen::Vector3d worldOfPixel(const SharedImageSet& set, int frame, int x, int y)
{
	const ImageDescriptor& desc = set.get(frame)->descriptor();
	return (set.matrix(frame) * desc.pixelToImage(Eigen::Vector3d(x, y, 0.0)).homogeneous()).head<3>();
}

/// Fixture of the tests that reslice: the GPU context, the plug-in's GPU
/// programs and the data logger switched on.
class LearningGlTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
	DataLogger::EnabledScope m_logger;
};

}    // namespace Talvoren::US::LearningTest
