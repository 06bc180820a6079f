// A seed fixes the hand: the same poses, axis by axis, from every build. The
// recordings, their figures and the shipped models are made from these.
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/HandheldTrajectory.h"

#include "sdk/core/Pose.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

::testing::AssertionResult handheldTrajectoryNear(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected)
{
	if ((actual - expected).cwiseAbs().maxCoeff() <= 1e-9)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "got (" << actual.transpose().format(Eigen::IOFormat(17)) << "), expected ("
	                                     << expected.transpose().format(Eigen::IOFormat(17)) << ")";
}

}    // namespace

// Each axis has a tremor of its own size, so a draw taken by another axis
// (as when several draws share one call's arguments, whose order is the
// compiler's) moves every value below.
TEST(HandheldTrajectory, ASeedGivesTheSameTremorOnEveryAxis)
{
	struct Case
	{
		int frame;
		Eigen::Vector3d faceShift, faceAngles, shakeShift, shakeAngles;
		double timestamp;
	};
	const std::vector<Case> cases = {
	    {0, {-0.48252147684515639, 0.93289787629761534, -20.002768745849725}, {0.45554936450635025, -1.8347952427367886, 0.31644548377902804},
	     {0.0094486162635466046, -0.0092017366539220054, 0.022391470089946318}, {0.0071970669703232265, 0.0065523341775546168, -8.5338093633666184e-05},
	     1843.2159999999999},
	    {1, {1.989923699012945, 0.82186105556899491, -11.912687804152693}, {-1.5649147377045045, -0.85604206076433886, -1.0593015864332824},
	     {-0.018779207610391927, -0.039959150528285296, -0.060881546421141623}, {0.013034073997902434, 0.012641996799941853, 0.0080333781606289484},
	     1843.2542029664653},
	    {4, {-2.2241504640610619, 1.0162595468373792, 19.956148115322243}, {0.30346860863247843, 1.9510091187082439, 1.0243236973088632},
	     {0.092166468677594773, 0.022170111848493199, -0.096580294317633597}, {-0.011508316638144025, -0.011233146687382175, -0.00094912587982142523},
	     1843.3704398263135},
	};
	const HandheldTrajectory trajectory(7, 5, 40.0, HandheldTrajectory::Motion{});
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.frame);
		const HandheldTrajectory::Sample& sample = trajectory.samples()[static_cast<std::size_t>(c.frame)];
		Eigen::Vector3d shift, angles;
		Pose::matToEuler(sample.faceToPhantom, shift, angles);
		EXPECT_TRUE(handheldTrajectoryNear(shift, c.faceShift));
		EXPECT_TRUE(handheldTrajectoryNear(angles, c.faceAngles));
		Pose::matToEuler(sample.trackerShake, shift, angles);
		EXPECT_TRUE(handheldTrajectoryNear(shift, c.shakeShift));
		EXPECT_TRUE(handheldTrajectoryNear(angles, c.shakeAngles));
		EXPECT_NEAR(sample.timestamp, c.timestamp, 1e-9);
	}

	// The sideways pass is the same hand: its path swaps x and z.
	HandheldTrajectory::Motion side;
	side.path = HandheldTrajectory::Path::Side;
	const HandheldTrajectory sideways(7, 5, 40.0, side);
	for (std::size_t f = 0; f < 5; ++f)
	{
		const Eigen::Vector3d along = trajectory.samples()[f].faceToPhantom.block<3, 1>(0, 3);
		EXPECT_TRUE(handheldTrajectoryNear(sideways.samples()[f].faceToPhantom.block<3, 1>(0, 3), Eigen::Vector3d(along.z(), along.y(), along.x())));
		EXPECT_TRUE(sideways.samples()[f].trackerShake.isApprox(trajectory.samples()[f].trackerShake, 1e-12));
	}
}

// The needle's tips and slant are drawn one by one as well.
TEST(HandheldTrajectory, ASeedGivesTheSameNeedleTipsAndSlant)
{
	FreehandRecording::Settings settings;
	settings.seed = 7;
	settings.frames = 3;
	settings.needle = true;
	const FreehandRecording recording(settings);
	ASSERT_EQ(recording.needleTips().size(), 3u);
	struct Case
	{
		int frame;
		Eigen::Vector3d tip, needleAngles;
	};
	const std::vector<Case> cases = {
	    {0, {11.000807909578498, 4.3417740083157241, 0.0}, {8.7665631389457843, 69.151105896544379, -2.9222445898456018}},
	    {2, {22.839285464775699, 4.9414805972923332, 0.0}, {135.19295440125168, 71.007290720459252, 117.74991791791399}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.frame);
		EXPECT_TRUE(handheldTrajectoryNear(recording.needleTips()[static_cast<std::size_t>(c.frame)], c.tip));
		Eigen::Vector3d shift, angles;
		Pose::matToEuler(recording.needleToWorld(c.frame), shift, angles);
		EXPECT_TRUE(handheldTrajectoryNear(angles, c.needleAngles));
	}
}
