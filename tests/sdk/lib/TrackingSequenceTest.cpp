/*
 * Pins down how a tracking sequence stores poses and derives the ones callers see. Poses go in
 * through add(), optionally with a time and a quality, and come out by sample index or by time,
 * raw or wrapped in registration and calibration. Small pose builders and an elementwise
 * comparison serve the matrix checks. Further tests cover change signals, tracking relative to
 * another sequence, removal, tracker ID text and the mean position.
 */
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Talvoren;

namespace {

// Rotates about z by an angle in degrees, then translates by t, so expected values can be worked
// out by hand.
Eigen::Matrix4d trackingSequencePose(double angleZDeg, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angleZDeg * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	m.topRightCorner<3, 1>() = t;
	return m;
}

Eigen::Matrix4d trackingSequenceTranslation(const Eigen::Vector3d& t)
{
	return trackingSequencePose(0.0, t);
}

// Compares by the largest absolute difference of a single element, so the tolerance means the same
// for entries near zero as for large translations.
void expectNear(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double tol = 1e-9)
{
	EXPECT_LT((a - b).cwiseAbs().maxCoeff(), tol) << "got\n" << a << "\nexpected\n" << b;
}

}    // namespace

TEST(TrackingSequence, NewSequenceHasIdentitiesAndNoSamples)
{
	TrackingSequence t("probe");
	EXPECT_EQ(t.name(), "probe");
	EXPECT_EQ(t.size(), 0);
	EXPECT_FALSE(t.hasTimestamps());
	EXPECT_TRUE(t.registration().isIdentity());
	EXPECT_TRUE(t.calibration().isIdentity());
	EXPECT_EQ(t.kind(), Data::TrackingStream);
	// The literal's type picks the overload: an int is a sample index, a double is a time. With no
	// samples both fall back to identity.
	expectNear(t.matrix(3), Eigen::Matrix4d::Identity());
	expectNear(t.matrix(1.5), Eigen::Matrix4d::Identity());
	EXPECT_EQ(t.quality(0.0, false, false), 0.0);
}

TEST(TrackingSequence, MatrixIsRegistrationTimesRawTimesCalibration)
{
	TrackingSequence t;
	const Eigen::Matrix4d raw = trackingSequencePose(30, {1, 2, 3});
	const Eigen::Matrix4d reg = trackingSequencePose(-90, {100, 0, 0});
	const Eigen::Matrix4d cal = trackingSequencePose(10, {0, 0, 5});
	t.add(raw);
	t.setRegistration(reg);
	t.setCalibration(cal);
	// The order matters. The raw position (1, 2, 3) becomes (1, 2, 8) through the calibration's 5
	// along z; the registration turns that by -90 degrees to (2, -1, 8) and shifts it to (102, -1,
	// 8).
	expectNear(t.matrix(0), reg * raw * cal);
	expectNear(t.rawMatrix(0), raw);
	// Indices are clamped into the samples.
	expectNear(t.matrix(7), reg * raw * cal);
	expectNear(t.matrix(-2), reg * raw * cal);
}

TEST(TrackingSequence, InterpolatesAtTimesWithWorkedNumbers)
{
	// Sample 0 at t = 0: identity. Sample 1 at t = 10: 90 degrees about z,
	// 10 mm along x. At t = 2.5 the pose is a quarter of the way: 22.5 degrees
	// and 2.5 mm.
	TrackingSequence t;
	t.add(Eigen::Matrix4d::Identity(), 0.0);
	t.add(trackingSequencePose(90, {10, 0, 0}), 10.0);
	struct Case
	{
		double time;
		Eigen::Matrix4d expected;
	};
	const Case cases[] = {
		{-5.0, Eigen::Matrix4d::Identity()},    // before the first sample: the first
		{0.0, Eigen::Matrix4d::Identity()},
		{2.5, trackingSequencePose(22.5, {2.5, 0, 0})},
		{5.0, trackingSequencePose(45, {5, 0, 0})},
		{10.0, trackingSequencePose(90, {10, 0, 0})},
		{20.0, trackingSequencePose(90, {10, 0, 0})},    // after the last: the last
	};
	for (const auto& c : cases)
		expectNear(t.rawMatrix(c.time), c.expected);

	// A temporal offset of 5 puts the samples at 5 and 15 on the images' clock.
	t.setTemporalOffset(5.0);
	// The offset is subtracted from the requested time: 7.5 - 5 = 2.5 on the samples' own clock, a
	// quarter of the way.
	expectNear(t.rawMatrix(7.5), trackingSequencePose(22.5, {2.5, 0, 0}));
	expectNear(t.rawMatrix(5.0), Eigen::Matrix4d::Identity());

	// Registration and calibration wrap the interpolated raw pose.
	t.setCalibration(trackingSequenceTranslation({0, 0, 1}));
	t.setRegistration(trackingSequenceTranslation({0, 100, 0}));
	// The position works out as (2.5, 100, 1), since a rotation about z leaves the calibration's z
	// shift as it is.
	expectNear(t.matrix(7.5), trackingSequenceTranslation({0, 100, 0}) * trackingSequencePose(22.5, {2.5, 0, 0}) * trackingSequenceTranslation({0, 0, 1}));
}

TEST(TrackingSequence, InterpolationKeepsScalingApartFromRotation)
{
	// A pose with scaling interpolates rotation and scale separately.
	Eigen::Matrix4d scaled = trackingSequencePose(90, {0, 0, 0});
	scaled.topLeftCorner<3, 3>() *= 3.0;
	TrackingSequence t;
	t.add(Eigen::Matrix4d::Identity(), 0.0);
	t.add(scaled, 1.0);
	Eigen::Matrix4d expected = trackingSequencePose(45, {0, 0, 0});
	// Halfway between scale 1 and 3 is 2, at 45 degrees. Averaging the matrix elements instead
	// would give a scale of about 1.58 at about 72 degrees.
	expected.topLeftCorner<3, 3>() *= 2.0;
	expectNear(t.rawMatrix(0.5), expected);
}

TEST(TrackingSequence, QualityAtTimes)
{
	TrackingSequence t;
	t.add(Eigen::Matrix4d::Identity(), 0.0, 1.0);
	t.add(Eigen::Matrix4d::Identity(), 10.0, 0.5);
	struct Case
	{
		double time;
		bool checkRange, interpolate;
		double expected;
	};
	// Halfway between qualities 1.0 and 0.5, interpolation gives 0.75, while without it the later
	// sample's 0.5 is taken. Outside the samples the range check yields 0; without the check the
	// nearest end's quality is used.
	const Case cases[] = {
		{5.0, false, true, 0.75}, {5.0, false, false, 0.5}, {0.0, true, false, 1.0}, {10.0, true, true, 0.5},
		{-1.0, true, false, 0.0}, {11.0, true, true, 0.0}, {-1.0, false, false, 1.0}, {11.0, false, false, 0.5},
	};
	for (const auto& c : cases)
		EXPECT_DOUBLE_EQ(t.quality(c.time, c.checkRange, c.interpolate), c.expected) << c.time << " " << c.checkRange << " " << c.interpolate;
	EXPECT_DOUBLE_EQ(t.quality(1), 0.5);
}

TEST(TrackingSequence, EverySetterSignalsUnlessBlocked)
{
	TrackingSequence t;
	int count = 0;
	// Nine signals are expected: two from add(), six from the setters and one from the explicit
	// emit.
	t.trackingChanged.connect([&] { ++count; });
	t.add(Eigen::Matrix4d::Identity());
	t.add(Eigen::Matrix4d::Identity(), 1.0);
	t.setRawMatrix(0, trackingSequenceTranslation({1, 0, 0}));
	t.setTimestamp(0, 0.5);
	t.setCalibration(trackingSequenceTranslation({0, 1, 0}));
	t.setRegistration(trackingSequenceTranslation({0, 0, 1}));
	t.setTemporalOffset(0.25);
	t.setQuality(1, 0.3);
	t.emitTrackingChanged();
	EXPECT_EQ(count, 9);
	{
		// The inner scope ends the blocking. The count is still 9 afterwards, so the held-back
		// signal is dropped and not sent late.
		SignalBlocker blocker(t.trackingChanged);
		t.setCalibration(Eigen::Matrix4d::Identity());
	}
	EXPECT_EQ(count, 9);
	EXPECT_TRUE(t.calibration().isIdentity()) << "a blocked signal still lets the change happen";
}

TEST(TrackingSequence, RelativeTrackingAndRemoval)
{
	TrackingSequence reference;
	reference.add(trackingSequenceTranslation({10, 0, 0}), 0.0);
	reference.add(trackingSequenceTranslation({20, 0, 0}), 1.0);
	TrackingSequence probe;
	probe.add(trackingSequenceTranslation({15, 5, 0}), 0.0);
	probe.add(trackingSequenceTranslation({25, 5, 0}), 1.0);
	// Raw poses now come out as inverse(reference) * probe. At time 0.5 the reference is at x = 15
	// and the probe at x = 20, which again leaves 5.
	probe.setRelativeTracking(&reference);
	ASSERT_NE(probe.relativeTracking(), nullptr);
	// The probe sits 5 mm along x and y from the reference at both samples.
	expectNear(probe.rawMatrix(0), trackingSequenceTranslation({5, 5, 0}));
	expectNear(probe.rawMatrix(1), trackingSequenceTranslation({5, 5, 0}));
	expectNear(probe.rawMatrix(0.5), trackingSequenceTranslation({5, 5, 0}));
	// The reference was copied: changing the original later does not move the probe.
	reference.setRawMatrix(0, trackingSequenceTranslation({0, 0, 0}));
	expectNear(probe.rawMatrix(0), trackingSequenceTranslation({5, 5, 0}));

	TrackingSequence copy(probe);
	EXPECT_TRUE(copy.equals(probe));
	// Removes just the first sample, as the remaining time of 1.0 shows. The copy has its own
	// samples, so the probe keeps both and the two no longer compare equal.
	copy.remove(0, 1);
	EXPECT_EQ(copy.size(), 1);
	EXPECT_DOUBLE_EQ(copy.timestamp(0), 1.0);
	copy.remove(5, 3);    // out of range: nothing
	EXPECT_EQ(copy.size(), 1);
	EXPECT_FALSE(copy.equals(probe));
}

TEST(TrackerID, TextForms)
{
	TrackerID three("2", "PLUS", " Probe ");
	EXPECT_EQ(three.name(), "Probe");
	// The parts are trimmed and joined with "|", and the one-argument constructor splits such a
	// text back into three.
	EXPECT_EQ(three.ID(), "2|PLUS|Probe");
	EXPECT_EQ(TrackerID(three.ID()), three);
	TrackerID single("  Stylus ");
	EXPECT_EQ(single.name(), "Stylus");
	EXPECT_EQ(single.ID(), "Stylus");
	// Two parts do not make a full ID, so the whole text is taken as the name.
	EXPECT_EQ(TrackerID("a|b").name(), "a|b");
}

TEST(TrackingSequence, CenterIsTheMeanPosition)
{
	TrackingSequence t;
	t.add(trackingSequenceTranslation({0, 0, 0}));
	t.add(trackingSequenceTranslation({10, 20, 30}));
	t.setRegistration(trackingSequenceTranslation({1, 1, 1}));
	// The mean of the raw positions is (5, 10, 15); the registration then adds 1 on each axis.
	EXPECT_TRUE(t.center().isApprox(Eigen::Vector3d(6, 11, 16)));
}
