#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>

namespace Talvoren {
class AlgorithmPanelHost;
}

namespace Talvoren::US {

class SweepProcessingAlgorithm;

/// The panel "Sweep Processing": shows the analysis of the sweep and lets the
/// user choose the frames to keep, the mask, the resampling (by spacing or by
/// a target width or height), duplicate removal, frame skipping and whether
/// to work on a copy. Every choice lives in the algorithm's parameters or in
/// the sweep's selection; "Compute" runs it and hands the copies on.
class SweepProcessingController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit SweepProcessingController(SweepProcessingAlgorithm* algorithm);
	~SweepProcessingController() override;

	void init() override;

	/// The application that takes the results and shows the status; without
	/// one the results stay with the algorithm.
	void setHost(AlgorithmPanelHost* host) { m_host = host; }

public slots:
	void onResampleTarget(int index);
	void onsetSpacing(double spacing);
	void onsetResolution(int value);
	void onCompute();

private:
	struct Form;
	void onFrameChoice(int index);
	void onCustomFrames(const QString& text);
	void showStatus(const QString& text);

	SweepProcessingAlgorithm* m_processing;
	std::unique_ptr<Form> m_form;
	AlgorithmPanelHost* m_host = nullptr;
};

}    // namespace Talvoren::US
