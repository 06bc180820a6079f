/*
 * Opens the preset editor on an image set of two presets in an application window and checks that
 * panel, annotations and presets stay in step. The focused frame of the set picks the preset: the
 * depth field and the fan follow it, and edits go back into the algorithm's presets. The box
 * annotation stands for the region of interest in pixels about the image centre, and is read back
 * on export. Mouse drags are sent straight to the 2D view, which is rendered first so that screen
 * positions can be computed.
 */
#include "sdk/display/BoxAnnotationManipulator.h"
#include "sdk/display/GlBox.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/gui/ViewFixture.h"
#include "tests/us/display/PresetsFixtures.h"
#include "us/display/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/display/FrameGrabbingConfigEditorController.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

/// The presets of two screens (40 and 60 mm) as the image set a presets file holds.
std::unique_ptr<SharedImageSet> presetsSet()
{
	FrameGrabbingPresets presets;
	presets.addTemplate(screenTemplate(1), linearFan(40.0), 40.0);
	presets.addTemplate(screenTemplate(2), linearFan(60.0), 60.0);
	auto set = presets.toSis();
	// Export builds on this name: the set it adds is expected to be called Presets - SoS 3080.
	set->setName("Presets");
	return set;
}

// Frames and presets share their index, so focusing frame 1 puts preset 1 into the panel.
void focus(SharedImageSet& set, int frame) { set.setSelection(Selection({frame}, frame)); }

/// The editor open on the presets in an application window.
struct FrameGrabbingEditorEditor
{
	FrameGrabbingEditorEditor()
	{
		set = static_cast<SharedImageSet*>(window.dataModel().add(presetsSet()));
		window.selectData(DataList({set}));
		Algorithm* created = nullptr;
		// With a second argument the call also hands back a new algorithm, which the editor then
		// owns; without one it just answers.
		EXPECT_TRUE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList({set}), &created));
		algorithm.reset(static_cast<FrameGrabbingConfigEditorAlgorithm*>(created));
		panel = new FrameGrabbingConfigEditorController(*algorithm);
		window.addController(panel);
		panel->init();
	}
	// Members are destroyed in reverse order, so the algorithm goes before the window. The panel
	// was built on the algorithm and is taken out of the window while both still exist.
	~FrameGrabbingEditorEditor() { window.removeController(panel); }

	GUI::ImageView2D& view() { return *window.display().view2D(0); }

	PlainMainWindow window;
	SharedImageSet* set = nullptr;
	std::unique_ptr<FrameGrabbingConfigEditorAlgorithm> algorithm;
	FrameGrabbingConfigEditorController* panel = nullptr;
};

void frameGrabbingEditorSend(GUI::View& view, QEvent::Type type, const Eigen::Vector2d& at)
{
	// Qt's convention: a move names no button as its cause but reports the left one as held, and a
	// release names the button but no longer reports it as held.
	const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
	QMouseEvent event(type, QPointF(at.x(), at.y()), button, type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
	view.dispatchEvent(&event);
}

}    // namespace

using FrameGrabbingEditorTest = Talvoren::Test::ViewFixture;

TEST_F(FrameGrabbingEditorTest, OpensOnlyOnOneSetWithPresets)
{
	auto withPresets = presetsSet();
	SharedImageSet plain;
	EXPECT_TRUE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList({withPresets.get()})));
	EXPECT_FALSE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList({&plain})));
	// The same set twice is refused too: the list has to hold one entry, whatever it points to.
	EXPECT_FALSE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList({withPresets.get(), withPresets.get()})));
	EXPECT_FALSE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList()));
	FrameGrabbingConfigEditorAlgorithm algorithm(*withPresets);
	EXPECT_EQ(algorithm.presets().size(), 2);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
}

TEST_F(FrameGrabbingEditorTest, TheDepthFollowsTheFocusAndRenamesThePreset)
{
	FrameGrabbingEditorEditor editor;
	EXPECT_EQ(editor.panel->speedOfSoundLabel()->text(), "Current Speed of Sound: 1540m/s");
	EXPECT_EQ(editor.panel->newSpeedOfSoundBox()->value(), 1540.0);
	EXPECT_EQ(editor.panel->depthBox()->value(), 40.0);
	focus(*editor.set, 1);
	EXPECT_EQ(editor.panel->depthBox()->value(), 60.0);
	editor.panel->depthBox()->setValue(45.0);
	EXPECT_EQ(editor.algorithm->presets().name(1), "Depth 45mm");
	EXPECT_EQ(editor.algorithm->presets().depth(1), 45.0);
	EXPECT_EQ(editor.algorithm->presets().name(0), "Depth 40mm");
	// Preset 0 still has its 40 mm, so the edit to 45 went to the focused preset, and the field is
	// refilled when the focus returns.
	focus(*editor.set, 0);
	EXPECT_EQ(editor.panel->depthBox()->value(), 40.0);
}

TEST_F(FrameGrabbingEditorTest, TheBoxIsTheRoiAndADragMovesIt)
{
	FrameGrabbingEditorEditor editor;
	// The middle of the ROI is (16, 6); less half the image, (32, 24), this gives (-16, -18). The
	// extent is 28 - 4 = 24 by 10 - 2 = 8.
	GlBox& box = *editor.panel->boxAnnotation()->gl();
	// ROI (4, 2)-(28, 10) on the 64 × 48 screens, in pixels about the image centre.
	EXPECT_TRUE(box.centre().isApprox(Eigen::Vector3d(-16.0, -18.0, -0.5)));
	EXPECT_TRUE(box.size().isApprox(Eigen::Vector3d(24.0, 8.0, 0.0)));

	// Rendering at a fixed size comes first, since the projection read from the view state depends
	// on it.
	editor.view().render(QSize(256, 192));
	const GL::ViewState state = editor.view().glView().viewState();
	auto onScreen = [&](const Eigen::Vector3d& p) {
		const Eigen::Vector3d window = state.project((box.matrix() * p.homogeneous()).head<3>());
		return Eigen::Vector2d(window.x(), window.y());
	};
	// Drag the middle by 5 screen pixels in x: the box moves, keeping its size.
	const Eigen::Vector2d start = onScreen(box.centre());
	// One box unit in x, measured on the screen. Multiples of it move by box units whatever the
	// zoom, so the first drag of five takes the centre from -16 to -11.
	const Eigen::Vector2d pixelStep = onScreen(box.centre() + Eigen::Vector3d(1.0, 0.0, 0.0)) - start;
	frameGrabbingEditorSend(editor.view(), QEvent::MouseButtonPress, start);
	frameGrabbingEditorSend(editor.view(), QEvent::MouseMove, start + Eigen::Vector2d(5.0 * pixelStep.x(), 0.0));
	frameGrabbingEditorSend(editor.view(), QEvent::MouseButtonRelease, start + Eigen::Vector2d(5.0 * pixelStep.x(), 0.0));
	EXPECT_NEAR(box.centre().x(), -11.0, 1e-6);
	EXPECT_NEAR(box.size().x(), 24.0, 1e-6);
	// Drag the right edge 4 pixels further right: only the right side moves.
	const Eigen::Vector2d edge = onScreen(box.centre() + Eigen::Vector3d(12.0, 0.0, 0.0));
	frameGrabbingEditorSend(editor.view(), QEvent::MouseButtonPress, edge);
	frameGrabbingEditorSend(editor.view(), QEvent::MouseMove, edge + Eigen::Vector2d(4.0 * pixelStep.x(), 0.0));
	frameGrabbingEditorSend(editor.view(), QEvent::MouseButtonRelease, edge + Eigen::Vector2d(4.0 * pixelStep.x(), 0.0));
	EXPECT_NEAR(box.size().x(), 28.0, 1e-6);
	EXPECT_NEAR(box.centre().x() - box.size().x() / 2, -23.0, 1e-6);

	// Hidden while the presets are not shown.
	editor.panel->onVisibleDataChanged(DataList());
	EXPECT_FALSE(editor.panel->boxAnnotation()->visible());
	editor.panel->onVisibleDataChanged(DataList({editor.set}));
	EXPECT_TRUE(editor.panel->boxAnnotation()->visible());
}

TEST_F(FrameGrabbingEditorTest, ExportRescalesTheDepthsAndTruncatesTheBox)
{
	FrameGrabbingEditorEditor editor;
	focus(*editor.set, 1);
	editor.panel->depthBox()->setValue(45.0);
	// A box left at a fractional position by a drag.
	editor.panel->boxAnnotation()->gl()->createMesh(Eigen::Vector3d(-26.3, -20.6, -0.5), Eigen::Vector3d(-2.5, -12.2, -0.5));
	// Twice the 1540 the presets start with, so the export doubles the depths: 40 to 80 and 45 to
	// 90. The names keep the old figures.
	editor.panel->newSpeedOfSoundBox()->setValue(3080.0);
	const int before = editor.window.dataModel().size();
	editor.panel->exportButton()->click();

	ASSERT_EQ(editor.window.dataModel().size(), before + 1);
	auto* exported = dynamic_cast<SharedImageSet*>(editor.window.dataModel().data().back());
	ASSERT_NE(exported, nullptr);
	EXPECT_EQ(exported->name(), "Presets - SoS 3080");
	EXPECT_TRUE(editor.window.dataModel().group(exported).empty());
	FrameGrabbingPresets presets;
	presets.load(exported);
	EXPECT_EQ(presets.presetNames(), (std::vector<std::string>{"Depth 40mm", "Depth 45mm"}));
	EXPECT_EQ(presets.depth(0), 80.0);
	EXPECT_EQ(presets.depth(1), 90.0);
	EXPECT_EQ(presets.speedOfSound(), 3080.0);
	EXPECT_EQ(presets.numTemplates(), 2);
	// Adding half the image, (32, 24), to the box gives 5.7 and 3.4 for this corner, and 29.5 and
	// 11.8 for the other. The fractions are cut off, where rounding would turn 5.7 into 6 and 11.8
	// into 12.
	EXPECT_EQ(presets.roi().topLeft, Eigen::Vector2i(5, 3));
	EXPECT_EQ(presets.roi().bottomRight, Eigen::Vector2i(29, 11));
	EXPECT_EQ(editor.panel->speedOfSoundLabel()->text(), "Current Speed of Sound: 1540m/s") << "the label keeps the old value";
	EXPECT_EQ(editor.algorithm->presets().speedOfSound(), 3080.0);
}

TEST_F(FrameGrabbingEditorTest, AFanDragIsStoredIntoTheFocusedPreset)
{
	FrameGrabbingEditorEditor editor;
	InteractiveFanAnnotation* fan = editor.panel->fanAnnotation();
	ASSERT_NE(fan, nullptr) << "the focused preset's fan is shown from the start";
	EXPECT_TRUE(fan->manipulator()->enabled());
	EXPECT_TRUE(fan->gl()->controlPointsShown());
	focus(*editor.set, 1);
	EXPECT_EQ(editor.panel->fanAnnotation(), fan) << "one fan follows the focus";
	ASSERT_NE(fan->gl()->geometry().asLinear(), nullptr);
	EXPECT_NEAR(fan->gl()->geometry().asLinear()->width(), 60.0, 1e-9) << "1 mm pixels";

	int changed = -1;
	// Connected after the focus change, so that the drag alone is seen; -1 cannot be taken for a
	// preset index.
	editor.algorithm->presets().presetChanged.connect([&](int i) { changed = i; });
	// What the fan's editor does during a drag: change the fan's copy, then tell its listeners.
	fan->gl()->geometry().asLinear()->setWidth(52.0);
	// The fan works on a copy, and this notification is what carries the changed width over to the
	// presets.
	fan->manipulator()->notifyListeners();
	EXPECT_EQ(changed, 1);
	const FrameGeometry* stored = editor.algorithm->presets().geometry(1);
	ASSERT_NE(stored, nullptr);
	ASSERT_NE(stored->asLinear(), nullptr);
	EXPECT_NEAR(stored->asLinear()->width(), 52.0, 1e-9);
	// A fan edit does not rename the preset, unlike an edit of the depth.
	EXPECT_EQ(editor.algorithm->presets().name(1), "Depth 60mm");
	EXPECT_NEAR(editor.algorithm->presets().geometry(0)->asLinear()->width(), 40.0, 1e-9) << "the other preset keeps its fan";

	editor.panel->onVisibleDataChanged(DataList());
	EXPECT_FALSE(fan->visible());
}
