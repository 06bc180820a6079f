// The registration panel and its penalty list in an application window
// offscreen: what opening it shows for the algorithm's settings, what it
// writes back, probe compression, the point-correspondence start, providers
// coming and going, advanced mode and the computation's failure message.
#include "us/registration/UltrasoundRegistrationController.h"

#include "sdk/core/Properties.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/RegistrationResults.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/sdk/gui/TextContrast.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/SweepRegPenaltyWidget.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

namespace Talvoren::US {
namespace {

using RegistrationTest::makeSweep;
using RegistrationTest::makeVolume;

/// A panel that stands for the panel of a provider (any algorithm panel will do).
class ProviderPanel : public QWidget, public AlgorithmController
{
public:
	explicit ProviderPanel(Algorithm* algorithm) : AlgorithmController(algorithm) {}
};

/// A registration of a sweep (or an image set) onto a CT, opened in a window.
class RegistrationWindow
{
public:
	using Setup = std::function<void(UltrasoundRegistrationAlgorithm&, RegistrationWindow&)>;

	explicit RegistrationWindow(bool withSweep = true, const Setup& setup = {}, const std::function<void(RegistrationWindow&)>& before = {})
	{
		Talvoren::Test::guiApplication();
		std::unique_ptr<SharedImageSet> us;
		if (withSweep)
			us = makeSweep(20, 0.5);
		else
			us = makeVolume<float>(Eigen::Vector3i(32, 32, 32), Eigen::Vector3d(1, 1, 1), Data::Ultrasound, RegistrationTest::turnedPose());
		ultrasound = static_cast<SharedImageSet*>(window.dataModel().add(std::move(us)));
		sweep = dynamic_cast<UltrasoundSweep*>(ultrasound);
		ct = static_cast<SharedImageSet*>(window.dataModel().add(makeVolume<float>(Eigen::Vector3i(64, 64, 64), Eigen::Vector3d(1, 1, 1), Data::CT,
			RegistrationTest::turnedPose(-20.0, -40.0, 20.0), [](int x, int y, int z) { return double((x * 7 + y * 3 + z) % 50); })));
		if (before)
			before(*this);
		auto made = std::make_unique<UltrasoundRegistrationAlgorithm>(*ultrasound, *ct);
		DataList inputs;
		inputs.add(ultrasound);
		inputs.add(ct);
		made->setFactoryInfo({"US.UltrasoundRegistration", "Ultrasound Registration", inputs});
		algorithm = made.get();
		if (setup)
			setup(*algorithm, *this);
		panel = dynamic_cast<UltrasoundRegistrationController*>(window.addAlgorithm(std::move(made)));
	}

	template <typename W>
	W* get(const char* name) const
	{
		W* w = panel->findChild<W*>(name);
		EXPECT_TRUE(w) << name;
		return w;
	}
	QStringList listEntries(const char* name) const
	{
		QStringList entries;
		auto* list = get<QListWidget>(name);
		for (int i = 0; i < list->count(); ++i)
			entries << list->item(i)->text();
		return entries;
	}
	bool shown(const char* name) const { return get<QWidget>(name)->isVisibleTo(panel); }

	QApplication& application = Talvoren::Test::guiApplication();
	Talvoren::Test::PluginShaderSources sources;
	US::Test::RegisteredPanels panels;
	/// A provider set straight on the registration: it outlives the window.
	std::unique_ptr<SweepPointCorrAlgorithm> landmarks;
	PlainMainWindow window;
	SharedImageSet* ultrasound = nullptr;
	UltrasoundSweep* sweep = nullptr;
	SharedImageSet* ct = nullptr;
	UltrasoundRegistrationAlgorithm* algorithm = nullptr;
	UltrasoundRegistrationController* panel = nullptr;
};

class RegistrationPanel : public RegistrationTest::RegistrationGlTest
{
};

TEST_F(RegistrationPanel, OpeningShowsWhatTheAlgorithmHolds)
{
	struct Case
	{
		const char* name;
		bool withSweep;
		RegistrationWindow::Setup setup;
		bool sliceBasedEnabled;
		QStringList weightTypes;
		int weightingModeAfter;
		bool weightGroupShown;
		bool combinationShown;
		QString initialization;
		QString combination;
	};
	auto withLandmarkProvider = [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow& w) {
		w.landmarks = std::make_unique<SweepPointCorrAlgorithm>(*w.sweep, *w.ct);
		a.setErrorFunction(w.landmarks.get());
	};
	const Case cases[] = {
		{"image set with weighting on", false, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) { a.p_weightingMode = 1; }, false, {}, 0,
		 false, false, "None", "Multiplication"},
		{"sweep without landmarks asking for both weight types", true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) { a.p_weightingMode = 3; },
		 true, {"Segmentation"}, 1, true, false, "None", "Multiplication"},
		{"sweep with a landmark provider and both weight types", true,
		 [&](UltrasoundRegistrationAlgorithm& a, RegistrationWindow& w) {
			 withLandmarkProvider(a, w);
			 a.p_weightingMode = 3;
			 a.p_weightingCombinationMode = 2;
		 },
		 true, {"Segmentation", "Landmarks"}, 3, true, true, "None", "Weighted Arithmetic Mean"},
		{"configured learned-feature initialisation", true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) { a.p_initializationMode = 2; },
		 true, {"Segmentation"}, 0, false, false, "DISA Global", "Multiplication"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RegistrationWindow w(c.withSweep, c.setup);
		ASSERT_TRUE(w.panel);
		EXPECT_EQ(w.get<QCheckBox>("checkBoxSliceBased")->isEnabled(), c.sliceBasedEnabled);
		EXPECT_EQ(w.listEntries("weightingModeList"), c.weightTypes);
		EXPECT_EQ(w.shown("weightingModeList"), !c.weightTypes.isEmpty());
		EXPECT_EQ(w.shown("weightingLabel"), !c.weightTypes.isEmpty());
		EXPECT_EQ(w.algorithm->p_weightingMode, c.weightingModeAfter);
		EXPECT_EQ(w.shown("groupBoxWeight"), c.weightGroupShown);
		EXPECT_EQ(w.shown("weightingCombinationModeCombobox"), c.combinationShown);
		EXPECT_EQ(w.get<QComboBox>("initializationCombobox")->currentText(), c.initialization);
		EXPECT_EQ(w.get<QComboBox>("weightingCombinationModeCombobox")->currentText(), c.combination);
		EXPECT_EQ(w.get<QTabWidget>("tabWidget")->count(), c.weightTypes.size());
		EXPECT_EQ(w.listEntries("listWidget"), QStringList({"Translation Search", "Local Rigid", "Local Affine"}));
		// The penalty list sits directly above "Advanced" and "Compute".
		ASSERT_TRUE(w.panel->penaltyWidget());
		EXPECT_EQ(w.panel->penaltyWidget()->parentWidget(), w.panel);
	}
}

TEST_F(RegistrationPanel, ComputeIsOfferedOnlyWithAPassOrPreprocessedOutput)
{
	RegistrationWindow w(true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) {
		a.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(0));
	});
	auto* compute = w.get<QPushButton>("pushButtonCompute");
	auto* output = w.get<QCheckBox>("checkBoxOutput");
	auto* passes = w.get<QListWidget>("listWidget");
	struct Case
	{
		const char* name;
		bool output;
		int checkedPass;    // -1: none
		bool enabled;
	};
	const Case cases[] = {
		{"no pass, no output", false, -1, false},
		{"no pass, output", true, -1, true},
		{"local rigid only", false, 1, true},
		{"local affine and output", true, 2, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		output->setChecked(c.output);
		for (int i = 0; i < passes->count(); ++i)
			passes->item(i)->setCheckState(i == c.checkedPass ? Qt::Checked : Qt::Unchecked);
		EXPECT_EQ(compute->isEnabled(), c.enabled);
	}
}

TEST_F(RegistrationPanel, SettingsOutOfTheFormsRangeAreShownAndWrittenBackClamped)
{
	RegistrationWindow w(true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) {
		a.setTargetVolumeSpacing(12.0);
		a.setRelativeSweepSpacing(5);
		a.p_initializationMode = 2;
		a.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(0));
	});
	EXPECT_DOUBLE_EQ(w.get<QDoubleSpinBox>("doubleSpinBoxVolSpacing")->value(), 9.99);
	EXPECT_EQ(w.get<QSpinBox>("spinBoxSweepSpacing")->value(), 10);
	w.get<QDoubleSpinBox>("doubleSpinBoxVolSpacing")->setValue(2.345);
	// A run that only prepares (no pass) goes through the same write-back as any other.
	w.get<QCheckBox>("checkBoxOutput")->setChecked(true);
	const int before = w.window.dataModel().size();
	// The learned-feature start cannot run without its networks on this
	// small data: the run then stops, says so in its box and hands nothing
	// over; the settings are written back all the same.
	QTimer::singleShot(0, [] {
		if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
			box->button(QMessageBox::Ok)->click();
	});
	w.get<QPushButton>("pushButtonCompute")->click();
	EXPECT_DOUBLE_EQ(w.algorithm->targetVolumeSpacing(), 2.35);
	EXPECT_EQ(w.algorithm->relativeSweepSpacing(), 10);
	// The configured initialisation is what the panel showed, so it stays.
	EXPECT_EQ(w.algorithm->p_initializationMode, 2);
	EXPECT_EQ(w.window.dataModel().size() > before, w.algorithm->status() == 0);
}

TEST_F(RegistrationPanel, SlidersFollowTheProbeDeformation)
{
	RegistrationWindow w(true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) { a.setProbeCompression(true); });
	auto* probe = dynamic_cast<GlProbeDeformation*>(w.algorithm->deformation());
	ASSERT_TRUE(probe);
	EXPECT_TRUE(w.shown("groupBoxProbeComp"));
	auto* amplitude = w.get<QSlider>("horizontalSliderAmp");
	auto* propagation = w.get<QSlider>("horizontalSliderProp");

	struct Case
	{
		const char* name;
		std::vector<double> values;
		int amplitude;
		int propagation;
	};
	const Case cases[] = {
		{"rounded halves and toward zero", {37.5, -12.7}, 38, -12},
		{"small values", {2.4, 0.6}, 2, 1},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		probe->setParameters(c.values);
		EXPECT_EQ(amplitude->value(), c.amplitude);
		EXPECT_EQ(propagation->value(), c.propagation);
		EXPECT_EQ(w.get<QLabel>("labelAmp")->text(), QString::number(c.amplitude));
		EXPECT_EQ(w.get<QLabel>("labelProp")->text(), QString::number(c.propagation));
	}

	// Propagation off: only the amplitude is used and the second slider comes back as 0.
	auto* check = w.get<QCheckBox>("checkBoxPropagation");
	check->setChecked(false);
	EXPECT_EQ(probe->usedParameters(), std::vector<std::string>({"Radial amplitude"}));
	EXPECT_FALSE(propagation->isEnabled());
	EXPECT_EQ(propagation->value(), 0);
	check->setChecked(true);
	// Back to the default set: amplitude and non-linearity.
	EXPECT_TRUE(probe->usedParameters().empty());
	EXPECT_EQ(probe->numberOfParameters(), 2);
	EXPECT_TRUE(propagation->isEnabled());

	// Switched off, the panel stops listening before the deformation goes.
	w.get<QCheckBox>("checkBoxProbeComp")->setChecked(false);
	EXPECT_FALSE(w.algorithm->deformation());
	EXPECT_FALSE(w.shown("groupBoxProbeComp"));
}

TEST_F(RegistrationPanel, PointAnnotationsOnTheVolumeStartACorrespondenceOnTheCompoundedSweep)
{
	struct Case
	{
		const char* name;
		int freePoints;
		bool compounded;
	};
	const Case cases[] = {
		{"three free points for three on the volume", 3, true},
		{"two free points for three", 2, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<InteractiveObject*> free;
		RegistrationWindow w(true, {}, [&](RegistrationWindow& r) {
			AnnotationModel& model = r.window.annotationModel();
			for (int i = 0; i < 3; ++i)
				model.add(std::make_unique<InteractiveObject>(new GlPoint(Eigen::Vector3d(i, 0, 0))), r.ct);
			for (int i = 0; i < c.freePoints; ++i)
				free.push_back(model.add(std::make_unique<InteractiveObject>(new GlPoint(Eigen::Vector3d(0, i, 0)))));
		});
		ASSERT_TRUE(w.panel);
		EXPECT_EQ(w.window.dataModel().size(), c.compounded ? 3 : 2);
		AnnotationModel& model = w.window.annotationModel();
		if (c.compounded)
		{
			Data* made = w.window.dataModel().data().back();
			EXPECT_EQ(made->modality(), Data::Ultrasound);
			EXPECT_EQ(made->kind(), Data::SingleVolume);
			EXPECT_EQ(model.getAnnotations(made).size(), 3u);
			EXPECT_TRUE(model.getAnnotations(nullptr).empty());
			// The selection is the registration's data again.
			EXPECT_EQ(w.window.selectedData().size(), 2);
		}
		else
			EXPECT_EQ(model.getAnnotations(nullptr).size(), 2u);
	}
}

/// A landmark provider with one pair `distance` mm apart along x.
std::unique_ptr<SweepPointCorrAlgorithm> landmarkPair(UltrasoundSweep& sweep, SharedImageSet& ct, double distance)
{
	// Point sets live on the data under their name: each pair gets its own.
	static int made = 0;
	auto pc = std::make_unique<SweepPointCorrAlgorithm>(sweep, ct, "panel pair " + std::to_string(++made));
	const Eigen::Vector3d onSweep = sweep.matrixToWorld(10).block<3, 1>(0, 3);
	pc->sweepPoints()->addPoint(onSweep, 10);
	pc->volumePoints()->addPoint(onSweep + Eigen::Vector3d(distance, 0.0, 0.0));
	return pc;
}

TEST_F(RegistrationPanel, PenaltyListFollowsItsProviders)
{
	RegistrationWindow w;
	SweepRegPenaltyWidget* penalties = w.panel->penaltyWidget();
	ASSERT_TRUE(penalties);
	auto* group = penalties->findChild<QGroupBox*>("groupBoxPenalty");
	auto* list = penalties->findChild<QComboBox*>("comboBoxSelectedLandmark");
	auto* range = penalties->findChild<QDoubleSpinBox*>("doubleSpinBoxDistanceRange");
	auto* value = penalties->findChild<QLabel*>("labelDistanceVal");
	auto* factor = penalties->findChild<QLabel*>("labelPenaltyVal");
	ASSERT_TRUE(group && list && range && value && factor);
	EXPECT_TRUE(group->isHidden());

	struct Case
	{
		const char* name;
		double distance;
		double providerRange;
		bool red;
	};
	const Case cases[] = {
		{"35 mm against 30 mm", 35.0, 30.0, true},
		{"35 mm without a range", 35.0, 0.0, false},
		{"5 mm against 30 mm", 5.0, 30.0, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto pc = landmarkPair(*w.sweep, *w.ct, c.distance);
		pc->setPenaltyRange(c.providerRange);
		auto* provider = new ProviderPanel(pc.get());
		penalties->connectPenaltyAlgorithm(provider, pc.get());
		EXPECT_FALSE(group->isHidden());
		EXPECT_FALSE(list->isHidden());
		EXPECT_EQ(list->count(), 2);
		EXPECT_EQ(list->itemText(0), "All");
		EXPECT_EQ(w.algorithm->errorFunction(), static_cast<ErrorFunction*>(pc.get()));
		// Only the landmark row is there.
		EXPECT_FALSE(penalties->findChild<QCheckBox*>("checkBoxSkinDistPenalty")->isVisibleTo(penalties));
		EXPECT_TRUE(penalties->findChild<QCheckBox*>("checkBoxDistancePenalty")->isVisibleTo(penalties));
		EXPECT_EQ(value->text(), QString("%1 mm").arg(c.distance, 0, 'g', 3));
		// Beyond its range in bold red; within it in the panel's text colour,
		// readable either way on the panel's background.
		EXPECT_EQ(value->styleSheet().contains("color: red"), c.red) << value->styleSheet().toStdString();
		EXPECT_GE(::Talvoren::Test::drawnTextContrast(*value), 3.0) << value->styleSheet().toStdString();
		const double penalty = pc->penalize(1.0, pc->computeErrors());
		EXPECT_EQ(factor->text(), penalty == 1.0 ? QString() : QString("Penalty %1").arg(penalty, 0, 'g', 3));

		// A range edited with "All" chosen is the overall one and drops per-landmark ranges.
		pc->setPerLandmarkRange(0, 12.0);
		range->setValue(20.0);
		EXPECT_DOUBLE_EQ(pc->penaltyRange(), 20.0);
		EXPECT_DOUBLE_EQ(pc->perLandmarkRange(0), 0.0);

		// Its panel goes: the registration no longer calls it.
		delete provider;
		EXPECT_FALSE(w.algorithm->errorFunction());
		EXPECT_FALSE(pc->registrationAlgorithm());
		EXPECT_TRUE(group->isHidden());
	}
}

TEST_F(RegistrationPanel, BothProvidersLeaveTheGlobalOneConsultedInEitherOrder)
{
	for (const bool globalFirst : {true, false})
	{
		SCOPED_TRACE(globalFirst ? "global first" : "landmarks first");
		RegistrationWindow w;
		SweepRegPenaltyWidget* penalties = w.panel->penaltyWidget();
		SweepGlobalInitAlgorithm global(*w.sweep, *w.ct);
		auto pc = landmarkPair(*w.sweep, *w.ct, 5.0);
		auto* globalPanel = new ProviderPanel(&global);
		auto* landmarkPanel = new ProviderPanel(pc.get());
		if (globalFirst)
		{
			UltrasoundRegistrationController::addRelatedController(&w.window, w.sweep, globalPanel, &global);
			UltrasoundRegistrationController::addRelatedController(&w.window, w.sweep, landmarkPanel, pc.get());
		}
		else
		{
			UltrasoundRegistrationController::addRelatedController(&w.window, w.sweep, landmarkPanel, pc.get());
			UltrasoundRegistrationController::addRelatedController(&w.window, w.sweep, globalPanel, &global);
		}
		EXPECT_EQ(penalties->globalProvider(), &global);
		EXPECT_EQ(penalties->landmarkProvider(), pc.get());
		EXPECT_EQ(w.algorithm->errorFunction(), static_cast<ErrorFunction*>(&global));
		EXPECT_EQ(global.pointCorrAlgorithm(), pc.get());
		EXPECT_FALSE(pc->registrationAlgorithm());

		// The landmark panel goes first: the global provider forgets the landmarks.
		delete landmarkPanel;
		EXPECT_FALSE(global.pointCorrAlgorithm());
		EXPECT_EQ(w.algorithm->errorFunction(), static_cast<ErrorFunction*>(&global));
		delete globalPanel;
		EXPECT_FALSE(w.algorithm->errorFunction());
		EXPECT_FALSE(global.registrationAlgorithm());
	}
}

TEST_F(RegistrationPanel, ProviderPanelsOpenedAfterItReachItsPenaltyList)
{
	// The user opens the registration panel first, then the global
	// initialisation and landmark panels on the same sweep.
	RegistrationWindow w;
	DataList inputs;
	inputs.add(w.sweep);
	inputs.add(w.ct);
	auto global = std::make_unique<SweepGlobalInitAlgorithm>(*w.sweep, *w.ct);
	global->setFactoryInfo({"US.SweepGlobalInit", "Sweep Global Initialization", inputs});
	auto landmarks = std::make_unique<SweepPointCorrAlgorithm>(*w.sweep, *w.ct);
	landmarks->setFactoryInfo({"US.SweepPointCorr", "Sweep Point Correspondences", inputs});
	SweepGlobalInitAlgorithm* g = global.get();
	SweepPointCorrAlgorithm* l = landmarks.get();
	ASSERT_TRUE(w.window.addAlgorithm(std::move(global)));
	ASSERT_TRUE(w.window.addAlgorithm(std::move(landmarks)));
	SweepRegPenaltyWidget* penalties = w.panel->penaltyWidget();
	EXPECT_EQ(penalties->globalProvider(), g);
	EXPECT_EQ(penalties->landmarkProvider(), l);
	EXPECT_EQ(w.algorithm->errorFunction(), static_cast<ErrorFunction*>(g));
	EXPECT_EQ(g->pointCorrAlgorithm(), l);
}

/// The registration panel (with its penalty list) and the two provider
/// panels on one sweep, each opened and closed as a user does it.
class ThreePanels
{
public:
	enum Panel
	{
		Registration,
		Global,
		Landmarks
	};

	ThreePanels()
	{
		Talvoren::Test::guiApplication();
		sweep = static_cast<UltrasoundSweep*>(window.dataModel().add(makeSweep(20, 0.5)));
		ct = static_cast<SharedImageSet*>(window.dataModel().add(makeVolume<float>(Eigen::Vector3i(64, 64, 64), Eigen::Vector3d(1, 1, 1), Data::CT,
			RegistrationTest::turnedPose(-20.0, -40.0, 20.0), [](int x, int y, int z) { return double((x * 7 + y * 3 + z) % 50); })));
	}

	void open(Panel which)
	{
		DataList inputs;
		inputs.add(sweep);
		inputs.add(ct);
		std::unique_ptr<Algorithm> made;
		if (which == Registration)
		{
			auto r = std::make_unique<UltrasoundRegistrationAlgorithm>(*sweep, *ct);
			r->setFactoryInfo({"US.UltrasoundRegistration", "Ultrasound Registration", inputs});
			registration = r.get();
			made = std::move(r);
		}
		else if (which == Global)
		{
			auto g = std::make_unique<SweepGlobalInitAlgorithm>(*sweep, *ct);
			g->setFactoryInfo({"US.SweepGlobalInit", "Sweep Global Initialization", inputs});
			global = g.get();
			made = std::move(g);
		}
		else
		{
			auto l = std::make_unique<SweepPointCorrAlgorithm>(*sweep, *ct);
			l->setFactoryInfo({"US.SweepPointCorr", "Sweep Point Correspondences", inputs});
			landmarks = l.get();
			made = std::move(l);
		}
		Algorithm* algorithm = made.get();
		ASSERT_TRUE(window.addAlgorithm(std::move(made)));
		panels[which] = window.controllerOf(algorithm);
	}

	/// Closes the panel and deletes its algorithm, as the panel's close does.
	void close(Panel which)
	{
		ASSERT_TRUE(panels[which]);
		window.closeAlgorithm(*panels[which], true);
		panels[which] = nullptr;
		if (which == Registration)
			registration = nullptr;
		else if (which == Global)
			global = nullptr;
		else
			landmarks = nullptr;
	}

	/// What every open panel and algorithm holds of the others.
	void expectConnections() const
	{
		if (registration)
		{
			auto* panel = dynamic_cast<UltrasoundRegistrationController*>(window.controllerOf(registration));
			ASSERT_TRUE(panel && panel->penaltyWidget());
			EXPECT_EQ(panel->penaltyWidget()->globalProvider(), global);
			EXPECT_EQ(panel->penaltyWidget()->landmarkProvider(), landmarks);
			ErrorFunction* expected = global ? static_cast<ErrorFunction*>(global) : landmarks ? static_cast<ErrorFunction*>(landmarks) : nullptr;
			EXPECT_EQ(registration->errorFunction(), expected);
			// The list shows a group exactly while a provider is attached.
			auto* group = panel->penaltyWidget()->findChild<QGroupBox*>("groupBoxPenalty");
			ASSERT_TRUE(group);
			EXPECT_EQ(group->isHidden(), !global && !landmarks);
		}
		if (global)
		{
			EXPECT_EQ(global->registrationAlgorithm(), static_cast<Algorithm*>(registration));
			EXPECT_EQ(global->pointCorrAlgorithm(), registration ? landmarks : nullptr);
		}
		if (landmarks)
			EXPECT_EQ(landmarks->registrationAlgorithm(), registration && !global ? static_cast<Algorithm*>(registration) : nullptr);
	}

	static const char* name(Panel p) { return p == Registration ? "registration" : p == Global ? "global initialisation" : "landmarks"; }

	QApplication& application = Talvoren::Test::guiApplication();
	Talvoren::Test::PluginShaderSources sources;
	US::Test::RegisteredPanels registered;
	PlainMainWindow window;
	UltrasoundSweep* sweep = nullptr;
	SharedImageSet* ct = nullptr;
	UltrasoundRegistrationAlgorithm* registration = nullptr;
	SweepGlobalInitAlgorithm* global = nullptr;
	SweepPointCorrAlgorithm* landmarks = nullptr;
	std::array<AlgorithmController*, 3> panels{};
};

// Every order of opening the three panels on one sweep, and every order of
// closing them: after each step the penalty list holds exactly the open
// providers, the registration consults the right one, and no provider
// keeps a registration or landmark algorithm that is gone (the sanitizer
// catches one that is used).
TEST_F(RegistrationPanel, PanelsOpenedAndClosedInAnyOrderLeaveTheRightConnections)
{
	std::array<ThreePanels::Panel, 3> opening{ThreePanels::Registration, ThreePanels::Global, ThreePanels::Landmarks};
	do
	{
		std::array<ThreePanels::Panel, 3> closing{ThreePanels::Registration, ThreePanels::Global, ThreePanels::Landmarks};
		do
		{
			SCOPED_TRACE(fmt::format("opened {}, {}, {}; closed {}, {}, {}", ThreePanels::name(opening[0]), ThreePanels::name(opening[1]),
				ThreePanels::name(opening[2]), ThreePanels::name(closing[0]), ThreePanels::name(closing[1]), ThreePanels::name(closing[2])));
			ThreePanels w;
			for (ThreePanels::Panel p : opening)
			{
				w.open(p);
				w.expectConnections();
			}
			for (ThreePanels::Panel p : closing)
			{
				w.close(p);
				w.expectConnections();
			}
		} while (std::next_permutation(closing.begin(), closing.end()));
	} while (std::next_permutation(opening.begin(), opening.end()));
}

TEST_F(RegistrationPanel, TwoPanelsOnOneSweepBothTakeARelatedProvider)
{
	RegistrationWindow w;
	auto second = std::make_unique<UltrasoundRegistrationAlgorithm>(*w.sweep, *w.ct);
	DataList inputs;
	inputs.add(w.sweep);
	inputs.add(w.ct);
	second->setFactoryInfo({"US.UltrasoundRegistration", "Ultrasound Registration", inputs});
	UltrasoundRegistrationAlgorithm* other = second.get();
	auto* otherPanel = dynamic_cast<UltrasoundRegistrationController*>(w.window.addAlgorithm(std::move(second)));
	ASSERT_TRUE(otherPanel);
	auto pc = landmarkPair(*w.sweep, *w.ct, 5.0);
	ProviderPanel provider(pc.get());
	UltrasoundRegistrationController::addRelatedController(&w.window, w.sweep, &provider, pc.get());
	EXPECT_EQ(w.panel->penaltyWidget()->landmarkProvider(), pc.get());
	EXPECT_EQ(otherPanel->penaltyWidget()->landmarkProvider(), pc.get());
	// One provider serves one registration: the last to take it.
	EXPECT_EQ(pc->registrationAlgorithm(), other);
}

TEST_F(RegistrationPanel, ClosingThePanelsInAnyOrderLeavesNothingDangling)
{
	for (const bool registrationFirst : {true, false})
	{
		SCOPED_TRACE(registrationFirst ? "registration panel first" : "provider panel first");
		RegistrationWindow w;
		auto made = landmarkPair(*w.sweep, *w.ct, 5.0);
		SweepPointCorrAlgorithm* kept = made.get();
		auto* providerPanel = new ProviderPanel(kept);
		w.window.addAlgorithm(std::move(made), false);
		w.window.addController(providerPanel);
		UltrasoundRegistrationController::addRelatedController(&w.window, w.sweep, providerPanel, kept);
		ASSERT_EQ(w.algorithm->errorFunction(), static_cast<ErrorFunction*>(kept));
		if (registrationFirst)
		{
			w.window.removeController(w.panel);
			EXPECT_FALSE(kept->registrationAlgorithm());
			EXPECT_FALSE(w.algorithm->errorFunction());
			w.window.removeController(providerPanel);
		}
		else
		{
			w.window.removeController(providerPanel);
			EXPECT_FALSE(w.algorithm->errorFunction());
			w.window.removeController(w.panel);
		}
	}
}

TEST_F(RegistrationPanel, AdvancedModeShowsTheOptimiserAndLeavesItCleanly)
{
	RegistrationWindow w(true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) {
		a.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
	});
	auto* advanced = w.get<QCheckBox>("checkBoxAdvanced");
	auto* compute = w.get<QPushButton>("pushButtonCompute");
	auto* show = w.get<QCheckBox>("showOptimizerSettingsCheckbox");
	advanced->setChecked(true);
	ASSERT_TRUE(w.panel->advancedRegistration());
	EXPECT_TRUE(w.shown("advancedWidget"));
	EXPECT_TRUE(show->isChecked());
	EXPECT_FALSE(w.panel->optimizationDialog()->isHidden());
	EXPECT_FALSE(compute->isEnabled());
	EXPECT_GT(w.panel->optimizationDialog()->numberOfParameters(), 0);

	// Closing the dialog unchecks the option and offers Compute again.
	w.panel->optimizationDialog()->reject();
	EXPECT_FALSE(show->isChecked());
	EXPECT_TRUE(compute->isEnabled());

	// Another initialisation while advanced prepares again; with prediction
	// maps and nothing to show, the optimiser state is left.
	w.get<QComboBox>("initializationCombobox")->setCurrentIndex(1);
	EXPECT_FALSE(w.panel->advancedRegistration());
	EXPECT_FALSE(w.shown("advancedWidget"));
	EXPECT_TRUE(advanced->isChecked());

	advanced->setChecked(false);
	EXPECT_FALSE(w.panel->advancedRegistration());
	EXPECT_FALSE(w.panel->advancedController());
	EXPECT_TRUE(compute->isEnabled());
}

// A failed run is reported and hands nothing to the host, even with
// "Output Pre-processed Volumes" ticked: a failing pass comes after the
// volumes were prepared, and those would otherwise join the data as if
// they were a result.
TEST_F(RegistrationPanel, AFailedComputationIsReportedAndAddsAndRecordsNothing)
{
	struct Case
	{
		const char* name;
		bool emptyCt;              // the CT loses its image after the panel opened: the run lacks its input
		bool gradientMethod;       // the pass fails after the data was prepared
		int status;
		std::vector<std::string> said;    // in the panel's failure line
	};
	const Case cases[] = {
	    {"missing input", true, false, 3,
	     {"Registration failed: the volume to register with", "holds no image: the registration needs an ultrasound sweep (or ultrasound volume) and a CT or MR volume"}},
	    {"failing pass", false, true, 1, {"Registration failed: pass 2 (local rigid) stopped: ", "needs the gradient of the cost"}}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RegistrationWindow w(true, [&](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) {
			a.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
			if (!c.gradientMethod)
				return;
			// L-BFGS needs gradients, which the similarity does not give.
			Properties settings;
			settings.addSubProperties("Registration Algorithm")->addSubProperties("Optimizer")->setParam("type", 11);
			a.configure(&settings);
		});
		auto* results = new RegistrationResultsAlgorithm();
		w.window.addAlgorithm(std::unique_ptr<Algorithm>(results), false);
		if (c.emptyCt)
			w.ct->clear();
		w.get<QCheckBox>("checkBoxOutput")->setChecked(true);
		const int before = w.window.dataModel().size();
		QString message;
		QString title;
		QTimer::singleShot(0, [&] {
			auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
			ASSERT_TRUE(box);
			message = box->text();
			title = box->windowTitle();
			box->button(QMessageBox::Ok)->click();
		});
		w.get<QPushButton>("pushButtonCompute")->click();
		EXPECT_EQ(w.algorithm->status(), c.status);
		EXPECT_EQ(message, "Could not compute registration!");
		EXPECT_EQ(title, "Ultrasound Registration");
		EXPECT_EQ(w.window.dataModel().size(), before);
		EXPECT_EQ(results->results().size(), 0);
		// The panel says why, not only that it failed.
		const std::string line = panelFailureText(w.panel);
		for (const std::string& part : c.said)
			EXPECT_NE(line.find(part), std::string::npos) << line;
		EXPECT_EQ(line.find("without a reason"), std::string::npos) << line;
	}
}

TEST_F(RegistrationPanel, AnOptimiserRunFromTheDialogIsRecordedAndOutputEndsTheOptimiserState)
{
	RegistrationWindow w(true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) {
		a.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
	});
	auto* results = new RegistrationResultsAlgorithm();
	w.window.addAlgorithm(std::unique_ptr<Algorithm>(results), false);
	w.get<QCheckBox>("checkBoxAdvanced")->setChecked(true);
	ASSERT_TRUE(w.panel->advancedRegistration());
	w.panel->optimizationDialog()->setMaxEvaluations(3);
	const int before = w.window.dataModel().size();

	// Run from the dialog: only the prepared pass, with the dialog's optimiser.
	w.panel->optimizationDialog()->runButton()->click();
	ASSERT_EQ(results->results().size(), 1);
	EXPECT_FALSE(results->results().entry(0).name.empty());
	EXPECT_TRUE(w.panel->advancedRegistration());

	// Handing the reduced volumes to the host ends the optimiser state: the
	// prepared pass refers to them.
	w.get<QCheckBox>("checkBoxOutput")->setChecked(true);
	w.panel->optimizationDialog()->runButton()->click();
	EXPECT_GT(w.window.dataModel().size(), before);
	EXPECT_FALSE(w.panel->advancedRegistration());
	EXPECT_FALSE(w.get<QCheckBox>("checkBoxAdvanced")->isChecked());
	EXPECT_TRUE(w.panel->optimizationDialog()->isHidden());
	EXPECT_EQ(results->results().size(), 2);
}

}    // namespace
}    // namespace Talvoren::US

namespace Talvoren::US {
namespace {

// Deleting the sweep or the CT while the panel is open, in each of its
// states, closes the panel and its embedded panel, leaves no panel in the
// window that refers to a freed algorithm and no visible optimiser window.
TEST_F(RegistrationPanel, DeletingItsDataClosesThePanelInEveryState)
{
	enum class State
	{
		Plain,
		Optimiser,
		PredictionMapsPanel,
		SliceBasedPanel
	};
	struct Case
	{
		const char* name;
		State state;
		bool deleteSweep;
		bool withProvider;
	};
	const Case cases[] = {
		{"plain, sweep deleted", State::Plain, true, true},
		{"plain, CT deleted", State::Plain, false, false},
		{"optimiser, sweep deleted", State::Optimiser, true, false},
		{"optimiser, CT deleted", State::Optimiser, false, true},
		{"prediction maps panel, sweep deleted", State::PredictionMapsPanel, true, true},
		{"prediction maps panel, CT deleted", State::PredictionMapsPanel, false, false},
		{"slice-based panel, sweep deleted", State::SliceBasedPanel, true, false},
		{"slice-based panel, CT deleted", State::SliceBasedPanel, false, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RegistrationWindow w(true, [&](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) {
			a.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
			if (c.state == State::PredictionMapsPanel)
				a.p_initializationMode = 1;
			if (c.state == State::SliceBasedPanel)
				a.setSliceBased(true);
		});
		SweepPointCorrAlgorithm* kept = nullptr;
		if (c.withProvider)
		{
			auto made = landmarkPair(*w.sweep, *w.ct, 5.0);
			kept = made.get();
			auto* providerPanel = new ProviderPanel(kept);
			w.window.addAlgorithm(std::move(made), false);
			w.window.addController(providerPanel);
			UltrasoundRegistrationController::addRelatedController(&w.window, w.sweep, providerPanel, kept);
		}
		QPointer<OptimizationDialog> dialog = w.panel->optimizationDialog();
		if (c.state != State::Plain)
		{
			w.get<QCheckBox>("checkBoxAdvanced")->setChecked(true);
			if (c.state == State::Optimiser)
				ASSERT_TRUE(w.panel->advancedRegistration());
			else
				ASSERT_TRUE(w.panel->advancedController());
		}
		Data* gone = c.deleteSweep ? static_cast<Data*>(w.sweep) : static_cast<Data*>(w.ct);
		UltrasoundRegistrationAlgorithm* algorithm = w.algorithm;
		ASSERT_TRUE(w.window.dataModel().remove(gone));
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		EXPECT_FALSE(w.window.controllerOf(algorithm));
		for (Algorithm* open : w.window.algorithms())
			EXPECT_NE(open, static_cast<Algorithm*>(algorithm));
		EXPECT_TRUE(!dialog || dialog->isHidden());
		// Every panel left in the window works on an algorithm the window holds.
		const std::vector<Algorithm*> open = w.window.algorithms();
		for (QWidget* widget : w.window.findChildren<QWidget*>())
			if (auto* ac = dynamic_cast<AlgorithmController*>(widget))
				EXPECT_NE(std::find(open.begin(), open.end(), ac->algorithm()), open.end()) << "a panel outlives its algorithm";
		w.window.show();
		QCoreApplication::processEvents();
	}
}


// The advanced mode with "Prediction Maps" shows the registration's own
// global initialisation in an embedded panel, which takes the place of a
// global initialisation whose panel the user has open on the sweep. When
// the embedded panel goes again, the penalties come back to the providers
// whose panels are still open.
TEST_F(RegistrationPanel, LeavingTheEmbeddedInitialisationPanelGivesThePenaltiesBackToTheOpenProviders)
{
	for (const bool withLandmarks : {false, true})
	{
		SCOPED_TRACE(withLandmarks ? "global and landmark panels open" : "global panel open");
		RegistrationWindow w(true, [](UltrasoundRegistrationAlgorithm& a, RegistrationWindow&) {
			a.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		});
		DataList inputs;
		inputs.add(w.sweep);
		inputs.add(w.ct);
		auto global = std::make_unique<SweepGlobalInitAlgorithm>(*w.sweep, *w.ct);
		global->setFactoryInfo({"US.SweepGlobalInit", "Sweep Global Initialization", inputs});
		SweepGlobalInitAlgorithm* g = global.get();
		ASSERT_TRUE(w.window.addAlgorithm(std::move(global)));
		SweepPointCorrAlgorithm* l = nullptr;
		if (withLandmarks)
		{
			auto landmarks = std::make_unique<SweepPointCorrAlgorithm>(*w.sweep, *w.ct);
			landmarks->setFactoryInfo({"US.SweepPointCorr", "Sweep Point Correspondences", inputs});
			l = landmarks.get();
			ASSERT_TRUE(w.window.addAlgorithm(std::move(landmarks)));
		}
		SweepRegPenaltyWidget* penalties = w.panel->penaltyWidget();
		ASSERT_EQ(penalties->globalProvider(), g);

		w.get<QComboBox>("initializationCombobox")->setCurrentIndex(1);
		w.get<QCheckBox>("checkBoxAdvanced")->setChecked(true);
		ASSERT_TRUE(w.panel->advancedController());
		w.get<QCheckBox>("checkBoxAdvanced")->setChecked(false);
		ASSERT_FALSE(w.panel->advancedController());

		EXPECT_EQ(penalties->globalProvider(), g);
		EXPECT_EQ(penalties->landmarkProvider(), l);
		EXPECT_EQ(w.algorithm->errorFunction(), static_cast<ErrorFunction*>(g));
		EXPECT_EQ(g->registrationAlgorithm(), static_cast<Algorithm*>(w.algorithm));
		EXPECT_EQ(g->pointCorrAlgorithm(), l);
		EXPECT_FALSE(penalties->findChild<QGroupBox*>("groupBoxPenalty")->isHidden());
	}
}

}    // namespace
}    // namespace Talvoren::US
