/*
 * Drives the compounding panel headless through its child widgets, found by object name, and
 * checks what reaches the algorithm and the host. Synthetic sweeps of uniform grey frames go into
 * a real GlSweepCompounding, so a click on the compute button runs the compounding on the GPU.
 * RecordingHost stands in for the application and notes what is hidden, added, announced and
 * closed. A panel needs init() before its widgets are read, and the host must be set before a run
 * for its calls to be seen. Each test builds its own sweep, algorithm and panel; the outcomes
 * covered are success, refused input and cancellation.
 */
#include "us/compounding/SweepCompoundingController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gui/AlgorithmPanelHost.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Talvoren::US {
namespace {

// 20 frames of 32 x 32 pixels, 1 mm apart; without tracking the compounding
// refuses them.
std::unique_ptr<UltrasoundSweep> sweepCompoundingControllerMakeSweep(bool tracked, double y = 0.0)
{
	// The frames span 32 x 0.5 = 16 mm in x and y, so a second sweep at y = 40 lies clear of one
	// at y = 0.
	auto sweep = std::make_unique<UltrasoundSweep>();
	sweep->setName("Sweep A");
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor desc(5121, 32, 32, 1, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	// One grey value throughout: mixing neighbouring pixels or frames still gives 120, so a test
	// can recognise voxels filled from the sweep by that value.
	std::memset(image->pointer(), 120, desc.byteSize());
	auto frame = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
	for (int i = 0; i < 20; ++i)
	{
		// All 20 entries share one image; only the tracking matrices tell the frames apart in
		// space.
		sweep->add(frame);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(1, 3) = y;
		m(2, 3) = i;
		tracking->add(m);
	}
	// Untracked, the matrices built above are dropped on return and the sweep is left without any
	// tracking.
	if (tracked)
		sweep->addTracking(std::move(tracking));
	return sweep;
}

// The application's side: records what the panel asks of it.
class RecordingHost : public AlgorithmPanelHost
{
public:
	// The pointer is kept for comparing identity with the input sweep.
	void hideData(const Data& data, int viewFilter) override
	{
		hidden.push_back(&data);
		EXPECT_EQ(viewFilter, 0);
	}
	// The list comes by value and is not stored, so names and sizes are copied out here as text
	// for the checks that follow the run.
	void addData(OwningDataList data, const std::string& name, const std::string& group) override
	{
		added += data.size();
		EXPECT_TRUE(name.empty() && group.empty());
		for (Data* item : data)
		{
			names.push_back(item->name());
			// Builds the size text separately from the panel, so that comparing it with the status
			// message means something. The .4g format drops trailing zeros: a spacing of 1.0 reads
			// "1". Empty sets add a name but no size, so tests check the length of sizes before
			// they index it.
			if (auto* set = dynamic_cast<SharedImageSet*>(item); set && set->size() > 0)
				sizes.push_back(fmt::format("{} × {} × {} voxels of {:.4g} mm", set->get(0)->dimensions().x(), set->get(0)->dimensions().y(),
					set->get(0)->dimensions().z(), set->get(0)->spacing().x()));
		}
	}
	void showStatusMessage(const std::string& message, int) override { messages.push_back(message); }
	// Nothing is deleted here although the flag asks for it: the algorithm and the panel belong to
	// the test's stack.
	void closeAlgorithm(AlgorithmController&, bool deleteAlgorithm) override
	{
		++closed;
		EXPECT_TRUE(deleteAlgorithm);
	}

	std::vector<const Data*> hidden;
	std::vector<std::string> names;
	std::vector<std::string> sizes;
	std::vector<std::string> messages;
	int added = 0;
	int closed = 0;
};

// Shared setup for the panel tests: a GUI application together with the GL context, and a checked
// lookup of the panel's widgets.
class SweepCompoundingControllerTest : public Talvoren::Test::GlTest
{
protected:
	// Qt requires the application object before any widget is constructed, so it is made sure of
	// first.
	void SetUp() override
	{
		Talvoren::Test::guiApplication();
		GlTest::SetUp();
	}

	// Finds a widget by type and object name, so renaming one in the form breaks these tests. A
	// missing widget is recorded as a failure and null is returned, since the ASSERT macros can't
	// be used in a function that returns a value.
	template <typename W>
	static W* child(QWidget& panel, const char* name)
	{
		W* w = panel.findChild<W*>(name);
		EXPECT_TRUE(w) << name;
		return w;
	}

	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(SweepCompoundingControllerTest, FormAndMethodRows)
{
	auto sweep = sweepCompoundingControllerMakeSweep(true);
	GlSweepCompounding algorithm(*sweep);
	algorithm.setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", DataList{sweep.get()}});
	// The panel comes from the plugin's factory here, which also checks that the factory picks
	// this class for the algorithm; the other tests construct it directly.
	auto created = USAlgorithmControllerFactory().create(&algorithm);
	auto* panel = dynamic_cast<SweepCompoundingController*>(created.get());
	ASSERT_TRUE(panel);
	panel->init();
	EXPECT_EQ(panel->windowTitle(), "Freehand Ultrasound Compounding");
	EXPECT_EQ(panel->objectName(), "SweepCompoundingController");

	auto* boxes = child<QComboBox>(*panel, "comboBoxBoundingBox");
	ASSERT_EQ(boxes->count(), 4);
	EXPECT_EQ(boxes->itemText(3), "Minimal Fit");
	EXPECT_EQ(boxes->currentIndex(), 2);
	auto* method = child<QComboBox>(*panel, "comboBoxMethod");
	EXPECT_EQ(method->itemText(2), "GPU Backward");
	EXPECT_FALSE(child<QDoubleSpinBox>(*panel, "doubleSpinBoxSpacing")->isEnabled());

	auto* thicknessRow = child<QWidget>(*panel, "widgetFrameThickness");
	auto* backgroundRow = child<QWidget>(*panel, "widgetBackgroundIntensity");
	// isHidden() is asked rather than isVisible(), because the panel itself is never shown and
	// isVisible() would be false for every child. The thickness row must appear for index 2, GPU
	// Backward, and go away again for both other methods.
	EXPECT_TRUE(thicknessRow->isHidden());
	EXPECT_FALSE(backgroundRow->isHidden());
	method->setCurrentIndex(2);
	EXPECT_FALSE(thicknessRow->isHidden());
	method->setCurrentIndex(1);
	EXPECT_TRUE(thicknessRow->isHidden());
	method->setCurrentIndex(0);
	EXPECT_TRUE(thicknessRow->isHidden());

	auto* thicknessAuto = child<QCheckBox>(*panel, "checkBoxFrameThicknessAuto");
	auto* thickness = child<QDoubleSpinBox>(*panel, "doubleSpinBoxFrameThickness");
	EXPECT_FALSE(thickness->isEnabled());
	thicknessAuto->setChecked(false);
	EXPECT_TRUE(thickness->isEnabled());
	// One sweep: no choice of individual volumes.
	EXPECT_FALSE(panel->findChild<QCheckBox*>("checkBoxIndividualCompoundings"));
}

TEST_F(SweepCompoundingControllerTest, BlendingDistanceAndIndividualVolumes)
{
	auto first = sweepCompoundingControllerMakeSweep(true);
	auto second = sweepCompoundingControllerMakeSweep(true, 40.0);
	GlSweepCompounding algorithm(std::vector<UltrasoundSweep*>{first.get(), second.get()});
	algorithm.setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", DataList{first.get(), second.get()}});
	// Set before the panel exists, so the check after init() can tell a cleared distance from one
	// that was never given.
	algorithm.setMaximumBlendingDistance(3.0);
	SweepCompoundingController panel(&algorithm);
	panel.init();
	// The form starts unchecked, so opening the panel clears the distance.
	EXPECT_FALSE(algorithm.maximumBlendingDistance());

	auto* enabled = child<QCheckBox>(panel, "blendingEnabledCheck");
	auto* distance = child<QDoubleSpinBox>(panel, "blendingSpinBox");
	EXPECT_FALSE(distance->isEnabled());
	enabled->setChecked(true);
	EXPECT_TRUE(distance->isEnabled());
	// Ticking the box passes the spin box's initial value on at once, without an edit.
	EXPECT_EQ(algorithm.maximumBlendingDistance(), std::optional<double>(1.0));
	distance->setValue(2.5);
	EXPECT_EQ(algorithm.maximumBlendingDistance(), std::optional<double>(2.5));
	// Zero counts as no distance: the optional becomes empty even though the box is still ticked.
	distance->setValue(0.0);
	EXPECT_FALSE(algorithm.maximumBlendingDistance());
	distance->setValue(1.5);
	enabled->setChecked(false);
	EXPECT_FALSE(algorithm.maximumBlendingDistance());

	auto* individual = child<QCheckBox>(panel, "checkBoxIndividualCompoundings");
	ASSERT_TRUE(individual);
	EXPECT_EQ(individual->text(), "Reconstruct the sweeps into individual volumes");
	EXPECT_FALSE(individual->isChecked());
	individual->setChecked(true);
	EXPECT_TRUE(algorithm.individualCompoundings());
	// Unticked again first, because Qt signals a toggle only when the state changes; otherwise the
	// second setChecked(true) below would do nothing.
	individual->setChecked(false);
	SharedImageSet container;
	algorithm.setContainerImage(&container);
	Log::CaptureSink log;
	individual->setChecked(true);
	// The algorithm refuses and keeps its old value, so the flag is read from the algorithm and
	// not from the check box.
	EXPECT_FALSE(algorithm.individualCompoundings());
	EXPECT_TRUE(log.contains(Log::Error, "Can not enable individual compounding mode when a container image is set."));
}

TEST_F(SweepCompoundingControllerTest, SuccessHandsTheVolumeOnAndCloses)
{
	auto sweep = sweepCompoundingControllerMakeSweep(true);
	GlSweepCompounding algorithm(*sweep);
	algorithm.setVerbose(false);
	algorithm.setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", DataList{sweep.get()}});
	SweepCompoundingController panel(&algorithm);
	panel.init();
	RecordingHost host;
	panel.setHost(&host);
	int closeRequests = 0;
	QObject::connect(&panel, &SweepCompoundingController::closeRequested, [&] { ++closeRequests; });

	child<QComboBox>(panel, "comboBoxMethod")->setCurrentIndex(2);
	child<QCheckBox>(panel, "checkBoxFrameThicknessAuto")->setChecked(false);
	child<QDoubleSpinBox>(panel, "doubleSpinBoxFrameThickness")->setValue(1.5);
	child<QDoubleSpinBox>(panel, "doubleSpinBoxSpacing")->setValue(2.0);    // ignored: spacing is automatic
	child<QComboBox>(panel, "comboBoxBoundingBox")->setCurrentIndex(0);
	// The background is given in the frames' intensities: 8-bit frames span 0 ... 255.
	auto* background = child<QDoubleSpinBox>(panel, "doubleSpinBoxBackgroundIntensity");
	EXPECT_EQ(background->minimum(), 0.0);
	EXPECT_EQ(background->maximum(), 255.0);
	background->setValue(200.0);
	child<QPushButton>(panel, "pushButtonCompute")->click();

	// The status can be read right after the click because the run finishes inside it.
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(algorithm.mode(), GlSweepCompounding::GPU_BACKWARD);
	// Zero stands for automatic spacing; the 2.0 typed into the disabled box must not arrive.
	EXPECT_DOUBLE_EQ(algorithm.spacing(), 0.0);
	EXPECT_DOUBLE_EQ(algorithm.frameThickness(), 1.5);
	EXPECT_EQ(algorithm.boundingBoxMode(), GlSweepCompounding::WORLD_COORDINATES);
	EXPECT_DOUBLE_EQ(algorithm.backgroundIntensity(), 200.0);
	EXPECT_EQ(host.hidden, (std::vector<const Data*>{sweep.get()}));
	EXPECT_EQ(host.added, 1);
	// Closing is reported in two ways, through the host and by the signal, and each must happen
	// exactly once.
	EXPECT_EQ(host.closed, 1);
	EXPECT_EQ(closeRequests, 1);
	// Named after its sweep, and the status bar says what was made.
	EXPECT_EQ(host.names, std::vector<std::string>{"Sweep A compounded"});
	ASSERT_EQ(host.sizes.size(), 1u);
	EXPECT_EQ(host.messages, std::vector<std::string>{"Compounding done: " + host.sizes.front() + "."});
}

// Two sweeps into one volume or into one each: every volume says which sweeps it holds.
TEST_F(SweepCompoundingControllerTest, VolumesAreNamedAfterTheirSweeps)
{
	for (const bool individual : {false, true})
	{
		SCOPED_TRACE(individual ? "one volume per sweep" : "one volume");
		auto first = sweepCompoundingControllerMakeSweep(true);
		auto second = sweepCompoundingControllerMakeSweep(true, 40.0);
		second->setName("Sweep B");
		GlSweepCompounding algorithm(std::vector<UltrasoundSweep*>{first.get(), second.get()});
		algorithm.setVerbose(false);
		algorithm.setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", DataList{first.get(), second.get()}});
		SweepCompoundingController panel(&algorithm);
		panel.init();
		RecordingHost host;
		panel.setHost(&host);
		child<QCheckBox>(panel, "checkBoxIndividualCompoundings")->setChecked(individual);
		child<QPushButton>(panel, "pushButtonCompute")->click();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		ASSERT_EQ(host.messages.size(), 1u);
		if (individual)
		{
			// Volumes arrive in the order of the sweeps, each named after its own sweep alone,
			// with no number added.
			EXPECT_EQ(host.names, (std::vector<std::string>{"Sweep A compounded", "Sweep B compounded"}));
			ASSERT_EQ(host.sizes.size(), 2u);
			EXPECT_EQ(host.messages.front(), "Compounding done: 2 volumes, " + host.sizes[0] + "; " + host.sizes[1] + ".");
		}
		else
		{
			EXPECT_EQ(host.names, std::vector<std::string>{"Sweep A + Sweep B compounded"});
			ASSERT_EQ(host.sizes.size(), 1u);
			EXPECT_EQ(host.messages.front(), "Compounding done: " + host.sizes.front() + ".");
		}
	}

	// A volume the algorithm named keeps its name; an unnamed sweep reads "sweep".
	OwningDataList volumes;
	volumes.add(std::make_unique<SharedImageSet>());
	volumes.add(std::make_unique<SharedImageSet>());
	volumes[0]->setName("given");
	UltrasoundSweep unnamed;
	// Static, so the naming is tested without a run. With two volumes and a single sweep the name
	// alone would not be unique, and the second one gets a number.
	SweepCompoundingController::nameVolumes(volumes, {&unnamed}, false);
	EXPECT_EQ(volumes[0]->name(), "given");
	EXPECT_EQ(volumes[1]->name(), "sweep compounded 2");
	EXPECT_EQ(SweepCompoundingController::finalLine(OwningDataList()), "Compounding done: no volume was made.");
}

TEST_F(SweepCompoundingControllerTest, FailureKeepsInputsInViewAndThePanelOpen)
{
	auto sweep = sweepCompoundingControllerMakeSweep(false);
	GlSweepCompounding algorithm(*sweep);
	algorithm.setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", DataList{sweep.get()}});
	SweepCompoundingController panel(&algorithm);
	panel.init();
	RecordingHost host;
	panel.setHost(&host);
	int closeRequests = 0;
	QObject::connect(&panel, &SweepCompoundingController::closeRequested, [&] { ++closeRequests; });

	Log::CaptureSink log;
	panel.onCompute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(log.contains(Log::Error, "Can not compute sweep compounding because tracking information is missing."));
	// Inputs are hidden only once there is a volume to show in their place, so a refused run must
	// leave the host untouched.
	EXPECT_TRUE(host.hidden.empty());
	EXPECT_EQ(host.added, 0);
	EXPECT_EQ(host.closed, 0);
	EXPECT_EQ(closeRequests, 0);
	auto* status = child<QLabel>(panel, "labelStatus");
	EXPECT_FALSE(status->isHidden());
	EXPECT_TRUE(status->text().startsWith("Compounding failed")) << status->text().toStdString();
}

/// Cancels the run once its innermost task reaches a step.
class CancelAtLayer : public Progress
{
public:
	explicit CancelAtLayer(int step) : m_step(step) {}

protected:
	// Compares with >=, so a report that skips the exact step still cancels.
	void onTaskProgress(const Task& task) override
	{
		if (task.currentStep() >= m_step)
			cancel();
	}

private:
	int m_step;
};

// An existing volume given as the target keeps every byte when the run is
// cancelled half way, in memory and on the GPU alike; a full run then
// fills it and the status bar names it.
TEST_F(SweepCompoundingControllerTest, ACancelledRunLeavesTheContainerAsItWas)
{
	auto sweep = sweepCompoundingControllerMakeSweep(true);
	ImageDescriptor desc(5121, 24, 24, 24, 1);
	desc.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	std::vector<unsigned char> original(desc.byteSize());
	// The pattern stays within 1 ... 97 and neighbouring bytes differ: i = 14 gives 1 + 98 % 97 =
	// 2. Any write of frame or background values is therefore visible.
	for (size_t i = 0; i < original.size(); ++i)
		original[i] = static_cast<unsigned char>(1 + (i * 7) % 97);    // never the frames' 120 nor the background 0
	std::memcpy(image->pointer(), original.data(), original.size());
	SharedImageSet container;
	container.setName("Target");
	container.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// Centres the 24 mm cube on the sweep, whose frames run from z = 0 to 19. The cube reaches
	// beyond the frames on every side, so a full run yields both frame and background voxels.
	pose(2, 3) = 9.5;
	container.setMatrix(pose, -1);

	GlSweepCompounding algorithm(*sweep);
	algorithm.setVerbose(false);
	algorithm.setFactoryInfo({"US.GlSweepCompounding", "Sweep Compounding", DataList{sweep.get()}});
	algorithm.setContainerImage(&container);
	CancelAtLayer cancelling(8);
	algorithm.setProgress(&cancelling);
	SweepCompoundingController panel(&algorithm);
	panel.init();
	RecordingHost host;
	panel.setHost(&host);

	child<QPushButton>(panel, "pushButtonCompute")->click();
	ASSERT_EQ(algorithm.status(), GlSweepCompounding::Canceled);
	EXPECT_EQ(host.messages, std::vector<std::string>{"Compounding cancelled: no volume was made."});
	// GPU and memory copies are compared separately, since a run could change one and leave the
	// other as it was.
	GlImage* gpu = container.get(0)->gl();
	ASSERT_NE(gpu, nullptr);
	EXPECT_TRUE(gpu->download() == original) << "the cancelled run wrote into the container on the GPU";
	const auto* memory = static_cast<const unsigned char*>(container.get(0)->mem()->data());
	EXPECT_TRUE(std::equal(original.begin(), original.end(), memory)) << "the cancelled run wrote into the container";
	EXPECT_TRUE(container.matrix(-1).isApprox(pose));

	// Run to the end, the same container fills with the sweep and the background.
	cancelling.resetCancel();
	// A threshold this run doesn't reach, so the second run goes to its end.
	CancelAtLayer never(1000);
	algorithm.setProgress(&never);
	// Drops the cancellation message, so that the comparison below sees the second run alone.
	host.messages.clear();
	child<QPushButton>(panel, "pushButtonCompute")->click();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	const std::vector<unsigned char> filled = container.get(0)->gl()->download();
	ASSERT_EQ(filled.size(), original.size());
	const auto frames = std::count(filled.begin(), filled.end(), static_cast<unsigned char>(120));
	const auto background = std::count(filled.begin(), filled.end(), static_cast<unsigned char>(0));
	// The sweep fills about 16 x 16 x 19 = 4864 of the 24 x 24 x 24 = 13824 voxels, above the
	// quarter of 3456 asked for here.
	EXPECT_GT(frames, static_cast<long>(filled.size() / 4));
	EXPECT_GT(background, 0);
	// The old pattern holds neither 120 nor 0, so a single voxel left over would make the sum fall
	// short.
	EXPECT_EQ(frames + background, static_cast<long>(filled.size())) << "voxels of the old contents are left";
	EXPECT_EQ(host.messages, std::vector<std::string>{"Compounding done: Target filled, 24 × 24 × 24 voxels of 1 mm."});
	// The container is filled in place and already belongs to the caller, so no new volume is
	// handed to the host.
	EXPECT_EQ(host.added, 0);
}


}    // namespace
}    // namespace Talvoren::US
