// The learned-feature registration's panel in an application window
// offscreen: its buttons, the descriptor registration's panel behind
// "Advanced" following every new preparation, the probe-deformation switch
// and where computed results are recorded. The networks are small ones the
// tests write; compounding (OpenGL) and the feature similarity (OpenCL) run
// for real.
#include "us/registration/UltrasoundDISARegistrationController.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DescriptorsRegistrationController.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PointsOnDataManipulator.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "sdk/reg/RegistrationResults.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/sdk/ml/ModelTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <filesystem>

namespace Talvoren::US {
namespace LearnedFeaturePanel {

using Disa = UltrasoundDISARegistrationAlgorithm;
using RegistrationTest::makeSweep;
using RegistrationTest::makeVolume;
using RegistrationTest::turnedPose;

Eigen::Matrix4d centrePose()
{
	Eigen::Matrix4d pose = turnedPose();
	pose.block<3, 1>(0, 3) += 10.0 * pose.block<3, 1>(0, 2);
	return pose;
}

/// Writes the feature networks once per fixture: a working one and one
/// whose features are not finite (its registration finds no pose).
void writeModels(const std::filesystem::path& folder)
{
	ML::TorchScriptWriter complement("Complement");
	complement.define("def forward(self, x):\n    return torch.cat([x, 1.0 - x], 1)\n");
	ML::Test::writeModule(complement, folder / "Complement.pt");
	const std::string features = "input:\n  dimension: 3\n  normalization:\n    mode: range\n    range: [0, 255]\n"
	                             "outputs:\n  - prediction: image\n    channels: 2\n";
	ML::Test::writeText(folder / "Features-Torch.yaml", "engine: torch\nmodelFile: Complement.pt\n" + features);
}

/// A learned-feature registration of a sweep (or an ultrasound volume) onto
/// a CT, with its panel open in a window.
class PanelWindow
{
public:
	PanelWindow(const std::filesystem::path& models, bool onSweep, const std::function<void(SharedImageSet&)>& beforeOpening = {})
	{
		ct = makeVolume({24, 24, 24}, Eigen::Vector3d::Constant(2.0), Data::CT, centrePose(), [](int x, int y, int z) {
			return US::Test::field((centrePose() * Eigen::Vector4d(2.0 * (x - 11.5), 2.0 * (y - 11.5), 2.0 * (z - 11.5), 1.0)).head<3>());
		});
		ct->setName("ct");
		if (beforeOpening)
			beforeOpening(*ct);
		std::unique_ptr<Disa> made;
		if (onSweep)
		{
			sweep = makeSweep(20, 0.5, 64);
			auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
			fan->setOffset(Eigen::Vector2d(31.5, -0.5));
			fan->setWidth(40);
			fan->setDepth(64);
			sweep->setFrameGeometry(std::move(fan));
			made = std::make_unique<Disa>(*sweep, *ct, nullptr);
		}
		else
		{
			images = makeVolume({16, 16, 12}, Eigen::Vector3d::Constant(2.0), Data::Ultrasound, centrePose(),
			                    [](int x, int y, int z) { return double((x * 5 + y * 3 + z * 7) % 40); });
			made = std::make_unique<Disa>(*images, *ct, nullptr);
		}
		made->p_spacing.setValue(2.0);
		made->p_volumeModelPath.setValue((models / "Features-Torch.yaml").string());
		made->p_ultrasoundModelPath.setValue((models / "Features-Torch.yaml").string());
		DataList inputs;
		inputs.add(onSweep ? static_cast<SharedImageSet*>(sweep.get()) : images.get());
		inputs.add(ct.get());
		made->setFactoryInfo({"US.UltrasoundDISARegistration", "Ultrasound DISA Registration", inputs});
		algorithm = made.get();
		panel = dynamic_cast<UltrasoundDISARegistrationController*>(window.addAlgorithm(std::move(made)));
	}

	/// The advanced panels sitting in the window's panel area.
	int advancedPanelsShown() const { return int(window.findChildren<DescriptorsRegistrationController*>().size()); }

	/// Everything the advanced panel reaches of its registration: the
	/// sanitizer catches a panel left on a released one.
	static void touch(DescriptorsRegistrationController& advanced)
	{
		advanced.updatePropertiesWidgets();
		(void)advanced.descriptorsRegistration()->p_spacing.value();
		ParameterForm* form = advanced.registrationForm();
		if (!form)
			return;
		auto* evaluations = qobject_cast<QSpinBox*>(form->editor("maxEvaluations"));
		ASSERT_TRUE(evaluations);
		evaluations->setValue(evaluations->value() == 5 ? 6 : 5);
		// The edit reached the feature-map registration in use now.
		std::shared_ptr<FeatureMapsRegistrationAlgorithm> current = advanced.descriptorsRegistration()->registrationAlgorithm();
		ASSERT_TRUE(current);
		EXPECT_EQ(current->p_maxEvaluations.value(), evaluations->value());
	}

	QApplication& application = Talvoren::Test::guiApplication();
	Talvoren::Test::PluginShaderSources sources;
	US::Test::RegisteredPanels panels;
	std::unique_ptr<UltrasoundSweep> sweep;
	std::unique_ptr<SharedImageSet> images;
	std::unique_ptr<SharedImageSet> ct;
	PlainMainWindow window;
	Disa* algorithm = nullptr;
	UltrasoundDISARegistrationController* panel = nullptr;
};

class LearnedFeaturePanelTest : public RegistrationTest::RegistrationGlTest
{
protected:
	void SetUp() override
	{
		RegistrationGlTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		try
		{
			ClEnvironment::defaultEnvironment();
		}
		catch (const std::exception& e)
		{
			if (Talvoren::Test::openClRequired())
				FAIL() << "No OpenCL device although one is required: " << e.what();
			GTEST_SKIP() << "No OpenCL device: " << e.what();
		}
		ML::Test::useOneThread();
		writeModels(m_folder.path());
	}

	Talvoren::Test::TemporaryDirectory m_folder;
};

// The panel of the descriptor registration behind "Advanced" belongs to the
// registration the algorithm holds now: every step that prepares again (the
// check box itself, "Initialize Pose", "Compute") or releases it (a
// preparation that cannot compound) leaves at most one panel in the window,
// bound to the current registration, never to a replaced one.
TEST_F(LearnedFeaturePanelTest, AdvancedFollowsTheCurrentDescriptorRegistration)
{
	PanelWindow w(m_folder.path(), true);
	ASSERT_TRUE(w.panel);
	QCheckBox* advanced = w.panel->advancedCheckBox();
	ASSERT_TRUE(advanced);
	EXPECT_EQ(advanced->text(), "Advanced");
	EXPECT_EQ(w.panel->initializeButton()->text(), "Initialize Pose");

	struct Step
	{
		const char* name;
		std::function<void()> act;
		int shown;            // advanced panels in the window afterwards
		bool registrationForm; // the features exist: their registration's settings show
	};
	const Step steps[] = {
		{"check Advanced", [&] { advanced->setChecked(true); }, 1, true},
		{"uncheck Advanced", [&] {
			 advanced->setChecked(false);
			 // Kept for the next time, out of the window.
			 EXPECT_TRUE(w.panel->advancedController());
		 },
		 0, false},
		{"check Advanced again", [&] { advanced->setChecked(true); }, 1, true},
		{"Initialize Pose", [&] { w.panel->initializeButton()->click(); }, 1, true},
		{"Compute", [&] { w.panel->computeButton()->click(); }, 1, true},
		{"Register and Global Search in the advanced panel", [&] {
			 DescriptorsRegistrationController* advanced = w.panel->advancedController();
			 ASSERT_TRUE(advanced);
			 // A small search: translations of 10 mm about the current pose only.
			 std::shared_ptr<FeatureMapsRegistrationAlgorithm> features = w.algorithm->registrationAlgorithm()->registrationAlgorithm();
			 ASSERT_TRUE(features);
			 features->p_maxEvaluations.setValue(20);
			 features->p_rotationSearchRange.setValue(0.0);
			 features->p_translationSearchRange.setValue(10.0);
			 features->p_refinedCandidates.setValue(1);
			 advanced->registerButton()->click();
			 advanced->globalSearchButton()->click();
			 EXPECT_FALSE(advanced->findChild<QLabel*>("registrationStatus")->text().isEmpty());
		 },
		 1, true},
		{"a registration matrix set from outside", [&] {
			 Eigen::Matrix4d registration = w.sweep->tracking(-1)->registration();
			 registration(0, 3) += 2.0;
			 EXPECT_TRUE(w.algorithm->setRegistration(registration));
		 },
		 1, true},
		{"a change of spacing", [&] { w.algorithm->p_spacing.setValue(3.0); }, 1, true},
		{"a preparation whose features cannot be made", [&] {
			 w.algorithm->p_volumeModelPath.setValue((m_folder.path() / "Missing-Torch.yaml").string());
			 w.panel->initializeButton()->click();
		 },
		 1, false},
		{"features again", [&] {
			 w.algorithm->p_volumeModelPath.setValue(w.algorithm->p_ultrasoundModelPath.value());
			 w.panel->initializeButton()->click();
		 },
		 1, true},
	};
	for (const Step& s : steps)
	{
		SCOPED_TRACE(s.name);
		s.act();
		EXPECT_EQ(w.advancedPanelsShown(), s.shown);
		const auto inWindow = w.window.findChildren<DescriptorsRegistrationController*>();
		DescriptorsRegistrationController* shown = inWindow.isEmpty() ? nullptr : inWindow.front();
		if (s.shown == 0)
			continue;
		ASSERT_TRUE(shown);
		ASSERT_TRUE(w.algorithm->registrationAlgorithm());
		EXPECT_EQ(shown, w.panel->advancedController());
		EXPECT_EQ(shown->descriptorsRegistration(), w.algorithm->registrationAlgorithm().get());
		EXPECT_TRUE(shown->simplifiedMode());
		EXPECT_TRUE(shown->form()->isHidden());
		ASSERT_TRUE(shown->getDecorator());
		EXPECT_EQ(shown->getDecorator()->title(), "Registration Settings");
		// On a sweep the panel takes points on it.
		ASSERT_TRUE(shown->points());
		EXPECT_EQ(shown->points()->imageSet(), w.sweep.get());
		EXPECT_TRUE(shown->manipulator());
		EXPECT_EQ(shown->registrationForm() != nullptr, s.registrationForm);
		EXPECT_EQ(shown->registerButton()->isEnabled(), s.registrationForm);
		PanelWindow::touch(*shown);
		EXPECT_EQ(qobject_cast<QDoubleSpinBox*>(shown->form()->editor("spacing"))->value(), w.algorithm->p_spacing.value());
	}
}

// Closing with the advanced panel shown, the whole window (the advanced
// panel's frame goes first) or the learned-feature panel alone (the advanced
// panel goes with it), and with it hidden.
TEST_F(LearnedFeaturePanelTest, ClosingWithTheAdvancedPanelLeavesNothingBehind)
{
	enum class Close
	{
		Window,
		PanelShown,
		PanelHidden
	};
	for (const Close close : {Close::Window, Close::PanelShown, Close::PanelHidden})
	{
		SCOPED_TRACE(int(close));
		PanelWindow w(m_folder.path(), true);
		ASSERT_TRUE(w.panel);
		w.panel->advancedCheckBox()->setChecked(true);
		ASSERT_EQ(w.advancedPanelsShown(), 1);
		if (close == Close::PanelHidden)
			w.panel->advancedCheckBox()->setChecked(false);
		QPointer<DescriptorsRegistrationController> advanced = w.panel->advancedController();
		ASSERT_TRUE(advanced);
		// The window's own closing takes the advanced panel's frame first.
		if (close == Close::Window)
			continue;
		ASSERT_TRUE(w.window.removeController(w.panel));
		EXPECT_FALSE(advanced);
		EXPECT_EQ(w.advancedPanelsShown(), 0);
		// The algorithm stays and prepares again with no panel of it left.
		EXPECT_TRUE(w.algorithm->prepare());
	}
}

// On an ultrasound volume there is no sweep to place points on: the
// advanced panel gets no point handlers and shows no point controls.
TEST_F(LearnedFeaturePanelTest, OnAnImageSetTheAdvancedPanelTakesNoPoints)
{
	struct Case
	{
		bool onSweep;
		bool points;
	};
	for (const Case c : {Case{true, true}, Case{false, false}})
	{
		SCOPED_TRACE(c.onSweep ? "sweep" : "image set");
		PanelWindow w(m_folder.path(), c.onSweep);
		ASSERT_TRUE(w.panel);
		w.panel->advancedCheckBox()->setChecked(true);
		DescriptorsRegistrationController* advanced = w.panel->advancedController();
		ASSERT_TRUE(advanced);
		EXPECT_EQ(advanced->points() != nullptr, c.points);
		EXPECT_EQ(advanced->manipulator() != nullptr, c.points);
		EXPECT_EQ(advanced->pointsGroup()->isVisibleTo(advanced), c.points);
	}
}

// The settings form speaks in words ("Spacing", not the key), shows the
// spacing with its unit and the digits it needs, and offers the landmark
// penalty only on a sweep, where landmarks can be placed.
TEST_F(LearnedFeaturePanelTest, TheFormReadsAsWordsAndOffersLandmarksOnlyOnASweep)
{
	for (const bool onSweep : {true, false})
	{
		SCOPED_TRACE(onSweep ? "sweep" : "ultrasound volume");
		PanelWindow w(m_folder.path(), onSweep);
		ASSERT_TRUE(w.panel);
		ParameterForm* form = w.panel->form();
		ASSERT_TRUE(form);
		auto* layout = form->findChild<QFormLayout*>();
		ASSERT_TRUE(layout);
		auto labelOf = [&](const char* key) {
			auto* label = qobject_cast<QLabel*>(layout->labelForField(form->editor(key)));
			return label ? label->text().toStdString() : std::string("(no row)");
		};
		EXPECT_EQ(labelOf("spacing"), "Spacing");
		EXPECT_EQ(labelOf("probeDeformation"), "Probe deformation");
		auto* spacing = qobject_cast<QDoubleSpinBox*>(form->editor("spacing"));
		ASSERT_TRUE(spacing);
		EXPECT_EQ(spacing->text().toStdString(), "2.0 mm");
		EXPECT_EQ(form->editor("considerPointCorrespondences") != nullptr, onSweep);
		if (onSweep)
			EXPECT_EQ(labelOf("considerPointCorrespondences"), "Consider point correspondences");
	}
}

// The form's "Probe deformation" check box takes the volume's probe model
// off at once and puts the same object back.
TEST_F(LearnedFeaturePanelTest, ProbeDeformationCheckBoxTakesTheSameModelOffAndBack)
{
	auto probe = std::make_shared<GlProbeDeformation>();
	PanelWindow w(m_folder.path(), true, [&](SharedImageSet& ct) { ct.setDeformation(probe, -1); });
	ASSERT_TRUE(w.panel);
	auto* box = qobject_cast<QCheckBox*>(w.panel->form()->editor("probeDeformation"));
	ASSERT_TRUE(box);
	EXPECT_TRUE(box->isChecked());
	for (const bool on : {false, true, false, true})
	{
		SCOPED_TRACE(on);
		box->click();
		EXPECT_EQ(w.algorithm->p_probeDeformation.value(), on);
		EXPECT_EQ(w.ct->deformation(-1), on ? probe : nullptr);
	}
}

// "Initialize Pose" puts the centre of the sweep's box on the volume's
// centre when the preparation works, and moves nothing when it does not.
TEST_F(LearnedFeaturePanelTest, InitializePoseMovesTheSweepOnlyWhenPrepared)
{
	for (const bool prepares : {true, false})
	{
		SCOPED_TRACE(prepares ? "prepared" : "preparation fails");
		PanelWindow w(m_folder.path(), true);
		ASSERT_TRUE(w.panel);
		if (!prepares)
			w.algorithm->p_volumeModelPath.setValue((m_folder.path() / "Missing-Torch.yaml").string());
		const Eigen::Matrix4d before = w.sweep->tracking(-1)->registration();
		w.panel->initializeButton()->click();
		Eigen::Matrix4d box;
		Eigen::Vector3d extent;
		w.sweep->localBoundingBox(true, true, box, extent);
		if (prepares)
			EXPECT_LT((box.block<3, 1>(0, 3) - w.ct->matrixToWorld().block<3, 1>(0, 3)).norm(), 1e-6);
		else
			EXPECT_TRUE(w.sweep->tracking(-1)->registration() == before);
	}
}

// A computation is recorded in the first registration-results record of
// the window, and nowhere when the window has none.
TEST_F(LearnedFeaturePanelTest, ComputingRecordsInTheFirstResultsRecord)
{
	PanelWindow w(m_folder.path(), true);
	ASSERT_TRUE(w.panel);
	w.panel->computeButton()->click();
	ASSERT_EQ(w.algorithm->status(), 0);

	auto* first = new RegistrationResultsAlgorithm();
	auto* second = new RegistrationResultsAlgorithm();
	w.window.addAlgorithm(std::unique_ptr<Algorithm>(first), false);
	w.window.addAlgorithm(std::unique_ptr<Algorithm>(second), false);
	w.panel->computeButton()->click();
	ASSERT_EQ(w.algorithm->status(), 0);
	ASSERT_EQ(first->results().size(), 1);
	EXPECT_EQ(first->results().entry(0).name, "DISA Local");
	EXPECT_EQ(second->results().size(), 0);
}

}    // namespace LearnedFeaturePanel
}    // namespace Talvoren::US
