// A first calibration from the tracking of straight and pivoting sweeps.
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/UltrasoundCalibrationInit.h"

#include "sdk/core/Log.h"
#include "sdk/lib/TrackingSequence.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;

namespace {

/// The sensor's orientation while the probe is moved without turning.
const Eigen::Matrix4d calibrationInitHeld = pose(0, 0, 0, 35.0, -20.0, 110.0);

/// A sequence of the sensor held as `calibrationInitHeld`, at the given world positions.
std::unique_ptr<TrackingSequence> heldAt(const std::vector<Eigen::Vector3d>& positions)
{
	auto s = std::make_unique<TrackingSequence>("sweep");
	for (const auto& p : positions)
	{
		// Only the translation column changes, so the frames of a sequence differ in position
		// alone and share one rotation.
		Eigen::Matrix4d m = calibrationInitHeld;
		m.block<3, 1>(0, 3) = p;
		s->add(m);
	}
	return s;
}

/// `count` positions from `from` along the sensor-coordinate direction
/// `sensorDirection` over `length` mm, with a small zig-zag across.
std::unique_ptr<TrackingSequence> straight(const Eigen::Vector3d& sensorDirection, double length = 40.0, int count = 20,
                                           Eigen::Vector3d from = {100.0, -50.0, 900.0})
{
	const Eigen::Matrix3d r = calibrationInitHeld.block<3, 3>(0, 0);
	// The sensor never turns, so one rotation carries the sensor direction into world coordinates
	// for every frame.
	const Eigen::Vector3d d = r * sensorDirection.normalized();
	const Eigen::Vector3d across = d.unitOrthogonal();
	std::vector<Eigen::Vector3d> p;
	// The steps divide by count - 1 so that both ends are included: 20 positions over 40 mm lie
	// about 2.1 mm apart. The count must be at least 2. Even positions sit 0.05 mm to one side of
	// the line, odd ones 0.05 mm to the other.
	for (int i = 0; i < count; ++i)
		p.push_back(from + length * i / (count - 1) * d + (i % 2 ? 0.05 : -0.05) * across);
	return heldAt(p);
}

/// The unit vector at `degrees` from the sensor's z axis towards its x axis.
Eigen::Vector3d calibrationInitAt(double degrees)
{
	// 0 degrees gives the z axis, 90 the x axis; y stays 0.
	const double a = degrees * std::numbers::pi / 180.0;
	return {std::sin(a), 0.0, std::cos(a)};
}

}    // namespace

TEST(UltrasoundCalibrationInit, AStraightSweepGivesItsDirectionOrSaysWhyNot)
{
	struct Case
	{
		const char* name;
		std::unique_ptr<TrackingSequence> sequence;
		const char* message;    // level 3; empty when the sweep succeeds
	};
	// Two legs of 30 mm at a right angle. The second loop starts at 1 so that the corner isn't
	// entered twice, giving 21 positions.
	std::vector<Eigen::Vector3d> l;
	for (int i = 0; i <= 10; ++i)
		l.emplace_back(3.0 * i, 0.0, 0.0);
	for (int i = 1; i <= 10; ++i)
		l.emplace_back(30.0, 3.0 * i, 0.0);
	Case cases[] = {
	    {"one frame", heldAt({{1, 2, 3}}), "Linear sweep should contain at least two frames."},
	    {"coinciding positions", heldAt(std::vector<Eigen::Vector3d>(5, Eigen::Vector3d(1, 2, 3))), ""},
	    {"an L-shaped path", heldAt(l), "Linear movement is not straight enough."},
	    {"a straight line with a small zig-zag", straight(Eigen::Vector3d(0.2, 0.1, 1.0)), ""},
	};
	// By reference, since a case owns its sequence through a unique_ptr and can't be copied.
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		UltrasoundCalibrationInit init;
		Log::CaptureSink log(0);
		const bool ok = init.computeForwardSweep(*c.sequence);
		// The expected outcome is read from the case's name: one containing "straight" must
		// succeed, so renaming a case can change what is tested.
		const bool expectSuccess = std::string(c.name).find("straight") != std::string::npos;
		EXPECT_EQ(ok, expectSuccess);
		// An empty text leaves the log unchecked; for the coinciding positions only the failure is
		// asserted.
		if (*c.message)
		{
			EXPECT_EQ(messages(log, 3), std::vector<std::string>{c.message});
		}
		if (!expectSuccess)
		{
			EXPECT_FALSE(init.forwardAxisWorld());
			continue;
		}
		// Pointing from the first position towards the middle, in world and in sensor coordinates.
		const Eigen::Vector3d world = calibrationInitHeld.block<3, 3>(0, 0) * Eigen::Vector3d(0.2, 0.1, 1.0).normalized();
		ASSERT_TRUE(init.forwardAxisWorld());
		// The zig-zag puts the first and last positions 0.1 mm apart sideways over 40 mm, an error
		// of 0.0025 for the line joining them. The tolerance of 0.001 therefore needs a direction
		// drawn from the whole path.
		EXPECT_LT((*init.forwardAxisWorld() - world).norm(), 1e-3);
		EXPECT_EQ(init.matrix(), Eigen::Matrix4d::Identity()) << "no rotation from one sweep";
	}
}

TEST(UltrasoundCalibrationInit, ForwardAndSideSweepsPairOnlyWhenNearlyOrthogonal)
{
	struct Case
	{
		double degrees;
		bool paired;
		// The cosine of the angle between the sweeps, with its sign: 120 degrees gives -0.5. That
		// case must be refused as 60 degrees is, so the size of the projection decides.
		double projection;
	};
	for (const Case c : {Case{60.0, false, 0.5}, Case{120.0, false, -0.5}, Case{80.0, true, 0.17365}, Case{90.0, true, 0.0}})
	{
		for (const bool sideFirst : {false, true})
		{
			SCOPED_TRACE(testing::Message() << c.degrees << " degrees" << (sideFirst ? ", side first" : ""));
			UltrasoundCalibrationInit init;
			Log::CaptureSink log(0);
			const auto forward = straight(calibrationInitAt(0.0)), side = straight(calibrationInitAt(c.degrees));
			// The first sweep has no partner yet and succeeds by itself; the second one's result
			// tells whether the two pair.
			EXPECT_TRUE(sideFirst ? init.computeSideSweep(*side) : init.computeForwardSweep(*forward));
			EXPECT_EQ(sideFirst ? init.computeForwardSweep(*forward) : init.computeSideSweep(*side), c.paired);
			EXPECT_EQ(init.orthogonal(), c.paired);
			// A refused pair still keeps both world directions; only the rotation is withheld.
			EXPECT_TRUE(init.forwardAxisWorld());
			EXPECT_TRUE(init.sideAxisWorld());
			const auto refusals = log.entries(3);
			if (c.paired)
			{
				EXPECT_TRUE(refusals.empty());
				const Eigen::Matrix3d r = init.matrix().block<3, 3>(0, 0);
				EXPECT_NEAR(r.determinant(), 1.0, 1e-6);
				// At 80 degrees a rotation can't hold both sweep directions. The side direction
				// must stay as the first column, so the forward one gives way.
				EXPECT_LT((r.col(0) - calibrationInitAt(c.degrees)).norm(), 1e-3);
				EXPECT_TRUE(init.upAxisWorld());
				continue;
			}
			ASSERT_EQ(refusals.size(), 1u);
			const std::string prefix = "Forward and Side sweeps should be orthogonal. Proj: ";
			// Stops here unless the message begins with the prefix, because the number is parsed
			// from what follows it.
			ASSERT_EQ(refusals[0].message.rfind(prefix, 0), 0u) << refusals[0].message;
			EXPECT_NEAR(std::stod(refusals[0].message.substr(prefix.size())), c.projection, 1e-3);
			EXPECT_EQ(init.matrix(), Eigen::Matrix4d::Identity());
		}
	}
}

TEST(UltrasoundCalibrationInit, TheMatrixHoldsWhatWasComputedAndNothingElse)
{
	// One object passes through all the steps below, each building on the state left by the one
	// before, so their order matters.
	const Eigen::Matrix3d held = calibrationInitHeld.block<3, 3>(0, 0);
	UltrasoundCalibrationInit init;
	EXPECT_EQ(init.matrix(), Eigen::Matrix4d::Identity());
	{
		Log::CaptureSink log(0);
		EXPECT_FALSE(init.flipImage());
		EXPECT_TRUE(log.contains(3, "The rotation must be ready in order to flip the image."));
	}

	// A pivot about a point 60 mm from the sensor, rocked about three axes.
	const Eigen::Vector3d tip(4.0, -61.0, 17.0), centre(120.0, 40.0, -900.0);
	std::vector<std::unique_ptr<TrackingSequence>> pivots;
	for (int k = 0; k < 3; ++k)
	{
		pivots.push_back(std::make_unique<TrackingSequence>());
		for (int i = -4; i <= 4; ++i)
		{
			// Sequence k rocks its own angle from -16 to 16 degrees in nine frames, while the
			// others stay fixed.
			Eigen::Matrix4d m = calibrationInitHeld * pose(0, 0, 0, k == 0 ? 4.0 * i : 1.0, k == 1 ? 4.0 * i : 0.0, k == 2 ? 4.0 * i : 0.0);
			// Solves rotation * tip + position = centre for the position, so the tip rests on the
			// same world point in every frame.
			m.block<3, 1>(0, 3) = centre - m.block<3, 3>(0, 0) * tip;
			pivots.back()->add(m);
		}
	}
	ASSERT_TRUE(init.computeSphereSweep(*pivots[0], *pivots[1], *pivots[2]));
	Eigen::Matrix4d translationOnly = Eigen::Matrix4d::Identity();
	translationOnly.block<3, 1>(0, 3) = tip;
	EXPECT_TRUE(posesNear(init.matrix(), translationOnly, 1e-8));

	// A failed pivot fit keeps the translation it had.
	{
		Log::CaptureSink log(0);
		// The same sequence three times turns about a single axis, which leaves the tip's place
		// along that axis undetermined.
		EXPECT_FALSE(init.computeSphereSweep(*pivots[2], *pivots[2], *pivots[2]));
		EXPECT_EQ(log.count(3), 1u);
		EXPECT_TRUE(posesNear(init.matrix(), translationOnly, 1e-8));
	}

	// Sweeps along the sensor's z and x axes: the identity rotation.
	ASSERT_TRUE(init.computeForwardSweep(*straight(Eigen::Vector3d::UnitZ())));
	ASSERT_TRUE(init.computeSideSweep(*straight(Eigen::Vector3d::UnitX())));
	const Eigen::Matrix4d complete = init.matrix();
	EXPECT_LT((complete.block<3, 3>(0, 0) - Eigen::Matrix3d::Identity()).norm(), 1e-3);
	// With forward along z and side along x, up is the sensor's y axis, here seen in world
	// coordinates.
	EXPECT_LT((*init.upAxisWorld() - held.col(1)).norm(), 1e-3);

	// Flipping a copy keeps the unflipped state for the steps below.
	UltrasoundCalibrationInit flipped = init;
	ASSERT_TRUE(flipped.flipImage());
	Eigen::Matrix4d expected = complete;
	// Negating the first and third columns is a half turn about the second, so the result remains
	// a rotation; the translation is untouched.
	expected.col(0).head<3>() *= -1.0;
	expected.col(2).head<3>() *= -1.0;
	EXPECT_TRUE(posesNear(flipped.matrix(), expected, 1e-12));

	// Without the side axis the rotation is gone, its world direction stays.
	const Eigen::Vector3d sideWorld = *init.sideAxisWorld();
	init.clearSideSweep();
	EXPECT_TRUE(posesNear(init.matrix(), translationOnly, 1e-8));
	ASSERT_TRUE(init.sideAxisWorld());
	EXPECT_EQ(*init.sideAxisWorld(), sideWorld);
	init.clearSphereSweep();
	EXPECT_EQ(init.matrix(), Eigen::Matrix4d::Identity());
	EXPECT_FALSE(init.translation());
}
