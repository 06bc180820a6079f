/*
 * Checks when the simulation panel makes a new image and when it keeps the old one, by working its
 * sliders, its button, the slice views and the sweep. The fixture's open() puts a small CT volume,
 * and on request a tracked sweep, into a main window's data model, then builds the algorithm on
 * them and the panel on the algorithm. The tests detect a simulation by comparing the address from
 * shown() before and after an action. The shader sources and the panel factory are fixture
 * members, so they are in place before a test body calls open().
 */
#include "us/simulation/UltrasoundSimulationController.h"

#include "sdk/core/Pose.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Spline.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace Talvoren::US {
namespace {

std::unique_ptr<SharedImageSet> ultrasoundSimulationControllerMakeVolume()
{
	ImageDescriptor desc(5121, 32, 32, 32, 1);
	desc.setSpacing(Eigen::Vector3d(2, 2, 2), true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	// The pattern gives neighbouring voxels different values between 60 and 209, which fits 8
	// bits: i = 4 gives 60 + 148 = 208, and i = 5 gives 60 + 185 % 150 = 95.
	for (size_t i = 0; i < size_t(32 * 32 * 32); ++i)
		image->pointer()[i] = uint8_t(60 + (i * 37) % 150);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	set->setModality(Data::CT);
	return set;
}

std::unique_ptr<UltrasoundSweep> makeSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	// Image and matrix are added in the same pass so that frame i has pose i. The four frames lie
	// at z = 0, 2, 4 and 6.
	for (int i = 0; i < 4; ++i)
	{
		ImageDescriptor desc(5121, 32, 32, 1, 1);
		desc.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc))));
		tracking->add(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 2.0 * i)));
	}
	sweep->addTracking(std::move(tracking));
	auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	geometry->setWidth(28.0);
	geometry->setDepth(30.0);
	geometry->setOffset(Eigen::Vector2d(0.0, -16.0));
	geometry->setTopDown(true);
	sweep->setFrameGeometry(std::move(geometry));
	return sweep;
}

// The panel in a plain main window whose data model holds the volume (and
// the sweep), with the plug-in's panels registered.
class UltrasoundSimulationControllerTest : public Talvoren::Test::GlTest
{
protected:
	// The order matters: widgets need the application object, the algorithm needs the data
	// pointers, and the panel needs the algorithm and sits in the window before init() runs.
	// Without a sweep the pointer stays null and the algorithm gets the volume alone.
	void open(bool withSweep)
	{
		Talvoren::Test::guiApplication();
		window = std::make_unique<PlainMainWindow>();
		// The data model takes over the unique_ptr. The returned pointer is cast back to the type
		// just added and is not owned by the fixture.
		volume = static_cast<SharedImageSet*>(window->dataModel().add(ultrasoundSimulationControllerMakeVolume()));
		if (withSweep)
			sweep = static_cast<UltrasoundSweep*>(window->dataModel().add(makeSweep()));
		window->selectData(DataList({volume}));
		algorithm = std::make_unique<UltrasoundSimulation>(volume, sweep);
		panel = new UltrasoundSimulationController(algorithm.get());
		window->addController(panel);
		panel->init();
	}
	// The window goes first, because its panel points to the algorithm. The factory is
	// unregistered after both are gone, and the GL base class is torn down last.
	void TearDown() override
	{
		window.reset();
		algorithm.reset();
		FactoryRegistry::get().removeAlgorithmControllerFactory(m_factory);
		GlTest::TearDown();
	}
	// Each simulation shows a new copy of the result.
	const void* shown() const { return panel->view()->image(); }

	std::unique_ptr<PlainMainWindow> window;
	SharedImageSet* volume = nullptr;
	UltrasoundSweep* sweep = nullptr;
	std::unique_ptr<UltrasoundSimulation> algorithm;
	UltrasoundSimulationController* panel = nullptr;

private:
	Talvoren::Test::PluginShaderSources m_sources;
	// The raw pointer is kept before the registry takes the factory: TearDown needs it to
	// unregister, and the unique_ptr is empty after the move.
	const AlgorithmControllerFactory* m_factory = [] {
		auto factory = std::make_unique<USAlgorithmControllerFactory>();
		const AlgorithmControllerFactory* kept = factory.get();
		FactoryRegistry::get().registerFactories(nullptr, std::move(factory));
		return kept;
	}();
};

TEST_F(UltrasoundSimulationControllerTest, OpensWithTheParametersTheImageAndTheSweepDefinition)
{
	open(false);
	const auto& form = panel->form();
	const std::pair<QSlider*, QLabel*> rows[] = {{form.sliderAttenuation, form.labelAttenuation},
		{form.sliderGain, form.labelGain},
		{form.sliderNoiseStrength, form.labelNoiseStrength},
		{form.sliderNoiseSize, form.labelNoiseSize}};
	const int expected[] = {10, 50, 20, 50};
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_EQ(rows[i].first->value(), expected[i]) << i;
		// toInt() gives 0 for text that is not a number, and 0 is not among the expected values,
		// so a blank label fails here.
		EXPECT_EQ(rows[i].second->text().toInt(), expected[i]) << i;
	}
	ASSERT_NE(panel->view(), nullptr);
	EXPECT_TRUE(panel->view()->isVisible());
	EXPECT_NE(shown(), nullptr);

	SyntheticUltrasoundSweepController* definition = panel->sweepDefinition();
	ASSERT_NE(definition, nullptr);
	EXPECT_EQ(definition->algorithm(), algorithm->syntheticSweepAlgorithm());
	// isHidden() reads the button's own hidden flag, so the check does not depend on whether the
	// widgets around it are on screen.
	EXPECT_TRUE(definition->computeButton()->isHidden());
	ASSERT_NE(definition->getDecorator(), nullptr);
	EXPECT_EQ(definition->getDecorator()->title(), "Ultrasound Sweep Definition");
	EXPECT_TRUE(definition->getDecorator()->isExpanded());

	// A slider simulates at once, with the panel's fixed mask suppression and kernel.
	const void* before = shown();
	// QSlider signals a change only when the value differs, so the test moves away from the
	// initial 10. The slider counts in hundredths: 35 arrives as 0.35.
	form.sliderAttenuation->setValue(35);
	EXPECT_NE(shown(), before);
	float attenuation, gain, noiseStrength, noiseSize;
	algorithm->parameters(attenuation, gain, noiseStrength, noiseSize);
	EXPECT_FLOAT_EQ(attenuation, 0.35f);
	EXPECT_FLOAT_EQ(algorithm->simulator().attenuation, 0.35f);
	EXPECT_FLOAT_EQ(algorithm->simulator().bloodSuppression, 0.8f);
	EXPECT_EQ(algorithm->simulator().gradientHalfKernelSize, 4);
	EXPECT_EQ(form.labelAttenuation->text(), "35");

	// The first slice view moved: simulated there.
	GUI::ImageView2D* first = window->display().viewSlice(0);
	before = shown();
	first->sliceView().slice().setSlice(Slice(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 5)), 20.0, 20.0));
	// The test emits the view's update signal itself instead of waiting for a repaint.
	first->updateRequested.emitSignal();
	EXPECT_NE(shown(), before);
	EXPECT_DOUBLE_EQ(algorithm->currentSlice().halfWidth(), 20.0);
	before = shown();
	first->updateRequested.emitSignal();
	EXPECT_EQ(shown(), before) << "the same slice is not simulated again";
}

TEST_F(UltrasoundSimulationControllerTest, SweepDrivenFollowsTheSweepNotTheViews)
{
	open(true);
	EXPECT_EQ(panel->sweepDefinition(), nullptr);
	GUI::ImageView2D* first = window->display().viewSlice(0);
	const void* before = shown();
	first->sliceView().slice().setSlice(Slice(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 5)), 20.0, 20.0));
	first->updateRequested.emitSignal();
	EXPECT_EQ(shown(), before) << "the view's slice plays no part";

	// The new pose goes to the focus frame. The image is compared after both this call and the
	// update signal, so the test does not tell which of the two started the simulation.
	sweep->setMatrix(Pose::eulerToMat(Eigen::Vector3d(0, 0, 10), Eigen::Vector3d(1, 0, 0)), sweep->focus());
	first->updateRequested.emitSignal();
	EXPECT_NE(shown(), before) << "the focus frame moved";

	before = shown();
	// The clone describes the same geometry, yet a new image is expected. Unlike a repeated slice,
	// a repeated geometry is not skipped.
	sweep->setFrameGeometry(sweep->frameGeometry().clone());
	EXPECT_NE(shown(), before) << "a change of the sweep always simulates";

	// Simulate Sweep adds the simulated sweep and follows the sweep still.
	const int items = window->dataModel().size();
	panel->form().pushButtonSweep->click();
	EXPECT_EQ(window->dataModel().size(), items + 1);
	before = shown();
	sweep->setFrameGeometry(sweep->frameGeometry().clone());
	EXPECT_NE(shown(), before);
}

TEST_F(UltrasoundSimulationControllerTest, SimulateSweepAlongSplinesOrNothingWithoutThem)
{
	open(false);
	const int items = window->dataModel().size();
	const void* before = shown();
	panel->form().pushButtonSweep->click();
	EXPECT_EQ(window->dataModel().size(), items) << "undefined splines add nothing";
	EXPECT_NE(shown(), before) << "and the image is simulated again";

	// The transducer path runs along x at y = -20 and the direction path at y = 20, so the beams
	// point towards positive y.
	const Spline transducer({Eigen::Vector3d(-10, -20, 0), Eigen::Vector3d(10, -20, 0)});
	const Spline direction({Eigen::Vector3d(-10, 20, 0), Eigen::Vector3d(10, 20, 0)});
	// The splines are locals passed by address while the algorithm lives until TearDown, which is
	// why the test sets both back to null at its end.
	algorithm->syntheticSweepAlgorithm()->setTransducerSpline(&transducer);
	algorithm->syntheticSweepAlgorithm()->setDirectionSpline(&direction);
	algorithm->syntheticSweepAlgorithm()->frameCount = 3;
	panel->form().pushButtonSweep->click();
	EXPECT_EQ(window->dataModel().size(), items + 1);
	ASSERT_NE(algorithm->sweep(), nullptr);

	// The panel follows the synthetic sweep from now on.
	before = shown();
	algorithm->sweep()->setFrameGeometry(algorithm->sweep()->frameGeometry().clone());
	EXPECT_NE(shown(), before);
	algorithm->syntheticSweepAlgorithm()->setTransducerSpline(nullptr);
	algorithm->syntheticSweepAlgorithm()->setDirectionSpline(nullptr);
}

}    // namespace
}    // namespace Talvoren::US
