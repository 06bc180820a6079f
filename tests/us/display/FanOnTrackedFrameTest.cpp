// The fans that panels draw over the frame view, on a recording imported as
// a user imports one: its frames stand at tracked poses, not at the identity.
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/DataList.h"
#include "tests/sdk/gui/ViewFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/ImportedRecording.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryPropertiesController.h"
#include "us/display/GeometryDetectionController.h"
#include "us/display/GlFanGeometry.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/ProcessUltrasoundClipController.h"
#include "us/display/ProcessUltrasoundController.h"
#include "us/display/SweepProperties.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "us/processing/GeometryDetectionAlgorithm.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QMouseEvent>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// The demo's probe over its phantom, ten frames, written as a sequence
/// metafile and imported with the probe's calibration and fan, once.
const UltrasoundSweep& importedRecording()
{
	static const std::unique_ptr<UltrasoundSweep> sweep = [] {
		Talvoren::Test::TemporaryDirectory folder;
		Tools::FreehandRecording::Settings settings;
		settings.frames = 10;
		std::string error;
		auto imported = Talvoren::Test::importRecording(Tools::FreehandRecording(settings), folder / "recording.mha", &error);
		EXPECT_NE(imported, nullptr) << error;
		return imported;
	}();
	return *sweep;
}

std::unique_ptr<UltrasoundSweep> copyOf(const UltrasoundSweep& sweep)
{
	return sweep.clone();
}

/// One of the panels that draw a fan over the frame view, open on a sweep.
struct FanPanel
{
	virtual ~FanPanel() = default;
	/// The fan drawn in the frame view.
	virtual GlFanGeometry* fan() = 0;
	/// The geometry the panel edits, in millimetres.
	virtual std::unique_ptr<FrameGeometry> geometry() = 0;
	virtual bool editable() const { return true; }
};

struct FanOnTrackedFrameCase
{
	const char* name;
	std::function<std::unique_ptr<FanPanel>(PlainMainWindow&, UltrasoundSweep&)> open;
};

struct GeometryPropertiesPanel : FanPanel
{
	GeometryPropertiesPanel(PlainMainWindow& window, UltrasoundSweep& sweep)
	    : sweep(sweep)
	{
		panel = dynamic_cast<FrameGeometryPropertiesController*>(
		    window.addAlgorithm(std::make_unique<FrameGeometryPropertiesAlgorithm>(std::vector<SharedImageSet*>{&sweep})));
	}
	GlFanGeometry* fan() override { return panel && panel->interactiveAnnotation() ? panel->interactiveAnnotation()->gl() : nullptr; }
	std::unique_ptr<FrameGeometry> geometry() override { return sweep.frameGeometry(CoordinateSystem::Image); }
	UltrasoundSweep& sweep;
	FrameGeometryPropertiesController* panel = nullptr;
};

struct SweepPropertiesFanTab : FanPanel
{
	SweepPropertiesFanTab(PlainMainWindow& window, UltrasoundSweep& sweep)
	    : sweep(sweep)
	{
		dialog = dynamic_cast<SweepProperties*>(window.addAlgorithm(std::make_unique<SweepPropertiesAlgorithm>(std::vector<UltrasoundSweep*>{&sweep})));
		if (dialog)
			dialog->tabWidget()->setCurrentWidget(dialog->fanTab());
	}
	GlFanGeometry* fan() override { return dialog && dialog->fanAnnotation() ? dialog->fanAnnotation()->gl() : nullptr; }
	std::unique_ptr<FrameGeometry> geometry() override { return sweep.frameGeometry(CoordinateSystem::Image); }
	UltrasoundSweep& sweep;
	SweepProperties* dialog = nullptr;
};

struct ClipProcessingPanel : FanPanel
{
	ClipProcessingPanel(PlainMainWindow& window, UltrasoundSweep& sweep)
	{
		Algorithm* created = nullptr;
		EXPECT_TRUE(ProcessUltrasoundClip::createCompatible(DataList({&sweep}), &created));
		std::unique_ptr<Algorithm> algorithm(created);
		clip = static_cast<ProcessUltrasoundClip*>(created);
		clip->setFactoryInfo({"US.ProcessUltrasoundClip", "Process Ultrasound Clip", DataList({&sweep})});
		// The processor starts on the sweep's own fan.
		clip->initGeometry();
		panel = dynamic_cast<ProcessUltrasoundClipController*>(window.addAlgorithm(std::move(algorithm)));
	}
	GlFanGeometry* fan() override
	{
		InteractiveFanAnnotation* annotation = panel ? panel->processingPanel()->fanAnnotation() : nullptr;
		return annotation ? annotation->gl() : nullptr;
	}
	std::unique_ptr<FrameGeometry> geometry() override { return clip->processor().frameGeometry()->convertTo(CoordinateSystem::Image); }
	ProcessUltrasoundClip* clip = nullptr;
	ProcessUltrasoundClipController* panel = nullptr;
};

struct FanOnTrackedFrameDetectionPanel : FanPanel
{
	FanOnTrackedFrameDetectionPanel(PlainMainWindow& window, UltrasoundSweep& sweep)
	{
		auto algorithm = std::make_unique<GeometryDetectionAlgorithm>(&sweep);
		algorithm->setFactoryInfo({"US.GeometryDetection", "Detect Geometry", DataList({&sweep})});
		detection = algorithm.get();
		panel = dynamic_cast<GeometryDetectionController*>(window.addAlgorithm(std::move(algorithm)));
		if (panel)
		{
			EXPECT_EQ(panel->compute(), Algorithm::Success);
		}
		// The outline follows the result once the computation has returned.
		QCoreApplication::processEvents();
	}
	GlFanGeometry* fan() override { return panel ? panel->fanOutline() : nullptr; }
	std::unique_ptr<FrameGeometry> geometry() override { return detection->geometry()->convertTo(CoordinateSystem::Image); }
	bool editable() const override { return false; }
	GeometryDetectionAlgorithm* detection = nullptr;
	GeometryDetectionController* panel = nullptr;
};

/// A panel open in a window on a sweep, its frame view drawn once.
struct Opened
{
	Opened(const FanOnTrackedFrameCase& c, std::unique_ptr<UltrasoundSweep> data)
	{
		sweep = static_cast<UltrasoundSweep*>(window.dataModel().add(std::move(data)));
		window.selectData(DataList({sweep}));
		panel = c.open(window, *sweep);
		picture = view().render(QSize(kSize, kSize));
	}
	~Opened() { panel.reset(); }

	GUI::ImageView2D& view() { return *window.display().view2D(0); }
	/// Where the fan draws a point of its own coordinates, in view pixels.
	Eigen::Vector2d screen(const Eigen::Vector3d& local)
	{
		const Eigen::Vector3d world = (panel->fan()->matrix() * local.homogeneous()).head<3>();
		return view().glView().viewState().project(world).head<2>();
	}
	/// How much more red than green the picture has around a view position:
	/// the fan is magenta, the frame grey.
	int magentaNear(const Eigen::Vector2d& at) const
	{
		int best = -255;
		for (int dy = -2; dy <= 2; ++dy)
			for (int dx = -2; dx <= 2; ++dx)
			{
				const QPoint p(int(std::floor(at.x())) + dx, int(std::floor(at.y())) + dy);
				if (picture.rect().contains(p))
					best = std::max(best, std::min(qRed(picture.pixel(p)), qBlue(picture.pixel(p))) - qGreen(picture.pixel(p)));
			}
		return best;
	}
	bool mouse(QEvent::Type type, const Eigen::Vector2d& at, Qt::MouseButton button, Qt::MouseButtons held)
	{
		QMouseEvent event(type, QPointF(at.x(), at.y()), QPointF(at.x(), at.y()), button, held, Qt::NoModifier);
		return view().dispatchEvent(&event);
	}
	/// Drags the fan's deepest edge at its middle `pixels` frame pixels deeper.
	void dragFarEdge(double pixels)
	{
		const FrameGeometry::Fan& fan = panel->fan()->fan();
		const std::vector<Eigen::Vector3d>* deepest = nullptr;
		for (const auto& edge : fan.edges)
			if (!edge.points.empty() && (!deepest || edge.points[edge.points.size() / 2].y() > (*deepest)[deepest->size() / 2].y()))
				deepest = &edge.points;
		ASSERT_NE(deepest, nullptr);
		const Eigen::Vector3d from = (*deepest)[deepest->size() / 2];
		const double spacing = panel->fan()->imgDesc().spacing().y();
		mouse(QEvent::MouseMove, screen(from), Qt::NoButton, Qt::NoButton);
		ASSERT_TRUE(mouse(QEvent::MouseButtonPress, screen(from), Qt::LeftButton, Qt::LeftButton)) << "the far edge was not picked";
		for (int step = 1; step <= 4; ++step)
			mouse(QEvent::MouseMove, screen(from + Eigen::Vector3d(0.0, spacing * pixels * step / 4.0, 0.0)), Qt::NoButton, Qt::LeftButton);
		mouse(QEvent::MouseButtonRelease, screen(from + Eigen::Vector3d(0.0, spacing * pixels, 0.0)), Qt::LeftButton, Qt::NoButton);
	}

	static constexpr int kSize = 320;
	US::Test::RegisteredPanels panels;
	PlainMainWindow window;
	UltrasoundSweep* sweep = nullptr;
	std::unique_ptr<FanPanel> panel;
	QImage picture;
};

::testing::AssertionResult sameFan(const FrameGeometry& a, const FrameGeometry& b)
{
	const Geometry::AlignedBox ba = a.bounds(), bb = b.bounds();
	if (typeid(a) == typeid(b) && (ba.lowerCorner() - bb.lowerCorner()).norm() < 1e-6 && (ba.upperCorner() - bb.upperCorner()).norm() < 1e-6 &&
	    (a.offset() - b.offset()).norm() < 1e-6)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "fan from (" << ba.lowerCorner().transpose() << ") to (" << ba.upperCorner().transpose() << ") against ("
	                                     << bb.lowerCorner().transpose() << ") to (" << bb.upperCorner().transpose() << ")";
}

const FanOnTrackedFrameCase kPanels[] = {
    {"frame geometry properties", [](PlainMainWindow& w, UltrasoundSweep& s) { return std::make_unique<GeometryPropertiesPanel>(w, s); }},
    {"fan tab of the sweep properties", [](PlainMainWindow& w, UltrasoundSweep& s) { return std::make_unique<SweepPropertiesFanTab>(w, s); }},
    {"clip processing", [](PlainMainWindow& w, UltrasoundSweep& s) { return std::make_unique<ClipProcessingPanel>(w, s); }},
    {"geometry detection", [](PlainMainWindow& w, UltrasoundSweep& s) { return std::make_unique<FanOnTrackedFrameDetectionPanel>(w, s); }},
};

}    // namespace

using FanOnTrackedFrameTest = Talvoren::Test::ViewFixture;

// Every panel draws its fan on the focus frame, where the frame view shows
// it: the fan's corners and edges over the frame, following the focus; and a
// drag of the far edge changes the fan as the same drag does on frames at
// the identity.
TEST_F(FanOnTrackedFrameTest, FansLieOnTheTrackedFocusFrameAndDragAsOnAnUntrackedOne)
{
	const UltrasoundSweep& recording = importedRecording();
	ASSERT_GT(recording.size(), 4);
	ASSERT_FALSE(recording.matrix(-1).isApprox(Eigen::Matrix4d::Identity(), 1e-3)) << "the recording is not tracked";
	for (const FanOnTrackedFrameCase& c : kPanels)
	{
		SCOPED_TRACE(c.name);
		Opened tracked(c, copyOf(recording));
		ASSERT_NE(tracked.panel->fan(), nullptr);
		EXPECT_TRUE(tracked.panel->fan()->matrix().isApprox(tracked.sweep->matrix(-1), 1e-9)) << "the fan is not on the focus frame";

		// Drawn where the geometry says: every edge at its ends and middle,
		// and the handles of an editable fan.
		const FrameGeometry::Fan& fan = tracked.panel->fan()->fan();
		std::vector<Eigen::Vector3d> drawn;
		for (const auto& edge : fan.edges)
			if (edge.points.size() >= 2)
				drawn.insert(drawn.end(), {edge.points.front(), edge.points[edge.points.size() / 2], edge.points.back()});
		if (tracked.panel->editable())
			for (const auto& point : fan.controlPoints)
				drawn.push_back(point.position);
		ASSERT_FALSE(drawn.empty());
		for (const Eigen::Vector3d& local : drawn)
		{
			const Eigen::Vector2d at = tracked.screen(local);
			EXPECT_TRUE(tracked.picture.rect().contains(QPoint(int(at.x()), int(at.y())))) << "off the view at " << at.transpose();
			EXPECT_GT(tracked.magentaNear(at), 60) << "no fan at (" << local.transpose() << ") mm, drawn at " << at.transpose();
		}

		// The focus moves: the fan goes with it.
		Selection selection = tracked.sweep->selection();
		selection.setFocus(tracked.sweep->size() - 1);
		tracked.sweep->setSelection(selection);
		EXPECT_TRUE(tracked.panel->fan()->matrix().isApprox(tracked.sweep->matrix(-1), 1e-9)) << "the fan stayed on the previous frame";
		selection.setFocus(0);
		tracked.sweep->setSelection(selection);
		tracked.picture = tracked.view().render(QSize(Opened::kSize, Opened::kSize));

		if (!tracked.panel->editable())
			continue;
		std::unique_ptr<UltrasoundSweep> still = copyOf(recording);
		still->setMatrixToWorld(Eigen::Matrix4d::Identity());
		Opened untracked(c, std::move(still));
		ASSERT_TRUE(untracked.sweep->matrix(-1).isApprox(Eigen::Matrix4d::Identity(), 1e-9));
		const std::unique_ptr<FrameGeometry> before = tracked.panel->geometry();
		untracked.dragFarEdge(12.0);
		tracked.dragFarEdge(12.0);
		const std::unique_ptr<FrameGeometry> after = tracked.panel->geometry();
		EXPECT_GT(after->bounds().upperCorner().y() - before->bounds().upperCorner().y(), 1.0) << "the drag changed nothing";
		EXPECT_TRUE(sameFan(*after, *untracked.panel->geometry()));
	}
}
