// The frame processing panel edits a processor while a second thread pushes
// the demo's grabbed clip through it: the processor's notifications from
// that thread reach the panel's slots only on the GUI thread, and the panel
// ends showing what the processor holds.

#include "sdk/core/Log.h"
#include "sdk/gui/PlainMainWindow.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/cleaning/GrabbedClipSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/ProcessUltrasoundController.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Talvoren::US {
namespace {

constexpr int framesToPush = 200;

TEST(ProcessUltrasoundPanelConcurrency, ThePanelEditsWhileAnotherThreadPushesTheGrabbedClip)
{
	Talvoren::Test::guiApplication();
	const UltrasoundSweep& clip = US::Test::grabbedSweep();
	ASSERT_GT(clip.size(), 0);
	ProcessUltrasound processor;
	const Properties settings = US::Test::grabbedClip().processing();
	ASSERT_NE(settings.subProperties("processing"), nullptr);
	processor.configure(settings.subProperties("processing"));
	processor.updateParameters([](ProcessUltrasoundParameters& p) { p.applyMask = false; });
	ASSERT_TRUE(processor.frameGeometry()) << "the settings carry the fan";

	US::Test::RegisteredPanels panels;
	PlainMainWindow window;
	auto* panel = new ProcessUltrasoundController(&processor);
	window.addController(panel, panel->title());
	panel->init();
	panel->showButtonLinkDepth(true);
	auto* crop = panel->findChild<QCheckBox*>("checkBox_applyCrop");
	auto* mask = panel->findChild<QCheckBox*>("checkBox_applyMask");
	auto* extra = panel->findChild<QCheckBox*>("checkBox_extraCrop");
	auto* left = panel->findChild<QSpinBox*>("spinBox_marginLeft");
	auto* threshold = panel->findChild<QSpinBox*>("spinBox_colorRemovalThreshold");
	auto* inpaint = panel->findChild<QCheckBox*>("checkBox_inpaint");
	auto* depth = panel->findChild<QDoubleSpinBox*>("doubleSpinBoxDepth");
	auto* duplicates = panel->findChild<QCheckBox*>("checkBox_duplicateFrames");
	ASSERT_TRUE(crop && mask && extra && left && threshold && inpaint && depth && duplicates);

	Log::CaptureSink log(Log::Error);
	std::atomic<int> pushed{0};
	std::atomic<int> processed{0};
	std::thread grabber([&] {
		for (int i = 0; i < framesToPush; ++i)
		{
			if (processor.processFrame(*clip.mem(i % clip.size())))
				++processed;
			++pushed;
		}
	});

	// Edits at a pace the frames keep up with, each through the widgets or
	// the outline as a user would make it.
	int round = 0;
	int nextEdit = 0;
	while (pushed.load() < framesToPush)
	{
		if (pushed.load() >= nextEdit)
		{
			nextEdit += 5;
			switch (round++ % 9)
			{
			case 0:
				crop->setChecked(!crop->isChecked());
				break;
			case 1:
				// Masking stays off: it draws its mask on the GPU, which is not
				// what this test is about and is slow under the sanitizers.
				panel->findChild<QCheckBox*>("checkBox_applyDepth")->setChecked(!panel->findChild<QCheckBox*>("checkBox_applyDepth")->isChecked());
				break;
			case 2:
				if (crop->isChecked())
				{
					extra->setChecked(true);
					left->setValue(round % 7);
				}
				break;
			case 3:
				threshold->setValue(round % 2 == 0 ? 0 : 18);
				inpaint->setChecked(threshold->value() > 0);
				break;
			case 4:
				depth->setValue(30.0 + round % 20);
				break;
			case 5:
				if (InteractiveFanAnnotation* fan = panel->fanAnnotation())
				{
					fan->gl()->geometry().setDepth(fan->gl()->geometry().depth() * (round % 2 == 0 ? 0.95 : 1.05));
					fan->manipulator()->notifyListeners();
				}
				break;
			case 6:
				panel->geometryEditor()->setFrameGeometry(*processor.frameGeometry());
				break;
			case 7:
				duplicates->setChecked(!duplicates->isChecked());
				break;
			default:
				panel->setShowFanGeometry(round % 2 == 0);
				break;
			}
		}
		QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
	}
	grabber.join();
	for (int i = 0; i < 20; ++i)
		QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

	EXPECT_GT(processed.load(), 0);
	EXPECT_EQ(log.entries(Log::Error, "US.ProcessUltrasoundController").size(), 0u) << "no slot ran off the GUI thread";
	// The panel shows the processor's final state.
	const ProcessUltrasoundParameters p = processor.parameters();
	EXPECT_EQ(crop->isChecked(), p.applyCrop);
	EXPECT_EQ(mask->isChecked(), p.applyMask);
	EXPECT_EQ(threshold->value(), p.removeColorThreshold);
	EXPECT_NEAR(depth->value(), p.depth, 0.005);
	EXPECT_EQ(panel->geometryEditor()->isEnabled(), !p.applyCrop && !p.applyMask && !p.applyDepth);
	EXPECT_EQ(duplicates->isChecked(), processor.getRemoveDuplicates() != nullptr);
	window.removeController(panel);
}

}    // namespace
}    // namespace Talvoren::US
