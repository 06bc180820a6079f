#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace Talvoren {
class AlgorithmPanelHost;
}

namespace Talvoren::US {

class GlSweepCompounding;

/// The panel "Freehand Ultrasound Compounding": method, spacing, box, border
/// blurring, frame thickness and background of a sweep compounding. "Compute"
/// runs it; after a success the input sweeps are hidden, the volumes go to
/// the application's data model and the panel closes. After a failure the
/// panel stays open with the reason, and the inputs stay in view, so that the
/// user can change a setting and try again.
class SweepCompoundingController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit SweepCompoundingController(GlSweepCompounding* algorithm);
	~SweepCompoundingController() override;

	void init() override;

	/// The application that takes the results; without one they stay with
	/// the algorithm.
	void setHost(AlgorithmPanelHost* host) { m_host = host; }

	/// The compounding mode of a method index: 0 GPU, 1 GPU nearest, 2 GPU
	/// backward; others GPU.
	static int modeOfMethod(int index);

public slots:
	void onCompute();
	void onSetMethod(int index);

signals:
	/// After a successful computation whose results were handed on.
	void closeRequested();

private:
	struct Form;
	void updateBlendingDistance();
	/// The background box's range: the first sweep's intensities.
	void setBackgroundRange(QDoubleSpinBox& box) const;

	GlSweepCompounding* m_compounding;
	std::unique_ptr<Form> m_form;
	AlgorithmPanelHost* m_host = nullptr;
};

}    // namespace Talvoren::US
