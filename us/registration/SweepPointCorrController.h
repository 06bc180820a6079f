#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QString>
#include <QWidget>

#include <memory>

namespace Talvoren {
class PointCorrespondences;
class PointCorrespondencesWidget;
class PointsOnImageManipulator;
}    // namespace Talvoren

namespace Talvoren::US {

class PointsOnSweepManipulator;
class SweepPointCorrAlgorithm;

/// Panel of the landmark pairs between a sweep and a volume: places the
/// landmarks (green on the sweep's frames, red in the volume), lists the
/// pairs, registers the sweep from them, exports them as annotations and
/// keeps a one-line summary of the fit in the status bar.
class SweepPointCorrController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit SweepPointCorrController(SweepPointCorrAlgorithm* algorithm);
	~SweepPointCorrController() override;

	void init() override;

	/// The summary of the selected landmarks: counts, the mean pair
	/// distance (below 100 mm), the distance left after a rigid fit (when it
	/// matters) and how far the sweep landmarks are from lying on a line.
	static QString description(const PointCorrespondences& pc);

	PointsOnSweepManipulator* sweepPointsManipulator() const { return m_sweepPointsManipulator.get(); }
	PointsOnImageManipulator* volumePointsManipulator() const { return m_volumePointsManipulator.get(); }
	PointCorrespondencesWidget* correspondencesWidget() const { return m_correspondencesWidget; }
	/// Also log the summary at info level.
	void setVerbose(bool verbose) { m_verbose = verbose; }

signals:
	/// The landmarks changed, so a registration's penalty from them did too.
	void penaltyChanged();

public slots:
	void onCompute();
	void onExportPoints();

protected:
	void updateError();

private:
	struct Form;
	/// Turns point annotations of the sweep and the volume into landmarks.
	void takeOverAnnotations();

	std::unique_ptr<Form> m_ui;
	PointCorrespondencesWidget* m_correspondencesWidget = nullptr;
	std::unique_ptr<PointsOnSweepManipulator> m_sweepPointsManipulator;
	std::unique_ptr<PointsOnImageManipulator> m_volumePointsManipulator;
	SweepPointCorrAlgorithm* m_algorithm;
	bool m_verbose = false;
};

}    // namespace Talvoren::US
