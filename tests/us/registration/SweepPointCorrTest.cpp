// Landmark pairs between a sweep's frames and a CT or MR volume: where they
// place the sweep, the motion they start, the penalty they give a
// registration, and what they do with landmark lists that cannot be right.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/AbdominalFusion.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/FrameGeometryConvex.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <functional>
#include <tuple>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

// Category under which the algorithm's own messages are counted, so entries logged by other code
// during a compute do not disturb the expected number of lines.
constexpr const char* kSweepPointCorrTestCategory = "US.SweepPointCorrAlgorithm";

// Drops the fourth coordinate without dividing by it, which is right for poses whose last row is 0
// 0 0 1, as the rigid ones here are, but not for projections.
Eigen::Vector3d sweepPointCorrApply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return (m * p.homogeneous()).head<3>();
}

// The fan geometry is what makes a test sweep count as taken with a curved probe. The same
// `makeSweep` result without this call serves as the linear case.
void sweepPointCorrMakeConvex(UltrasoundSweep& sweep)
{
	FrameGeometryConvex fan(CoordinateSystem::Image);
	fan.setShortRadius(20.0);
	fan.setLongRadius(50.0);
	fan.setOpeningAngle(30.0);
	sweep.setFrameGeometry(fan);
}

/// A volume of 10³ voxels spanning `extent` millimetres.
std::unique_ptr<SharedImageSet> sweepPointCorrSpanningVolume(const Eigen::Vector3d& extent, Data::Modality modality)
{
	// The voxel count stays at ten per axis and the spacing carries the size: an extent of 250 x
	// 200 x 160 mm gives voxels of 25 x 20 x 16 mm.
	return makeVolume({10, 10, 10}, extent / 10.0, modality, turnedPose(-30, 5, 60));
}

// Copies the poses by value, so a snapshot taken before `compute` still holds the old ones when
// the sweep itself has moved.
std::vector<Eigen::Matrix4d> sweepPointCorrPoses(const SharedImageSet& set)
{
	std::vector<Eigen::Matrix4d> result;
	for (int i = 0; i < set.size(); ++i)
		result.push_back(set.matrix(i));
	return result;
}

/// Sweep landmarks on several frames, their partners in the volume the same
/// places moved by `map` (world), every pair selected.
void sweepPointCorrAddMappedLandmarks(SweepPointCorrAlgorithm& algorithm, const Eigen::Matrix4d& map, int count = 4)
{
	// The table holds five entries, so `count` must not exceed 5, and the sweep needs at least 18
	// frames because one landmark lies on frame 17. The image points have z = 0, which puts them
	// in the plane of their frame.
	const std::pair<Eigen::Vector3d, int> onFrames[] = {{{3, -4, 0}, 2}, {{-8, 6, 0}, 9}, {{10, 12, 0}, 17}, {{0, -10, 0}, 13}, {{5, 5, 0}, 4}};
	for (int i = 0; i < count; ++i)
	{
		const auto& [image, frame] = onFrames[i];
		// The returned index is used to read the landmark's world position and to select the pair.
		// Partners are matched by index, so both lists must have the same length when this helper
		// starts.
		const int k = algorithm.sweepPoints()->addImagePoint(image, frame);
		algorithm.volumePoints()->addWorldPoint(sweepPointCorrApply(map, algorithm.sweepPoints()->point(k)));
		algorithm.correspondences().setSelected(k, true);
	}
}

/// Points of another kind than landmarks on frames.
class SweepPointCorrWorldPoints : public PointsOnData
{
public:
	using PointsOnData::PointsOnData;
	std::string typeName() const override { return "SweepPointCorrWorldPoints"; }
	// The set stays empty and its changing methods do nothing, because the test that stores it
	// needs just its type to differ from `PointsOnImage`.
	int size() const override { return 0; }
	Eigen::Vector3d point(int) const override { return Eigen::Vector3d::Zero(); }
	void clear() override {}
	void remove(int, int) override {}
	std::unique_ptr<PointsOnData> clone() const override { return std::make_unique<SweepPointCorrWorldPoints>(data()); }
	// With no contents to compare, two sets of this type are equal by type alone.
	bool equals(const PointsOnData& other) const override { return dynamic_cast<const SweepPointCorrWorldPoints*>(&other) != nullptr; }
	void configuration(Properties*) const override {}
	void configure(const Properties*) override {}
};

// GoogleTest builds a new fixture for each test, so a sweep or volume moved in one test does not
// reach the next. Tests that run several cases make local data under the same names, hiding these
// members.
class SweepPointCorrTest : public ::testing::Test
{
protected:
	std::unique_ptr<UltrasoundSweep> sweep = makeSweep(20);
	// 16 voxels of 2 mm make a cube of 32 mm, far below the size at which a volume counts as
	// abdominal. The pose is turned and shifted, so mixing up image and world coordinates shows in
	// the results.
	std::unique_ptr<SharedImageSet> ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose(-30, 5, 60));
};

// Three conditions must hold together: a curved probe, a CT or MR volume, and an extent of at
// least 250 x 200 x 160 mm, the limits included. Each row expected to be false breaks just one of
// them, so a condition that is dropped shows up as one failing row.
TEST(AbdominalFusion, CurvedProbesOnLargeTomographicVolumes)
{
	struct Case
	{
		const char* what;
		bool convex;
		Eigen::Vector3d extent;
		Data::Modality modality;
		bool expected;
	};
	const Case cases[] = {
	    {"linear sweep on a large CT", false, {400, 400, 400}, Data::CT, false},
	    {"convex sweep on an MR of exactly 250 x 200 x 160 mm", true, {250, 200, 160}, Data::MR, true},
	    {"249.9 mm along x", true, {249.9, 200, 160}, Data::MR, false},
	    {"159.9 mm along z", true, {250, 200, 159.9}, Data::CT, false},
	    {"convex sweep on a large ultrasound volume", true, {400, 400, 400}, Data::Ultrasound, false},
	    {"convex sweep on a large CT", true, {400, 300, 200}, Data::CT, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweep = makeSweep(3);
		if (c.convex)
			sweepPointCorrMakeConvex(*sweep);
		// The temporary volume lives until the end of this full expression, so the reference
		// passed to the function stays valid during the call.
		EXPECT_EQ(isAbdominalFusion(*sweep, *sweepPointCorrSpanningVolume(c.extent, c.modality)), c.expected);
	}
	// A sweep without frames has to throw and not answer false. The volume is a large CT, so it
	// gives no reason of its own for a refusal.
	UltrasoundSweep empty;
	EXPECT_THROW(isAbdominalFusion(empty, *sweepPointCorrSpanningVolume({400, 400, 400}, Data::CT)), std::runtime_error);
}

TEST_F(SweepPointCorrTest, WithoutSelectedPairsTheSweepGoesToTheVolumesCentreOrTheLiver)
{
	// A bright block in air: the centre of mass is the block's middle.
	auto blockCt = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose(-30, 5, 60),
	                          [](int x, int y, int z) { return x >= 10 && x < 14 && y >= 2 && y < 6 && z >= 4 && z < 8 ? 800.0 : -1000.0; });
	// The block covers voxels 10 to 13, 2 to 5 and 4 to 7, with its middle at (11.5, 3.5, 5.5).
	// Image coordinates start at the volume's middle, index 7.5 on each axis, so at 2 mm per voxel
	// the centre is (8, -8, -4) mm.
	const Eigen::Vector3d blockCentre = 2.0 * (Eigen::Vector3d(11.5, 3.5, 5.5) - Eigen::Vector3d::Constant(7.5));
	// Above the abdominal limits on all three axes and an MR, so together with the convex sweep it
	// leads to the liver placement and not to the centre of mass.
	auto liverMr = sweepPointCorrSpanningVolume({300, 250, 200}, Data::MR);
	auto convexSweep = makeSweep(20);
	sweepPointCorrMakeConvex(*convexSweep);
	struct Case
	{
		const char* what;
		UltrasoundSweep* sweep;
		SharedImageSet* volume;
		// In the volume's image coordinates, in millimetres. The volume's pose takes it to the
		// world before it is compared.
		Eigen::Vector3d centre;
		bool liverMessage;
	};
	const Case cases[] = {
	    {"a linear sweep on a CT", sweep.get(), blockCt.get(), blockCentre, false},
	    {"a convex sweep on a large MR", convexSweep.get(), liverMr.get(), {-65, 0, 35}, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		SweepPointCorrAlgorithm algorithm(*c.sweep, *c.volume);
		// A pair that is not selected does not count.
		algorithm.sweepPoints()->addImagePoint(Eigen::Vector3d(1, 2, 0), 3);
		algorithm.volumePoints()->addImagePoint(Eigen::Vector3d(40, 2, 0), 0);
		const Eigen::Matrix4d volumeBefore = c.volume->matrix(0);
		Log::CaptureSink log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		Eigen::Matrix4d expected = volumeBefore;
		// The sweep takes over the volume's orientation, and just the translation column differs:
		// it becomes the world position of the chosen centre.
		expected.block<3, 1>(0, 3) = sweepPointCorrApply(volumeBefore, c.centre);
		EXPECT_TRUE(c.sweep->matrix().isApprox(expected, 1e-9)) << c.sweep->matrix() << "\n" << expected;
		// A tolerance of 0.0 accepts nothing but identical values: the volume must not be touched,
		// not even by rounding.
		EXPECT_TRUE(c.volume->matrix(0).isApprox(volumeBefore, 0.0));
		// The whole condition, exactly one information line and that line about the liver, is
		// compared with the flag. The linear row therefore also passes when other information is
		// logged, as long as the two parts are not both true.
		EXPECT_EQ(log.entries(2, kSweepPointCorrTestCategory).size() == 1 && log.contains(2, "Assuming liver sweep for center definition"), c.liverMessage);
	}

	// With the view's orientation, the sweep is turned by it about the placement point.
	SweepPointCorrAlgorithm turned(*sweep, *blockCt);
	// The view has a translation of its own, (50, 60, 70), to show that it has no influence: the
	// expected result uses the rotation alone.
	const Eigen::Matrix4d view = Pose::eulerToMat(Eigen::Vector3d(50, 60, 70), Eigen::Vector3d(0, 0, 90));
	turned.setViewMatrix(true, view);
	turned.compute();
	Eigen::Matrix4d rotation = view;
	rotation.block<3, 1>(0, 3).setZero();
	// The view's rotation stands on the left, so it turns the sweep about world axes after the
	// volume's orientation has been applied.
	const Eigen::Matrix3d expectedTurn = rotation.block<3, 3>(0, 0) * blockCt->matrix(0).block<3, 3>(0, 0);
	const Eigen::Matrix3d turn = sweep->matrix().block<3, 3>(0, 0);
	EXPECT_TRUE(turn.isApprox(expectedTurn, 1e-9));
	// A turn about the placement point leaves that point where it is. Had the sweep been turned
	// about the world origin, the translation column would have been rotated too. The sweep was
	// already moved by the first case above, so this also shows that the placement does not build
	// on the previous pose.
	EXPECT_TRUE(sweep->matrix().col(3).isApprox(blockCt->matrix(0) * blockCentre.homogeneous(), 1e-9)) << "not turned about the placement point";
}

TEST_F(SweepPointCorrTest, SelectedPairsMoveTheSweepOrTheVolumeByTheRigidFit)
{
	// The volume landmarks are the sweep landmarks moved by this map in the world. The fit must
	// therefore find the map itself when the sweep moves and its inverse when the volume does.
	const Eigen::Matrix4d map = Pose::eulerToMat(Eigen::Vector3d(12, -20, 7), Eigen::Vector3d(10, -25, 15));
	for (bool usIsMoving : {true, false})
	{
		SCOPED_TRACE(usIsMoving ? "sweep moving" : "volume moving");
		// New data for each direction, since the first round leaves its sweep moved.
		auto sweep = makeSweep(20);
		auto ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose(-30, 5, 60));
		SweepPointCorrAlgorithm algorithm(*sweep, *ct);
		algorithm.usIsMoving = usIsMoving;
		sweepPointCorrAddMappedLandmarks(algorithm, map);
		const std::vector<Eigen::Matrix4d> sweepBefore = sweepPointCorrPoses(*sweep);
		const Eigen::Matrix4d ctBefore = ct->matrix(0);
		// Kept to check the world-to-frame direction as well, which must stay consistent with the
		// poses when the volume is the one to move.
		const Eigen::Matrix4d worldToFrame0 = sweep->matrixFromWorld(0);
		Log::CaptureSink log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		const auto lines = log.entries(2, kSweepPointCorrTestCategory);
		ASSERT_EQ(lines.size(), 1u);
		// `rfind` with position 0 looks at the start of the text and nowhere else, so this is a
		// "starts with" test. The error value between this beginning and the unit is left open.
		EXPECT_EQ(lines[0].message.rfind("4 point correspondences, error after registration ", 0), 0u) << lines[0].message;
		EXPECT_EQ(lines[0].message.substr(lines[0].message.size() - 3), " mm");

		// Both positions are read again after `compute`. Landmarks are tied to their data and move
		// along with it, so the same check serves whichever side was moved.
		for (int i = 0; i < 4; ++i)
			EXPECT_LT((algorithm.sweepPoints()->point(i) - algorithm.volumePoints()->point(i)).norm(), 1e-6) << "landmark " << i;
		if (usIsMoving)
		{
			// The sweep must move as one rigid body: each frame gets the same map from the left,
			// and the tracked path between the frames is kept.
			for (int f = 0; f < sweep->size(); ++f)
				EXPECT_TRUE(sweep->matrix(f).isApprox(map * sweepBefore[size_t(f)], 1e-9)) << "frame " << f;
			EXPECT_TRUE(ct->matrix(0).isApprox(ctBefore, 0.0));
		}
		else
		{
			EXPECT_TRUE(sweep->matrixFromWorld(0).isApprox(worldToFrame0, 1e-12));
			for (int f = 0; f < sweep->size(); ++f)
				EXPECT_TRUE(sweep->matrix(f).isApprox(sweepBefore[size_t(f)], 1e-9)) << "frame " << f;
			// The partner of a sweep point p lies at map * p. Bringing it back onto p takes the
			// inverse of the map, applied in the world.
			EXPECT_TRUE(ct->matrix(0).isApprox(map.inverse() * ctBefore, 1e-9));
		}
	}
}

TEST_F(SweepPointCorrTest, PairsThatLeaveTheTurnOpenAreRefusedOrSaySo)
{
	const Eigen::Matrix4d map = Pose::eulerToMat(Eigen::Vector3d(12, -20, 7), Eigen::Vector3d(10, -25, 15));
	struct Case
	{
		const char* what;
		std::vector<std::pair<Eigen::Vector3d, int>> sweepLandmarks;    // image point, frame; the volume's are them moved by the map
		// False for a refusal, where the poses must stay as they were; true for a fit, including
		// the incomplete ones that come with a warning.
		bool moved;
		std::string says;    // start of the warning or refusal, empty for a full fit
	};
	// Selected pairs are judged by the distinct places they mark, not by their number. Near misses
	// count like exact ones: a second click at (3.3, -4.3) is 0.42 mm from (3, -4) and still marks
	// the same place. One or two pairs are accepted with a warning if their places differ, while
	// repeated or collinear places are refused.
	const Case cases[] = {
	    {"three places", {{{3, -4, 0}, 2}, {{-8, 6, 0}, 9}, {{10, 12, 0}, 17}}, true, ""},
	    {"one place clicked twice", {{{3, -4, 0}, 2}, {{3, -4, 0}, 2}, {{-8, 6, 0}, 9}}, false,
	     "Landmark pairs 1, 2 and 3 mark only 2 distinct places on the sweep (pairs 1 and 2 mark one place)"},
	    {"one place three times", {{{3, -4, 0}, 2}, {{3, -4, 0}, 2}, {{3, -4, 0}, 2}}, false,
	     "Landmark pairs 1, 2 and 3 mark only 1 distinct place on the sweep (pairs 1, 2 and 3 mark one place)"},
	    {"on one line", {{{0, 0, 0}, 5}, {{4, 3, 0}, 5}, {{-8, -6, 0}, 5}, {{2, 1.5, 0}, 5}}, false, "Landmark pairs 1, 2, 3 and 4 lie on one line on the sweep"},
	    {"two pairs at one place", {{{3, -4, 0}, 2}, {{3, -4, 0}, 2}}, false, "Landmark pairs 1 and 2 mark only 1 distinct place on the sweep"},
	    {"one place clicked twice 0.3 mm apart", {{{3, -4, 0}, 2}, {{3.3, -4.3, 0}, 2}, {{-8, 6, 0}, 9}}, false,
	     "Landmark pairs 1, 2 and 3 mark only 2 distinct places on the sweep (pairs 1 and 2 mark one place)"},
	    {"a place 0.4 mm off the line of two others", {{{0, 0, 0}, 5}, {{40, 30, 0}, 5}, {{20.3, 14.6, 0}, 5}}, false,
	     "Landmark pairs 1, 2 and 3 lie on one line on the sweep"},
	    {"two pairs", {{{3, -4, 0}, 2}, {{-8, 6, 0}, 9}}, true, "Only landmark pairs 1 and 2 are selected: they fix a translation and the direction"},
	    {"one pair", {{{3, -4, 0}, 2}}, true, "Only landmark pair 1 is selected: it fixes a translation only"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweep = makeSweep(20);
		auto ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose(-30, 5, 60));
		SweepPointCorrAlgorithm algorithm(*sweep, *ct);
		for (const auto& [image, frame] : c.sweepLandmarks)
		{
			const int k = algorithm.sweepPoints()->addImagePoint(image, frame);
			algorithm.volumePoints()->addWorldPoint(sweepPointCorrApply(map, algorithm.sweepPoints()->point(k)));
			algorithm.correspondences().setSelected(k, true);
		}
		// Taken after the landmarks were added and before `compute`, so a difference later on can
		// come from the fit alone.
		const std::vector<Eigen::Matrix4d> before = sweepPointCorrPoses(*sweep);
		Log::CaptureSink log;
		algorithm.compute();
		const auto warnings = log.entries(3, kSweepPointCorrTestCategory);
		const auto errors = log.entries(4, kSweepPointCorrTestCategory);
		// An empty `says` matches any note, so the full fit is told apart further down, by the
		// absence of warnings.
		EXPECT_EQ(algorithm.fitNote().rfind(c.says, 0), 0u) << algorithm.fitNote();
		if (!c.moved)
		{
			EXPECT_NE(algorithm.status(), Algorithm::Success);
			// An assertion that ends the test, because the next lines read the first entry and
			// there may be none.
			ASSERT_EQ(errors.size(), 1u);
			EXPECT_EQ(errors[0].message.rfind(c.says, 0), 0u) << errors[0].message;
			EXPECT_NE(errors[0].message.find("nothing was moved"), std::string::npos) << errors[0].message;
			// Compared exactly: a refusal must come before any pose is written, not undo the move
			// afterwards with rounding left behind.
			EXPECT_EQ(sweepPointCorrPoses(*sweep), before);
			continue;
		}
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_TRUE(errors.empty());
		// Every landmark lands on its partner, whatever was left open.
		for (int i = 0; i < algorithm.sweepPoints()->size(); ++i)
			EXPECT_LT((algorithm.sweepPoints()->point(i) - algorithm.volumePoints()->point(i)).norm(), 1e-6) << "landmark " << i;
		// Three places off one line determine the whole rigid map, so here the poses can be
		// compared with it frame by frame.
		if (c.says.empty())
		{
			EXPECT_TRUE(warnings.empty());
			for (int f = 0; f < sweep->size(); ++f)
				EXPECT_TRUE(sweep->matrix(f).isApprox(map * before[size_t(f)], 1e-9)) << "frame " << f;
			continue;
		}
		// With one or two pairs part of the turn stays open, so the poses need not match the map.
		// The landmarks still meet exactly because the map is rigid and keeps the distance between
		// the two places.
		ASSERT_EQ(warnings.size(), 1u);
		EXPECT_EQ(warnings[0].message.rfind(c.says, 0), 0u) << warnings[0].message;
	}
}

TEST_F(SweepPointCorrTest, LandmarkErrorsRangesAndWeights)
{
	SweepPointCorrAlgorithm algorithm(*sweep, *ct);
	// Pair 0 lies 3 mm apart, pair 1 4 mm.
	for (const auto& [offset, frame] : {std::pair{Eigen::Vector3d(3, 0, 0), 2}, std::pair{Eigen::Vector3d(0, 0, 4), 11}})
	{
		// The frame number doubles as the x coordinate, which gives the two landmarks different
		// places in their images.
		const int k = algorithm.sweepPoints()->addImagePoint(Eigen::Vector3d(frame, 1, 0), frame);
		// The offset is added in the world, so the pair's distance is the length of the offset,
		// whatever the poses of sweep and volume are.
		algorithm.volumePoints()->addWorldPoint(algorithm.sweepPoints()->point(k) + offset);
	}
	EXPECT_EQ(algorithm.correspondences().name(1), "");    // named at construction only

	struct Case
	{
		const char* what;
		// Runs after the loop has restored the defaults, so a row states just what differs from a
		// common range of 10 mm.
		std::function<void()> setRanges;
		// -1 asks for the combined error of the pairs, other values for one pair.
		int index;
		double error;
		bool outOfRange;
	};
	// The combined error is a weighted root mean square, a pair's weight being the default range
	// divided by its own. Unweighted it is sqrt(25 / 2) = 3.54 mm. With pair 0 held to 5 mm it is
	// sqrt(34 / 3) = 3.37 mm. Lowering the default to 2 mm changes both weights alike, so the
	// error stays 3.54 mm but now lies out of range.
	const Case cases[] = {
	    {"all, unweighted", [&] {}, -1, std::sqrt((9.0 + 16.0) / 2.0), false},
	    {"pair 0", [&] {}, 0, 3.0, false},
	    {"pair 1 against its own 3.5 mm", [&] { algorithm.setPerLandmarkRange(1, 3.5); }, 1, 4.0, true},
	    {"pair 0 against a stored 0.0: the default", [&] { algorithm.setPerLandmarkRange(0, 0.0); }, 0, 3.0, false},
	    // A range of 5 against the default 10 weighs pair 0 twice.
	    {"all, pair 0 held to 5 mm", [&] { algorithm.setPerLandmarkRange(0, 5.0); }, -1, std::sqrt((2 * 9.0 + 16.0) / 3.0), false},
	    {"all against a default of 2 mm", [&] { algorithm.setPenaltyRange(2.0); }, -1, std::sqrt((9.0 + 16.0) / 2.0), true},
	    {"no such pair", [&] {}, 2, 0.0, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		algorithm.clearPerLandmarkRanges();
		algorithm.setPenaltyRange(10.0);
		c.setRanges();
		// Starts as the opposite of what is expected, so the row passes only if the call really
		// writes the flag, also for a pair that does not exist.
		bool outOfRange = !c.outOfRange;
		EXPECT_NEAR(algorithm.landmarkError(c.index, &outOfRange), c.error, 1e-9);
		EXPECT_EQ(outOfRange, c.outOfRange);
	}

	algorithm.clearPerLandmarkRanges();
	// 0.0 means that no range of its own is stored and the default applies. Reading an index
	// without an entry gives the same answer and no failure.
	EXPECT_EQ(algorithm.perLandmarkRange(-1), 0.0);
	// A range may be set before its landmark exists. The places below index 5 are filled with 0.0,
	// so those pairs keep using the default.
	algorithm.setPerLandmarkRange(5, 3.0);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(algorithm.perLandmarkRange(i), 0.0);
	EXPECT_EQ(algorithm.perLandmarkRange(5), 3.0);
	EXPECT_EQ(algorithm.perLandmarkRange(6), 0.0);
	Log::CaptureSink log;
	algorithm.setPerLandmarkRange(-1, 2.0);
	// Index 2 holds 0.0 from the filling above, and a negative range must leave it that way.
	algorithm.setPerLandmarkRange(2, -1.0);
	EXPECT_EQ(algorithm.perLandmarkRange(2), 0.0);
	EXPECT_TRUE(log.contains(3, "Could not set range for landmark -1, invalid index"));
	EXPECT_TRUE(log.contains(3, "Negative landmark range provided, ignoring"));
}

TEST_F(SweepPointCorrTest, PenaltiesAndTheirCachedErrors)
{
	SweepPointCorrAlgorithm algorithm(*sweep, *ct);
	std::vector<double> errors;
	algorithm.evaluateError(errors);
	EXPECT_EQ(errors, std::vector<double>{0.0}) << "one error even without landmarks";
	// Without landmarks the measured error is 0.0, which lies within the range, so the cost passes
	// through unchanged.
	EXPECT_EQ(algorithm.penalize(5.0, {}), 5.0);
	algorithm.evaluateError(errors);    // as the registration asks right after
	EXPECT_EQ(algorithm.penalize(-1.0, {50.0}), -1.0);

	const int k = algorithm.sweepPoints()->addImagePoint(Eigen::Vector3d(0, 5, 0), 4);
	// 15 mm apart, half a range beyond the default of 10 mm.
	algorithm.volumePoints()->addWorldPoint(algorithm.sweepPoints()->point(k) + Eigen::Vector3d(0, 15, 0));
	struct Case
	{
		double cost;
		// Errors handed in are used as they are; an empty list makes `penalize` measure the
		// landmarks itself.
		std::vector<double> errors;
		double expected;
	};
	// Beyond the range the cost is multiplied by exp(-((error - range) / range)²): 15 mm against
	// 10 gives exp(-0.25), 20 mm gives exp(-1). Within the range, as with 8 mm, the factor is 1. A
	// negative cost is left alone, because a factor below one would raise it.
	const Case cases[] = {
	    {2.0, {}, 2.0 * std::exp(-0.25)},    // measured: 15 mm against 10
	    {2.0, {8.0}, 2.0},
	    {2.0, {20.0}, 2.0 * std::exp(-1.0)},
	    {-3.0, {}, -3.0},
	};
	for (const Case& c : cases)
		EXPECT_NEAR(algorithm.penalize(c.cost, c.errors), c.expected, 1e-12) << c.cost;
	// Checked on its own because NaN compares unequal to everything, itself included, so a row in
	// the table could not express it.
	EXPECT_TRUE(std::isnan(algorithm.penalize(std::nan(""), {20.0})));

	// What `penalize` measured is what the registration's next `evaluateError`
	// gets, even after the landmarks moved; the one after measures afresh.
	algorithm.penalize(1.0, {});
	// Brings the pair from 15 to 6 mm, so the two values tell a kept measurement from a new one.
	algorithm.volumePoints()->setWorldPoint(0, algorithm.sweepPoints()->point(0) + Eigen::Vector3d(0, 0, 6));
	algorithm.evaluateError(errors);
	EXPECT_NEAR(errors.at(0), 15.0, 1e-9);
	EXPECT_NEAR(algorithm.lastErrors().at(0), 15.0, 1e-9);
	algorithm.evaluateError(errors);
	EXPECT_NEAR(errors.at(0), 6.0, 1e-9);
	EXPECT_NEAR(algorithm.lastErrors().at(0), 6.0, 1e-9);
	EXPECT_NEAR(algorithm.computeErrors().at(0), 6.0, 1e-9);
}

TEST_F(SweepPointCorrTest, SweepMotionFromTwoLandmarksAndItsRefusals)
{
	// A probe held still, then moved 12 mm along the frames' normal over the sweep.
	auto stillSweep = Talvoren::US::Test::makeFieldSweep(30, [](int) { return turnedPose(); }, 16, 0.5);
	stillSweep->setModality(Data::Ultrasound);
	SweepMotion motion(*stillSweep);
	motion.setSweepMotion(0.0, 0.0, false);
	// The motion is switched on while the landmarks are set, so the volume points are recorded
	// where the moved frames really were.
	ASSERT_TRUE(motion.setParameters({12.0, 0.0}));
	SweepPointCorrAlgorithm algorithm(*stillSweep, *ct);
	for (const auto& [image, frame] : {std::pair{Eigen::Vector3d(2, -3, 0), 25}, std::pair{Eigen::Vector3d(-1, 4, 0), 5}})
	{
		const int k = algorithm.sweepPoints()->addImagePoint(image, frame);
		// Partners are taken in the world with the 12 mm applied, and they stay there when the
		// sweep's motion is reset.
		algorithm.volumePoints()->addWorldPoint(algorithm.sweepPoints()->point(k));
	}
	// Back to a probe held still. The 12 mm are now known from the volume landmarks alone, and the
	// algorithm has to recover them.
	ASSERT_TRUE(motion.setParameters({0.0, 0.0}));

	Log::CaptureSink log;
	ASSERT_TRUE(algorithm.computeSweepMotion(&motion));
	std::vector<double> found;
	motion.parameters(found);
	ASSERT_EQ(found.size(), 2u);
	// The landmarks differ by (3, -7) mm within their frames, 7.62 mm in all. What their distance
	// in the volume has beyond that must come from the movement along the normal.
	EXPECT_NEAR(found[0], 12.0, 0.1);
	EXPECT_EQ(found[1], 0.0);
	EXPECT_TRUE(log.contains(2, "Initialized sweep motion from landmarks"));

	struct Case
	{
		const char* what;
		// Changes one thing in a fresh setup of two landmarks on different frames and an unmoved
		// two-parameter model.
		std::function<void(SweepMotion&, SweepPointCorrAlgorithm&)> prepare;
	};
	const Case refusals[] = {
	    {"one pair", [](SweepMotion&, SweepPointCorrAlgorithm& a) { a.sweepPoints()->remove(1); }},
	    {"both on one frame", [](SweepMotion&, SweepPointCorrAlgorithm& a) { a.sweepPoints()->setImagePoint(1, Eigen::Vector3d(0, 0, 0), 25); }},
	    {"a six-parameter model", [](SweepMotion& m, SweepPointCorrAlgorithm&) { m.setRigidMotion(false); }},
	    {"a model already moved", [](SweepMotion& m, SweepPointCorrAlgorithm&) { m.setSweepMotion(1.0, 0.0, false); }},
	    {"a model added to the tracking", [](SweepMotion& m, SweepPointCorrAlgorithm&) { m.setAddMotion(true); }},
	    // In-plane 10 mm apart but 1 mm apart in the volume: no elevation fits.
	    {"landmarks closer in the volume than within their frames",
	     [](SweepMotion&, SweepPointCorrAlgorithm& a) {
		     // The frames are parallel, so the squared elevation between the landmarks is the
		     // squared volume distance less the squared in-plane one. Here that is 1 - 100 = -99,
		     // which has no real root.
		     a.sweepPoints()->setImagePoint(0, Eigen::Vector3d(0, 0, 0), 25);
		     a.sweepPoints()->setImagePoint(1, Eigen::Vector3d(10, 0, 0), 5);
		     a.volumePoints()->setWorldPoint(1, a.volumePoints()->point(0) + Eigen::Vector3d(1, 0, 0));
	     }},
	};
	for (const Case& c : refusals)
	{
		SCOPED_TRACE(c.what);
		auto sweep = Talvoren::US::Test::makeFieldSweep(30, [](int) { return turnedPose(); }, 16, 0.5);
		sweep->setModality(Data::Ultrasound);
		SweepMotion m(*sweep);
		m.setSweepMotion(0.0, 0.0, false);
		SweepPointCorrAlgorithm a(*sweep, *ct, "refusal");
		a.sweepPoints()->addImagePoint(Eigen::Vector3d(2, -3, 0), 25);
		a.sweepPoints()->addImagePoint(Eigen::Vector3d(-1, 4, 0), 5);
		a.volumePoints()->addWorldPoint(Eigen::Vector3d(0, 0, 0));
		// 30 mm apart, well above the 7.62 mm within the frames, so the distances alone give no
		// reason for a refusal.
		a.volumePoints()->addWorldPoint(Eigen::Vector3d(0, 0, 30));
		c.prepare(m, a);
		// Read after `prepare`, which may itself change the model's values or their number. The
		// comparison is about what the refused call does.
		std::vector<double> before;
		m.parameters(before);
		const std::vector<Eigen::Matrix4d> posesBefore = sweepPointCorrPoses(*sweep);
		EXPECT_FALSE(a.computeSweepMotion(&m));
		std::vector<double> after;
		m.parameters(after);
		EXPECT_EQ(after, before);
		EXPECT_EQ(sweepPointCorrPoses(*sweep), posesBefore);
	}
	// A missing model is refused by the return value, like the other cases, and not by an
	// exception.
	EXPECT_FALSE(algorithm.computeSweepMotion(nullptr));
	EXPECT_TRUE(log.contains(3, "Cannot initialize the sweep motion from landmarks"));
}

TEST_F(SweepPointCorrTest, ResidualFiguresOfTheSelectedLandmarks)
{
	struct Case
	{
		const char* what;
		std::vector<Eigen::Vector3d> points;
		// A percentage-like figure: 0 for landmarks on one line, which leave the turn about it
		// open, up to 100 for well spread ones.
		int notOnLine;
	};
	// The mean spacing runs over the distances between all pairs of points. For the third row
	// these are 10.20 twice, 20.10 twice, 30 and 10 mm, together 100.6 over six pairs. In the
	// second row the mean spacing is zero, and the figure must come out as 0, not as the result of
	// a division by it.
	const Case cases[] = {
	    {"on a line", {{0, 0, 0}, {5, 5, 5}, {10, 10, 10}}, 0},
	    {"all in one place", {{4, 4, 4}, {4, 4, 4}, {4, 4, 4}}, 0},
	    // 1 mm off a line through 30 mm: 300 / mean spacing 16.766 mm, rounded.
	    {"1 mm off a line", {{0, 1, 0}, {10, -1, 0}, {20, -1, 0}, {30, 1, 0}}, 18},
	    {"a square", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, 100},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweepPoints = std::make_shared<PointsOnImage>(nullptr);
		auto volumePoints = std::make_shared<PointsOnImage>(nullptr);
		// A rigid map can be undone completely by the fit, so the residual is zero whatever the
		// shape of the points, even when they fall together.
		const Eigen::Matrix4d map = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 30));
		PointCorrespondences pc(sweepPoints, volumePoints);
		for (const Eigen::Vector3d& p : c.points)
		{
			const int k = sweepPoints->addImagePoint(p, 0);
			volumePoints->addImagePoint(sweepPointCorrApply(map, p), 0);
			pc.setSelected(k, true);
		}
		// An unselected landmark far off the line changes nothing.
		sweepPoints->addImagePoint(Eigen::Vector3d(0, 500, 0), 0);
		volumePoints->addImagePoint(Eigen::Vector3d(0, 0, 0), 0);
		// Neither -1 is a possible result, so values that were not written would be noticed.
		double residual = -1.0;
		int notOnLine = -1;
		SweepPointCorrAlgorithm::pointCorrResidual(pc, residual, notOnLine);
		EXPECT_EQ(notOnLine, c.notOnLine);
		EXPECT_NEAR(residual, 0.0, 1e-9);
	}
}

TEST_F(SweepPointCorrTest, NamesStoredFormsAndTheOlderLists)
{
	// The set name: the global initialisation's when the sweep holds it.
	{
		// Made and destroyed before the shared set is stored, because the name is chosen when the
		// algorithm is constructed.
		SweepPointCorrAlgorithm own(*sweep, *ct);
		EXPECT_EQ(own.pointSetName(), "SweepPointCorr");
	}
	auto& storage = sweep->components().getOrCreate<PointsStorageComponent>();
	auto shared = storage.getOrCreate<PointsOnImage>(sweep.get(), "SweepInit3D");
	shared->addImagePoint(Eigen::Vector3d(1, 2, 0), 3);
	// Must be stored before the next algorithm is constructed, which takes its volume landmarks
	// from here.
	ct->properties().setParam("volumePoints", std::vector<Eigen::Vector3d>{{10, 20, 30}, {-5, 0, 5}});
	SweepPointCorrAlgorithm algorithm(*sweep, *ct);
	EXPECT_EQ(algorithm.pointSetName(), "SweepInit3D");
	// The same object, not a copy: landmarks added on either side are seen by the other.
	EXPECT_EQ(algorithm.sweepPoints(), shared);
	ASSERT_EQ(algorithm.volumePoints()->size(), 2) << "the volume's stored points";
	// Points from the volume's own property are world positions, as the comparison with `point`
	// shows. The volume's pose is turned, so reading them as image coordinates would give other
	// places.
	EXPECT_LT((algorithm.volumePoints()->point(1) - Eigen::Vector3d(-5, 0, 5)).norm(), 1e-9);
	EXPECT_EQ(algorithm.correspondences().name(0), "Correspondence 1");

	// The older lists append; the shorter of coordinates and frames counts.
	Properties older;
	older.setParam("sweepCoords", std::vector<Eigen::Vector3d>{{1, 1, 0}, {2, 2, 0}, {3, 3, 0}});
	// Two frames for three coordinates, so two landmarks are added to the one already there. Frame
	// 19 is the last of the sweep's 20 and still valid.
	older.setParam("sweepFrames", std::vector<int>{4, 19});
	older.setParam("volumePoints", std::vector<Eigen::Vector3d>{{7, 8, 9}});
	algorithm.configure(&older);
	ASSERT_EQ(algorithm.sweepPoints()->size(), 3);
	EXPECT_EQ(algorithm.sweepPoints()->imagePoint(2), std::make_pair(Eigen::Vector3d(2, 2, 0), 19));
	ASSERT_EQ(algorithm.volumePoints()->size(), 3);
	// Unlike the volume's own property, the list in the settings holds image coordinates, placed
	// on frame 0.
	EXPECT_EQ(algorithm.volumePoints()->imagePoint(2), std::make_pair(Eigen::Vector3d(7, 8, 9), 0));
	EXPECT_EQ(algorithm.correspondences().name(2), "Correspondence 3");

	// What is written is the block form, and it reads back into other data.
	algorithm.correspondences().setSelected(1, true);
	// Selects the second pair and not the first, so the round trip has to keep the index as well
	// as the number of selected pairs.
	algorithm.usIsMoving = false;
	Properties written;
	algorithm.configuration(&written);
	EXPECT_FALSE(written.hasParam("sweepCoords"));
	auto otherSweep = makeSweep(20);
	auto otherCt = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT);
	// The receiving algorithm keeps its landmarks under another name, so the settings must not
	// depend on the name they were written under.
	SweepPointCorrAlgorithm again(*otherSweep, *otherCt, "elsewhere");
	again.configure(&written);
	EXPECT_FALSE(again.usIsMoving.value());
	EXPECT_TRUE(again.sweepPoints()->equals(*algorithm.sweepPoints()));
	EXPECT_TRUE(again.volumePoints()->equals(*algorithm.volumePoints()));
	EXPECT_EQ(again.correspondences().selectedIndices(), std::vector<int>{1});

	// A set of another kind under the name: no landmarks can be kept there.
	ct->components().getOrCreate<PointsStorageComponent>().set("other", std::make_shared<SweepPointCorrWorldPoints>(ct.get()));
	// Caught by hand because the message matters: it has to name the volume, the one side that
	// holds the foreign set.
	try
	{
		SweepPointCorrAlgorithm clash(*sweep, *ct, "other");
		ADD_FAILURE() << "a point set of another kind was taken for landmarks";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_NE(std::string(e.what()).find("volume already holds a point set named \"other\""), std::string::npos) << e.what();
	}
}

TEST_F(SweepPointCorrTest, LandmarksOnFramesTheSweepLacksRefuseTheWholeList)
{
	SweepPointCorrAlgorithm algorithm(*sweep, *ct);
	// One valid pair from before. It must still be there, and alone, after each refused list.
	algorithm.sweepPoints()->addImagePoint(Eigen::Vector3d(1, 1, 0), 3);
	algorithm.volumePoints()->addImagePoint(Eigen::Vector3d(2, 2, 2), 0);

	Properties block;
	// These sets belong to no image, so they can hold frame 25 and write it out. The sweep's
	// frames end at 19.
	PointsOnImage us(nullptr), volume(nullptr);
	for (int frame : {2, 25, 7})
	{
		us.addImagePoint(Eigen::Vector3d(frame, 0, 0), frame);
		volume.addImagePoint(Eigen::Vector3d(0, frame, 0), 0);
	}
	us.configuration(block.addSubProperties("pointCorrespondences")->addSubProperties("usPoints"));
	volume.configuration(block.subProperties("pointCorrespondences", false)->addSubProperties("volumePoints"));
	Properties older;
	older.setParam("sweepCoords", std::vector<Eigen::Vector3d>{{1, 1, 0}, {2, 2, 0}});
	// Frame 20 is just one past the last of the sweep's 20 frames, the nearest value that must be
	// refused.
	older.setParam("sweepFrames", std::vector<int>{0, 20});
	older.setParam("volumePoints", std::vector<Eigen::Vector3d>{{7, 8, 9}, {1, 2, 3}});
	Properties volumeOff = block;
	PointsOnImage offVolume(nullptr);
	// Frame 1 of a volume that has frame 0 alone.
	offVolume.addImagePoint(Eigen::Vector3d(0, 0, 0), 1);
	offVolume.configuration(volumeOff.subProperties("pointCorrespondences", false)->subProperties("volumePoints", false));
	// The copied sweep list contains frame 25 and would be refused first. With it gone, the
	// volume's list is the reason that has to be reported.
	volumeOff.subProperties("pointCorrespondences", false)->removeSubProperties("usPoints");
	// Three positions on two frames: the point set would refuse the sweep's
	// list and take the volume's, pairing landmarks that were never meant
	// to be pairs.
	Properties unpaired = block;
	// Both remaining frames exist on the sweep, so the difference in length is the sole reason to
	// refuse.
	unpaired.subProperties("pointCorrespondences", false)->subProperties("usPoints", false)->setParam("frames", std::vector<int>{2, 7});

	for (const auto& [what, settings, key] : {std::tuple{"the block form", &block, "pointCorrespondences/usPoints"},
	                                          std::tuple{"the older lists", &older, "sweepFrames"},
	                                          std::tuple{"a volume landmark off the volume", &volumeOff, "pointCorrespondences/volumePoints"},
	                                          std::tuple{"lists that do not pair up", &unpaired, "pointCorrespondences/usPoints"}})
	{
		SCOPED_TRACE(what);
		// A new collector for each case gathers the refusals reported while it is in scope, so one
		// case's refusal is not counted for the next.
		SettingRefusals::Collector collector;
		algorithm.configure(settings);
		// The text after the check is evaluated when the check fails, so reading the first problem
		// is fine although the list is normally empty.
		EXPECT_TRUE(collector.otherProblems().empty()) << collector.otherProblems()[0].message;
		ASSERT_EQ(collector.refusals().size(), 1u);
		EXPECT_EQ(collector.refusals()[0].key, key);
		// Not even the valid entries, such as the landmark on frame 2, are taken over: dropping
		// single ones would shift the indices that pair the two lists.
		EXPECT_EQ(algorithm.sweepPoints()->size(), 1);
		EXPECT_EQ(algorithm.sweepPoints()->imagePoint(0).second, 3);
		EXPECT_EQ(algorithm.volumePoints()->size(), 1);
	}
}

TEST_F(SweepPointCorrTest, StoredLandmarksThatCannotBePairedMoveNothing)
{
	struct Case
	{
		const char* what;
		int sweepLandmarks;
		int volumeLandmarks;
		int frameOfLast;
		const char* message;
	};
	// The message counts landmarks from 1, while frames keep their own numbers: the third
	// landmark, index 2, lies on frame 30. These landmarks are already in the point sets, so
	// `compute` has to find the mismatch itself.
	const Case cases[] = {
	    {"a landmark on a frame the sweep lacks", 3, 3, 30, "Sweep landmark 3 lies on frame 30, but the sweep has 20 frames"},
	    {"a sweep landmark without a partner", 3, 2, 10, "There are 3 sweep landmarks but 2 volume landmarks"},
	    {"a volume landmark without a partner", 2, 3, 10, "There are 2 sweep landmarks but 3 volume landmarks"},
	    {"unpaired and unselected", 1, 0, 10, "There are 1 sweep landmarks but 0 volume landmarks"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweep = makeSweep(20);
		auto ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose(-30, 5, 60));
		SweepPointCorrAlgorithm algorithm(*sweep, *ct);
		// The last landmark gets the row's frame, the ones before it the frames 0, 2 and so on.
		for (int i = 0; i < c.sweepLandmarks; ++i)
			algorithm.sweepPoints()->addImagePoint(Eigen::Vector3d(i, 2 * i, 0), i + 1 == c.sweepLandmarks ? c.frameOfLast : 2 * i);
		for (int i = 0; i < c.volumeLandmarks; ++i)
			algorithm.volumePoints()->addImagePoint(Eigen::Vector3d(10 * i, 3, -i), 0);
		// The one-landmark row leaves everything unselected. Lists of different length must then
		// still be an error and must not fall back to placing the sweep at the volume's centre.
		for (int i = 0; i < algorithm.correspondences().size(); ++i)
			algorithm.correspondences().setSelected(i, c.sweepLandmarks > 1);
		const std::vector<Eigen::Matrix4d> sweepBefore = sweepPointCorrPoses(*sweep);
		const Eigen::Matrix4d ctBefore = ct->matrix(0);
		Log::CaptureSink log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(4, c.message)) << (log.entries().empty() ? "" : log.entries().back().message);
		// Both sides are compared exactly, since the check has to come before either of them is
		// moved.
		EXPECT_EQ(sweepPointCorrPoses(*sweep), sweepBefore);
		EXPECT_EQ(ct->matrix(0), ctBefore);
	}
}

TEST_F(SweepPointCorrTest, CompatibleDataAndTheFactoryMadeObject)
{
	auto mr = makeVolume({8, 8, 8}, Eigen::Vector3d::Constant(2.0), Data::MR);
	auto usVolume = makeVolume({8, 8, 8}, Eigen::Vector3d::Constant(2.0), Data::Ultrasound);
	// One sweep and one volume are needed, in either order. The volume may also be an ultrasound
	// one, while a third image or a missing sweep makes the list unsuitable.
	EXPECT_TRUE(SweepPointCorrAlgorithm::createCompatible(DataList{sweep.get(), ct.get()}));
	EXPECT_TRUE(SweepPointCorrAlgorithm::createCompatible(DataList{usVolume.get(), sweep.get()}));
	EXPECT_FALSE(SweepPointCorrAlgorithm::createCompatible(DataList{sweep.get()}));
	EXPECT_FALSE(SweepPointCorrAlgorithm::createCompatible(DataList{sweep.get(), ct.get(), mr.get()}));
	EXPECT_FALSE(SweepPointCorrAlgorithm::createCompatible(DataList{ct.get(), mr.get()}));
	Algorithm* made = nullptr;
	ASSERT_TRUE(SweepPointCorrAlgorithm::createCompatible(DataList{mr.get(), sweep.get()}, &made));
	// The caller owns the object made. It is taken over before the next assertion, which would
	// otherwise leave the test without deleting it.
	std::unique_ptr<Algorithm> owned(made);
	auto* algorithm = dynamic_cast<SweepPointCorrAlgorithm*>(made);
	ASSERT_TRUE(algorithm);
	// The volume came first in the list, so sweep and volume must have been told apart by their
	// kind and not by their position.
	EXPECT_EQ(&algorithm->sweep(), sweep.get());
	EXPECT_EQ(&algorithm->volume(), mr.get());
}

TEST_F(RegistrationGlTest, TheLandmarkPenaltyAttachesToTheSweepToVolumeRegistration)
{
	auto sweep = makeSweep(6);
	auto ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
	// Declared outside the inner block so that it outlives the landmarks, and the state after
	// their destruction can be checked.
	UltrasoundRegistrationAlgorithm registration(*sweep, *ct);
	{
		SweepPointCorrAlgorithm landmarks(*sweep, *ct);
		landmarks.setRegistrationAlgorithm(&registration);
		// The registration holds the landmarks through their `ErrorFunction` base, whose address
		// may differ from that of the whole object. The cast compares like with like.
		EXPECT_EQ(registration.errorFunction(), static_cast<ErrorFunction*>(&landmarks));
		EXPECT_EQ(landmarks.registrationAlgorithm(), &registration);
		// Attached, the errors of the registration's last evaluation are reported.
		std::vector<double> errors;
		// Evaluated while there are no landmarks, which stores a single 0.0 as the last errors.
		landmarks.evaluateError(errors);
		const int k = landmarks.sweepPoints()->addImagePoint(Eigen::Vector3d(0, 0, 0), 1);
		landmarks.volumePoints()->addWorldPoint(landmarks.sweepPoints()->point(k) + Eigen::Vector3d(2, 0, 0));
		// The new pair is 2 mm apart, but while attached the stored 0.0 is returned until the next
		// evaluation.
		EXPECT_EQ(landmarks.computeErrors(), std::vector<double>{0.0});
		// Once detached, the same call measures the landmarks directly and finds the 2 mm.
		landmarks.setRegistrationAlgorithm(nullptr);
		EXPECT_NEAR(landmarks.computeErrors().at(0), 2.0, 1e-9);
		// Attached again so that the end of the block destroys landmarks the registration still
		// refers to. Their destructor has to take them out of it.
		landmarks.setRegistrationAlgorithm(&registration);
	}
	EXPECT_EQ(registration.errorFunction(), nullptr) << "a provider gone is no longer called";
}

}    // namespace
