/*
 * Checks the centre of mass that RegistrationInitAlgorithm finds for a volume, in millimetres from
 * the volume's middle. Each case gives a brightness function over the voxel indices,
 * registrationInitVolume fills a float volume from it, and the result must lie within 1e-9 of a
 * position worked out by hand.
 */
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/RegistrationInitAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace Talvoren {
namespace {

/// A 20 × 16 × 12 CT-like volume of 2 × 1 × 3 mm voxels.
SharedImage registrationInitVolume(const std::function<float(int, int, int)>& value)
{
	ImageDescriptor d(5126, 20, 16, 12, 1);
	d.setSpacing(Eigen::Vector3d(2, 1, 3), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	for (int z = 0; z < 12; ++z)
		for (int y = 0; y < 16; ++y)
			for (int x = 0; x < 20; ++x)
				image->at(x, y, z) = value(x, y, z);
	return SharedImage(std::static_pointer_cast<MemImage>(image));
}

TEST(RegistrationInit, CentreOfMassInImageCoordinates)
{
	// Image coordinates: (pixel - (dims - 1) / 2) * spacing.
	const Eigen::Vector3d voxel32(2 * (3 - 9.5), 1 * (2 - 7.5), 3 * (1 - 5.5));
	// Voxel (15, 10, 8) lies at (11, 2.5, 7.5) mm and voxel (3, 2, 1) at (-13, -5.5, -13.5).
	// Weights 300 and 900 give shares of 0.25 and 0.75, so the two-voxel case expects (5, 0.5,
	// 2.25).
	const Eigen::Vector3d voxel1510(2 * (15 - 9.5), 1 * (10 - 7.5), 3 * (8 - 5.5));
	const float nan = std::numeric_limits<float>::quiet_NaN();
	struct Case
	{
		const char* what;
		std::function<float(int, int, int)> value;
		Eigen::Vector3d expected;
	};
	const Case cases[] = {
	    // Air at -1000 weighs nothing, whatever its sign.
	    {"one bright voxel in air", [](int x, int y, int z) { return x == 3 && y == 2 && z == 1 ? 500.0f : -1000.0f; }, voxel32},
	    {"two voxels, one three times as bright",
	     [](int x, int y, int z) { return x == 3 && y == 2 && z == 1 ? 300.0f : x == 15 && y == 10 && z == 8 ? 900.0f : 0.0f; },
	     0.25 * voxel32 + 0.75 * voxel1510},
	    {"constant", [](int, int, int) { return 40.0f; }, Eigen::Vector3d::Zero()},
	    {"no number weighs nothing", [&](int x, int y, int z) { return x == 3 && y == 2 && z == 1 ? 1.0f : x == 0 ? nan : 0.0f; }, voxel32},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const Eigen::Vector3d found = RegistrationInitAlgorithm::centerOfMass(registrationInitVolume(c.value));
		// A NaN that leaked into the sum would fail here too, since no comparison with NaN holds.
		EXPECT_LT((found - c.expected).norm(), 1e-9) << found.transpose();
	}
}

}    // namespace
}    // namespace Talvoren
