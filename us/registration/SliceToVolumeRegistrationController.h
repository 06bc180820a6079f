#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <map>
#include <memory>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QVBoxLayout;

namespace Talvoren {
class Deformation;
class SignalConnection;
class OptimizationDialog;
class PlotView;
class Progress;
class Properties;
struct DeformationEvent;
namespace GUI {
class ImageView2D;
}
}    // namespace Talvoren

namespace Talvoren::US {

class SliceToVolumeRegistrationAlgorithm;

/// The panel of the slice-to-volume registration. Every change of a
/// simulation or similarity setting renders again, shows the result in a 2D
/// view of its own and the similarity on the status bar. The optimisation
/// dialog lists the registration's whole parameter vector; a run plots
/// similarity against evaluation. The panel follows the sweep's frame
/// selection and the volume being moved in the slice views, and couples
/// itself to the sweep's motion and tracking panels when they are open.
///
/// The algorithm, its sweep and volume must outlive the panel.
class SliceToVolumeRegistrationController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	/// The widgets of the panel, under their form names.
	struct Form
	{
		QVBoxLayout* verticalLayout = nullptr;
		QGridLayout* gridLayout = nullptr;
		QGridLayout* gridLayout_2 = nullptr;
		QGridLayout* gridLayout_3 = nullptr;
		QGridLayout* gridLayout_5 = nullptr;
		QLabel* label_7 = nullptr;
		QComboBox* comboBoxUSRegSim = nullptr;
		QCheckBox* checkBoxUSRegSimGPU = nullptr;
		QLabel* label = nullptr;
		QSpinBox* spinBoxUSRegPatchSize = nullptr;
		QCheckBox* checkBoxUSRegShowLC2 = nullptr;
		QLabel* label_2 = nullptr;
		QSpinBox* spinBoxUSRegDownsample = nullptr;
		QCheckBox* checkBoxUSRegSingle = nullptr;
		QLabel* label_3 = nullptr;
		QSlider* horizontalSliderUSRegAttenuation = nullptr;
		QLabel* labelAttenuation = nullptr;
		QLabel* label_4 = nullptr;
		QSlider* horizontalSliderUSRegGain = nullptr;
		QLabel* labelGain = nullptr;
		QLabel* label_6 = nullptr;
		QSlider* horizontalSliderUSRegDeformation = nullptr;
		QLabel* labelDeformation = nullptr;
		QLabel* label_10 = nullptr;
		QSlider* horizontalSliderUSRegCompression = nullptr;
		QLabel* labelCompression = nullptr;
		QCheckBox* checkBoxDeformable = nullptr;
		QCheckBox* checkBoxMoveVolume = nullptr;
		QCheckBox* checkBoxResliceInvert = nullptr;
		QCheckBox* checkBoxDefOrig = nullptr;
		QCheckBox* checkBoxSim = nullptr;
		QPushButton* pushButtonReslice = nullptr;
		QLabel* label_5 = nullptr;
		QLineEdit* lineEditMLModelPath = nullptr;

		void setupUi(QWidget* panel);
	};

	explicit SliceToVolumeRegistrationController(SliceToVolumeRegistrationAlgorithm* algorithm);
	~SliceToVolumeRegistrationController() override;

	void configure(const Properties* p);
	void configuration(Properties* p) const;
	void init() override;
	void onAlgorithmParametersChanged() override;
	void onAlgorithmOutputChanged() override;

	const Form& form() const { return *m_form; }
	OptimizationDialog* optimizationDialog() const { return m_dialog; }
	GUI::ImageView2D* resultView() const { return m_resultView; }
	PlotView* plotView() const { return m_plotView; }
	SliceToVolumeRegistrationAlgorithm* registration() const { return m_algorithm; }
	/// How many times the panel evaluated and showed the similarity.
	long long evaluationCount() const { return m_evaluations; }

signals:
	void registrationFinished();

public slots:
	void onUSRegSimilarityMeasure(int val);
	void onUSRegSimGPU(bool flag);
	void onUSRegLC2PatchSize(int size);
	void onUSRegDownsampling(int factor);
	void onUSRegLC2DebugOut(bool flag);
	void onUSRegSingleFrame(bool flag);
	void onUSRegAttenuation(int value);
	void onUSRegGain(int value);
	void onUSRegDeformation(int value);
	void onUSRegCompression(int value);
	void onUSRegDefOrigin(bool flag);
	void onUSRegUpdateGUI();
	void onUSRegDeformable(bool flag);
	void onUSRegMoveVolume(bool flag);
	void onUSRegShowSim(bool flag);
	void onInteractiveUpdate();
	void onRunUltrasoundReg();
	void onReslice();
	void onMLModelFilePath();
	void onNumMotionParsChanged(int n);
	void onRunOptimization(bool onlyMotionParameters);

private:
	/// Renders once and shows the similarity text on the status bar.
	void evaluateAndShow();
	void onSelectionChanged();
	void listenToDeformation();
	void onDeformationEvent(const DeformationEvent& event);
	/// Adds the point of the optimiser's latest evaluation to the plot.
	void plotProgress();
	void redraw();

	std::unique_ptr<Form> m_form;
	SliceToVolumeRegistrationAlgorithm* m_algorithm;
	QPointer<QWidget> m_trackingPanel;
	OptimizationDialog* m_dialog = nullptr;
	GUI::ImageView2D* m_resultView = nullptr;
	PlotView* m_plotView = nullptr;
	int m_lastFocus = -1;
	int m_lastPlotted = 0;
	long long m_evaluations = 0;
	/// The deformations listened to; a connection ends with its deformation.
	std::map<const Deformation*, std::shared_ptr<SignalConnection>> m_listenedDeformations;
};

}    // namespace Talvoren::US
