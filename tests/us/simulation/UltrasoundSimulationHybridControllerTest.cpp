// The hybrid simulation's panel in a plain main window (offscreen).
#include "tests/us/simulation/HybridSimulationFixture.h"

#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/Spline.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/simulation/UltrasoundSimulationHybridController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Turns the settings that configuration() writes into one string, so a single comparison shows
// whether something among them changed.
std::string configurationText(const UltrasoundSimulationHybrid& algorithm)
{
	Properties p;
	algorithm.configuration(&p);
	return PropertiesIO::write(p, PropertiesIO::Format::Text);
}

/// The simulation of a small volume with its panel opened in a plain main
/// window, as the application opens it (framed, then `init`).
struct Panel
{
	// Without `a`, the simulation is built on this object's own volume. A simulation passed in
	// refers to its caller's volume, which must then outlive the Panel. `before` runs ahead of the
	// panel's creation, so its settings are what the controls are first filled from.
	explicit Panel(std::unique_ptr<UltrasoundSimulationHybrid> a = nullptr, const std::function<void(UltrasoundSimulationHybrid&)>& before = {})
	{
		Talvoren::Test::guiApplication();
		volume = Talvoren::Test::fatOverBone();
		algorithm = a ? std::move(a) : std::make_unique<UltrasoundSimulationHybrid>(volume.get(), nullptr);
		if (before)
			before(*algorithm);
		window = std::make_unique<PlainMainWindow>();
		panel = new UltrasoundSimulationHybridController(algorithm.get());
		window->addController(panel);
		panel->init();
	}
	// The panel in the window points to the algorithm, and the algorithm was given the volume's
	// address. Tearing down in the order window, algorithm, volume leaves no pointer to a
	// destroyed object in between.
	~Panel()
	{
		window.reset();
		algorithm.reset();
	}

	// findChild gives null for an unknown name and also for a widget of another type. ASSERT needs
	// a function returning void, so EXPECT reports the name here.
	template <typename W>
	W* get(const char* name) const
	{
		W* w = panel->findChild<W*>(name);
		EXPECT_TRUE(w) << name;
		return w;
	}
	QString status() const { return window->statusBar()->currentMessage(); }
	/// Triggers an entry of the panel's menu.
	void menu(const QString& text) const
	{
		// The menu is filled afresh on each call. ASSERT and FAIL leave just this helper, not the
		// test that called it.
		QMenu menu;
		ASSERT_TRUE(panel->getDecorator());
		panel->getDecorator()->populateMenu(menu);
		for (QAction* action : menu.actions())
			if (action->text() == text)
			{
				EXPECT_FALSE(action->icon().isNull()) << text.toStdString();
				// trigger() runs the connected slots before it returns, so callers can check the
				// outcome at once, and the local menu still exists while they run.
				action->trigger();
				return;
			}
		FAIL() << "no menu entry " << text.toStdString();
	}

	std::unique_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSimulationHybrid> algorithm;
	std::unique_ptr<PlainMainWindow> window;
	UltrasoundSimulationHybridController* panel = nullptr;    // the window's
};

}    // namespace

TEST(UltrasoundSimulationHybridController, OpeningChangesNoSettingAndAControlWritesOnlyItsOwn)
{
	// These values are ones the controls cannot show exactly: 150.5 lies past the end of the depth
	// slider, 1540.7 is not whole, 7 sub-runs have no entry of their own, and the small threshold
	// needs many decimals. A panel that wrote its controls back on opening would change them.
	const Panel p(nullptr, [](UltrasoundSimulationHybrid& a) {
		a.focusDepth = 150.5;
		a.soundSpeed = 1540.7;
		a.gain = 3.5;
		a.signalFreq = 17.123456;
		a.wavePerPulse = 4.56789;
		a.convolutionParallelRuns = 7;
		a.intensityThreshold = 1.23456789e-7;
		a.linesCount = 96;
	});
	UltrasoundSimulationHybrid& a = *p.algorithm;
	Properties before;
	a.configuration(&before);
	const std::string opened = configurationText(a);

	// The controls show what they can of the settings, which stay as they were.
	EXPECT_EQ(p.get<QSlider>("sliderFocusDepth")->value(), 120);
	// The label shows the setting itself, while the slider stops at 120.
	EXPECT_EQ(p.get<QLabel>("label_focus")->text(), "150.5");
	EXPECT_EQ(p.get<QSlider>("sliderSoundSpeed")->value(), 1540);
	EXPECT_EQ(p.get<QLabel>("labelSoundSpeed")->text(), "1540.7");
	// Index 0 means no convolution and index 2 means 2 sub-runs. A setting of 7 is shown as index
	// 4, but the algorithm keeps 7.
	EXPECT_EQ(p.get<QComboBox>("comboBoxConvolutionParallelRuns")->currentIndex(), 4);
	EXPECT_EQ(p.get<QComboBox>("comboBoxConvolutionParallelRuns")->itemText(2), "Run convolution in 2 sub-runs (default)");
	// isVisibleTo() tells whether the box would show if the panel did, so the result does not
	// depend on the window being open.
	EXPECT_FALSE(p.get<QDoubleSpinBox>("doubleSpinBox_signalFreq")->isVisibleTo(p.panel));
	EXPECT_FALSE(p.get<QDoubleSpinBox>("doubleSpinBox_wavePerPulse")->isVisibleTo(p.panel));
	EXPECT_EQ(configurationText(a), opened);
	// `opened` was taken after init(), so comparing with it cannot reveal a change made by
	// opening. These two checks go back to the values set before the panel existed.
	EXPECT_EQ(a.gain, 3.5);
	EXPECT_EQ(a.focusDepth, 150.5);

	// A control writes its own setting and leaves the others alone.
	struct Change
	{
		const char* name;
		std::function<void()> change;
		std::function<bool()> written;
	};
	// The changes run in order on the same algorithm and add up. The numbers, such as 0.5, 7.5 and
	// 2.5, are exact in binary, so comparing with == is sound.
	const Change changes[] = {
	    {"scan lines", [&] { p.get<QSpinBox>("spinBoxScanLines")->setValue(64); }, [&] { return a.linesCount == 64; }},
	    {"sound speed", [&] { p.get<QSlider>("sliderSoundSpeed")->setValue(1600); }, [&] { return a.soundSpeed == 1600.0; }},
	    {"RF noise", [&] { p.get<QDoubleSpinBox>("doubleSpinBox_RFNoise")->setValue(0.5); }, [&] { return a.RFNoise == 0.5; }},
	    {"smoothness", [&] { p.get<QDoubleSpinBox>("doubleSpinBox_beamSmoothness")->setValue(7.5); }, [&] { return a.beamSmoothness == 7.5; }},
	    {"data flip", [&] { p.get<QCheckBox>("checkBoxDataFlipY")->setChecked(true); }, [&] { return a.flips[3]; }},
	    {"envelope", [&] { p.get<QCheckBox>("checkBoxEnvelope")->setChecked(false); }, [&] { return !a.envelopeEnabled; }},
	    {"hilbert", [&] { p.get<QSpinBox>("spinBoxHilbertLength")->setValue(16); }, [&] { return a.hilbertLength == 16; }},
	    {"reflection", [&] { p.get<QDoubleSpinBox>("doubleSpinBox_reflectFactor")->setValue(2.5); }, [&] { return a.reflectFactor == 2.5; }},
	};
	for (const Change& c : changes)
	{
		c.change();
		EXPECT_TRUE(c.written()) << c.name;
	}
	// After eight edits, the settings whose controls clamp, round or hide them must still hold
	// their full values. One shared write-back of the whole panel would turn 150.5 into 120.
	EXPECT_EQ(a.focusDepth, 150.5);
	EXPECT_EQ(a.gain, 3.5);
	EXPECT_EQ(a.signalFreq, 17.123456);
	EXPECT_EQ(a.wavePerPulse, 4.56789);
	EXPECT_EQ(a.intensityThreshold, 1.23456789e-7);
	EXPECT_EQ(a.convolutionParallelRuns, 7);
	// Ticking the data flip for Y sets the last of the four flags and leaves the other three off.
	EXPECT_EQ(a.flips[0] || a.flips[1] || a.flips[2], false);

	// Moving the slider shows its value; choosing no convolution sets 0.
	p.get<QSlider>("sliderFocusDepth")->setValue(80);
	EXPECT_EQ(a.focusDepth, 80.0);
	EXPECT_EQ(p.get<QLabel>("label_focus")->text(), "80");
	p.get<QComboBox>("comboBoxConvolutionParallelRuns")->setCurrentIndex(0);
	EXPECT_EQ(p.get<QComboBox>("comboBoxConvolutionParallelRuns")->currentText(), "Do not use convolution");
	EXPECT_EQ(a.convolutionParallelRuns, 0);

	// Settings changed elsewhere are shown without being written back.
	a.focusDepth = 10.25;
	a.parametersChanged();
	p.panel->onAlgorithmParametersChanged();
	// The slider stops at 20 when it is given 10.25. If that move were handled like one by the
	// user, it would write 20 into the algorithm, which the next check rules out.
	EXPECT_EQ(p.get<QSlider>("sliderFocusDepth")->value(), 20);
	EXPECT_EQ(a.focusDepth, 10.25);
}

TEST(UltrasoundSimulationHybridController, TissueEditorShowsSavesAndResetsTheTissues)
{
	const Panel p;
	UltrasoundSimulationHybrid& a = *p.algorithm;
	auto* media = p.get<QComboBox>("comboBox_Medium");
	ASSERT_EQ(media->count(), 17);
	EXPECT_EQ(media->itemText(0), "01 - Background");
	EXPECT_EQ(media->itemText(4), "05 - CSF");
	EXPECT_EQ(media->itemText(16), "17 - Air");
	auto* z = p.get<QDoubleSpinBox>("doubleSpinBox_PropZ");
	auto* c = p.get<QDoubleSpinBox>("doubleSpinBox_PropC");
	EXPECT_EQ(z->value(), 1.5);
	// The box holds the impedance in units of 1e5 and shows the factor as a suffix: 1.5 reads
	// 1.50000e5, and saving 1.48156 for water stores 148156.
	EXPECT_EQ(z->text(), "1.50000e5");

	media->setCurrentIndex(3);    // 04 - Water
	EXPECT_EQ(z->value(), 1.48156);
	// Saving without an edit must give back the exact impedance, so the five decimals of the box
	// may not lose a digit.
	p.get<QPushButton>("pushButton_saveAcParam")->click();
	EXPECT_EQ(a.tissueProperties(Water)->acoustic.impedance, 148156.0f);

	c->setValue(1234.5);
	p.get<QPushButton>("pushButton_saveAcParam")->click();
	EXPECT_EQ(a.tissueProperties(Water)->acoustic.speedOfSound, 1234.5f);
	p.get<QPushButton>("pushButton_resetAll")->click();
	EXPECT_EQ(a.tissueProperties(Water)->acoustic.speedOfSound, AcousticTissueParameters(Water).speedOfSound);
	// The box keeps two decimals, so the expected speed is rounded the same way before the
	// comparison.
	EXPECT_EQ(c->value(), std::round(AcousticTissueParameters(Water).speedOfSound * 100.0) / 100.0);
	EXPECT_EQ(media->count(), 17);

	// Text without a medium number (an emptied list) changes nothing and throws nothing.
	const std::string held = configurationText(a);
	media->clear();
	// The edit makes the box differ from the stored speed, so a save that wrongly found a tissue
	// would show up in the configuration text.
	c->setValue(999.0);
	EXPECT_NO_THROW(p.get<QPushButton>("pushButton_saveAcParam")->click());
	EXPECT_NO_THROW(p.panel->updateAcParam());
	EXPECT_EQ(configurationText(a), held);
}

TEST(UltrasoundSimulationHybridController, ConfigurationCopiedAndPastedThroughTheClipboard)
{
	const Panel p;
	UltrasoundSimulationHybrid& a = *p.algorithm;
	a.linesCount = 77;
	a.focusDepth = 55.5;
	a.setTissueProperties(Fat, 1400.0f, 130000.0f, 0.5f, 0.1f, 0.2f, 0.3f);
	const std::string copied = configurationText(a);
	p.menu("Copy configuration");
	EXPECT_EQ(p.status(), "Algorithm configuration copied to clipboard!");
	EXPECT_FALSE(QApplication::clipboard()->text().isEmpty());

	// Lines, depth and tissues are all moved away from the copied state. Otherwise the comparison
	// after pasting would hold even if pasting did nothing.
	a.linesCount = 12;
	a.focusDepth = 30.0;
	a.reinitTissues();
	p.menu("Paste configuration");
	EXPECT_EQ(p.status(), "Algorithm configuration copied from clipboard!");
	EXPECT_EQ(configurationText(a), copied);
	// Pasting has to refresh the controls as well as the algorithm.
	EXPECT_EQ(p.get<QSpinBox>("spinBoxScanLines")->value(), 77);
	EXPECT_EQ(p.get<QLabel>("label_focus")->text(), "55.5");

	QApplication::clipboard()->setText("this is { not a properties tree");
	p.menu("Paste configuration");
	EXPECT_EQ(p.status(), "Impossible to copy configuration from clipboard");
	// Text that cannot be parsed is refused as a whole, and the settings from the last good paste
	// remain.
	EXPECT_EQ(configurationText(a), copied);
}

namespace {

/// A simulation whose computation throws, as a broken driver might.
class ThrowingSimulation : public UltrasoundSimulationHybrid
{
public:
	using UltrasoundSimulationHybrid::UltrasoundSimulationHybrid;
	// Only the computation is replaced, so the panel opens and reads its settings as with the
	// normal simulation.
	void compute() override { throw std::runtime_error("The GPU went away."); }
};

}    // namespace

TEST(UltrasoundSimulationHybridController, AThrowingSweepShowsItsMessageAndAddsNothing)
{
	// Declared before the Panel so that it is destroyed after the simulation that was given its
	// address.
	auto volume = Talvoren::Test::fatOverBone();
	const Panel p(std::make_unique<ThrowingSimulation>(volume.get(), nullptr));
	p.get<QPushButton>("pushButtonSweep")->click();
	// The message is built in layers: the panel's prefix, then the wrapper for a failed
	// computation, then the text of the exception. The same string must appear in the status bar
	// and in the panel.
	EXPECT_EQ(p.status().toStdString(), "Sweep simulation failed: The computation failed: The GPU went away.");
	EXPECT_EQ(panelFailureText(p.panel), p.status().toStdString());
	// The volume was not put into the data model, so 0 means that the failed sweep left nothing
	// behind.
	EXPECT_EQ(p.window->dataModel().size(), 0);
}

TEST(UltrasoundSimulationHybridController, AFailedSweepAddsNothingAndSaysWhy)
{
	// Splines that were never laid out: the synthetic sweep cannot be made.
	const Panel p;
	p.get<QPushButton>("pushButtonSweep")->click();
	EXPECT_EQ(p.algorithm->status(), Algorithm::Error);
	EXPECT_EQ(p.window->dataModel().size(), 0);
	EXPECT_EQ(p.status().toStdString(), "Sweep simulation failed: Transducer center spline is not defined yet. Splines are not defined correctly.");
	EXPECT_EQ(panelFailureText(p.panel), p.status().toStdString());
}

// A suite name of its own is needed because googletest does not allow TEST and TEST_F under one
// name, and only these cases need the fixture.
class UltrasoundSimulationHybridControllerGpu : public Talvoren::Test::HybridSimulationTest
{
};

TEST_F(UltrasoundSimulationHybridControllerGpu, SimulateSweepHandsTheSweepToTheApplication)
{
	const Panel p(nullptr, [](UltrasoundSimulationHybrid& a) { Talvoren::Test::useSmallFrames(a); });
	const Talvoren::Test::StraightDownSweep splines;
	// The two frames laid out here are the two counted in the finished sweep below.
	splines.layOut(*p.algorithm, 2);
	p.get<QPushButton>("pushButtonSweep")->click();
	EXPECT_EQ(p.algorithm->status(), Algorithm::Success);
	ASSERT_EQ(p.window->dataModel().size(), 1);
	auto* sweep = dynamic_cast<UltrasoundSweep*>(p.window->dataModel().data()[0]);
	ASSERT_TRUE(sweep);
	EXPECT_EQ(sweep->size(), 2);
}

namespace {

/// Offers a panel for the synthetic sweep algorithm alone: its own, or the
/// generic one, which knows nothing of its splines.
class SweepDefinitionPanels : public AlgorithmControllerFactory
{
public:
	explicit SweepDefinitionPanels(bool own) : AlgorithmControllerFactory("sweep definition panels for the test"), m_own(own) {}
	// Returns null for other algorithms, so this factory does not offer a panel for the simulation
	// itself.
	std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const override
	{
		auto* synthetic = dynamic_cast<SyntheticUltrasoundSweepAlgorithm*>(algorithm);
		if (!synthetic)
			return nullptr;
		if (m_own)
			return std::make_unique<SyntheticUltrasoundSweepController>(synthetic);
		return std::make_unique<DefaultAlgorithmController>(algorithm);
	}

private:
	bool m_own;
};

/// Registers the factory for the life of the object.
struct Registered
{
	// The pointer is read in the initialiser list, before the body moves the factory into the
	// registry. The destructor needs it to remove the right factory.
	explicit Registered(std::unique_ptr<AlgorithmControllerFactory> f) : factory(f.get())
	{
		FactoryRegistry::get().registerFactories(nullptr, std::move(f));
	}
	~Registered() { FactoryRegistry::get().removeAlgorithmControllerFactory(factory); }
	const AlgorithmControllerFactory* factory;
};

}    // namespace

TEST(UltrasoundSimulationHybridController, TheSweepDefinitionPanelGoesToTheApplicationAndClosesWithThePanel)
{
	{
		// Registered before the Panel is built, since opening the panel is what creates the
		// definition panel. Being declared first, it also outlives the Panel.
		const Registered panels(std::make_unique<SweepDefinitionPanels>(true));
		Panel p;
		SyntheticUltrasoundSweepController* definition = p.panel->sweepDefinitionPanel();
		ASSERT_TRUE(definition);
		EXPECT_EQ(definition->algorithm(), p.algorithm->syntheticSweepAlgorithm());
		EXPECT_EQ(definition->mainWindowBase(), p.window.get());
		EXPECT_TRUE(definition->computeButton()->isHidden());
		ASSERT_TRUE(definition->getDecorator());
		EXPECT_TRUE(definition->getDecorator()->isExpanded());
		EXPECT_EQ(definition->getDecorator()->title(), "Ultrasound Sweep Definition");
		// A QPointer becomes null when its widget is deleted, so the check after closing shows
		// real deletion and not mere hiding.
		QPointer<QWidget> shown(definition);
		// Closing the simulation's panel closes the definition of its sweep too.
		EXPECT_TRUE(p.window->removeController(p.panel));
		EXPECT_TRUE(shown.isNull());
	}
	{
		// Another kind of panel cannot define the sweep: the simulation's panel works without.
		const Registered panels(std::make_unique<SweepDefinitionPanels>(false));
		const Panel p;
		// The generic panel is not a SyntheticUltrasoundSweepController, so the accessor gives
		// null and opening still succeeds.
		EXPECT_FALSE(p.panel->sweepDefinitionPanel());
	}
	{
		// A simulation that follows a given sweep has no definition to show.
		const Registered panels(std::make_unique<SweepDefinitionPanels>(true));
		auto volume = Talvoren::Test::fatOverBone();
		UltrasoundSweep sweep;
		const Panel p(std::make_unique<UltrasoundSimulationHybrid>(volume.get(), &sweep));
		EXPECT_FALSE(p.panel->sweepDefinitionPanel());
	}
}
