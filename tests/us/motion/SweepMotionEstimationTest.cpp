#include "us/motion/SweepMotionController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PlotView.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/AnalyzeMotion.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/motion/SweepMotionPanelFixture.h"
#include "tests/us/motion/SweepMotionTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>

#include <cmath>
#include <limits>
#include <sstream>

namespace Talvoren::US {
namespace {

struct Panel : PanelFixture
{
	explicit Panel(int frames = 12)
		: PanelFixture(US::Test::trackedSweep(frames))
	{
	}
};

std::vector<double> ramp(size_t n, double a, double b)
{
	std::vector<double> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = a + b * double(i) + 0.3 * std::sin(double(i));
	return v;
}

TEST(SweepMotionEstimation, CorrelationsAsDefined)
{
	const std::vector<double> x{1, 2, 3, 4, 5}, reversed{5, 4, 3, 2, 1};
	EXPECT_DOUBLE_EQ(SweepMotionController::correlation(x, x), 1.0);
	EXPECT_DOUBLE_EQ(SweepMotionController::spearmanCorrelation(x, x), 1.0);
	EXPECT_DOUBLE_EQ(SweepMotionController::spearmanCorrelation(x, reversed), -1.0);
	EXPECT_NEAR(SweepMotionController::correlation(x, reversed), -1.0, 1e-12);
	// Only the first min(|x|, |y|) values count; ties keep their order.
	EXPECT_DOUBLE_EQ(SweepMotionController::spearmanCorrelation({1, 2, 3, 9, 9}, {1, 2, 3}), 1.0);
	EXPECT_DOUBLE_EQ(SweepMotionController::spearmanCorrelation({2, 2, 2}, {1, 2, 3}), 1.0);
	EXPECT_TRUE(std::isnan(SweepMotionController::correlation({2, 2, 2}, {1, 2, 3}))) << "a constant series has no correlation";
}

TEST(SweepMotionEstimation, CurvesMarkersAndWhatTheyReport)
{
	Panel p;
	auto* estimate = p.get<QComboBox>("comboBoxEstimate");
	auto* tracking = p.get<QCheckBox>("checkBoxShowTracking");
	p.show({ramp(11, 0, 1), ramp(11, 1, 2), ramp(11, 2, -1), ramp(11, 3, 0.5), ramp(11, 4, 0.1)});
	ASSERT_NE(p.panel->plotView(), nullptr);
	EXPECT_FALSE(estimate->isHidden());
	EXPECT_FALSE(tracking->isHidden());

	// Motion Z: the weight sliders show; by default it is 0.1 × column 0.
	estimate->setCurrentIndex(2);
	EXPECT_FALSE(p.get<QWidget>("horizontalSliderEstimatePar1")->isHidden());
	EXPECT_FALSE(p.get<QWidget>("pushButtonOptimizeWeights")->isHidden());
	ASSERT_GE(p.series().size(), 1u);
	const auto c0 = ramp(11, 0, 1);
	for (size_t i = 0; i < 11; ++i)
		EXPECT_DOUBLE_EQ(p.series()[0].y[i], 0.1 * c0[i]);
	EXPECT_EQ(p.series()[0].styleText, "r-");
	estimate->setCurrentIndex(0);
	EXPECT_TRUE(p.get<QWidget>("horizontalSliderEstimatePar1")->isHidden());
	EXPECT_TRUE(p.get<QWidget>("pushButtonOptimizeWeights")->isHidden());
	EXPECT_EQ(p.series()[0].y, ramp(11, 1, 2)) << "Motion X is column 1";
	estimate->setCurrentIndex(3);
	EXPECT_EQ(p.series()[0].y, ramp(11, 3, 0.5)) << "Motion Size is column 3";
	EXPECT_EQ(p.panel->plotView()->plot().yLabel(), "Motion Size");

	// Curves: estimate, tracking, tracking marker, estimate marker.
	struct Marker
	{
		int focus;
		double x;
	};
	for (const Marker& m : {Marker{0, 0}, Marker{1, 0}, Marker{5, 4}, Marker{11, 10}})
	{
		SCOPED_TRACE(m.focus);
		p.setFocus(m.focus);
		ASSERT_EQ(p.series().size(), 4u);
		EXPECT_EQ(p.series()[1].styleText, "g-");
		EXPECT_EQ(p.series()[1].y, p.panel->analyzeMotion()->matrixMotion(3));
		EXPECT_EQ(p.series()[2].x, std::vector<double>{m.x});
		EXPECT_EQ(p.series()[3].x, std::vector<double>{m.x});
		EXPECT_EQ(p.series()[3].styleText, "y*n");
	}

	// Without tracking only the red curve and its marker; status and title stay.
	const QString status = p.status();
	const std::string title = p.panel->plotView()->plot().title();
	EXPECT_TRUE(status.startsWith("Average error per frame ")) << status.toStdString();
	EXPECT_EQ(title.rfind("Motion Estimation (Corr. = ", 0), 0u) << title;
	tracking->setChecked(false);
	ASSERT_EQ(p.series().size(), 2u);
	EXPECT_EQ(p.series()[0].styleText, "r-");
	EXPECT_EQ(p.series()[1].styleText, "y*n");
	EXPECT_EQ(p.status(), status);
	EXPECT_EQ(p.panel->plotView()->plot().title(), title);
}

TEST(SweepMotionEstimation, IdenticalCurvesAgreeFully)
{
	Panel p;
	auto tracked = AnalyzeMotion(p.sweep.get()).matrixMotion(0);
	p.show({tracked, tracked, tracked, tracked, tracked});
	EXPECT_EQ(p.status(), "Average error per frame 0");
	EXPECT_EQ(p.panel->plotView()->plot().title(), "Motion Estimation (Corr. = 1 / Spearman Corr. = 1)");
}

TEST(SweepMotionEstimation, NoIndexPastACurveOrTheTable)
{
	Panel p;
	p.setFocus(6);
	// An empty estimate: no marker for it.
	p.show({{}, {}, {}, {}, {}});
	for (const auto& s : p.series())
		EXPECT_NE(s.styleText == "y*n" && s.y.empty(), true);
	// A table of two columns: Motion Size (column 3) is past it: no curve, no marker.
	p.get<QComboBox>("comboBoxEstimate")->setCurrentIndex(3);
	p.show({ramp(11, 0, 1), ramp(11, 0, 2)});
	ASSERT_FALSE(p.series().empty());
	// k clamps to column 1 ("Motion Y" reads column 2, which is missing).
	EXPECT_TRUE(p.series()[0].y.empty());
	// No columns at all: nothing drawn.
	p.show({});
	EXPECT_TRUE(p.series().empty());
}

TEST(SweepMotionEstimation, WeightSearch)
{
	Panel p(21);
	auto* s1 = p.get<QSlider>("horizontalSliderEstimatePar1");
	auto* s2 = p.get<QSlider>("horizontalSliderEstimatePar2");
	p.get<QComboBox>("comboBoxEstimate")->setCurrentIndex(2);
	const std::vector<double> r = AnalyzeMotion(p.sweep.get()).matrixMotion(2);
	ASSERT_EQ(r.size(), 20u);

	// Column 0 follows the tracking; column 3 is noise. The first maximum in
	// the grid's order (i outer from −300, j inner from −300, steps of 6) is
	// the most negative weight of column 0 with a weight of column 3 small
	// enough to keep the ranks: |Spearman| counts, so u < 0 ranks as well as u > 0.
	std::vector<double> c3(20);
	for (size_t i = 0; i < 20; ++i)
		c3[i] = 1e-6 * std::cos(3.0 * double(i));
	p.show({r, r, r, c3, r});
	p.get<QPushButton>("pushButtonOptimizeWeights")->click();
	// Best at i = 0 (u = −3), first j (v = +3 · 1e-6 noise keeps the ranks): λ = mean(g) / mean(r) ≈ −3.
	const double u = -3.0, v = 3.0;
	double meanG = 0.0, meanR = 0.0;
	for (size_t i = 0; i < 20; ++i)
		meanG += (u * r[i] + v * c3[i]) / 20, meanR += r[i] / 20;
	const double lambda = meanG / meanR;
	// Scaled to the tracking's mean: (−3 / λ) / 0.01 and −(3 / λ) / 0.01, truncated.
	EXPECT_NEAR(s1->value(), std::trunc((u / lambda) / 0.01), 1);
	EXPECT_NEAR(s2->value(), std::trunc(-(v / lambda) / 0.01), 1);
	EXPECT_NEAR(s1->value(), 100, 1);
	EXPECT_NEAR(s2->value(), 100, 1);

	// A reference of mean 0 or no values: the sliders stay, with a warning.
	for (const auto& columns : {std::vector<std::vector<double>>{{}, {}, {}, {}, {}}})
	{
		s1->setValue(10);
		s2->setValue(0);
		p.show(columns);
		Log::CaptureSink log;
		p.get<QPushButton>("pushButtonOptimizeWeights")->click();
		EXPECT_EQ(s1->value(), 10);
		EXPECT_EQ(s2->value(), 0);
		EXPECT_EQ(log.count(Log::Warning), 1u);
	}
}

TEST(SweepMotionEstimation, AZeroMeanReferenceLeavesTheSliders)
{
	Panel p(21);
	auto* s1 = p.get<QSlider>("horizontalSliderEstimatePar1");
	p.get<QComboBox>("comboBoxEstimate")->setCurrentIndex(2);
	std::vector<double> zeros(20, 0.0);
	// Estimates of zeros: the combined curve has mean 0, so there is nothing to scale by.
	p.show({zeros, zeros, zeros, zeros, zeros});
	s1->setValue(42);
	Log::CaptureSink log;
	p.get<QPushButton>("pushButtonOptimizeWeights")->click();
	EXPECT_EQ(s1->value(), 42);
	EXPECT_EQ(log.count(Log::Warning), 1u);
}

TEST(SweepMotionEstimation, OnlyTwoOutputImagesReachTheDataModelAndOnePlotRemains)
{
	Panel p;
	auto images = [](int n) {
		OwningDataList list;
		for (int i = 0; i < n; ++i)
			list.add(std::make_unique<SharedImageSet>());
		return list;
	};
	for (int n : {1, 3, 0})
	{
		p.show({ramp(11, 0, 1)}, images(n));
		EXPECT_EQ(p.window->dataModel().size(), 0) << n;
	}
	p.show({ramp(11, 0, 1)}, images(2));
	ASSERT_EQ(p.window->dataModel().size(), 2);
	EXPECT_EQ(p.window->dataModel().data()[0]->name(), "Image Difference");
	EXPECT_EQ(p.window->dataModel().data()[1]->name(), "Optical Flow");

	// "Estimate" twice: one analyser at a time, one plot view.
	const size_t views = p.window->display().views().size();
	p.get<QPushButton>("pushButtonEstimate")->click();
	const AnalyzeMotion* first = p.panel->analyzeMotion();
	p.get<QPushButton>("pushButtonEstimate")->click();
	EXPECT_NE(p.panel->analyzeMotion(), nullptr);
	EXPECT_EQ(p.window->display().views().size(), views);
	EXPECT_EQ(p.panel->analyzeMotion()->table().cols(), 5);
	(void)first;
	// With an analysis the error plot and message are no longer produced.
	p.get<QCheckBox>("checkBoxPlot")->setChecked(true);
	EXPECT_EQ(p.panel->plotView()->plot().title().rfind("Motion Estimation", 0), 0u);
}

}    // namespace
}    // namespace Talvoren::US
