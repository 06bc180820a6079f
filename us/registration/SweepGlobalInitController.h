#pragma once

#include "sdk/lib/AlgorithmController.h"

#include <QWidget>

#include <memory>

namespace Talvoren::US {

class PointsOnSweepManipulator;
class SweepGlobalInitAlgorithm;

/// Panel of the sweep's global initialisation: which steps run, sweep
/// landmarks for the anatomy step, running it, exporting what it made and
/// handing a probe-deformation algorithm it built over to the application.
class SweepGlobalInitController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit SweepGlobalInitController(SweepGlobalInitAlgorithm* algorithm);
	~SweepGlobalInitController() override;

	void init() override;
	/// Null when the algorithm has no sweep point set (no prediction maps).
	PointsOnSweepManipulator* pointManipulator() const { return m_manipulator.get(); }

signals:
	/// The initialisation ran, so the penalties of a registration may differ.
	void penaltyChanged();

public slots:
	void onCompute();
	void onDefDeleted();
	void onExportPoints();
	void onAddSweepPoints(bool on);

protected:
	void updateError();
	/// Compute is offered while a step is ticked, or an anatomy map is given.
	void updateComputeEnabled();

private:
	struct Form;
	std::unique_ptr<Form> m_ui;
	std::unique_ptr<PointsOnSweepManipulator> m_manipulator;
	SweepGlobalInitAlgorithm* m_algorithm;
};

}    // namespace Talvoren::US
