// The clip processing panel in an application window: its output options,
// the outline following the selection, and the demo's grabbed clip detected
// and processed from the panel.

#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/ViewFixture.h"
#include "tests/us/cleaning/GrabbedClipSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/ProcessUltrasoundClipController.h"
#include "us/display/ProcessUltrasoundController.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// Ten small colour frames with a fan box.
std::unique_ptr<SharedImageSet> smallClip()
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < 10; ++i)
	{
		ImageDescriptor d(UByte, 64, 48, 1, 3);
		d.setSpacing(Eigen::Vector3d(0.3, 0.3, 1.0), true);
		auto frame = std::make_shared<TypedImage<unsigned char>>(d);
		int k = 0;
		// Values run from 20 to 219 and differ between frames: frame 0 starts 20, 27, 34 and frame
		// 1 starts at 20 + 31 = 51.
		for (unsigned char& v : *frame)
			v = static_cast<unsigned char>(20 + (k++ * 7 + i * 31) % 200);
		set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame)));
	}
	set->setName("small clip");
	return set;
}

/// The clip processing opened on one set, configured as `--config` would.
struct ClipPanel
{
	// Follows the order of the application: the data is added and selected, the algorithm is
	// created for it and configured, and then the window opens its panel. Configuring comes before
	// addAlgorithm so that the panel is built on the final settings.
	explicit ClipPanel(std::unique_ptr<SharedImageSet> data, const Properties* config = nullptr)
	{
		// The data model takes over the set; input is a plain pointer to it, used later to select
		// it again.
		input = static_cast<SharedImageSet*>(window.dataModel().add(std::move(data)));
		window.selectData(DataList({input}));
		Algorithm* created = nullptr;
		EXPECT_TRUE(ProcessUltrasoundClip::createCompatible(DataList({input}), &created));
		// Owns the algorithm until the window takes it over below; clip keeps pointing at the same
		// object for the tests to inspect.
		std::unique_ptr<Algorithm> algorithm(created);
		clip = static_cast<ProcessUltrasoundClip*>(created);
		clip->setFactoryInfo({"US.ProcessUltrasoundClip", "Process Ultrasound Clip", DataList({input})});
		if (config)
			clip->configure(config);
		// Null when the window opens another kind of controller, for instance a generic one, so
		// tests can assert on it before using the panel.
		panel = dynamic_cast<ProcessUltrasoundClipController*>(window.addAlgorithm(std::move(algorithm)));
	}

	// Finds a child by type and object name. A miss is recorded with EXPECT because ASSERT cannot
	// be used in a function that returns a value, so the caller still gets the null pointer.
	template <typename T>
	T* widget(const char* name)
	{
		T* w = panel->findChild<T*>(name);
		EXPECT_NE(w, nullptr) << name;
		return w;
	}
	// Compares addresses with the objects drawn by the first 2D view. It is false both when the
	// outline is absent from the view and when the panel has no outline at all.
	bool outlineInFirstView()
	{
		const InteractiveFanAnnotation* fan = panel->processingPanel()->fanAnnotation();
		const auto& objects = window.display().view2D(0)->glView().objects();
		return fan && std::find(objects.begin(), objects.end(), fan) != objects.end();
	}

	// Declared before the window, so the panel factory is registered before any controller is
	// requested and is removed only after the window has been destroyed.
	US::Test::RegisteredPanels panels;
	PlainMainWindow window;
	SharedImageSet* input = nullptr;
	ProcessUltrasoundClip* clip = nullptr;
	ProcessUltrasoundClipController* panel = nullptr;
};

}    // namespace

using ProcessUltrasoundClipControllerTest = Talvoren::Test::ViewFixture;

// Covers the dependency between the two output boxes: converting to a sweep needs a new image, so
// its box is disabled, yet keeps its check mark, while no new image is wanted.
TEST_F(ProcessUltrasoundClipControllerTest, OutputOptionsFollowCreateNewImage)
{
	ClipPanel p(smallClip());
	ASSERT_NE(p.panel, nullptr) << "the plug-in's panel of the clip processing";
	auto* create = p.widget<QCheckBox>("checkBox_createNewImage");
	auto* convert = p.widget<QCheckBox>("checkBox_convertSweep");
	EXPECT_TRUE(create->isChecked());
	EXPECT_TRUE(convert->isChecked());
	EXPECT_TRUE(convert->isEnabled());
	EXPECT_FALSE(p.widget<QCheckBox>("checkBox_frameGeometryOffset")->isChecked());
	EXPECT_EQ(p.panel->processingPanel()->visualization(), ProcessUltrasoundController::InputGeometry);
	ASSERT_NE(p.panel->processingPanel()->linkDepthButton(), nullptr);
	EXPECT_TRUE(p.panel->processingPanel()->allowInteraction());

	create->click();
	EXPECT_FALSE(convert->isEnabled());
	EXPECT_TRUE(convert->isChecked());
	p.widget<QCheckBox>("checkBox_frameGeometryOffset")->click();
	// Applying writes the boxes into the algorithm and runs it. Conversion is written as the box
	// being both checked and enabled, which is why it ends up false here.
	p.widget<QPushButton>("pushButton_apply")->click();
	EXPECT_FALSE(p.clip->createNewImage.value());
	EXPECT_FALSE(p.clip->convertToSweep.value()) << "written false although its box is checked";
	EXPECT_TRUE(p.clip->frameGeometryCalibCorrection.value());
	EXPECT_EQ(p.clip->status(), Algorithm::Success);
	EXPECT_EQ(p.window.dataModel().size(), 1) << "processed in place: nothing new";

	// With a new image wanted again, the conversion box can be used again.
	create->click();
	EXPECT_TRUE(convert->isEnabled());
}

TEST_F(ProcessUltrasoundClipControllerTest, TheOutlineFollowsTheSelection)
{
	ClipPanel p(smallClip());
	ASSERT_NE(p.panel->processingPanel()->fanAnnotation(), nullptr) << "init gave the processor a geometry";
	EXPECT_TRUE(p.outlineInFirstView());
	// An empty selection takes the outline out of the view; selecting the input again brings it
	// back, without the panel being opened anew.
	p.window.selectData(DataList());
	EXPECT_FALSE(p.outlineInFirstView());
	p.window.selectData(DataList({p.input}));
	EXPECT_TRUE(p.outlineInFirstView());
}

TEST_F(ProcessUltrasoundClipControllerTest, GeometryButtonsReachTheProcessor)
{
	ClipPanel p(smallClip());
	p.widget<QPushButton>("pushButton_wholeImageGeometry")->click();
	const auto whole = p.clip->processor().frameGeometry();
	ASSERT_TRUE(whole);
	EXPECT_TRUE(whole->isSimilar(FrameGeometryUtils::entireImage(p.input->img(0)->descriptor()).get(), false, 1e-6));
	// The outline holds its fan in image coordinates, so the processor's geometry is converted
	// before the two are compared.
	EXPECT_TRUE(p.panel->processingPanel()->fanAnnotation()->gl()->geometry().isSimilar(whole->convertTo(CoordinateSystem::Image).get(), false, 1e-6))
	    << "the outline follows through the processor's notification";
	p.widget<QPushButton>("pushButton_initGeometry")->click();
	ASSERT_TRUE(p.clip->processor().frameGeometry());
}

class ProcessUltrasoundClipControllerGrabbed : public ProcessUltrasoundClipControllerTest
{
protected:
	// Built with the fixture object, so it is in place before the test body runs and stays until
	// the body's own windows and algorithms are gone.
	Talvoren::Test::PluginShaderSources sources;
};

// Runs the same settings twice, once through the panel and once directly on the algorithm, and
// expects the same sweep from both.
TEST_F(ProcessUltrasoundClipControllerGrabbed, ProcessClipAddsTheSweepTheCommandLineMakes)
{
	const Properties settings = US::Test::grabbedClip().processing();
	// Each run gets its own clone, so neither can see changes the other makes to its input.
	ClipPanel p(US::Test::grabbedSweep().clone(), &settings);
	ASSERT_NE(p.panel, nullptr);

	// The same settings without the panel, as `talvoren run` applies them.
	auto reference = US::Test::grabbedSweep().clone();
	ProcessUltrasoundClip direct(*reference, nullptr);
	direct.configure(&settings);
	direct.compute();
	ASSERT_EQ(direct.status(), Algorithm::Success);
	// Taken out of the algorithm's output and owned by the test, so that it can be compared after
	// the panel has run.
	auto expected = direct.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(expected);

	p.widget<QPushButton>("pushButton_apply")->click();
	ASSERT_EQ(p.window.dataModel().size(), 2) << "the output was handed over to the data";
	// The input was added first and sits at index 0, so the output is at index 1.
	auto* sweep = dynamic_cast<UltrasoundSweep*>(p.window.dataModel().data()[1]);
	ASSERT_NE(sweep, nullptr);
	ASSERT_EQ(sweep->size(), expected->size());
	for (int k = 0; k < sweep->size(); ++k)
	{
		// Pixels and timestamps must match exactly, while the matrices are allowed rounding
		// differences of 1e-12.
		EXPECT_TRUE(US::Test::sameBytes(*sweep->mem(k), *expected->mem(k))) << "frame " << k;
		EXPECT_TRUE(sweep->matrix(k).isApprox(expected->matrix(k), 1e-12)) << "frame " << k;
		EXPECT_EQ(sweep->timestamp(k), expected->timestamp(k)) << "frame " << k;
	}
	EXPECT_TRUE(sweep->frameGeometry() == expected->frameGeometry());

	// The outline stays away until the selection changes.
	EXPECT_FALSE(p.outlineInFirstView());
	// A plain refresh of the panel must not bring the outline back; a new selection does, even
	// when it names the same input.
	p.panel->updateGUI();
	EXPECT_FALSE(p.outlineInFirstView());
	p.window.selectData(DataList({p.input}));
	EXPECT_TRUE(p.outlineInFirstView());
}

// Starts without settings, so the fan has to come from the detection, and compares it with the
// known geometry of the grabbed clip.
TEST_F(ProcessUltrasoundClipControllerGrabbed, DetectFindsTheGrabbedFan)
{
	ClipPanel p(US::Test::grabbedSweep().clone());
	p.widget<QPushButton>("pushButton_detectGeometry")->click();
	const auto found = p.clip->processor().frameGeometry();
	ASSERT_TRUE(found);
	// The radii compared below are read through asConvex, so a fan detected as another shape has
	// to end the test here.
	ASSERT_TRUE(found->asConvex());
	const auto truth = US::Test::grabbedClip().fanGeometry();
	const auto apex = FrameGeometryUtils::apex(*found);
	const auto trueApex = FrameGeometryUtils::apex(*truth);
	ASSERT_TRUE(apex && trueApex);
	// Detection works from pixels and cannot be exact, so the apex coordinates and both radii may
	// each be off by 2 units.
	EXPECT_NEAR(apex->x(), trueApex->x(), 2.0);
	EXPECT_NEAR(apex->y(), trueApex->y(), 2.0);
	EXPECT_NEAR(found->asConvex()->shortRadius(), truth->asConvex()->shortRadius(), 2.0);
	EXPECT_NEAR(found->asConvex()->longRadius(), truth->asConvex()->longRadius(), 2.0);
	// The outline and the editor show what was found.
	EXPECT_TRUE(p.panel->processingPanel()->fanAnnotation()->gl()->geometry().isSimilar(found->convertTo(CoordinateSystem::Image).get(), false, 1e-6));
}
