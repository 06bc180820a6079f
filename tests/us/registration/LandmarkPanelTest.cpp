// The landmark panel in an application window offscreen: its one-line
// summary of the landmark fit, what it does to the status bar, the point
// annotations it takes over, and "Register" against the algorithm alone.
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PointCorrespondencesWidget.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/SweepPointCorrController.h"

#include <QCheckBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

using namespace RegistrationTest;

// Applies a pose to a point by way of homogeneous coordinates. The fourth component is dropped
// without a division, which is right for the rigid matrices used here, where it stays 1.
Eigen::Vector3d landmarkApply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return (m * p.homogeneous()).head<3>();
}

/// The landmark panel opened on a sweep and a CT shown together.
struct LandmarkWindow
{
	// The hook runs with the data selected but before the algorithm and panel exist, so
	// annotations and landmarks placed there are what the panel finds on opening.
	explicit LandmarkWindow(const std::function<void(LandmarkWindow&)>& beforeOpening = nullptr)
	{
		sweep = static_cast<UltrasoundSweep*>(window.dataModel().add(makeSweep(20)));
		ct = static_cast<SharedImageSet*>(
		    window.dataModel().add(makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose(-30, 5, 60))));
		window.selectData(DataList({sweep, ct}));
		if (beforeOpening)
			beforeOpening(*this);
		auto made = std::make_unique<SweepPointCorrAlgorithm>(*sweep, *ct);
		made->setFactoryInfo({"US.SweepPointCorr", "Sweep to Volume Point Correspondences", DataList({sweep, ct})});
		// Kept before the window takes ownership; `algorithm` and `panel` are valid only until the
		// window closes them.
		algorithm = made.get();
		panel = dynamic_cast<SweepPointCorrController*>(window.addAlgorithm(std::move(made)));
	}
	/// Sweep landmarks on frames; volume landmarks at the same places moved by `map`.
	void addPairs(int sweepCount, int volumeCount, const Eigen::Matrix4d& map, bool select = true)
	{
		// Four places are defined, so neither count may exceed 4. They lie on different frames and
		// not on one line, which lets three or more pairs fix a rotation as well.
		const std::pair<Eigen::Vector3d, int> onFrames[] = {{{3, -4, 0}, 2}, {{-8, 6, 0}, 9}, {{10, 12, 0}, 17}, {{0, -10, 0}, 13}};
		PointsOnImage& s = *algorithm->sweepPoints();
		PointsOnImage& v = *algorithm->volumePoints();
		// Running to the larger count keeps the lists aligned by index. With 2 and 3, places 0 and
		// 1 become pairs and place 2 gets a volume point alone.
		for (int i = 0; i < std::max(sweepCount, volumeCount); ++i)
		{
			const auto& [image, frame] = onFrames[i];
			const Eigen::Vector3d world = landmarkApply(sweep->matrixToWorld(frame), image);
			if (i < sweepCount)
				s.setSelected(s.addImagePoint(image, frame), select);
			// The volume point is the sweep point's world position moved by `map`, so `map` is
			// exactly what a fit of these pairs should find.
			if (i < volumeCount)
				v.setSelected(v.addWorldPoint(landmarkApply(map, world)), select);
		}
		// Sent once both lists are complete, so that the panel's last update sees the final points
		// and their selection.
		s.notifyChanged();
	}
	QString status() { return window.statusBar()->currentMessage(); }

	// The application object must come before the window's widgets, and the window must be
	// destroyed before the panels and shader sources declared above it.
	QApplication& application = Talvoren::Test::guiApplication();
	Talvoren::Test::PluginShaderSources sources;
	Test::RegisteredPanels panels;
	PlainMainWindow window;
	UltrasoundSweep* sweep = nullptr;
	SharedImageSet* ct = nullptr;
	SweepPointCorrAlgorithm* algorithm = nullptr;
	SweepPointCorrController* panel = nullptr;
};

class LandmarkPanel : public Talvoren::Test::GlTest
{
};

// A pure shift of 5 mm, since 3 and 4 are the sides of a right triangle with hypotenuse 5; the
// summary texts below rely on this round number.
const Eigen::Matrix4d kLandmarkShift = Pose::eulerToMat(Eigen::Vector3d(3.0, 4.0, 0.0), Eigen::Vector3d::Zero());
// A shift of 130 mm, from 120 and 50, far enough for the summary to leave out the registration
// error.
const Eigen::Matrix4d kLandmarkFar = Pose::eulerToMat(Eigen::Vector3d(0.0, 120.0, 50.0), Eigen::Vector3d::Zero());
// Adds a rotation to the translation, so that shifting alone cannot bring the pairs together.
const Eigen::Matrix4d kLandmarkTurn = Pose::eulerToMat(Eigen::Vector3d(5.0, -2.0, 1.0), Eigen::Vector3d(0.0, 0.0, 20.0));

TEST_F(LandmarkPanel, TheSummaryNamesCountsAndTheErrorsThatMatter)
{
	struct Case
	{
		const char* what;
		int sweepPoints, volumePoints;
		Eigen::Matrix4d map;
		QString starts;             // the summary starts with this
		std::vector<QString> has;   // and holds these
		std::vector<QString> lacks; // but not these
	};
	// The texts grow with the data: one pair gives just the registration error, and the "not on
	// line" part is expected with three pairs but not with one or two. Uneven counts are named
	// separately for sweep and volume, and no error is given when one side has no points.
	const Case cases[] = {
	    {"nothing selected", 0, 0, kLandmarkShift, "", {}, {"point"}},
	    {"one pair 5 mm apart", 1, 1, kLandmarkShift, "1 point correspondences, registration error 5 mm", {}, {"residual", "not on line"}},
	    {"2 sweep and 3 volume points", 2, 3, kLandmarkShift, "2 sweep points, 3 volume points, registration error 5 mm", {}, {"not on line"}},
	    {"a shift leaves nothing after the fit", 3, 3, kLandmarkShift, "3 point correspondences, registration error 5 mm, residual error ",
	     {", not on line "}, {}},
	    {"130 mm apart: no registration error, the residual instead", 2, 2, kLandmarkFar, "2 point correspondences, residual error ", {},
	     {"registration error", "not on line"}},
	    {"sweep points only", 2, 0, kLandmarkShift, "2 sweep points, 0 volume points", {}, {"error"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LandmarkWindow w;
		ASSERT_TRUE(w.panel);
		w.addPairs(c.sweepPoints, c.volumePoints, c.map);
		const QString text = SweepPointCorrController::description(w.algorithm->correspondences());
		// An empty start needs its own check, because any text starts with the empty string.
		if (c.starts.isEmpty())
			EXPECT_TRUE(text.isEmpty()) << text.toStdString();
		else
			EXPECT_TRUE(text.startsWith(c.starts)) << text.toStdString();
		for (const QString& part : c.has)
			EXPECT_TRUE(text.contains(part)) << text.toStdString();
		for (const QString& part : c.lacks)
			EXPECT_FALSE(text.contains(part)) << text.toStdString();
		// The expected text was computed from the correspondences directly, so this ties the
		// panel's display to that function.
		EXPECT_EQ(w.status(), text) << "the status bar shows the summary";
	}
}

TEST_F(LandmarkPanel, TheStatusBarIsClearedOnlyOfItsOwnText)
{
	struct Case
	{
		const char* what;
		int sweepPoints, volumePoints;
		QString other;    // a message shown after the summary, before the landmarks go
		QString left;
	};
	// With nothing selected the summary becomes empty. The panel then clears a text that named
	// uneven counts, but it leaves a pair count, and it leaves a message that it did not write.
	const Case cases[] = {
	    {"uneven counts are cleared", 2, 1, {}, ""},
	    {"a pair count stays", 1, 1, {}, "1 point correspondences, registration error 5 mm"},
	    {"another panel's message stays", 1, 1, "Compounding done", "Compounding done"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LandmarkWindow w;
		ASSERT_TRUE(w.panel);
		w.addPairs(c.sweepPoints, c.volumePoints, kLandmarkShift);
		if (!c.other.isEmpty())
			w.window.statusBar()->showMessage(c.other);
		// Every landmark deselected at once, then one change.
		for (PointsOnImage* points : {w.algorithm->sweepPoints().get(), w.algorithm->volumePoints().get()})
			for (int i = 0; i < points->size(); ++i)
				points->setSelected(i, false);
		// A single notification after both lists are done. One in between would let the panel see
		// no sweep points against one volume point and replace the text under test.
		w.algorithm->sweepPoints()->notifyChanged();
		EXPECT_EQ(w.status(), c.left);
	}
}

TEST_F(LandmarkPanel, PointAnnotationsBecomeLandmarksOnlyWhenThereAreNone)
{
	struct Case
	{
		const char* what;
		bool onSweepFrame, onVolume, unattached, landmarksAlready;
		int sweepPoints, volumePoints, annotationsLeft;
		int frame;
	};
	// Each row lists which annotations exist before opening and what should remain. In the third
	// row three annotations exist, two become landmarks and the unattached one stays, as the sweep
	// already has its own.
	const Case cases[] = {
	    {"frame and volume annotations", true, true, false, false, 1, 1, 0, 7},
	    {"an unattached one goes to the sweep when only the volume has one", false, true, true, false, 1, 1, 0, 7},
	    {"an unattached one stays when the sweep has one", true, true, true, false, 1, 1, 1, 7},
	    {"with landmarks nothing is taken over", true, true, true, true, 1, 1, 3, 7},
	    // A landmark there would make every later "Register" refuse the whole list.
	    {"one on a frame the sweep lacks stays an annotation", true, true, false, false, 0, 1, 1, 25},
	};
	const Eigen::Vector3d onFrame(2.0, -3.0, 0.0), inVolume(-20.0, 10.0, 40.0), loose(1.0, 2.0, 3.0);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// The annotations are taken over when the panel opens, so they have to be in the model
		// before that.
		LandmarkWindow w([&](LandmarkWindow& lw) {
			AnnotationModel& model = lw.window.annotationModel();
			auto point = [](const Eigen::Vector3d& p) { return std::make_unique<InteractiveObject>(new GlPoint(p)); };
			// The frame number comes from the case; 25 is beyond the sweep's last frame, and that
			// annotation must stay where it is.
			if (c.onSweepFrame)
				model.add(point(onFrame), lw.sweep, c.frame);
			if (c.onVolume)
				model.add(point(inVolume), lw.ct);
			if (c.unattached)
				model.add(point(loose));
			if (c.landmarksAlready)
			{
				// This algorithm is gone again before the panel opens, but its landmarks remain
				// and keep the annotations from being taken over.
				SweepPointCorrAlgorithm early(*lw.sweep, *lw.ct);
				early.sweepPoints()->addImagePoint(Eigen::Vector3d(9, 9, 0), 3);
				early.volumePoints()->addWorldPoint(Eigen::Vector3d(9, 9, 9));
			}
		});
		ASSERT_TRUE(w.panel);
		EXPECT_EQ(w.algorithm->sweepPoints()->size(), c.sweepPoints);
		EXPECT_EQ(w.algorithm->volumePoints()->size(), c.volumePoints);
		EXPECT_EQ(int(w.window.annotationModel().annotations().size()), c.annotationsLeft);
		// The positions below are those of the annotations. They do not apply when the landmarks
		// were there before, and without a sweep landmark there is no point 0 to read.
		if (c.landmarksAlready || c.sweepPoints == 0)
			continue;
		if (c.onSweepFrame)
		{
			// The cases that get here with a frame annotation all use frame 7, so the landmark
			// must have kept its frame as well as its place in the image.
			EXPECT_EQ(w.algorithm->sweepPoints()->imagePoint(0).second, 7);
			EXPECT_TRUE(w.algorithm->sweepPoints()->imagePoint(0).first.isApprox(onFrame));
		}
		else
			EXPECT_LT((w.algorithm->sweepPoints()->point(0) - loose).norm(), 1e-9);
		EXPECT_LT((w.algorithm->volumePoints()->point(0) - inVolume).norm(), 1e-9);
	}
}

TEST_F(LandmarkPanel, RegisterMovesTheSweepAsTheAlgorithmAlone)
{
	struct Case
	{
		const char* what;
		bool usMoving;
	};
	for (const Case& c : {Case{"the sweep moves", true}, Case{"the volume moves", false}})
	{
		SCOPED_TRACE(c.what);
		// Two windows with equal data: one is driven through its widgets, the other by calling its
		// algorithm, and the results are compared.
		LandmarkWindow byPanel, alone;
		ASSERT_TRUE(byPanel.panel);
		for (LandmarkWindow* w : {&byPanel, &alone})
			w->addPairs(4, 4, kLandmarkTurn);
		byPanel.panel->findChild<QCheckBox*>("checkBoxUsMoving")->setChecked(c.usMoving);
		// Set directly, while the other window gets the same choice through its check box; both
		// must agree before either run.
		alone.algorithm->usIsMoving = c.usMoving;
		alone.algorithm->compute();
		byPanel.panel->findChild<QPushButton*>("pushButtonCompute")->click();
		ASSERT_EQ(byPanel.algorithm->status(), Algorithm::Success);
		EXPECT_EQ(bool(byPanel.algorithm->usIsMoving), c.usMoving);
		double worst = 0.0;
		// Compares where two opposite corners of each frame end up. This gives one distance in
		// millimetres that covers rotation and shift, for all frames and not just the first.
		for (int f = 0; f < byPanel.sweep->size(); ++f)
			for (const Eigen::Vector3d& corner : {Eigen::Vector3d(-16, -16, 0), Eigen::Vector3d(16, 16, 0)})
				worst = std::max(worst, (landmarkApply(byPanel.sweep->matrixToWorld(f), corner) - landmarkApply(alone.sweep->matrixToWorld(f), corner))
				                            .norm());
		EXPECT_LT(worst, 1e-6);
		// Needed for the second case above all, where the volume is the one to move.
		EXPECT_LT((byPanel.ct->matrix(0) - alone.ct->matrix(0)).norm(), 1e-9);
		// The pairs now meet: the list shows them a shift apart of nothing.
		EXPECT_LT(byPanel.algorithm->correspondences().computePairwiseDistances(PointCorrespondences::Mean), 1e-6);
		// The text ends before the number, because after the fit the error is a rounding residue
		// with no fixed digits.
		EXPECT_TRUE(byPanel.status().startsWith("4 point correspondences, registration error ")) << byPanel.status().toStdString();
	}
}

// Pairs that cannot fix the sweep's turn say so in the summary before
// "Register", which then moves nothing; one pair is fitted, and the status
// bar adds that only a translation was.
TEST_F(LandmarkPanel, PairsThatLeaveTheTurnOpenSaySoInTheStatusBar)
{
	struct Case
	{
		const char* what;
		// Counts the pairs that `addPairs` makes; the pair added for `twice` comes on top.
		int pairs;
		bool twice;    // the first place clicked twice
		bool moves;
		QString says;
	};
	const Case cases[] = {
	    {"one place clicked twice", 2, true, false, "Landmark pairs 1, 2 and 3 mark only 2 distinct places on the sweep (pairs 1 and 2 mark one place)"},
	    {"one pair", 1, false, true, "Only landmark pair 1 is selected: it fixes a translation only"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LandmarkWindow w;
		ASSERT_TRUE(w.panel);
		// Adds the first place of `addPairs` once ahead of it. Pairs 1 and 2 then coincide and
		// pair 3 is the second place: three pairs but only two distinct places, as the expected
		// message says.
		if (c.twice)
		{
			PointsOnImage& s = *w.algorithm->sweepPoints();
			PointsOnImage& v = *w.algorithm->volumePoints();
			s.setSelected(s.addImagePoint(Eigen::Vector3d(3, -4, 0), 2), true);
			// `point` gives the world position, so this partner is formed just as in `addPairs`
			// and the two equal pairs agree fully.
			v.setSelected(v.addWorldPoint(landmarkApply(kLandmarkTurn, s.point(0))), true);
		}
		w.addPairs(c.pairs, c.pairs, kLandmarkTurn);
		const bool refused = !c.moves;
		// Before the click, the refusal is already announced, while the remark about a single pair
		// must not be there yet.
		EXPECT_EQ(w.status().contains(c.says), refused) << w.status().toStdString();
		const Eigen::Matrix4d before = w.sweep->matrixToWorld(0);
		w.panel->findChild<QPushButton*>("pushButtonCompute")->click();
		EXPECT_EQ(w.algorithm->status() == Algorithm::Success, c.moves);
		// Compared tightly, so that even a small move by a refused run would be noticed.
		EXPECT_EQ(!w.sweep->matrixToWorld(0).isApprox(before, 1e-12), c.moves);
		EXPECT_TRUE(w.status().contains(c.says)) << w.status().toStdString();
		EXPECT_EQ(w.status().contains("nothing was moved"), refused) << w.status().toStdString();
	}
}

TEST_F(LandmarkPanel, TheListShowsPairsAndTheOneThatDisagrees)
{
	LandmarkWindow w;
	ASSERT_TRUE(w.panel);
	w.addPairs(4, 4, kLandmarkTurn);
	// Pair 2's volume point is off by 10 mm: its rank error stands out.
	PointsOnImage& v = *w.algorithm->volumePoints();
	// The index counts from 0, so this is the third pair and table row 2. The other three keep
	// matching `kLandmarkTurn`.
	v.setWorldPoint(2, v.point(2) + Eigen::Vector3d(10.0, 0.0, 0.0));
	auto* table = w.panel->findChild<QTableWidget*>("tableCorrespondences");
	ASSERT_TRUE(table);
	ASSERT_EQ(table->rowCount(), 4);
	const std::vector<double> rank = PointCorrespondencesWidget::rankErrors(w.algorithm->correspondences());
	ASSERT_EQ(rank.size(), 4u);
	// The bound is a little below the 10 mm of the displacement, as the error need not come out at
	// its full size.
	EXPECT_GT(rank[2], 8.0);
	EXPECT_FALSE(table->isColumnHidden(PointCorrespondencesWidget::RankErrorColumn));
	EXPECT_EQ(table->item(2, PointCorrespondencesWidget::RankErrorColumn)->text(), QString::number(rank[2], 'f', 2));

	// Unchecking a row deselects the pair; a name given in the list names both points.
	table->item(1, PointCorrespondencesWidget::NameColumn)->setCheckState(Qt::Unchecked);
	EXPECT_FALSE(w.algorithm->correspondences().isSelected(1));
	EXPECT_EQ(w.algorithm->sweepPoints()->selectedSize(), 3);
	// A deselected pair keeps its place in the list, with -1 marking that it has no error; the
	// indices of the other pairs do not change.
	EXPECT_EQ(PointCorrespondencesWidget::rankErrors(w.algorithm->correspondences())[1], -1.0);
	table->item(0, PointCorrespondencesWidget::NameColumn)->setText("xiphoid");
	EXPECT_EQ(w.algorithm->sweepPoints()->name(0), "xiphoid");
	EXPECT_EQ(w.algorithm->volumePoints()->name(0), "xiphoid");

	// An unpaired point shows as a row of its own without a check box.
	w.algorithm->sweepPoints()->addImagePoint(Eigen::Vector3d(1, 1, 0), 4);
	// The four pairs stay and the new sweep point without a partner is listed after them. There is
	// no pair to select in that row, so its check box is missing.
	ASSERT_EQ(table->rowCount(), 5);
	EXPECT_FALSE(table->item(4, PointCorrespondencesWidget::NameColumn)->flags() & Qt::ItemIsUserCheckable);

	// Export: the sweep's points go to their frames, the volume's to the volume.
	w.panel->findChild<QPushButton*>("pushButtonExport")->click();
	AnnotationModel& model = w.window.annotationModel();
	// Selection plays no part in the export: the five points include the one of the unchecked pair
	// and the one without a partner. The volume has four, since nothing was added there.
	EXPECT_EQ(model.getAnnotations(w.sweep, true).size(), 5u);
	EXPECT_EQ(model.getAnnotations(w.ct, true).size(), 4u);
}

TEST_F(LandmarkPanel, ClosingThePanelLeavesTheLandmarksAndNoListeners)
{
	// Closing has two forms: the algorithm may go with the panel or outlive it. In both the panel
	// must take its listeners off the landmark lists.
	for (bool deleteAlgorithm : {false, true})
	{
		SCOPED_TRACE(deleteAlgorithm ? "with its algorithm" : "keeping the algorithm");
		LandmarkWindow w;
		ASSERT_TRUE(w.panel);
		w.addPairs(3, 3, kLandmarkShift);
		// Holding a share keeps the list alive when the algorithm is deleted with the panel, so
		// the changes below act on a valid object.
		const std::shared_ptr<PointsOnImage> sweepPoints = w.algorithm->sweepPoints();
		w.window.closeAlgorithm(*w.panel, deleteAlgorithm);
		// Changes after the panel is gone reach nobody that is gone.
		sweepPoints->addImagePoint(Eigen::Vector3d(1, 1, 0), 3);
		sweepPoints->notifyChanged();
		// Three points from the pairs and one added after closing.
		EXPECT_EQ(sweepPoints->size(), 4);
	}
}

}    // namespace
}    // namespace Talvoren::US
