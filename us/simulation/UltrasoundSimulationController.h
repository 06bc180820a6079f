#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;
class QGroupBox;

namespace Talvoren::GUI {
class ImageView2D;
}

namespace Talvoren::US {

class SyntheticUltrasoundSweepController;
class UltrasoundSimulation;

/// The panel of the GPU ultrasound simulation: four sliders for its
/// parameters, "Simulate Sweep", and the simulated image in a 2D view of its
/// own in the host's display. The image follows what the user looks at: it
/// is simulated again when a slider moves, when the slice of the host's first
/// slice view changed, and when the algorithm's sweep changes. Without a
/// sweep the panel of the algorithm's synthetic sweep is shown beside it as
/// the "Ultrasound Sweep Definition", where the user draws the splines of the
/// sweep that "Simulate Sweep" simulates. The simulated sweep joins the
/// data list under its name and is shown; a line under the button and in the
/// status bar says what was made, or why nothing was.
class UltrasoundSimulationController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	/// The widgets of the panel.
	struct Form
	{
		QGridLayout* gridLayout_4 = nullptr;
		QWidget* widget = nullptr;
		QVBoxLayout* verticalLayout = nullptr;
		QGroupBox* groupBoxSimulatioParam = nullptr;
		QGridLayout* gridLayout = nullptr;
		QLabel* label = nullptr;
		QLabel* label_2 = nullptr;
		QLabel* label_3 = nullptr;
		QLabel* label_4 = nullptr;
		QSlider* sliderAttenuation = nullptr;
		QSlider* sliderGain = nullptr;
		QSlider* sliderNoiseStrength = nullptr;
		QSlider* sliderNoiseSize = nullptr;
		QLabel* labelAttenuation = nullptr;
		QLabel* labelGain = nullptr;
		QLabel* labelNoiseStrength = nullptr;
		QLabel* labelNoiseSize = nullptr;
		QHBoxLayout* horizontalLayout = nullptr;
		QPushButton* pushButtonSweep = nullptr;
		/// What the last "Simulate Sweep" did, or why it failed.
		QLabel* labelSweepStatus = nullptr;

		void setupUi(QWidget* panel);
	};

	explicit UltrasoundSimulationController(UltrasoundSimulation* algorithm);
	~UltrasoundSimulationController() override;

	void init() override;

	const Form& form() const { return *m_form; }
	/// The view showing the simulated image; null before `init`.
	GUI::ImageView2D* view() const { return m_view; }
	/// The panel of the synthetic sweep; null with a sweep, or once the host closed it.
	SyntheticUltrasoundSweepController* sweepDefinition() const { return m_sweepDefinition; }

public slots:
	void onParsChanged();
	void onViewUpdate();
	void onComputeSweep();

private:
	void updateSimulation();
	/// Follows the changes of the algorithm's current sweep (none without one).
	void followSweep();
	void unfollowSweep();

	std::unique_ptr<Form> m_form;
	UltrasoundSimulation* m_algorithm;
	GUI::ImageView2D* m_view = nullptr;
	QPointer<SyntheticUltrasoundSweepController> m_sweepDefinition;
	/// The connections to the changes of the sweep the panel follows; they
	/// end safely whether or not that sweep still exists.
	std::vector<std::shared_ptr<SignalConnection>> m_sweepConnections;
};

}    // namespace Talvoren::US
