#include "tools/models/FeaturesModel.h"

#include "sdk/core/RandomGenerator.h"
#include "sdk/reg/LC2.h"
#include "tools/phantom/Phantom.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

// The feature networks' training cubes. Like BoneExamples.cpp, this file
// renders with the platform's headers and leaves libtorch to FeaturesModel.cpp.

namespace Talvoren::Tools::Models {

namespace {

/// A compounded sweep averages several frames' speckle per voxel: what is
/// left is a grain of about a voxel, multiplicative on the tissue's grey.
std::vector<float> featuresSpeckle(Random::Generator& random, int side, double strength)
{
	const std::size_t n = static_cast<std::size_t>(side) * side * side;
	std::vector<float> raw(n), smooth(n);
	for (float& v : raw)
		v = static_cast<float>(random.getNormal(0.0, 1.0));
	const auto at = [&](int x, int y, int z) {
		x = std::clamp(x, 0, side - 1);
		y = std::clamp(y, 0, side - 1);
		z = std::clamp(z, 0, side - 1);
		return raw[(static_cast<std::size_t>(z) * side + y) * side + x];
	};
	for (int z = 0; z < side; ++z)
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				const float sum = 2.0f * at(x, y, z) + at(x - 1, y, z) + at(x + 1, y, z) + at(x, y - 1, z) + at(x, y + 1, z) + at(x, y, z - 1) +
				                  at(x, y, z + 1);
				smooth[(static_cast<std::size_t>(z) * side + y) * side + x] = static_cast<float>(std::exp(strength * sum / std::sqrt(10.0)));
			}
	return smooth;
}

}    // namespace

std::vector<FeaturesExample> renderFeaturesExamples(std::uint64_t seed, int count, int side, double maximumOffset)
{
	Random::Generator random(seed);
	std::vector<FeaturesExample> examples;
	examples.reserve(static_cast<std::size_t>(std::max(count, 0)));
	const std::size_t n = static_cast<std::size_t>(side) * side * side;
	while (static_cast<int>(examples.size()) < count)
	{
		Phantom::Shape shape;
		shape.boneDepth = random.getUniformReal(20.0, 50.0);
		shape.boneSlopeAcross = random.getUniformReal(-0.2, 0.2);
		shape.boneSlopeAlong = random.getUniformReal(-0.15, 0.15);
		shape.fatDepth = random.getUniformReal(4.0, 14.0);
		const Phantom phantom(shape);

		// A cube anywhere below the skin, turned as a sweep may lie.
		const Eigen::Vector3d centre(random.getUniformReal(-30.0, 30.0), random.getUniformReal(4.0, 52.0), random.getUniformReal(-22.0, 22.0));
		const Eigen::Vector3d axis = Eigen::Vector3d(random.getNormal(), random.getNormal(), random.getNormal()).normalized();
		const Eigen::Matrix3d turn = Eigen::AngleAxisd(random.getUniformReal(-0.6, 0.6), axis).toRotationMatrix();
		Eigen::Vector3d offset = Eigen::Vector3d::Zero();
		if (!random.getBernoulli(1.0 / 3.0))
			offset = Eigen::Vector3d(random.getNormal(), random.getNormal(), random.getNormal()).normalized() *
			         random.getUniformReal(0.5, maximumOffset);
		const double gain = random.getUniformReal(0.7, 1.3);
		const std::vector<float> speckle = featuresSpeckle(random, side, random.getUniformReal(0.15, 0.5));

		FeaturesExample e;
		e.side = side;
		e.offset = {offset.x(), offset.y(), offset.z()};
		e.ultrasound.resize(n);
		e.ct.resize(n);
		std::vector<float> hounsfield(n);
		const double half = 0.5 * (side - 1) * featuresSpacing;
		for (int z = 0; z < side; ++z)
			for (int y = 0; y < side; ++y)
				for (int x = 0; x < side; ++x)
				{
					const std::size_t i = (static_cast<std::size_t>(z) * side + y) * side + x;
					const Eigen::Vector3d local = Eigen::Vector3d(x, y, z) * featuresSpacing - Eigen::Vector3d::Constant(half);
					const Eigen::Vector3d p = centre + turn * local;
					const double grey = std::clamp(phantom.echogenicity(p, featuresSpacing) * gain * speckle[i], 0.0, 255.0);
					e.ultrasound[i] = static_cast<float>(grey / 255.0);
					hounsfield[i] = static_cast<float>(Phantom::hounsfieldOf(phantom.tissue(p + turn * offset)));
					e.ct[i] = static_cast<float>((hounsfield[i] - featuresCtLow) / (featuresCtHigh - featuresCtLow));
				}
		const double spacing[3] = {featuresSpacing, featuresSpacing, featuresSpacing};
		const std::vector<float> gradient = LC2::gradientMagnitude(side, side, side, spacing, hounsfield.data());
		LC2::Volume volume;
		volume.width = volume.height = volume.slices = side;
		volume.intensity = hounsfield.data();
		volume.ultrasound = e.ultrasound.data();
		volume.gradient = gradient.data();
		LC2::computeVolume(featuresPatchRadius, volume, &e.lc2);
		if (e.lc2.size() != n)
			continue;
		examples.push_back(std::move(e));
	}
	return examples;
}

}    // namespace Talvoren::Tools::Models
