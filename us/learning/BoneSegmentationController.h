#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <map>
#include <memory>
#include <vector>

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace Talvoren {
class Data;
class InteractiveObject;
namespace GUI {
class ImageView2D;
}
}    // namespace Talvoren

namespace Talvoren::US {

class BoneSegmentationAlgorithm;
class UltrasoundSweep;

/// The panel "Ultrasound Bone Segmentation": the main settings of the bone
/// segmentation, its runs (the whole sweeps, the frame in view, the
/// compounded probability) and the point-cloud export. The detected (yellow)
/// and the segmented (red) bone of the frame in view are drawn as two lines
/// in the first 2D view; with "Display confidence" their brightness follows
/// the detection's confidence.
class BoneSegmentationController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit BoneSegmentationController(BoneSegmentationAlgorithm* algorithm);
	~BoneSegmentationController() override;

	void init() override;
	void onSelectedDataChanged(const DataList& selection) override;
	void onAlgorithmParametersChanged() override;
	void onAlgorithmOutputChanged() override;

	/// Hides every line, then shows those of the current sweep's frame in view.
	void selectionChanged();
	/// A sweep of the algorithm is going away: the panel closes with its algorithm.
	void dataDeleted(const Data* data);

	// For tests and the host.
	BoneSegmentationAlgorithm* boneSegmentation() const { return m_algorithm; }
	UltrasoundSweep* currentSweep() const { return m_current; }
	int bestFrame() const { return m_bestFrame; }
	/// The line of a frame, or null: the detected bone, or the segmented one.
	InteractiveObject* line(const UltrasoundSweep* sweep, int frame, bool detection) const;
	/// The point clouds the panel put into the data model, shown as annotations.
	const std::vector<InteractiveObject*>& pointCloudAnnotations() const { return m_cloudAnnotations; }

public slots:
	void run();
	void runDetection();
	void runDetection3D();
	void extractPointCloud();
	void showAdvancedSettings(bool on);
	void setAlgoParameters();

private:
	struct Form;
	void clearAnnotations();
	void showCurrentSweep();
	/// Puts a cloud into the data model and shows it as an annotation.
	void addPointCloud(std::unique_ptr<Data> cloud, const std::vector<double>* outlierness);

	std::unique_ptr<Form> m_form;
	BoneSegmentationAlgorithm* m_algorithm;
	std::vector<UltrasoundSweep*> m_sweeps;
	UltrasoundSweep* m_current = nullptr;
	GUI::ImageView2D* m_view = nullptr;
	bool m_inputSelected = true;
	int m_bestFrame = -1;
	std::map<const UltrasoundSweep*, std::vector<InteractiveObject*>> m_detectionLines;
	std::map<const UltrasoundSweep*, std::vector<InteractiveObject*>> m_segmentationLines;
	std::vector<InteractiveObject*> m_cloudAnnotations;
};

}    // namespace Talvoren::US
