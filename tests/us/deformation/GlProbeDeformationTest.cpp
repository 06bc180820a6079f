/*
 * Checks the CPU side of the probe deformation: the displacement formula against hand-worked
 * numbers, the property and parameter round trips, and the placing of the probe from sweeps and
 * image sets. The placing tests build straight sweeps with a known frame geometry, hand them to
 * setProbeParameters and compare the derived centre, radii and elevation ratio. An attached sweep
 * stays linked to the deformation: its tracking is picked up again when displacement is evaluated,
 * and its deletion detaches it. Several tests therefore call displacement just to trigger that
 * refresh, and the order of those calls matters.
 */
#include "us/deformation/GlProbeDeformation.h"

#include "ProbeDeformationTestSupport.h"
#include "sdk/core/Log.h"
#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::straightSweep;
using Eigen::Vector3d;

namespace {

// The compression of the worked examples: centre at the origin, radii 10 and 100, amplitude 0.1.
std::unique_ptr<GlProbeDeformation> pressed(double nonLinearity = 0.0)
{
	// The largest shift is the outer radius times the amplitude, 100 * 0.1 = 10 mm, so the
	// expected lengths in the table below are 10 times the fall-off c.
	auto d = std::make_unique<GlProbeDeformation>();
	d->deformationAmplitude = 0.1;
	d->deformationNonLinearity = nonLinearity;
	return d;
}

std::unique_ptr<FrameGeometryConvex> convex(double shortRadius, double longRadius, double angle)
{
	auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
	g->setShortRadius(shortRadius);
	g->setLongRadius(longRadius);
	g->setOpeningAngle(angle);
	// The fan's centre lies one short radius above this offset: with a short radius of 40 it is at
	// y = -20 - 40 = -60, the value the placing tests expect.
	g->setOffset({0.0, -20.0});
	return g;
}

// Counts the change events of a deformation by kind. The listener captures this, so a counter must
// stay at its address while it is connected, and the event kind must be 0 or 1 to fit the array.
struct GlProbeDeformationCounter
{
	explicit GlProbeDeformationCounter(Deformation& d)
	{
		connection = d.notifyListeners.connect([this](DeformationEvent e) { ++kinds[e.kind]; });
	}
	int kinds[2] = {0, 0};
	// Declared after the counts, so it is released before them when the counter is destroyed.
	std::shared_ptr<SignalConnection> connection;
};

}    // namespace

TEST(GlProbeDeformation, DefaultsAreTheIdentityAndWriteEveryKey)
{
	GlProbeDeformation d;
	EXPECT_EQ(d.id(), "GlProbeDeformation");
	EXPECT_EQ(d.dimension(), 3);
	EXPECT_TRUE(d.isIdentity());
	EXPECT_EQ(d.displacement(Vector3d(0, 0, 50)), Vector3d::Zero());
	Properties p;
	d.configuration(&p);
	// The comparison fixes the order of the keys as well as their names. The elevation ratio is
	// not among them, so it does not travel with the configuration.
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"mode", "probePosition", "probeRadiusMin", "probeRadiusMax", "deformationAmplitude",
	                                                   "deformationNonLinearity", "bulgeAmp", "bulgeShape", "bulgeOutOfPlaneFactor"}));
	// Each fallback differs from the expected default, so a key that was not written fails the
	// check instead of passing by accident.
	EXPECT_EQ(p.param<int>("mode", -1), 0);
	EXPECT_EQ(p.param<Vector3d>("probePosition", Vector3d::Ones()), Vector3d::Zero());
	EXPECT_EQ(p.param<double>("probeRadiusMin", 0), 10.0);
	EXPECT_EQ(p.param<double>("probeRadiusMax", 0), 100.0);
	EXPECT_EQ(p.param<double>("deformationAmplitude", 1), 0.0);
	EXPECT_EQ(p.param<double>("deformationNonLinearity", 1), 0.0);
	EXPECT_EQ(p.param<double>("bulgeAmp", 1), 0.0);
	EXPECT_EQ(p.param<double>("bulgeShape", 1), 0.01);
	EXPECT_EQ(p.param<double>("bulgeOutOfPlaneFactor", 0), 1.0);
}

TEST(GlProbeDeformation, RadialCompressionFollowsTheWorkedNumbers)
{
	struct Case
	{
		Vector3d point;
		double nonLinearity;
		double elevation;
		Vector3d expected;
	};
	// A non-linearity of 0.1 gives the exponent 2 and -0.1 gives 1/e, about 0.368. At c = 0.5 this
	// makes 0.25 and about 0.775, so the point moves 2.5 mm or about 7.75 mm instead of 5 mm.
	const double inverseE = std::pow(0.5, std::exp(-1.0));
	const Case cases[] = {
	    {{0, 0, 55}, 0.0, 1.0, {0, 0, -5}},               // c = 0.5 between the radii
	    {{0, 0, 4}, 0.0, 1.0, {0, 0, -5}},                // c = 4 / 8 inside the inner radius
	    {{0, 0, 120}, 0.0, 1.0, {0, 0, 0}},               // beyond the outer radius
	    {{0, 0, 0}, 0.0, 1.0, {0, 0, 0}},                 // at the centre
	    {{0, 0, 55}, 0.1, 1.0, {0, 0, -2.5}},             // c = 0.5^2
	    {{0, 0, 55}, -0.1, 1.0, {0, 0, -10 * inverseE}},  // c = 0.5^(1/e)
	    {{0, 0, 110}, 0.0, 0.5, {0, 0, -5}},              // l = 55 after halving z
	    {{55, 0, 0}, 0.0, 0.5, {-5, 0, 0}},               // in-plane offsets keep their length
	};
	for (const auto& c : cases)
	{
		auto d = pressed(c.nonLinearity);
		d->elevationRatio = c.elevation;
		// isApprox is relative to the size of its operands and so is no use against a zero vector;
		// those cases go through isZero instead.
		EXPECT_TRUE(d->displacement(c.point).isApprox(c.expected, 1e-12) || (c.expected.isZero() && d->displacement(c.point).isZero()))
		    << "point " << c.point.transpose() << " gives " << d->displacement(c.point).transpose();
	}
	// Degenerate radii are the identity.
	auto d = pressed();
	// Equal radii leave no span for the fall-off to run over, so the model must report the
	// identity although the amplitude is still 0.1.
	d->probeRadiusMin = 100.0;
	EXPECT_TRUE(d->isIdentity());
	EXPECT_EQ(d->displacement(Vector3d(0, 0, 55)), Vector3d::Zero());
}

TEST(GlProbeDeformation, ConstructorsChooseTheModeAndModeThreeRefusesOnTheCpu)
{
	EXPECT_EQ(GlProbeDeformation(nullptr).mode(), 0);
	auto volume = std::make_shared<SharedImageSet>();
	GlProbeDeformation withVolume(volume);
	EXPECT_EQ(withVolume.mode(), 3);
	EXPECT_EQ(withVolume.distanceVolume(), volume.get());
	withVolume.deformationAmplitude = 0.1;
	Log::CaptureSink log;
	EXPECT_EQ(withVolume.displacement(Vector3d(0, 0, 55)), Vector3d::Zero());
	EXPECT_EQ(withVolume.displacement(Vector3d(0, 0, 55)), Vector3d::Zero());
	// The warning comes with each evaluation and not once per object: two calls, two entries.
	EXPECT_EQ(log.entries(Log::Warning, "GlProbeDeformation").size(), 2u);
	EXPECT_TRUE(log.contains(Log::Warning, "CPU version of distance volume mode not implemented"));
	// Without the volume the CPU result is the radial one again: at 55 mm c is 0.5, which gives 5
	// mm towards the centre.
	withVolume.setDistanceVolume(nullptr);
	EXPECT_TRUE(withVolume.displacement(Vector3d(0, 0, 55)).isApprox(Vector3d(0, 0, -5)));
}

TEST(GlProbeDeformation, ConfigureReadsBackEveryKeyAndRefusesUnknownModes)
{
	GlProbeDeformation source;
	source.setMode(4);
	source.setProbeParameters(Vector3d(1, 2, 3), 15, 90);
	source.deformationAmplitude = 0.2;
	source.deformationNonLinearity = -0.05;
	source.bulgeAmp = 0.1;
	source.bulgeShape = 3.0;
	source.bulgeOutOfPlaneFactor = 0.4;
	Properties p;
	source.configuration(&p);

	GlProbeDeformation read;
	GlProbeDeformationCounter counter(read);
	read.configure(&p);
	// One configure call raises a single event of kind 1, however many fields it sets.
	EXPECT_EQ(counter.kinds[1], 1);
	Properties back;
	read.configuration(&back);
	EXPECT_EQ(back, p);

	// A missing key keeps the field; a negative amplitude is clamped; an unknown mode is refused.
	Properties partial;
	partial.setParam("deformationAmplitude", -1.0);
	partial.setParam("mode", 7);
	Log::CaptureSink log;
	read.configure(&partial);
	EXPECT_EQ(read.bulgeShape, 3.0);
	EXPECT_EQ(read.deformationAmplitude, 0.0);
	EXPECT_EQ(read.mode(), 4);
	// The refused mode accounts for the single warning; clamping the amplitude from -1 to 0 is
	// silent.
	EXPECT_EQ(log.entries(Log::Warning, "GlProbeDeformation").size(), 1u);
	// Null properties must be accepted in both directions without a crash.
	read.configure(nullptr);
	read.configuration(nullptr);
}

TEST(GlProbeDeformation, CloneCopiesTheWholeModelAndStaysIndependent)
{
	GlProbeDeformation source;
	source.setMode(4);
	source.deformationAmplitude = 0.1;
	source.bulgeAmp = 0.1;
	source.bulgeOutOfPlaneFactor = 0.5;
	// The selection of parameters is not compared through the configuration, so it is set to
	// something specific here and checked on the copy by itself.
	ASSERT_TRUE(source.setUsedParameters({"Bulge amplitude", "Radial amplitude"}));
	auto copy = source.clone();
	auto* probe = dynamic_cast<GlProbeDeformation*>(copy.get());
	ASSERT_NE(probe, nullptr);
	Properties a, b;
	source.configuration(&a);
	copy->configuration(&b);
	EXPECT_EQ(a, b);
	const Vector3d x(20, 40, 10);
	EXPECT_EQ(copy->displacement(x), source.displacement(x));
	EXPECT_EQ(probe->usedParameters(), source.usedParameters());
	// Parameter values are scaled and not the raw fields: 40 and 50 leave 0.2 and 0.5 behind. The
	// source must keep its own 0.1 in both fields.
	probe->setParameters({40, 50});
	EXPECT_EQ(probe->bulgeAmp, 0.2);
	EXPECT_EQ(probe->deformationAmplitude, 0.5);
	EXPECT_EQ(source.bulgeAmp, 0.1);
	EXPECT_EQ(source.deformationAmplitude, 0.1);
}

TEST(GlProbeDeformation, SetIdentityInModeFourKeepsTheBulge)
{
	GlProbeDeformation d;
	d.setMode(4);
	d.deformationAmplitude = 0.1;
	d.bulgeAmp = 0.1;
	GlProbeDeformationCounter counter(d);
	// In mode 4 this zeroes the radial amplitude and leaves the bulge amplitude at 0.1, so
	// isIdentity stays false after setIdentity. Code that relies on the identity has to ask for
	// it.
	d.setIdentity();
	EXPECT_EQ(counter.kinds[1], 1);
	EXPECT_EQ(d.deformationAmplitude, 0.0);
	EXPECT_FALSE(d.isIdentity());
	// The bulge pushes a point off the beam axis sideways, and the result undoes the forward field.
	const Vector3d x(30, 55, 0);
	const Vector3d u = d.displacement(x);
	EXPECT_LT(u.x(), -1.0);
}

TEST(GlProbeDeformation, BulgeShapeZeroUsesTheParabola)
{
	GlProbeDeformation d;
	d.setMode(4);
	d.bulgeAmp = 0.1;
	// Brings the shape to exactly zero by way of the parameter vector, the route an optimiser
	// takes.
	d.setParameters({0, 0, 20, 20, -0.02});
	EXPECT_DOUBLE_EQ(d.bulgeShape, 0.0);
	const Vector3d u = d.displacement(Vector3d(30, 55, 0));
	EXPECT_TRUE(u.allFinite());
	// The result at zero must join up with its neighbours: a shape of 1e-4 has to agree within a
	// relative 1e-3, so there is no jump when the shape passes through zero.
	d.bulgeShape = 1e-4;
	EXPECT_TRUE(d.displacement(Vector3d(30, 55, 0)).isApprox(u, 1e-3));
}

TEST(GlProbeDeformation, ProbeFrameOfEveryGeometryKind)
{
	auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Image);
	steered->setShortRadius(30);
	steered->setLongRadius(90);
	steered->setOpeningAngle(40);
	auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
	sector->setShortRadius(10);
	sector->setLongRadius(150);
	sector->setOpeningAngle(45);
	sector->setOffset({0, -20});
	auto convexFan = convex(40, 100, 60);
	struct Case
	{
		const FrameGeometry* geometry;
		Eigen::Vector4d centre;
		double rMin, rMax, angle;
	};
	// Frames are 64 x 48 mm: the other kinds sit 2 w above the frame.
	const Case cases[] = {
	    {steered.get(), {0, -24 - 128, 0, 1}, 128, 176, 0},
	    {sector.get(), {0, -20 - 45, 0, 1}, 45, 185, 45},
	    {convexFan.get(), {0, -60, 0, 1}, 40, 100, 60},
	};
	for (const auto& c : cases)
	{
		auto sweep = straightSweep(3, 10, c.geometry);
		auto frame = GlProbeDeformation::probeFrameFromSweep(*sweep);
		ASSERT_TRUE(frame);
		EXPECT_TRUE(frame->centre.isApprox(c.centre)) << frame->centre.transpose();
		EXPECT_DOUBLE_EQ(frame->radiusMin, c.rMin);
		EXPECT_DOUBLE_EQ(frame->radiusMax, c.rMax);
		EXPECT_DOUBLE_EQ(frame->openingAngle, c.angle);
	}
	// A sweep without frames has no probe frame, and the result says so by being empty.
	EXPECT_FALSE(GlProbeDeformation::probeFrameFromSweep(UltrasoundSweep()));
}

TEST(GlProbeDeformation, PlacingFromAConvexSweepDerivesTheElevationRatio)
{
	auto fan = convex(40, 100, 60);
	struct Case
	{
		int mode;
		double length;
		double expected;
	};
	// The arc at the short radius of 40 over twice the opening angle of 60 degrees, about 83.8 mm.
	// Divided by a sweep length of 100 it gives 0.838; for a length of 50 it would be 1.68, and
	// the ratio is capped at 1.
	const double W = 60 * M_PI / 90 * 40;
	const Case cases[] = {{1, 100, W / 100}, {1, 50, 1.0}, {3, 100, W / 100}, {0, 100, 1.0}, {4, 100, 1.0}, {2, 100, 0.7}};
	for (const auto& c : cases)
	{
		auto sweep = straightSweep(5, c.length, fan.get());
		GlProbeDeformation d;
		d.setMode(c.mode);
		// A value that no derivation here produces, to tell modes apart: 1 and 3 derive the ratio,
		// 0 and 4 reset it to 1, and 2 keeps what was set.
		d.elevationRatio = 0.7;
		Log::CaptureSink log;
		d.setProbeParameters(sweep.get());
		EXPECT_NEAR(d.elevationRatio, c.expected, 1e-9) << "mode " << c.mode << " length " << c.length;
		EXPECT_EQ(d.probeSweep(), sweep.get());
		EXPECT_DOUBLE_EQ(d.probeRadiusMin, 40);
		EXPECT_DOUBLE_EQ(d.probeRadiusMax, 100);
		// The middle frame (index 2) sits at z = length / 2.
		EXPECT_TRUE(d.probePosition.isApprox(Vector3d(0, -60, c.length / 2))) << d.probePosition.transpose();
	}
	EXPECT_NEAR(W / 100, 0.838, 1e-3);
}

TEST(GlProbeDeformation, PlacingFromAPlainImageSet)
{
	SharedImageSet set;
	EXPECT_NO_THROW(GlProbeDeformation().setProbeParameters(&set));
	set.add(Talvoren::US::Test::blankFrame(100, 80));
	auto sweep = straightSweep(3, 10, nullptr);
	GlProbeDeformation d;
	d.setProbeParameters(sweep.get());
	const Eigen::Matrix4d before = d.sweepMatrix();
	// A plain image set moves the probe but does not replace the attached sweep or its matrix. The
	// 80 mm high frame has its top edge at -40; the centre lies 20 above it, and the outer radius
	// is 20 + 80 = 100.
	d.setProbeParameters(&set);
	EXPECT_DOUBLE_EQ(d.probeRadiusMin, 20);
	EXPECT_DOUBLE_EQ(d.probeRadiusMax, 100);
	EXPECT_TRUE(d.probePosition.isApprox(Vector3d(0, -60, 0)));
	EXPECT_EQ(d.probeSweep(), sweep.get());
	EXPECT_EQ(d.sweepMatrix(), before);
}

TEST(GlProbeDeformation, FollowsTheAttachedSweepAndOutlivesIt)
{
	auto fan = convex(40, 100, 60);
	auto sweep = straightSweep(5, 100, fan.get());
	GlProbeDeformation d;
	d.deformationAmplitude = 0.1;
	d.setProbeParameters(sweep.get());
	EXPECT_TRUE(d.probePosition.isApprox(Vector3d(0, -60, 50)));

	// New tracking moves the probe at the next evaluation.
	auto moved = std::make_unique<TrackingSequence>();
	for (int i = 0; i < 5; ++i)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = 10;
		m(2, 3) = 25.0 * i;
		moved->add(m);
	}
	sweep->setUseTracking(sweep->addTracking(std::move(moved)));
	// The switch of tracking alone changes nothing yet, because the position is refreshed when a
	// displacement is evaluated.
	EXPECT_TRUE(d.probePosition.isApprox(Vector3d(0, -60, 50)));
	// Called for its side effect: the evaluation reads the middle frame again, which is now
	// shifted by 10 in x and still at z = 2 * 25 = 50.
	d.displacement(Vector3d(0, 0, 0));
	EXPECT_TRUE(d.probePosition.isApprox(Vector3d(10, -60, 50))) << d.probePosition.transpose();

	// With modifyProbeParameters the position stays where the optimiser put it.
	d.setModifyProbeParameters(true);
	// Tracking 0 has the probe at x = 0 again, so a refresh would show up as a change from 10.
	sweep->setUseTracking(0);
	d.displacement(Vector3d(0, 0, 0));
	EXPECT_TRUE(d.probePosition.isApprox(Vector3d(10, -60, 50)));
	d.setModifyProbeParameters(false);

	// Reattaching to another sweep drops the old connection.
	auto other = straightSweep(3, 10, fan.get());
	// Taken before reattaching, as the check is on the difference: exactly one listener must leave
	// the old sweep, or its deletion would still reach this deformation.
	const size_t before = sweep->deleted.numConnections();
	d.setProbeParameters(other.get());
	EXPECT_EQ(sweep->deleted.numConnections(), before - 1);
	EXPECT_EQ(other->deleted.numConnections(), 1u);

	// A deleted sweep leaves the last probe frame.
	const Vector3d position = d.probePosition;
	const Eigen::Matrix4d matrix = d.sweepMatrix();
	// Deleting the sweep clears the pointer through its deleted signal, so the next evaluation has
	// nothing to refresh from and keeps the last position and matrix.
	other.reset();
	EXPECT_EQ(d.probeSweep(), nullptr);
	d.displacement(Vector3d(0, 0, 0));
	EXPECT_EQ(d.probePosition, position);
	EXPECT_EQ(d.sweepMatrix(), matrix);

	// A copy follows the same sweep.
	d.setProbeParameters(sweep.get());
	auto copy = d.clone();
	EXPECT_EQ(static_cast<GlProbeDeformation*>(copy.get())->probeSweep(), sweep.get());
	// The copy needs a connection of its own, or its pointer would dangle here.
	sweep.reset();
	EXPECT_EQ(static_cast<GlProbeDeformation*>(copy.get())->probeSweep(), nullptr);
}

TEST(GlProbeDeformation, UnplaceableSweepsChangeNothing)
{
	auto fan = convex(40, 100, 60);
	auto good = straightSweep(5, 100, fan.get());
	GlProbeDeformation d;
	d.deformationAmplitude = 0.1;
	d.setProbeParameters(good.get());
	const Vector3d position = d.probePosition;
	const Eigen::Matrix4d matrix = d.sweepMatrix();

	UltrasoundSweep empty;
	Log::CaptureSink log;
	// Connected after the good placing, so that an event from the refused one is the sole thing it
	// could count.
	GlProbeDeformationCounter counter(d);
	// The refusal must be complete: one error is logged, the earlier sweep stays attached and no
	// change event is raised.
	d.setProbeParameters(&empty);
	EXPECT_EQ(log.count(Log::Error), 1u);
	EXPECT_EQ(d.probeSweep(), good.get());
	EXPECT_EQ(d.probePosition, position);
	EXPECT_EQ(d.sweepMatrix(), matrix);
	EXPECT_EQ(counter.kinds[1], 0);

	// The attached sweep losing its frames keeps the last probe frame for evaluation.
	while (good->size() > 0)
		good->remove(0);
	EXPECT_NO_THROW(d.displacement(Vector3d(0, -60, 100)));
	EXPECT_EQ(d.probePosition, position);
	EXPECT_EQ(d.sweepMatrix(), matrix);
}
