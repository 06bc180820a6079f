#pragma once
// The "Sweep Display" panel in a plain main window on an offscreen display,
// for the panel's tests.
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/FanGeometries.h"
#include "tests/us/display/SweepDisplayTestSupport.h"

#include "sdk/core/Pose.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/Selection.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/display/LinkedSweepInteractionView2D.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/settings/USPluginSettings.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QKeyEvent>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>
#include <vector>

namespace Talvoren::US::Test {

/// Matrices equal within `tolerance` in every entry.
inline ::testing::AssertionResult sameMatrix(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected, double tolerance = 1e-9)
{
	if (((actual - expected).cwiseAbs().array() <= tolerance).all())
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "\n" << actual << "\nexpected\n" << expected;
}

/// A 20-frame sweep of 80 × 80 pixels of 0.5 mm with a convex fan (apex
/// 10 mm above the probe tip), frames 1 mm apart along world z and turned
/// about z so that no frame pose is an axis-aligned one.
inline std::unique_ptr<UltrasoundSweep> convexSweep(int frames = 20, bool linear = false)
{
	const Eigen::Matrix4d turn = Pose::eulerToMat(Eigen::Vector3d(10, -4, 30), Eigen::Vector3d(0, 0, 25));
	auto sweep = makeSweep(frames, 80, 80, 0.5, [](int f, int x, int y) { return (x * 3 + y * 5 + f * 7) % 251; },
	                       [&](int f) { return Eigen::Matrix4d(turn * translation(0, 0, f)); });
	if (linear)
		sweep->setFrameGeometry(*linearFan());
	else
		sweep->setFrameGeometry(*convexFan());
	sweep->setSelection(Selection::fromAll(frames));
	return sweep;
}

/// The demo's phantom recording (10 frames) as a sweep with the probe's fan;
/// the frames are rendered once per test program.
inline std::unique_ptr<UltrasoundSweep> phantomSweep()
{
	struct Recording
	{
		int width = 0, height = 0;
		double spacing = 0.0;
		std::vector<std::vector<std::uint8_t>> pixels;
		std::vector<Eigen::Matrix4d> poses;
		std::unique_ptr<FrameGeometry> geometry;
	};
	static const Recording recorded = [] {
		Tools::FreehandRecording::Settings settings;
		settings.frames = 10;
		const Tools::FreehandRecording recording(settings);
		Recording r;
		r.width = recording.probe().width();
		r.height = recording.probe().height();
		r.spacing = recording.probe().pixelSpacing();
		r.geometry = recording.probe().frameGeometry();
		for (int f = 0; f < recording.frames(); ++f)
		{
			r.pixels.push_back(recording.renderFrame(f));
			r.poses.push_back(recording.imageToWorld(f));
		}
		return r;
	}();
	auto sweep = makeSweep(
	    int(recorded.poses.size()), recorded.width, recorded.height, recorded.spacing,
	    [&](int f, int x, int y) { return recorded.pixels[size_t(f)][size_t(y) * size_t(recorded.width) + size_t(x)]; },
	    [&](int f) { return recorded.poses[size_t(f)]; });
	sweep->setFrameGeometry(*recorded.geometry);
	sweep->setSelection(Selection::fromAll(sweep->size()));
	return sweep;
}

/// A live sweep of `capacity` frames holding the first `count` frames of `source`.
inline std::unique_ptr<UltrasoundSweepRingBuffer> liveSweep(const UltrasoundSweep& source, int capacity, int count)
{
	auto live = std::make_unique<UltrasoundSweepRingBuffer>(capacity);
	live->addTracking(std::make_unique<TrackingSequence>());
	for (int f = 0; f < count; ++f)
		live->insert(source.getShared(f), source.matrix(f));
	live->setFrameGeometry(*convexFan());
	live->setSelection(Selection::fromAll(live->size()));
	return live;
}

inline void setFocus(SharedImageSet& set, int focus)
{
	Selection selection = set.selection();
	selection.setFocus(focus);
	set.setSelection(selection);
}

inline QWheelEvent wheel(QPoint angle, QPoint pixels = {})
{
	return QWheelEvent(QPointF(10, 10), QPointF(10, 10), pixels, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
}

/// The panel in a plain main window whose data model holds the data; the
/// settings the panel reads are put back to their defaults first.
class SweepPanelTest : public SweepDisplayTest
{
protected:
	void SetUp() override
	{
		SweepDisplayTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		Talvoren::Test::guiApplication();
		{
			USPluginSettings settings;
			settings.mprLinkMode = 0;
			settings.enableScanlineScrolling = true;
			settings.rulerOnRightSide = false;
		}
		window = std::make_unique<PlainMainWindow>();
	}
	void TearDown() override
	{
		window.reset();
		SweepDisplayTest::TearDown();
	}

	template <typename T>
	T* add(std::unique_ptr<T> data)
	{
		T* raw = data.get();
		window->dataModel().add(std::move(data));
		return raw;
	}

	/// Opens the panel on the data, which the first view group then shows.
	SweepDisplayDataController& open(const std::vector<Data*>& data)
	{
		panel = new SweepDisplayDataController(DataList(data));
		window->addController(panel, panel->title());
		panel->init();
		window->selectData(DataList(data));
		return *panel;
	}

	/// Opens the panel on a sweep the data model takes over.
	void openOn(std::unique_ptr<UltrasoundSweep> s)
	{
		sweep = add(std::move(s));
		open({sweep});
	}

	GUI::DisplayWidgetMulti& display() { return window->display(); }
	std::vector<GUI::ImageView2D*> mpr(int group = 0) { return display().viewGroup(group)->mprViews(); }
	Eigen::Matrix4d matrixOf(int view, int group = 0) { return mpr(group)[size_t(view)]->sliceView().matrix(); }

	std::unique_ptr<PlainMainWindow> window;
	SweepDisplayDataController* panel = nullptr;
	UltrasoundSweep* sweep = nullptr;
};

}    // namespace Talvoren::US::Test
