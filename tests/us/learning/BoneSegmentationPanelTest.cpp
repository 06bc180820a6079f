/*
 * Drives the bone segmentation panel inside a real main window and checks what a user would see:
 * widget texts and values, the lines drawn on the frames, their colours, the extracted point
 * clouds, and the closing of the panel. The fixture puts two sweeps into the window's data model
 * and hands the window an algorithm, for which the window makes the panel. The tests then click
 * the panel's buttons or call its run, and compare the algorithm's results with the data model,
 * the annotations and the splines. Drawn lines and clouds appear only after a run, so those tests
 * run the panel first.
 */
#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlPointCloud.h"
#include "sdk/display/GlSpline.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/Selection.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/learning/BoneSweepTestSupport.h"
#include "tests/us/learning/LearningTestSupport.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "us/learning/BoneSegmentationController.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::BoneSweepTest;

namespace {

/// Every frame's detection is reported with the confidence given.
class BonePanelAlgorithm : public BoneSegmentationAlgorithm
{
public:
	using BoneSegmentationAlgorithm::BoneSegmentationAlgorithm;
	void detectOutliers() override
	{
		// The base class goes first, since the forced value has to overwrite the confidences it
		// leaves in the sweep's record.
		BoneSegmentationAlgorithm::detectOutliers();
		if (forcedConfidence)
			for (double& c : record(sweep()).detectionConfidence)
				c = *forcedConfidence;
	}
	// With the flag set the answer is true whatever data is deleted; otherwise the base class
	// decides. This lets a test reach the case in which the window leaves the algorithm alone.
	bool survivesDataDeletion(const Data* data) const override { return survives || BoneSegmentationAlgorithm::survivesDataDeletion(data); }
	std::optional<double> forcedConfidence;
	bool survives = false;
};

// Holds a window with a sweep of 12 frames, which is selected and segmented, and another of 3
// frames that serves only as a different selection. The window owns the algorithm and the sweeps
// belong to its data model, so the raw pointers here are valid only while those entries exist; a
// test that closes the panel has to set `algorithm` and `panel` again before using them.
class BoneSegmentationPanel : public US::LearningTest::LearningGlTest
{
protected:
	void SetUp() override
	{
		LearningGlTest::SetUp();
		// A skip or fatal failure in the base set-up only returns from that function, so it has to
		// be asked for here before anything is built on it.
		if (IsSkipped() || HasFatalFailure())
			return;
		Talvoren::Test::guiApplication();
		m_model = boneSweepIdentityModel(m_folder.path());
		window = std::make_unique<PlainMainWindow>();
		sweep = static_cast<UltrasoundSweep*>(window->dataModel().add(boneSweep(boneSweepFrames(12))));
		other = static_cast<UltrasoundSweep*>(window->dataModel().add(boneSweep(boneSweepFrames(3))));
		window->selectData(DataList({sweep}));
		auto made = std::make_unique<BonePanelAlgorithm>(std::vector<UltrasoundSweep*>{sweep});
		made->predictionModel = m_model;
		made->setFactoryInfo({"US.BoneSegmentation", "Ultrasound Bone Segmentation", DataList({sweep})});
		// Taken before the move below, which empties `made`.
		algorithm = made.get();
		panel = dynamic_cast<BoneSegmentationController*>(window->addAlgorithm(std::move(made)));
		// The cast gives null if the window made no panel or one of another type. A fatal failure
		// here keeps the test body from running, so the tests can use `panel` unchecked.
		ASSERT_TRUE(panel);
	}
	void TearDown() override
	{
		// The window goes before the base class tears down, while what the base set up still
		// exists.
		window.reset();
		LearningGlTest::TearDown();
	}
	// Null if the panel has no child of that type and object name. The tests that check texts
	// assert the result first; later uses rely on the names being right.
	template <typename T>
	T* find(const char* name) const
	{
		return panel->findChild<T*>(name);
	}
	// The segmented line, or with `detection` the detected one. Null if the frame has no such line
	// or its object is not a spline.
	GlSpline* spline(int frame, bool detection) const
	{
		InteractiveObject* object = panel->line(sweep, frame, detection);
		return object ? dynamic_cast<GlSpline*>(object->object()) : nullptr;
	}
	// Also false for a line that was never made, so a hidden line is proven only together with a
	// check that `spline` finds it.
	bool shown(int frame, bool detection) const
	{
		InteractiveObject* object = panel->line(sweep, frame, detection);
		return object && object->visible();
	}

	Talvoren::Test::TemporaryDirectory m_folder;
	std::string m_model;
	US::Test::RegisteredPanels panels;
	std::unique_ptr<PlainMainWindow> window;
	UltrasoundSweep* sweep = nullptr;
	UltrasoundSweep* other = nullptr;
	BonePanelAlgorithm* algorithm = nullptr;
	BoneSegmentationController* panel = nullptr;
};

}    // namespace

// Widgets are looked up by object name, so renaming one in the panel fails here just as a changed
// text does. The values are then checked in both directions: from the algorithm into the panel,
// and back.
TEST_F(BoneSegmentationPanel, WidgetsAndTheAlgorithmsValues)
{
	EXPECT_EQ(panel->objectName(), "BoneSegmentationController");
	EXPECT_EQ(panel->windowTitle(), "Ultrasound Bone Segmentation");
	struct Text
	{
		const char* name;
		const char* text;
	};
	for (const Text& t : {Text{"label_8", "Prediction Model Path"}, Text{"label_4", "Outliers Threshold"}, Text{"label_3", "Skip"},
	                      Text{"label_17", "Skip frames"}, Text{"label", "Probability threshold"}, Text{"label_5", "Depth Penalization"},
	                      Text{"label_6", "Segmentation Offset"}, Text{"label_7", "Segmentation Gradient Factor"},
	                      Text{"label_2", "Remove Segmentation Corners"}})
	{
		auto* label = find<QLabel>(t.name);
		ASSERT_TRUE(label) << t.name;
		EXPECT_EQ(label->text(), t.text);
	}
	for (const Text& t : {Text{"autoDetect_Button", "Run Automatic Segmentation"}, Text{"extractPointCloud_Button", "Extract Point Cloud"},
	                      Text{"detectFrame_Button", "Run Detection on Current Frame"}, Text{"detection3D_button", "Compute 3D Detection"},
	                      Text{"outlierness_checkBox", "Color Outliers"}, Text{"advancedSettings_checkBox", "Show Advanced Settings"},
	                      Text{"exportImages_checkBox", "Export Intermediate Images"}, Text{"detection_checkBox", "Display bone detection"},
	                      Text{"confidence_checkBox", "Display confidence"}, Text{"exportAllRelative_checkBox", "Export for all relative targets"},
	                      Text{"exportFramebasedPC_checkBox", "Export frameb.-PC"}})
	{
		// QAbstractButton is the common base of push buttons and check boxes, so one table serves
		// both.
		auto* button = find<QAbstractButton>(t.name);
		ASSERT_TRUE(button) << t.name;
		EXPECT_EQ(button->text(), t.text);
	}
	EXPECT_TRUE(find<QFrame>("line") && find<QFrame>("line_2"));
	EXPECT_FALSE(find<QPushButton>("extractPointCloud_Button")->isEnabled());
	// isHidden tells whether the widget itself was hidden; isVisible would also be false merely
	// because the window is not on screen.
	EXPECT_TRUE(find<QWidget>("advancedSettings_widget")->isHidden());
	EXPECT_TRUE(find<QWidget>("exportFramebasedPC_checkBox")->isHidden());
	EXPECT_TRUE(find<QCheckBox>("confidence_checkBox")->isChecked());
	EXPECT_FALSE(find<QCheckBox>("detection_checkBox")->isChecked());
	EXPECT_EQ(find<QSpinBox>("exportSkip_spinBox")->value(), -1);
	EXPECT_EQ(find<QSpinBox>("exportSkip_spinBox")->minimum(), -1);
	EXPECT_DOUBLE_EQ(find<QDoubleSpinBox>("outlierness_doubleSpinBox")->value(), 1.0);
	// The advanced values are the algorithm's.
	EXPECT_EQ(find<QLineEdit>("predictionModelPath_edit")->text().toStdString(), m_model);
	EXPECT_EQ(find<QSpinBox>("skip_SpinBox")->value(), 1);
	EXPECT_DOUBLE_EQ(find<QDoubleSpinBox>("probaThreshold_doubleSpinBox")->value(), 0.3);
	EXPECT_DOUBLE_EQ(find<QDoubleSpinBox>("depthPenalization_doubleSpinBox")->value(), 0.0);
	EXPECT_DOUBLE_EQ(find<QDoubleSpinBox>("gradientFactor_doubleSpinBox")->value(), 5.0);
	EXPECT_DOUBLE_EQ(find<QDoubleSpinBox>("removeSides_doubleSpinBox")->maximum(), 0.8);
	find<QCheckBox>("advancedSettings_checkBox")->setChecked(true);
	EXPECT_FALSE(find<QWidget>("advancedSettings_widget")->isHidden());

	// The panel's values reach the algorithm with a run.
	find<QSpinBox>("skip_SpinBox")->setValue(3);
	find<QDoubleSpinBox>("removeSides_doubleSpinBox")->setValue(0.2);
	// Hands the values over without a run, so no prediction is needed to check them.
	panel->setAlgoParameters();
	EXPECT_EQ(algorithm->sliceStep.value(), 3);
	// The spin box holds a double and the setting a float, hence the comparison with float
	// tolerance.
	EXPECT_FLOAT_EQ(algorithm->removeSidePercent.value(), 0.2f);
}

// The lines of the frame in view, as the selection, the focus and the check boxes say.
TEST_F(BoneSegmentationPanel, RunDrawsTheLinesOfTheFrameInView)
{
	find<QPushButton>("autoDetect_Button")->click();
	EXPECT_TRUE(find<QPushButton>("extractPointCloud_Button")->isEnabled());
	const int best = algorithm->bestSlice();
	ASSERT_GE(best, 1);
	EXPECT_EQ(panel->bestFrame(), best);
	EXPECT_EQ(sweep->selection().focus(), best);
	for (int f = 0; f < 12; ++f)
	{
		// A run makes the lines of the whole sweep at once; which of them is visible is a separate
		// matter, decided by the frame in focus.
		ASSERT_TRUE(spline(f, false)) << f;
		EXPECT_EQ(spline(f, false)->points().size(), 8u);
		EXPECT_EQ(shown(f, false), f == best) << f;
		// The detection box starts unchecked, so even the best frame hides its detected line.
		EXPECT_FALSE(shown(f, true)) << f;
	}
	// The segmented line lies in the frame's plane, on the bone row.
	const Eigen::Matrix4d toFrame = sweep->get(best)->matrix().inverse();
	// The inverse frame matrix takes the world points into the frame's own coordinates, where z is
	// the distance from its plane. The in-plane position is then turned into a pixel row, which
	// may be one pixel off row 12.
	for (const Eigen::Vector3d& p : spline(best, false)->points())
	{
		const Eigen::Vector3d local = (toFrame * p.homogeneous()).head<3>();
		EXPECT_NEAR(local.z(), 0.0, 1e-6);
		EXPECT_NEAR(sweep->get(best)->descriptor().imageToPixel(local).y(), 12.0, 1.0);
	}
	// "Display confidence" (on by default) weighs the colours by (confidence + 1) / 2.
	const double w = std::clamp((algorithm->detectionConfidence()[static_cast<size_t>(best)] + 1.0) / 2.0, 0.0, 1.0);
	// Above 0.9 means a confidence above 0.8, as (0.8 + 1) / 2 = 0.9, so the colours compared next
	// are clearly not black.
	EXPECT_GT(w, 0.9);
	EXPECT_TRUE(spline(best, false)->color().isApprox(w * Eigen::Vector3d(1, 0, 0)));
	EXPECT_TRUE(spline(best, true)->color().isApprox(w * Eigen::Vector3d(1, 1, 0)));

	struct Step
	{
		const char* name;
		std::function<void()> act;
		bool segmentation;
		bool detection;
	};
	auto* detectionBox = find<QCheckBox>("detection_checkBox");
	// The order matters: each step starts from the state the one before left, and the two flags
	// are what the lines of frame `best` should show afterwards. The last step leaves the sweep
	// selected with frame `best + 1` in focus, which the checks after the loop and the picture
	// depend on.
	const Step steps[] = {
		{"detection shown", [&] { detectionBox->setChecked(true); }, true, true},
		{"detection hidden again", [&] { detectionBox->setChecked(false); }, true, false},
		{"other data selected", [&] { window->selectData(DataList({other})); }, false, false},
		{"the sweep again", [&] { window->selectData(DataList({sweep})); }, true, false},
		{"another frame in view", [&] {
			 Selection s = sweep->selection();
			 // Needs `best` to be at most 10, as the sweep's frames run from 0 to 11.
			 s.setFocus(best + 1);
			 sweep->setSelection(s);
		 }, false, false},
	};
	for (const Step& s : steps)
	{
		SCOPED_TRACE(s.name);
		s.act();
		EXPECT_EQ(shown(best, false), s.segmentation);
		EXPECT_EQ(shown(best, true), s.detection);
	}
	EXPECT_TRUE(shown(best + 1, false));

	// A picture of the frame in view with its line.
	auto* view = window->display().view2D(0);
	ASSERT_TRUE(view);
	const QImage picture = view->render(QSize(320, 240));
	// Saved for looking at by eye; the test reads only the picture in memory.
	picture.save(QString::fromStdString((std::filesystem::temp_directory_path() / "bone-panel-lines.png").string()));
	int red = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QColor c = picture.pixelColor(x, y);
			// Adds 1 for a clearly red pixel. Grey image content cannot count, because its three
			// channels are equal and cannot be above 150 and below 80 at once.
			red += c.red() > 150 && c.green() < 80 && c.blue() < 80;
		}
	EXPECT_GT(red, 20);
}

// The line's colour is its base colour, red for the segmentation and yellow for the detection,
// times a weight. Confidence 0 gives (0 + 1) / 2 = 0.5, so red becomes (0.5, 0, 0) and yellow
// (0.5, 0.5, 0); with the box unchecked the weight is 1 whatever the confidence.
TEST_F(BoneSegmentationPanel, ConfidenceWeightsTheLinesColour)
{
	struct Case
	{
		const char* name;
		double confidence;
		bool display;
		double weight;
	};
	const Case cases[] = {{"confidence -1 shown", -1.0, true, 0.0}, {"confidence 0 shown", 0.0, true, 0.5}, {"confidence -1 not shown", -1.0, false, 1.0}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// New lines take their colour when they are made.
		window->closeAlgorithm(*panel, true);
		auto made = std::make_unique<BonePanelAlgorithm>(std::vector<UltrasoundSweep*>{sweep});
		made->predictionModel = m_model;
		// Set before the run, because it takes effect in detectOutliers.
		made->forcedConfidence = c.confidence;
		algorithm = made.get();
		panel = dynamic_cast<BoneSegmentationController*>(window->addAlgorithm(std::move(made)));
		ASSERT_TRUE(panel);
		find<QCheckBox>("confidence_checkBox")->setChecked(c.display);
		panel->run();
		ASSERT_TRUE(spline(0, false));
		// isApprox compares relative to the smaller norm, so for weight 0 only an exact black
		// passes.
		EXPECT_TRUE(spline(0, false)->color().isApprox(c.weight * Eigen::Vector3d(1, 0, 0), 1e-9)) << spline(0, false)->color().transpose();
		EXPECT_TRUE(spline(0, true)->color().isApprox(c.weight * Eigen::Vector3d(1, 1, 0), 1e-9));
		ASSERT_TRUE(spline(0, false)->pointColor());
		// The points keep the full red; only the line's colour is weighted.
		EXPECT_TRUE(spline(0, false)->pointColor()->isApprox(Eigen::Vector3d(1, 0, 0)));
	}
}

// Extraction hands the "Skip" value on, and each cloud becomes data and a point-cloud annotation.
TEST_F(BoneSegmentationPanel, ExtractedCloudsBecomeDataAndAnnotations)
{
	panel->run();
	struct Case
	{
		int skip;
		int framesUsed;
	};
	int expectedAnnotations = 0;
	// A skip of 2 leaves two frames out after each one used, so 12 / (2 + 1) = 4 frames remain; -1
	// is expected to use all 12.
	for (const Case c : {Case{-1, 12}, Case{2, 4}})
	{
		SCOPED_TRACE(c.skip);
		find<QSpinBox>("exportSkip_spinBox")->setValue(c.skip);
		const int before = window->dataModel().size();
		// Checked in the second case only, so that both outcomes are seen: no colours at all, and
		// one per point.
		find<QCheckBox>("outlierness_checkBox")->setChecked(c.skip == 2);
		find<QPushButton>("extractPointCloud_Button")->click();
		ASSERT_EQ(window->dataModel().size(), before + 1);
		++expectedAnnotations;
		// Annotations add up over the extractions, so the newest is the last in the list.
		ASSERT_EQ(static_cast<int>(panel->pointCloudAnnotations().size()), expectedAnnotations);
		InteractiveObject* object = panel->pointCloudAnnotations().back();
		EXPECT_TRUE(window->annotationModel().contains(object));
		auto* drawn = dynamic_cast<GlPointCloud*>(object->object());
		ASSERT_TRUE(drawn && drawn->pointCloud());
		EXPECT_EQ(drawn->materialMode(), 2);
		// Every frame's line gives the same number of points.
		const int perFrame = static_cast<int>(algorithm->extractPointClouds(0, 1.0)[0]->size()) / 12;
		// `perFrame` comes from a cloud of all 12 frames divided by 12, so with a skip of 2 the
		// drawn cloud should hold four times that number.
		EXPECT_EQ(drawn->pointCloud()->size(), perFrame * c.framesUsed);
		// Coloured by outlierness: all 0 here, so the ramp's low end.
		EXPECT_EQ(drawn->colors().size(), c.skip == 2 ? static_cast<size_t>(drawn->pointCloud()->size()) : 0u);
	}
	// A second run hands its outputs over again (here: a cloud).
	algorithm->exportPointCloud = true;
	const int before = window->dataModel().size();
	panel->run();
	EXPECT_EQ(window->dataModel().size(), before + 1);
	EXPECT_EQ(static_cast<int>(panel->pointCloudAnnotations().size()), expectedAnnotations + 1);
	panel->run();
	// The cloud of the run before stays in the data model; the new one is added beside it.
	EXPECT_EQ(window->dataModel().size(), before + 2);

	// A cloud removed from the data model takes its annotation along.
	InteractiveObject* last = panel->pointCloudAnnotations().back();
	// The annotation gives its cloud as const, while removal takes a non-const pointer. After the
	// removal `last` serves only as an address to look up and must not be dereferenced.
	auto* cloud = const_cast<PointCloud*>(dynamic_cast<GlPointCloud*>(last->object())->pointCloud());
	window->dataModel().remove(cloud);
	EXPECT_FALSE(window->annotationModel().contains(last));
}

// Deleting an input sweep closes the panel with its algorithm: the window
// closes it first, or, for an algorithm that would survive, the panel itself.
TEST_F(BoneSegmentationPanel, DeletingTheSweepClosesThePanel)
{
	// The first round uses the fixture's panel. Its removal of the sweep takes the panel along, so
	// the second round needs a new sweep, algorithm and panel.
	for (bool survives : {false, true})
	{
		SCOPED_TRACE(survives);
		if (survives)
		{
			sweep = static_cast<UltrasoundSweep*>(window->dataModel().add(boneSweep(boneSweepFrames(12))));
			auto made = std::make_unique<BonePanelAlgorithm>(std::vector<UltrasoundSweep*>{sweep});
			made->predictionModel = m_model;
			algorithm = made.get();
			panel = dynamic_cast<BoneSegmentationController*>(window->addAlgorithm(std::move(made)));
			ASSERT_TRUE(panel);
		}
		algorithm->survives = survives;
		panel->run();
		// Has to exist before the removal, as the warning is logged while the sweep is being
		// removed.
		Log::CaptureSink log(Log::Warning);
		ASSERT_EQ(window->algorithms().size(), 1u);
		window->dataModel().remove(sweep);
		EXPECT_TRUE(window->algorithms().empty());
		// The warning tells the two ways apart: it is expected only when the panel closes itself,
		// not when the window does it.
		EXPECT_EQ(log.contains(Log::Warning, "bone segmentation closes"), survives);
		// The panel is gone by now, so the pointer must not outlast the round.
		panel = nullptr;
	}
}
