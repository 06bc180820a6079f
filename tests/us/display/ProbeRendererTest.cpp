/*
 * Checks how ProbeRenderer keeps a probe model in step with a tracked sweep. The fixture builds a
 * sweep whose frames differ in position and tracking quality, and the tests move its focus frame
 * and read back the model's mesh, matrix and colour. Focus, geometry and quality changes all go
 * through the sweep, while the renderer's own switches for tint, beep and enabling are set
 * directly. The last test renders a real 3D view and looks at the pixels.
 */
#include "sdk/display/GlMesh.h"
#include "sdk/display/GlVolumeView.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/Beep.h"
#include "sdk/lib/Mesh.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/FanGeometries.h"
#include "tests/us/display/SweepDisplayTestSupport.h"
#include "us/display/ProbeRenderer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace Talvoren::US::Test {
namespace {

const Eigen::Vector3d kGrey(0.7, 0.7, 0.7);
const Eigen::Vector3d kWarning(0.8, 0.3, 0.3);

// Gives each test a fresh linear-fan sweep with known poses and qualities, and a beep count that
// starts at zero.
class ProbeRendererTest : public SweepDisplayTest
{
protected:
	void SetUp() override
	{
		SweepDisplayTest::SetUp();
		// A skip or fatal failure in the base SetUp returns from that function alone, so without
		// this check the rest of the setup would still run.
		if (IsSkipped() || HasFatalFailure())
			return;
		Talvoren::Test::guiApplication();
		// Ten frames 5 mm apart along x, tracked with qualities 1, 0.2, 0.1, 1, ...
		sweep = makeSweep(10, 64, 64, 0.5, [](int, int, int) { return 60; }, [](int f) { return translation(5.0 * f, 0.0, 0.0); });
		for (int f = 0; f < 10; ++f)
			sweep->tracking()->setQuality(f, f == 1 ? 0.2 : (f == 2 ? 0.1 : 1.0));
		sweep->setFrameGeometry(linearFan());
		Beep::resetCount();
	}
	void TearDown() override
	{
		sweep.reset();
		SweepDisplayTest::TearDown();
	}
	// Works on a copy of the selection and sets it back, so the change reaches the sweep through
	// setSelection, which is what moves the renderer on.
	void focus(int f)
	{
		Selection s = sweep->selection();
		s.setFocus(f);
		sweep->setSelection(s);
	}
	// The shift stands on the right, so it acts in the frame's own coordinates before the tracking
	// matrix. With frame 9 at x = 45 and a tip at (0, -15), the model's origin lands at (45, -15,
	// 0).
	Eigen::Matrix4d expectedPose(ProbeRenderer& probe, int f) const { return sweep->tracking()->matrix(f) * probe.probeAxialShift(); }

	std::unique_ptr<UltrasoundSweep> sweep;
};

TEST_F(ProbeRendererTest, LoadsTheModelOfTheGeometryAndPlacesItAtTheProbeTip)
{
	ProbeRenderer probe(sweep.get());
	ASSERT_TRUE(probe.probeMesh());
	EXPECT_FALSE(probe.isConvex());
	EXPECT_GT(probe.probeMesh()->numberOfFaces(), 0);
	EXPECT_EQ(probe.probeMesh()->vertexNormals().size(), static_cast<size_t>(probe.probeMesh()->numberOfVertices()));
	EXPECT_EQ(probe.probeGlMesh().mesh(), probe.probeMesh());
	EXPECT_EQ(probe.probeGlMesh().materialMode(), 0);
	EXPECT_TRUE(probe.probeGlMesh().lighting());
	EXPECT_DOUBLE_EQ(probe.probeGlMesh().shininess(), 0.5);
	EXPECT_EQ(probe.probeGlMesh().color(), kGrey);
	EXPECT_TRUE(probe.probeGlMesh().matrix().isApprox(expectedPose(probe, 0)));
	// The linear fan's tip lies at (0, -15) mm in image coordinates.
	EXPECT_TRUE(Eigen::Vector3d((probe.probeGlMesh().matrix() * Eigen::Vector4d(0, 0, 0, 1)).head<3>()).isApprox(Eigen::Vector3d(0, -15, 0)));

	int reloads = 0;
	// Connected after construction, so the first load of the model is not counted.
	probe.probeMeshChanged.connect([&] { ++reloads; });
	auto fan = linearFan();
	fan->setDepth(30.0);
	sweep->setFrameGeometry(std::move(fan));    // another linear fan: same model
	EXPECT_EQ(reloads, 0);
	const Mesh* linear = probe.probeMesh();
	sweep->setFrameGeometry(convexFan());
	EXPECT_EQ(reloads, 1);
	EXPECT_TRUE(probe.isConvex());
	// The new mesh is compared by address, which is why the linear one's pointer was kept before
	// the switch.
	EXPECT_NE(probe.probeMesh(), linear);
	sweep->setFrameGeometry(convexFan());
	EXPECT_EQ(reloads, 1);
}

TEST_F(ProbeRendererTest, PoorTrackingTintsFreezesAndBeeps)
{
	ProbeRenderer probe(sweep.get());
	focus(3);
	const Eigen::Matrix4d atThree = expectedPose(probe, 3);
	EXPECT_TRUE(probe.probeGlMesh().matrix().isApprox(atThree));

	// A quality equal to the minimum is good: normal colour, the model moves.
	focus(1);
	EXPECT_DOUBLE_EQ(probe.currentQuality(), 0.2);
	EXPECT_EQ(probe.probeGlMesh().color(), kGrey);
	EXPECT_TRUE(probe.probeGlMesh().matrix().isApprox(expectedPose(probe, 1)));

	// Below it: tinted, and frozen at the last good pose.
	focus(2);
	EXPECT_EQ(probe.probeGlMesh().color(), kWarning);
	EXPECT_TRUE(probe.probeGlMesh().matrix().isApprox(expectedPose(probe, 1)));
	probe.setColorProbeOnLowQuality(false);
	EXPECT_EQ(probe.probeGlMesh().color(), kGrey);
	probe.setColorProbeOnLowQuality(true);
	EXPECT_EQ(probe.probeGlMesh().color(), kWarning);

	probe.setBeepOnLowQuality(true, 500);
	ASSERT_TRUE(probe.beepTimer());
	EXPECT_TRUE(probe.beepTimer()->isActive());
	EXPECT_EQ(probe.beepTimer()->interval(), 500);
	QElapsedTimer clock;
	clock.start();
	// The timer fires from the event loop, so the wait has to run it. At an interval of 500 ms,
	// 1250 ms hold the ticks at 500 and 1000, hence at least two beeps; the upper bound leaves
	// room for one more.
	while (clock.elapsed() < 1250)
		QTest::qWait(25);
	EXPECT_GE(Beep::count(), 2);
	EXPECT_LE(Beep::count(), 3);
	focus(4);    // recovered
	EXPECT_FALSE(probe.beepTimer()->isActive());
	EXPECT_EQ(probe.probeGlMesh().color(), kGrey);
	const int beeps = Beep::count();
	// Longer than the 500 ms interval, so a timer still running would have raised the count.
	QTest::qWait(600);
	EXPECT_EQ(Beep::count(), beeps);

	// Switching the beep off stops it and removes the timer.
	focus(2);
	EXPECT_TRUE(probe.beepTimer()->isActive());
	probe.setBeepOnLowQuality(false);
	EXPECT_FALSE(probe.beepTimer());
	QTest::qWait(600);
	EXPECT_EQ(Beep::count(), beeps);
}

TEST_F(ProbeRendererTest, QualitiesOfTrackingWithoutValuesOrWithoutTrackingAndDisabling)
{
	// A sequence that never got qualities counts as good.
	auto plain = makeSweep(3, 64, 64, 0.5, [](int, int, int) { return 60; }, [](int f) { return translation(0, 0, f); });
	ProbeRenderer probe(plain.get());
	EXPECT_DOUBLE_EQ(probe.currentQuality(), 1.0);
	EXPECT_EQ(probe.probeGlMesh().color(), kGrey);
	// No tracking: quality 0, tinted, not moved.
	plain->removeTracking(0);
	probe.setTrackingIndex(-1);
	EXPECT_DOUBLE_EQ(probe.currentQuality(), 0.0);
	EXPECT_EQ(probe.probeGlMesh().color(), kWarning);

	// Disabled, nothing follows the sweep; enabling catches up at once.
	ProbeRenderer follower(sweep.get());
	// Frame 6 has good tracking and would move the model, frame 2 has poor tracking and would tint
	// it. Neither may show while disabled, so the model stays grey at the pose of frame 0.
	follower.setEnabled(false);
	focus(6);
	focus(2);
	EXPECT_EQ(follower.probeGlMesh().color(), kGrey);
	EXPECT_TRUE(follower.probeGlMesh().matrix().isApprox(expectedPose(follower, 0)));
	follower.setEnabled(true);
	EXPECT_EQ(follower.probeGlMesh().color(), kWarning);
	focus(6);
	EXPECT_TRUE(follower.probeGlMesh().matrix().isApprox(expectedPose(follower, 6)));

	// A deleted sweep is followed no more.
	sweep.reset();
	EXPECT_EQ(follower.sweep(), nullptr);
	// Enabling makes the renderer catch up with its sweep, so here it must cope with having none.
	follower.setEnabled(true);
}

TEST_F(ProbeRendererTest, TheModelShowsInTheViewAtTheFocusFrame)
{
	ProbeRenderer probe(sweep.get());
	GUI::ImageView3D view;
	probe.set3DView(&view.volumeView());
	EXPECT_EQ(view.volumeView().objects().size(), 1u);
	focus(9);
	const Eigen::Vector3d tip = (probe.probeGlMesh().matrix() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
	EXPECT_TRUE(tip.isApprox(Eigen::Vector3d(45, -15, 0)));
	// Look at the tip from the front: the model covers the picture's centre.
	view.volumeView().setSceneCenter(tip);
	view.volumeView().setCamera(0.0, 0.0, 300.0);
	const QImage picture = view.render(QSize(96, 96));
	// The middle column of the 96 pixel picture, eight rows above the middle row.
	const QColor centre = picture.pixelColor(48, 40);
	EXPECT_GT(centre.red(), 60);
	// Nearly equal red and green rule out the warning tint, whose red is 0.8 against a green of
	// 0.3.
	EXPECT_NEAR(centre.red(), centre.green(), 8);    // grey, lit
	EXPECT_EQ(picture.pixelColor(2, 2), QColor(0, 0, 0));
	// Taking the view away must also remove the model from the view's objects.
	probe.set3DView(nullptr);
	EXPECT_TRUE(view.volumeView().objects().empty());
}

}    // namespace
}    // namespace Talvoren::US::Test
