// The frame processing panel in an application window, on a processor
// whose fan is a 400 x 300 pixel rectangle in 640 x 480 frames: what each
// widget writes, what the panel shows of the processor, the fan outline and
// the depth link.

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/ViewFixture.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/ProcessUltrasoundController.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Colour frames of 640 x 480 pixels at 0.2 mm, that is 128 x 96 mm. The panel's limits and the
// conversions between pixels and millimetres in the cases rest on these numbers.
ImageDescriptor frameDescriptor()
{
	ImageDescriptor d(UByte, 640, 480, 1, 3);
	d.setSpacing(Eigen::Vector3d(0.2, 0.2, 1.0), true);
	return d;
}

/// A rectangle whose bounding box is 400 x 300 pixels, from row 89.5 down,
/// on the editor's pixel grid.
std::unique_ptr<FrameGeometry> processUltrasoundControllerBoxFan(double depth = 300.0)
{
	// The position is the middle of the top edge, so the columns run from 319.5 - 200 = 119.5 to
	// 519.5, and at the default depth the rows run from 89.5 to 389.5.
	return FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, frameDescriptor(), Eigen::Vector2d(319.5, 89.5), 400.0, depth, 0.0, true);
}

// Takes a fan in pixels or millimetres alike, since it converts first. The default box of 300
// pixels gives 300 * 0.2 = 60 mm.
double depthInMm(const FrameGeometry& g) { return g.convertTo(CoordinateSystem::Image)->depth(); }

// A processor with its panel shown in a window, built anew for each case so that no setting
// carries over. Helpers reach the widgets by object name, and the processor can be changed either
// through them or directly.
struct ProcessUltrasoundControllerPanel
{
	ProcessUltrasoundControllerPanel()
	{
		// Set before the panel is created, so the panel finds a fan when it starts and can show
		// its outline.
		processor.updateGeometry(processUltrasoundControllerBoxFan(), -1.0);
		panel = new ProcessUltrasoundController(&processor);
		window.addController(panel, panel->title());
		// Called once the window has the panel, because the outline goes into that window's views.
		panel->init();
	}
	// Runs before the members are destroyed, so the panel leaves while its window and processor
	// both still exist.
	~ProcessUltrasoundControllerPanel() { window.removeController(panel); }

	// A missing widget is recorded as a failure under its name and null is returned, so the
	// calling case does not stop by itself.
	template <typename T>
	T* widget(const char* name)
	{
		T* w = panel->findChild<T*>(name);
		EXPECT_NE(w, nullptr) << name;
		return w;
	}
	QCheckBox* check(const char* name) { return widget<QCheckBox>(name); }
	QSpinBox* spin(const char* name) { return widget<QSpinBox>(name); }
	QDoubleSpinBox* depthField() { return widget<QDoubleSpinBox>("doubleSpinBoxDepth"); }
	ProcessUltrasoundParameters parameters() const { return processor.parameters(); }
	bool outlineInFirstView()
	{
		const auto& objects = window.display().view2D(0)->glView().objects();
		return panel->fanAnnotation() && std::find(objects.begin(), objects.end(), panel->fanAnnotation()) != objects.end();
	}
	// Locking has two sides, the manipulator that reacts to the mouse and the control points that
	// are drawn; both must be on to count as interactive. Needs an outline to exist.
	bool outlineInteractive() { return panel->fanAnnotation()->manipulator()->enabled() && panel->fanAnnotation()->gl()->controlPointsShown(); }
	// Changes the processor without touching the widgets, to see the panel follow from the
	// processor's side.
	void setParameters(const std::function<void(ProcessUltrasoundParameters&)>& f) { processor.updateParameters(f); }
	/// The outline dragged to a fan of that depth (pixels), as the manipulator reports it.
	void drag(double depth)
	{
		auto& fan = panel->fanAnnotation()->gl()->geometry();
		// The outline's fan is in millimetres, so the pixel depth is converted first: 250 pixels
		// become 50 mm.
		fan.setDepth(depthInMm(*processUltrasoundControllerBoxFan(depth)));
		// Changing the geometry alone tells no one; the panel learns of a drag from this
		// notification.
		panel->fanAnnotation()->manipulator()->notifyListeners();
	}

	// The order matters: the panel factory and the processor come before the window, so they are
	// destroyed after it.
	US::Test::RegisteredPanels panels;
	ProcessUltrasound processor;
	PlainMainWindow window;
	ProcessUltrasoundController* panel = nullptr;
};

// One named scenario. An ASSERT that fails inside run leaves just that function, and the remaining
// cases still get their turn.
struct ProcessUltrasoundControllerCase
{
	const char* name;
	std::function<void(ProcessUltrasoundControllerPanel&)> run;
};

// Each entry gets its own fresh panel, so the entries do not depend on their order.
const ProcessUltrasoundControllerCase cases[] = {
	{"crop locks the editor and the outline; clearing crop, mask and depth unlocks both",
	 [](ProcessUltrasoundControllerPanel& p) {
		 ASSERT_TRUE(p.outlineInFirstView());
		 EXPECT_TRUE(p.outlineInteractive());
		 EXPECT_TRUE(p.panel->geometryEditor()->isEnabled());
		 p.check("checkBox_applyCrop")->setChecked(true);
		 EXPECT_TRUE(p.parameters().applyCrop);
		 EXPECT_FALSE(p.panel->geometryEditor()->isEnabled());
		 EXPECT_EQ(p.panel->geometryEditor()->toolTip(), "Can't edit FrameGeometry while cropping, masking, or depth is set");
		 EXPECT_FALSE(p.outlineInteractive());
		 // Mask and depth go on before crop goes off, so at least one of the three locks is held
		 // until the last one is cleared.
		 p.check("checkBox_applyMask")->setChecked(true);
		 p.check("checkBox_applyDepth")->setChecked(true);
		 p.check("checkBox_applyCrop")->setChecked(false);
		 p.check("checkBox_applyMask")->setChecked(false);
		 EXPECT_FALSE(p.panel->geometryEditor()->isEnabled()) << "depth is still set";
		 p.check("checkBox_applyDepth")->setChecked(false);
		 EXPECT_TRUE(p.panel->geometryEditor()->isEnabled());
		 EXPECT_TRUE(p.panel->geometryEditor()->toolTip().isEmpty());
		 EXPECT_TRUE(p.outlineInteractive());
	 }},
	{"clearing crop zeroes and hides the margins",
	 [](ProcessUltrasoundControllerPanel& p) {
		 p.check("checkBox_applyCrop")->setChecked(true);
		 // Shows the margin fields, which stay hidden until extra cropping is asked for.
		 p.check("checkBox_extraCrop")->setChecked(true);
		 EXPECT_FALSE(p.widget<QWidget>("widget_margins")->isHidden());
		 p.spin("spinBox_marginLeft")->setValue(5);
		 p.spin("spinBox_marginRight")->setValue(5);
		 p.spin("spinBox_marginTop")->setValue(10);
		 p.spin("spinBox_marginBottom")->setValue(10);
		 // The components are left, right, top and bottom, in this order.
		 EXPECT_EQ(p.parameters().extraCrop, Eigen::Vector4i(5, 5, 10, 10));
		 p.check("checkBox_applyCrop")->setChecked(false);
		 // Margins left over from an earlier crop would come back unseen with the next one, so the
		 // parameters, the fields and the box are all reset.
		 EXPECT_EQ(p.parameters().extraCrop, Eigen::Vector4i::Zero());
		 EXPECT_TRUE(p.widget<QWidget>("widget_margins")->isHidden());
		 EXPECT_FALSE(p.check("checkBox_extraCrop")->isChecked());
		 EXPECT_TRUE(p.check("checkBox_extraCrop")->isHidden());
		 EXPECT_EQ(p.spin("spinBox_marginTop")->value(), 0);
	 }},
	{"threshold 0 disables inpainting, 1 enables it",
	 [](ProcessUltrasoundControllerPanel& p) {
		 // Inpainting fills what colour removal takes out, and with the threshold at its initial 0
		 // nothing is removed.
		 EXPECT_FALSE(p.check("checkBox_inpaint")->isEnabled());
		 p.spin("spinBox_colorRemovalThreshold")->setValue(1);
		 EXPECT_EQ(p.parameters().removeColorThreshold, 1);
		 EXPECT_TRUE(p.check("checkBox_inpaint")->isEnabled());
		 p.spin("spinBox_colorRemovalThreshold")->setValue(0);
		 EXPECT_FALSE(p.check("checkBox_inpaint")->isEnabled());
	 }},
	{"relative margins are limited by the fan's box and the opposite margin",
	 [](ProcessUltrasoundControllerPanel& p) {
		 const Eigen::Vector3d extent = processUltrasoundControllerBoxFan()->bounds().extent();
		 // The limits below are worked out from this box, so its size is made certain first.
		 ASSERT_NEAR(extent.x(), 400.0, 1e-6);
		 ASSERT_NEAR(extent.y(), 300.0, 1e-6);
		 p.setParameters([](ProcessUltrasoundParameters& q) {
			 q.applyCrop = true;
			 q.extraCrop = Eigen::Vector4i(0, 10, 0, 0);
		 });
		 // The limit is the box extent less the opposite margin less 2: 400 - 10 - 2 = 388 on the
		 // left, and 400 - 0 - 2 = 398 on the right.
		 EXPECT_EQ(p.spin("spinBox_marginLeft")->maximum(), 388);
		 EXPECT_EQ(p.spin("spinBox_marginRight")->maximum(), 398);
		 EXPECT_TRUE(p.check("checkBox_extraCrop")->isChecked()) << "a margin in use shows the margins";
		 EXPECT_FALSE(p.widget<QWidget>("widget_margins")->isHidden());
		 p.setParameters([](ProcessUltrasoundParameters& q) { q.extraCrop = Eigen::Vector4i(0, 10, 0, 299); });
		 // Here 300 - 299 - 2 = -1, which is held at 0 so that the field never gets a negative
		 // maximum.
		 EXPECT_EQ(p.spin("spinBox_marginTop")->maximum(), 0);
	 }},
	{"absolute margins are limited by the frame",
	 [](ProcessUltrasoundControllerPanel& p) {
		 p.check("checkBox_applyCrop")->setChecked(true);
		 p.check("checkBox_extraCrop")->setChecked(true);
		 p.check("checkBox_extraCropAbsolute")->setChecked(true);
		 EXPECT_TRUE(p.parameters().extraCropAbsolute);
		 // Absolute margins are measured in the whole frame, so the limits are its full width and
		 // height, whatever the fan's box is.
		 EXPECT_EQ(p.spin("spinBox_marginLeft")->maximum(), 640);
		 EXPECT_EQ(p.spin("spinBox_marginRight")->maximum(), 640);
		 EXPECT_EQ(p.spin("spinBox_marginTop")->maximum(), 480);
		 EXPECT_EQ(p.spin("spinBox_marginBottom")->maximum(), 480);
	 }},
	{"the depth link stays off at depth 0",
	 [](ProcessUltrasoundControllerPanel& p) {
		 p.panel->showButtonLinkDepth(true);
		 QPushButton* link = p.panel->linkDepthButton();
		 ASSERT_NE(link, nullptr);
		 EXPECT_EQ(link->objectName(), "linkDepth");
		 // The depth parameter is still 0, so the ratio to the fan's depth would be 0 and could
		 // not be used to get from one to the other. The click is undone and the factor keeps its
		 // neutral 1.
		 link->click();
		 EXPECT_FALSE(link->isChecked());
		 EXPECT_EQ(p.panel->depthLinkFactor(), 1.0);
		 p.panel->showButtonLinkDepth(false);
		 EXPECT_EQ(p.panel->linkDepthButton(), nullptr);
		 // The button must be gone from the panel at once, not merely hidden.
		 EXPECT_EQ(p.panel->findChild<QPushButton*>("linkDepth"), nullptr);
	 }},
	{"the depth link stays off while the fan has no depth",
	 [](ProcessUltrasoundControllerPanel& p) {
		 p.panel->showButtonLinkDepth(true);
		 p.depthField()->setValue(40.0);
		 // The other way round: a depth of 40 over a fan depth of 0 has no ratio, so linking is
		 // refused as well.
		 p.processor.updateGeometry(processUltrasoundControllerBoxFan(0.0), -1.0);
		 p.panel->linkDepthButton()->click();
		 EXPECT_FALSE(p.panel->linkDepthButton()->isChecked());
		 EXPECT_EQ(p.panel->depthLinkFactor(), 1.0);
	 }},
	{"visualization 0 shows the input geometry while cropping, 1 the processed one",
	 [](ProcessUltrasoundControllerPanel& p) {
		 TypedImage<unsigned char> frame(frameDescriptor());
		 frame.fill(90);
		 p.check("checkBox_applyCrop")->setChecked(true);
		 // The processed geometry comes from processing, so a frame has to go through with the
		 // crop on before the two fans differ.
		 p.processor.processFrame(frame);
		 const auto input = p.processor.frameGeometry();
		 const auto processed = p.processor.frameGeometryProcessed();
		 // The two fans lie in frames of different sizes.
		 ASSERT_EQ(input->imgDesc().dimensions(), Eigen::Vector3i(640, 480, 1));
		 ASSERT_NE(processed->imgDesc().dimensions(), input->imgDesc().dimensions()) << "the crop made smaller frames";
		 // The panel starts out showing the processed geometry, so the outline is in the smaller
		 // frame until the setting is changed.
		 EXPECT_EQ(p.panel->fanAnnotation()->gl()->imgDesc().dimensions(), processed->imgDesc().dimensions());
		 p.panel->setVisualization(ProcessUltrasoundController::InputGeometry);
		 // Called directly to have the outline rebuilt for the new setting, since the processor's
		 // own geometry has not changed.
		 p.panel->onFrameGeometryChanged();
		 EXPECT_EQ(p.panel->fanAnnotation()->gl()->imgDesc().dimensions(), input->imgDesc().dimensions());
		 EXPECT_TRUE(p.panel->fanAnnotation()->gl()->geometry().isSimilar(input->convertTo(CoordinateSystem::Image).get(), false, 1e-6));
	 }},
	{"a fan drag reaches the processor and keeps the depth parameter",
	 [](ProcessUltrasoundControllerPanel& p) {
		 p.depthField()->setValue(40.0);
		 p.drag(250.0);
		 EXPECT_TRUE(p.processor.frameGeometry()->isSimilar(processUltrasoundControllerBoxFan(250.0).get(), false, 1e-6));
		 // Without the link, the depth parameter and the fan are independent, so the drag changes
		 // the fan alone.
		 EXPECT_DOUBLE_EQ(p.parameters().depth, 40.0);
		 EXPECT_NEAR(p.panel->geometryEditor()->frameGeometry()->depth(), 250.0, 1e-9) << "the editor follows";
	 }},
	{"a linked depth and the fan move together at the ratio of the moment of linking",
	 [](ProcessUltrasoundControllerPanel& p) {
		 p.panel->showButtonLinkDepth(true);
		 const double fanDepth = depthInMm(*processUltrasoundControllerBoxFan());
		 p.depthField()->setValue(30.0);
		 p.panel->linkDepthButton()->click();
		 ASSERT_TRUE(p.panel->linkDepthButton()->isChecked());
		 // The fan is 60 mm deep, so linking at 30 mm gives a factor of 30 / 60 = 0.5.
		 const double factor = 30.0 / fanDepth;
		 EXPECT_NEAR(p.panel->depthLinkFactor(), factor, 1e-9);
		 p.depthField()->setValue(45.0);
		 // The editor keeps the fan on its pixel grid: within a pixel (0.2 mm).
		 EXPECT_NEAR(depthInMm(*p.processor.frameGeometry()), 45.0 / factor, 0.2);
		 EXPECT_DOUBLE_EQ(p.parameters().depth, 45.0);
		 p.drag(200.0);
		 // From the fan to the depth: 200 pixels are 40 mm, and 40 * 0.5 = 20 mm.
		 EXPECT_NEAR(p.depthField()->value(), depthInMm(*processUltrasoundControllerBoxFan(200.0)) * factor, 0.01);
		 EXPECT_NEAR(p.parameters().depth, depthInMm(*processUltrasoundControllerBoxFan(200.0)) * factor, 0.01);
		 // The new depth must not push the fan off the place it was dragged to; the two updates
		 // would otherwise chase each other.
		 EXPECT_NEAR(depthInMm(*p.processor.frameGeometry()), depthInMm(*processUltrasoundControllerBoxFan(200.0)), 0.2);
		 EXPECT_NEAR(p.panel->depthLinkFactor(), factor, 1e-9) << "the ratio stays";
		 p.panel->linkDepthButton()->click();
		 EXPECT_EQ(p.panel->depthLinkFactor(), 1.0);
	 }},
	{"the duplicate-removal panel comes with its title and goes again",
	 [](ProcessUltrasoundControllerPanel& p) {
		 // Ticking the box creates the duplicate remover in the processor as well as a panel for
		 // it.
		 p.check("checkBox_duplicateFrames")->setChecked(true);
		 ASSERT_NE(p.processor.getRemoveDuplicates(), nullptr);
		 auto* generic = dynamic_cast<DefaultAlgorithmController*>(p.panel->duplicateRemovalPanel());
		 ASSERT_NE(generic, nullptr);
		 ASSERT_NE(generic->getDecorator(), nullptr) << "shown by the window";
		 EXPECT_EQ(generic->getDecorator()->title(), "Remove Duplicate Frames");
		 // The panel updates live, so a button to start the computation has no use here.
		 EXPECT_TRUE(generic->computeButton()->isHidden());
		 EXPECT_TRUE(generic->liveUpdate());
		 // A QPointer turns null when its widget is destroyed, so the last check proves that the
		 // frame was deleted and not just hidden.
		 QPointer<QWidget> frame = generic->getDecorator();
		 p.check("checkBox_duplicateFrames")->setChecked(false);
		 EXPECT_EQ(p.processor.getRemoveDuplicates(), nullptr);
		 EXPECT_EQ(p.panel->duplicateRemovalPanel(), nullptr);
		 EXPECT_TRUE(frame.isNull());
	 }},
	{"hiding the outline takes it out of the view",
	 [](ProcessUltrasoundControllerPanel& p) {
		 p.check("checkBox_showOutline")->setChecked(false);
		 EXPECT_FALSE(p.outlineInFirstView());
		 p.check("checkBox_showOutline")->setChecked(true);
		 // The check box and setShowFanGeometry are separate switches, and the outline shows when
		 // both are on. Turning this one off leaves the user's tick as it was.
		 p.panel->setShowFanGeometry(false);
		 EXPECT_FALSE(p.outlineInFirstView());
		 EXPECT_TRUE(p.check("checkBox_showOutline")->isChecked());
		 p.panel->setShowFanGeometry(true);
		 EXPECT_TRUE(p.outlineInFirstView());
	 }},
};

}    // namespace

using ProcessUltrasoundControllerTest = Talvoren::Test::ViewFixture;

// The panel takes its fan from the processor at the start, with nothing set by hand.
TEST_F(ProcessUltrasoundControllerTest, StartsFromTheProcessor)
{
	ProcessUltrasoundControllerPanel p;
	EXPECT_EQ(p.panel->title(), "Process Ultrasound Sweep");
	EXPECT_TRUE(p.widget<QWidget>("widget_margins")->isHidden());
	EXPECT_TRUE(p.panel->geometryEditor()->frameGeometry()->isSimilar(processUltrasoundControllerBoxFan().get(), false, 1e-9));
	ASSERT_NE(p.panel->fanAnnotation(), nullptr);
	EXPECT_TRUE(p.outlineInFirstView());
	EXPECT_EQ(p.panel->visualization(), ProcessUltrasoundController::ProcessedGeometry);
}

TEST_F(ProcessUltrasoundControllerTest, Cases)
{
	for (const ProcessUltrasoundControllerCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Created before the panel, so errors logged while the panel is built count too. A case
		// passes only if no error was logged, besides its own checks.
		Log::CaptureSink log(Log::Error);
		ProcessUltrasoundControllerPanel p;
		c.run(p);
		EXPECT_EQ(log.count(Log::Error), 0u);
	}
}

// A null processor must leave a panel that can be added, initialised and removed, but not used.
TEST_F(ProcessUltrasoundControllerTest, WithoutAProcessorThePanelIsDisabled)
{
	PlainMainWindow window;
	auto* panel = new ProcessUltrasoundController(nullptr);
	window.addController(panel);
	panel->init();
	EXPECT_FALSE(panel->isEnabled());
	window.removeController(panel);
}
