/*
 * Registers a synthetic image to a copy of itself shifted by a known distance and checks the
 * recovered translation, then checks what is refused. Both images come from one analytic pattern,
 * so the true answer is known without stored data. The optimiser is configured first, handed to
 * the registration, and read again after the run for its costs.
 */
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LinearImageRegistration.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;

namespace {

// A smooth blob pattern, shifted by `dx` pixels to the right.
std::unique_ptr<SharedImageSet> blobs(double dx, int type = UByte)
{
	ImageDescriptor desc(type, 64, 48);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	std::shared_ptr<MemImage> mem = MemImage::create(desc);
	for (int y = 0; y < 48; ++y)
		for (int x = 0; x < 64; ++x)
		{
			// Sampling at x - dx moves the pattern right: with dx = 3 the blob centred on u = 20
			// peaks at x = 23.
			const double u = x - dx;
			const double v = 100.0 * std::exp(-((u - 20) * (u - 20) + (y - 20) * (y - 20)) / 40.0) +
			                 80.0 * std::exp(-((u - 40) * (u - 40) + (y - 30) * (y - 30)) / 60.0) + 20.0 * std::sin(0.2 * u) * std::cos(0.3 * y);
			// The sine term reaches down to -20, so the offset keeps values between 10 and 230,
			// within an unsigned byte.
			mem->setValueFromDouble(v + 30.0, x, y);
		}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::move(mem));
	return set;
}

}    // namespace

TEST(LinearImageRegistration, FindsAnInPlaneShiftWithTheRotationHeld)
{
	auto fixed = blobs(3.0);
	auto moving = blobs(0.0);
	LinearImageRegistration registration(*fixed, *moving);
	// Must be read before compute(), which changes the moving set's matrix; it is compared with
	// the optimiser's initial cost below.
	const double before = registration.currentSimilarity();
	auto optimizer = std::make_shared<OptimizerNL>(3, OptimizerNL::Bobyqa);
	optimizer->setAbsoluteTolerance(0.01);
	// The third parameter is left out of the search, so it must still be 0 afterwards.
	optimizer->setSelection({true, true, false});
	ASSERT_TRUE(registration.setOptimizer(optimizer));
	ASSERT_TRUE(registration.compute());
	// The moving set's content now sits 3 pixels (1.5 mm) further right.
	EXPECT_NEAR(moving->matrix()(0, 3), 1.5, 0.1);
	EXPECT_NEAR(moving->matrix()(1, 3), 0.0, 0.1);
	EXPECT_NEAR(registration.parameters()[2], 0.0, 1e-12);
	EXPECT_GT(optimizer->bestCost(), optimizer->initialCost());
	EXPECT_NEAR(optimizer->initialCost(), before, 1e-12);
	EXPECT_GT(registration.currentSimilarity(), 0.99);
}

TEST(LinearImageRegistration, RefusesAnOptimiserOfAnotherSizeAndEmptySets)
{
	auto fixed = blobs(0.0);
	SharedImageSet empty;
	LinearImageRegistration registration(*fixed, empty);
	EXPECT_FALSE(registration.setOptimizer(std::make_shared<OptimizerNL>(6)));
	EXPECT_FALSE(registration.compute());
	// With an empty set, exactly -1 stands in for a similarity.
	EXPECT_EQ(registration.currentSimilarity(), -1.0);
}
