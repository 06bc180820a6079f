#pragma once

#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/Selection.h"

#include <QWidget>

#include <memory>
#include <vector>

#include "sdk/lib/OwningDataList.h"

namespace Talvoren {
class AnalyzeMotion;
class PlotView;
}

namespace Talvoren::US {

class SweepMotion;
class UltrasoundSweep;

/// The panel "Sweep Motion": chooses and tunes the motion model of a
/// `SweepMotion`, runs it again after every change, shows the per-frame
/// error as a plot and on the status bar, mixes in other tracking streams,
/// accepts motions, and fits a piecewise model piece by piece with an
/// optimiser that another panel owns (`runOptimizer`, then
/// `onOptimizationComplete`). It also estimates the probe's motion from the
/// images and compares it with the tracking.
///
/// The algorithm and its sweep must outlive the panel.
class SweepMotionController : public QWidget, public AlgorithmController
{
	Q_OBJECT

public:
	explicit SweepMotionController(SweepMotion* alg);
	~SweepMotionController() override;

	void init() override;
	void onAlgorithmParametersChanged() override;

	/// The chart view, once one was needed (owned by the display it stands in).
	PlotView* plotView() const { return m_plotView; }
	AnalyzeMotion* analyzeMotion() const { return m_analyzeMotion.get(); }
	bool computingAllPieces() const { return m_computeAllPieces; }

	/// Shows an analysis of the panel's sweep (what "Estimate" does after
	/// running one): the analyser replaces the previous one, exactly two
	/// output image sets go to the data model as "Image Difference" and
	/// "Optical Flow", and the plot shows the estimate.
	void showEstimation(std::unique_ptr<AnalyzeMotion> analysis, OwningDataList output);

	/// Pearson correlation (population moments) of the first min(|x|, |y|) values.
	static double correlation(const std::vector<double>& x, const std::vector<double>& y);
	/// Spearman rank correlation of the first min(|x|, |y|) values; ties keep
	/// their order of appearance.
	static double spearmanCorrelation(const std::vector<double>& x, const std::vector<double>& y);

signals:
	void numParsChanged(int n);
	void runOptimizer(bool onlyMotionParameters);

public slots:
	void onModeChanged(int mode);
	void onParsChanged();
	void onReplaceSeparate(bool flag);
	void onReplaceStream();
	void onRegister();
	void onEstimate();
	void onEstimationPar();
	void onOptimizeWeights();
	void onNextPiece();
	void onComputeAllPieces();
	void onExposeAllPiecewiseParameters(bool on);
	void onAcceptAndAddNew();
	void onOptimizationComplete();

private:
	struct Form;

	void updateModeWidgets(int mode);
	void updatePlot();
	/// Whether an estimation replaced the error plot.
	bool analysisActive() const;
	/// Creates the chart view on first need, in the application's display.
	bool ensurePlotView();
	void showStatus(const QString& message);
	void redrawDisplay();
	UltrasoundSweep& sweep() const;

	std::unique_ptr<Form> m_ui;
	SweepMotion* m_alg;
	std::unique_ptr<AnalyzeMotion> m_analyzeMotion;
	PlotView* m_plotView = nullptr;
	bool m_computeAllPieces = false;
	Selection m_pieceSelection;
};

}    // namespace Talvoren::US
