#pragma once
// The sweep motion panel in a plain main window, for the panel's tests.
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PlotView.h"
#include "sdk/reg/AnalyzeMotion.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QStatusBar>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Talvoren::US {

// A panel in a plain main window, on a sweep the test owns.
struct PanelFixture
{
	explicit PanelFixture(std::unique_ptr<UltrasoundSweep> s)
		: sweep(std::move(s))
		, motion(*sweep)
	{
		Talvoren::Test::guiApplication();
		window = std::make_unique<PlainMainWindow>();
		panel = std::make_unique<SweepMotionController>(&motion);
		panel->setMainWindowBase(window.get());
		panel->init();
	}
	~PanelFixture()
	{
		panel.reset();
		window.reset();
	}

	template <typename W>
	W* get(const char* name)
	{
		W* w = panel->findChild<W*>(name);
		EXPECT_TRUE(w) << name;
		return w;
	}
	// An analysis of the sweep whose table the test chooses.
	void show(const std::vector<std::vector<double>>& columns, OwningDataList output = {})
	{
		auto analysis = std::make_unique<AnalyzeMotion>(sweep.get());
		Table table;
		const char* names[] = {"c0", "c1", "c2", "c3", "c4", "c5"};
		for (size_t c = 0; c < columns.size(); ++c)
			table.addColumn(names[c], columns[c]);
		analysis->setTable(std::move(table));
		panel->showEstimation(std::move(analysis), std::move(output));
	}
	void setFocus(int f)
	{
		Selection s = sweep->selection();
		s.setFocus(f);
		sweep->setSelection(s);
	}
	const std::vector<GlPlotView::Series>& series() const { return panel->plotView()->plot().series(); }
	QString status() const { return window->statusBar()->currentMessage(); }
	size_t views() const { return window->display().views().size(); }

	std::unique_ptr<UltrasoundSweep> sweep;
	SweepMotion motion;
	std::unique_ptr<PlainMainWindow> window;
	std::unique_ptr<SweepMotionController> panel;
};

}    // namespace Talvoren::US
