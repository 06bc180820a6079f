// The probe deformation panel: sliders that follow the deformation without
// writing back, enabling and the mode box, the skin figures on the status
// bar, and handing the algorithm to a global initialisation of the sweep.
#include "us/registration/ProbeDeformationController.h"

#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QStatusBar>

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

/// A probe deformation that counts the parameter vectors handed to it.
class CountingProbeDeformation : public GlProbeDeformation
{
public:
	void setParameters(const std::vector<double>& p) override
	{
		++sets;
		GlProbeDeformation::setParameters(p);
	}
	int sets = 0;
};

/// The algorithm with skin figures the test chooses (empty: as without a distance volume).
class FixedFiguresProbe : public ProbeDeformationAlgorithm
{
public:
	using ProbeDeformationAlgorithm::ProbeDeformationAlgorithm;
	std::vector<double> computeStatistics(Table*, bool) const override
	{
		++calls;
		return figures;
	}
	std::vector<double> figures{3.5, 12.25};
	mutable int calls = 0;
};

class ProbeDeformationControllerTest : public RegistrationGlTest
{
protected:
	void SetUp() override
	{
		RegistrationGlTest::SetUp();
		Talvoren::Test::guiApplication();
		window = std::make_unique<PlainMainWindow>();
	}
	void TearDown() override
	{
		panel.reset();
		window.reset();
		RegistrationGlTest::TearDown();
	}
	/// 32³ voxels of 1 mm around the sweep, a body slab in rows 10 to 21, and its skin labels.
	void makeData()
	{
		Eigen::Matrix4d pose = turnedPose();
		ct = makeVolume<int16_t>({32, 32, 32}, Eigen::Vector3d::Ones(), Data::CT, pose, [](int, int y, int) { return y >= 10 && y <= 21 ? 40.0 : -1000.0; });
		skin = makeVolume<uint8_t>({32, 32, 32}, Eigen::Vector3d::Ones(), Data::Label, pose, [](int, int y, int) { return y >= 10 && y <= 21 ? 1.0 : 0.0; });
	}
	FixedFiguresProbe* open(bool withSweep)
	{
		auto algorithm = std::make_unique<FixedFiguresProbe>(*ct, withSweep ? sweep.get() : nullptr, skin.get());
		algorithm->setFactoryInfo({"US.ProbeDeformation", "Probe Deformation", withSweep ? DataList({ct.get(), sweep.get()}) : DataList({ct.get()})});
		FixedFiguresProbe* kept = algorithm.get();
		window->addAlgorithm(std::move(algorithm), false);
		panel = std::make_unique<ProbeDeformationController>(kept);
		panel->setMainWindowBase(window.get());
		panel->init();
		return kept;
	}
	SweepGlobalInitAlgorithm* openGlobalInit()
	{
		auto globalInit = std::make_unique<SweepGlobalInitAlgorithm>(*sweep, *ct);
		globalInit->setFactoryInfo({"US.SweepGlobalInit", "Global Initialization", DataList({sweep.get(), ct.get()})});
		SweepGlobalInitAlgorithm* kept = globalInit.get();
		window->addAlgorithm(std::move(globalInit), false);
		return kept;
	}
	std::vector<int> sliderPositions() const
	{
		std::vector<int> positions;
		for (QSlider* s : panel->sliders())
			positions.push_back(s->value());
		return positions;
	}
	std::vector<QString> valueTexts() const
	{
		std::vector<QString> texts;
		for (QLabel* l : panel->valueLabels())
			texts.push_back(l->text());
		return texts;
	}
	QString status() const { return window->statusBar()->currentMessage(); }

	std::unique_ptr<UltrasoundSweep> sweep = makeSweep(4);
	std::unique_ptr<SharedImageSet> ct, skin;
	std::unique_ptr<PlainMainWindow> window;
	std::unique_ptr<ProbeDeformationController> panel;
};

TEST_F(ProbeDeformationControllerTest, SlidersFollowTheDeformationByRoundingAndNeverWriteBack)
{
	makeData();
	struct Case
	{
		const char* name;
		int mode;
		std::vector<double> set;          // handed to the deformation elsewhere
		std::vector<int> positions;       // the sliders afterwards
		std::vector<QString> texts;       // their value labels
	};
	const Case cases[] = {
	    {"half rounds up, negatives towards zero", 0, {35.6, -12.7}, {36, -12, 0}, {"36", "-12", "0"}},
	    {"an amplitude beyond the slider's range", 0, {150.0, 0.0}, {100, 0, 0}, {"150", "0", "0"}},
	    {"elevation follows in the manual mode", 2, {20.0, 10.0, 25.0}, {20, 10, 25}, {"20", "10", "25"}},
	    {"elevation stays in the other modes", 1, {20.0, 10.0, 25.0}, {20, 10, 0}, {"20", "10", "0"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		panel.reset();
		auto deformation = std::make_shared<CountingProbeDeformation>();
		deformation->setMode(c.mode);
		ct->setDeformation(deformation, -1);
		open(true);
		EXPECT_TRUE(panel->enableBox()->isChecked());
		// The box shows the deformation's mode, and Elevation is offered where it acts.
		EXPECT_EQ(panel->modeBox()->currentIndex(), c.mode);
		EXPECT_EQ(panel->sliders()[2]->isEnabled(), c.mode == 2);
		deformation->setParameters(c.set);
		EXPECT_EQ(sliderPositions(), c.positions);
		EXPECT_EQ(valueTexts(), c.texts);
		// Only the test's own vector reached the deformation.
		EXPECT_EQ(deformation->sets, 1);
	}
}

TEST_F(ProbeDeformationControllerTest, ModeAndEnableAttachTheDeformationWithTheSliderPositions)
{
	makeData();
	open(true);
	EXPECT_FALSE(panel->enableBox()->isChecked());
	// The Elevation slider acts in the manual mode only, enabled or not.
	for (int mode : {0, 1, 3, 2})
	{
		panel->modeBox()->setCurrentIndex(mode);
		EXPECT_EQ(panel->sliders()[2]->isEnabled(), mode == 2) << "mode " << mode;
		EXPECT_EQ(panel->valueLabels()[2]->isEnabled(), mode == 2) << "mode " << mode;
	}
	panel->modeBox()->setCurrentIndex(0);
	panel->sliders()[0]->setValue(40);
	panel->sliders()[1]->setValue(-20);
	panel->sliders()[2]->setValue(25);
	// Nothing attached yet: neither the sliders nor the mode change the volume.
	panel->modeBox()->setCurrentIndex(2);
	EXPECT_EQ(ct->deformation(-1), nullptr);

	panel->enableBox()->setChecked(true);
	auto* probe = dynamic_cast<GlProbeDeformation*>(ct->deformation(-1).get());
	ASSERT_TRUE(probe);
	EXPECT_EQ(probe->mode(), 2);
	EXPECT_NEAR(probe->deformationAmplitude, 0.4, 1e-12);
	EXPECT_NEAR(probe->deformationNonLinearity, -0.2, 1e-12);
	EXPECT_NEAR(probe->elevationRatio, 0.5, 1e-12);

	// A slider moved afterwards changes the deformation; its notification leaves the sliders alone.
	panel->sliders()[0]->setValue(70);
	EXPECT_NEAR(probe->deformationAmplitude, 0.7, 1e-12);
	EXPECT_EQ(sliderPositions(), std::vector<int>({70, -20, 25}));
	EXPECT_EQ(panel->valueLabels()[0]->text(), "70");

	// Another mode while enabled attaches it anew with the same positions.
	EXPECT_TRUE(panel->sliders()[2]->isEnabled());
	panel->modeBox()->setCurrentIndex(0);
	probe = dynamic_cast<GlProbeDeformation*>(ct->deformation(-1).get());
	ASSERT_TRUE(probe);
	EXPECT_EQ(probe->mode(), 0);
	EXPECT_FALSE(panel->sliders()[2]->isEnabled());
	EXPECT_NEAR(probe->deformationAmplitude, 0.7, 1e-12);

	panel->enableBox()->setChecked(false);
	EXPECT_EQ(ct->deformation(-1), nullptr);
	EXPECT_EQ(sliderPositions(), std::vector<int>({70, -20, 25}));
	// The volume's frames reporting a change with no deformation keeps the box unticked and quiet.
	panel->onImageChanged();
	EXPECT_FALSE(panel->enableBox()->isChecked());
}

TEST_F(ProbeDeformationControllerTest, SkinFiguresGoToTheStatusBarOnlyWithoutAGlobalInitialisation)
{
	makeData();
	struct Case
	{
		const char* name;
		bool globalInit;
		std::vector<double> figures;
		QString expected;
	};
	const Case cases[] = {
	    {"two figures", false, {3.5, 12.25}, "Distance 3.5, angle 12.25"},
	    {"no figures leave the bar alone", false, {}, "before"},
	    {"a global initialisation reports them itself", true, {3.5, 12.25}, "before"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		panel.reset();
		window = std::make_unique<PlainMainWindow>();
		SweepGlobalInitAlgorithm* globalInit = c.globalInit ? openGlobalInit() : nullptr;
		FixedFiguresProbe* probe = open(true);
		probe->figures = c.figures;
		EXPECT_EQ(panel->handedToGlobalInit(), c.globalInit);
		if (globalInit)
			EXPECT_EQ(globalInit->probeDeformationAlgorithm(), probe);
		for (Data* moved : {static_cast<Data*>(sweep.get()), static_cast<Data*>(ct.get())})
		{
			window->statusBar()->showMessage("before");
			Eigen::Matrix4d m = moved->matrixToWorld();
			m(0, 3) += 1.0;
			moved->setMatrixToWorld(m);
			EXPECT_EQ(status(), c.expected);
		}
		// Withdrawn again when the panel goes.
		panel.reset();
		if (globalInit)
			EXPECT_EQ(globalInit->probeDeformationAlgorithm(), nullptr);
	}
}

TEST_F(ProbeDeformationControllerTest, AnAlgorithmWithoutSweepGetsAPanelThatLeavesOthersAlone)
{
	makeData();
	SweepGlobalInitAlgorithm* globalInit = openGlobalInit();
	FixedFiguresProbe* probe = open(false);
	EXPECT_FALSE(panel->handedToGlobalInit());
	EXPECT_EQ(globalInit->probeDeformationAlgorithm(), nullptr);
	window->statusBar()->showMessage("before");
	Eigen::Matrix4d m = ct->matrixToWorld();
	m(1, 3) += 2.0;
	ct->setMatrixToWorld(m);
	EXPECT_EQ(status(), "before");
	EXPECT_EQ(probe->calls, 0);
	// The sliders still drive a deformation the volume carries.
	panel->enableBox()->setChecked(true);
	ASSERT_TRUE(dynamic_cast<GlProbeDeformation*>(ct->deformation(-1).get()));
	panel->sliders()[0]->setValue(30);
	EXPECT_NEAR(dynamic_cast<GlProbeDeformation*>(ct->deformation(-1).get())->deformationAmplitude, 0.3, 1e-12);
}

}    // namespace
