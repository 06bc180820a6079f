#pragma once

#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/ReconstructionFixtures.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include <Eigen/Dense>

#include <functional>
#include <memory>

namespace Talvoren::US::RegistrationTest {

/// A turned and moved pose, as data in a workspace have.
inline Eigen::Matrix4d turnedPose(double tx = 10.0, double ty = -20.0, double tz = 35.0)
{
	return Pose::eulerToMat(Eigen::Vector3d(tx, ty, tz), Eigen::Vector3d(12.0, -7.0, 30.0));
}

/// A volume (one image) of `dims` voxels of `spacing` mm, voxel value from
/// value(x, y, z), at `pose`, of the modality.
template <typename T = float>
std::unique_ptr<SharedImageSet> makeVolume(const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing, Data::Modality modality,
                                           const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity(),
                                           const std::function<double(int, int, int)>& value = nullptr)
{
	ImageDescriptor d(Utils::pixelTypeId<T>(), dims.x(), dims.y(), dims.z(), 1);
	d.setSpacing(spacing, true);
	auto image = std::make_shared<TypedImage<T>>(d);
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
				image->at(x, y, z) = TypedImage<T>::convert(value ? value(x, y, z) : 1.0);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	set->setMatrix(pose, 0);
	set->setModality(modality);
	return set;
}

/// A linear sweep of `frames` frames, 64 × 64 pixels of `pixel` mm, 1 mm
/// apart along the turned pose's z axis.
inline std::unique_ptr<UltrasoundSweep> makeSweep(int frames = 20, double pixel = 0.5, int size = 64, int rows = 0)
{
	const Eigen::Matrix4d base = turnedPose();
	auto sweep = Test::makeFieldSweep(
	    frames,
	    [&](int i) {
		    Eigen::Matrix4d m = base;
		    m.block<3, 1>(0, 3) += base.block<3, 1>(0, 2) * double(i);
		    return m;
	    },
	    size, pixel, rows);
	sweep->setModality(Data::Ultrasound);
	sweep->setName("registration sweep");
	return sweep;
}

class RegistrationGlTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

}    // namespace Talvoren::US::RegistrationTest
