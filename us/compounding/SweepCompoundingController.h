#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace Talvoren {
class AlgorithmPanelHost;
class OwningDataList;
class SharedImageSet;
}

namespace Talvoren::US {

class GlSweepCompounding;
class UltrasoundSweep;

/// The panel "Freehand Ultrasound Compounding": method, spacing, box, border
/// blurring, frame thickness and background of a sweep compounding. "Compute"
/// runs it; after a success the input sweeps are hidden, the volumes go to
/// the application's data model, each named after its sweep ("<sweep>
/// compounded"), the status bar says what was made and the panel closes.
/// After a failure the panel stays open with the reason, and the inputs stay
/// in view, so that the user can change a setting and try again. The run
/// shows its progress in the window's status bar; a cancelled run (Cancel
/// or Escape) makes no volume and leaves the panel open as a failed one does.
class SweepCompoundingController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit SweepCompoundingController(GlSweepCompounding* algorithm);
	~SweepCompoundingController() override;

	void init() override;

	/// The application that takes the results; without one the panel's main
	/// window takes them, and without that they stay with the algorithm.
	void setHost(AlgorithmPanelHost* host) { m_host = host; }

	/// The compounding mode of a method index: 0 GPU, 1 GPU nearest, 2 GPU
	/// backward; others GPU.
	static int modeOfMethod(int index);

	/// Names the unnamed volumes after the sweeps they were compounded from:
	/// "<sweep> compounded", the names joined by " + " for one volume of
	/// several sweeps.
	static void nameVolumes(OwningDataList& volumes, const std::vector<UltrasoundSweep*>& sweeps, bool individual);
	/// The status bar's line after a compounding: the volumes' sizes in
	/// voxels and their spacing, as the command line's log gives them.
	static std::string finalLine(const OwningDataList& volumes);
	/// "W × H × D voxels of S mm" for a volume's first image.
	static std::string sizeOf(const SharedImageSet& volume);

public slots:
	void onCompute();
	void onSetMethod(int index);

signals:
	/// After a successful computation whose results were handed on.
	void closeRequested();

private:
	struct Form;
	void updateBlendingDistance();
	/// While "auto" is checked, the spacing field shows the spacing the
	/// automatic choice gives.
	void showAutomaticSpacing();
	/// The background box's range: the first sweep's intensities.
	void setBackgroundRange(QDoubleSpinBox& box) const;

	GlSweepCompounding* m_compounding;
	std::unique_ptr<Form> m_form;
	AlgorithmPanelHost* m_host = nullptr;
};

}    // namespace Talvoren::US
