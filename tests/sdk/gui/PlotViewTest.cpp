/*
 * Checks a chart by itself and inside a view: how style strings are parsed, how series and axis
 * ranges change as plots are added, and what is painted. The chart's own tests read its state, or
 * count red pixels in an image it renders. The view's test takes a GL context from its fixture and
 * compares the picture drawn by the view with the one the chart paints. It ends with the two ways
 * to hand a chart to a view, lent or given away.
 */
#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/PlotView.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <cmath>
#include <limits>

namespace Talvoren {
namespace {

TEST(GlPlotView, StyleStrings)
{
	struct Case
	{
		const char* text;
		QColor color;
		bool line;
		int dash;
		char marker;
		bool warns;
	};
	// A style starts with a colour letter; "-" is a solid line (dash 0), "--" is dash 1 and ":" is
	// dash 2. "y*n" has a marker and no line. Empty text gives a solid blue line silently, while
	// the unknown letter in "q-" gives the same line with a warning.
	const Case cases[] = {
		{"r-", QColor(255, 0, 0), true, 0, 0, false},     {"g-", QColor(0, 200, 0), true, 0, 0, false},
		{"y*n", QColor(230, 200, 0), false, 0, '*', false}, {"b--o", QColor(0, 0, 255), true, 1, 'o', false},
		{"k:", QColor(0, 0, 0), true, 2, 0, false},         {"", QColor(0, 0, 255), true, 0, 0, false},
		{"q-", QColor(0, 0, 255), true, 0, 0, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		// A new sink for each case, so that the count covers this one parse.
		Log::CaptureSink log;
		const GlPlotView::Style s = GlPlotView::parseStyle(c.text);
		EXPECT_EQ(s.color, c.color);
		EXPECT_EQ(s.line, c.line);
		EXPECT_EQ(s.dash, c.dash);
		EXPECT_EQ(s.marker, c.marker);
		EXPECT_EQ(log.count(Log::Warning), c.warns ? 1u : 0u);
	}
}

TEST(GlPlotView, SeriesOverloadsAndFlags)
{
	GlPlotView plot;
	EXPECT_EQ(plot.type(), GlView::Plot);
	int changes = 0;
	plot.changed.connect([&]() { ++changes; });

	// With y values alone, x becomes the index: 0, 1, 2. The first flag replaces the existing
	// series, the second rescales the axes.
	plot.addPlot2d(std::vector<double>{3, 1, 2}, "r-", false, true);
	ASSERT_EQ(plot.series().size(), 1u);
	EXPECT_EQ(plot.series()[0].x, (std::vector<double>{0, 1, 2}));
	EXPECT_DOUBLE_EQ(plot.range().xMax, 2.0);

	// Not rescaled: the axes keep the first series' range.
	plot.addPlot2d(std::vector<double>{10}, std::vector<double>{50}, "y*n", false, false);
	EXPECT_DOUBLE_EQ(plot.range().xMax, 2.0);
	const double x[] = {-4, 1};
	const double y[] = {0, 1};
	plot.addPlot2d(2, x, y, "g-", false, true);
	EXPECT_EQ(plot.series().size(), 3u);
	EXPECT_DOUBLE_EQ(plot.range().xMin, -4.0);
	// Rescaling takes in all the series, also the point at x = 10 that was added without it, so
	// the range runs from -4 to 10.
	EXPECT_DOUBLE_EQ(plot.range().xMax, 10.0);

	// Replacing leaves one series.
	plot.addPlot2d(std::vector<double>{1, 2}, std::vector<double>{5, 6, 7}, "b-", true, true);
	ASSERT_EQ(plot.series().size(), 1u);
	// Two x values meet three y values; the y without a partner, 7, is dropped.
	EXPECT_EQ(plot.series()[0].y, (std::vector<double>{5, 6}));

	// Bad input changes nothing.
	Log::CaptureSink log;
	plot.addPlot2d(-1, x, y, "r-", false, true);
	plot.addPlot2d(2, nullptr, y, "r-", false, true);
	EXPECT_EQ(plot.series().size(), 1u);
	EXPECT_EQ(log.count(Log::Warning), 2u);

	plot.setTitle("T");
	plot.setLabels("frame", "mm");
	EXPECT_EQ(plot.xLabel(), "frame");
	plot.clear();
	EXPECT_TRUE(plot.series().empty());
	EXPECT_EQ(plot.title(), "T");
	// Seven: four accepted plots, the title, the labels and the clear. The two rejected plots
	// announce nothing.
	EXPECT_EQ(changes, 7);
}

// Pixels of a red curve, antialiased edges included.
int redPixels(const QImage& image)
{
	int n = 0;
	for (int y = 0; y < image.height(); ++y)
		for (int x = 0; x < image.width(); ++x)
		{
			const QColor c = image.pixelColor(x, y);
			// The condition adds 1 or 0. A white background is not counted, since its green and
			// blue are 255.
			n += c.red() > 200 && c.green() < 120 && c.blue() < 120;
		}
	return n;
}

TEST(GlPlotView, PaintsItsSeriesAndSkipsValuesThatAreNoNumbers)
{
	Talvoren::Test::guiApplication();
	GlPlotView plot;
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// The NaN falls at x = 2, which leaves the stretches from 0 to 1 and from 3 to 4 to be drawn.
	plot.addPlot2d(std::vector<double>{0, 1, nan, 3, 4}, "r-", false, true);
	QImage picture = plot.renderImage(QSize(200, 120));
	EXPECT_EQ(picture.size(), QSize(200, 120));
	EXPECT_GT(redPixels(picture), 60);
	plot.clear();
	// Zero also shows that the chart's frame and axes add nothing to the count above.
	EXPECT_EQ(redPixels(plot.renderImage(QSize(200, 120))), 0);
	// An empty chart and a tiny one still paint.
	EXPECT_EQ(plot.renderImage(QSize(3, 3)).size(), QSize(3, 3));
}

class PlotViewTest : public Talvoren::Test::GlTest
{
};

TEST_F(PlotViewTest, DrawsTheChartIntoItsViewAndAsksForRedraws)
{
	Talvoren::Test::guiApplication();
	GUI::DisplayWidgetMulti display;
	auto owned = std::make_unique<PlotView>(nullptr, &display, false);
	// Ownership moves into the display below, so a plain pointer is kept for reaching the view
	// afterwards.
	PlotView* view = owned.get();
	EXPECT_EQ(view->display(), &display);
	int requests = 0;
	view->updateRequested.connect([&]() { ++requests; });
	const size_t before = display.views().size();
	display.addView(std::move(owned));
	EXPECT_EQ(display.views().size(), before + 1);
	EXPECT_EQ(display.views(GUI::DisplayWidgetMulti::SliceViews | GUI::DisplayWidgetMulti::VolumeViews).size(), before) << "a plot is no image view";

	view->plot().addPlot2d(std::vector<double>{0, 2, 1, 3}, "r-", false, true);
	view->plot().setTitle("Error");
	EXPECT_EQ(requests, 2);
	// Images of different formats do not compare equal, so the view's picture is brought to
	// RGBA8888 first.
	const QImage drawn = view->render(QSize(160, 100)).convertToFormat(QImage::Format_RGBA8888);
	const QImage painted = view->plot().renderImage(QSize(160, 100));
	EXPECT_EQ(drawn, painted);
	EXPECT_TRUE(display.removeView(view));
	EXPECT_EQ(display.views().size(), before);

	// A chart given to the view outlives it unless the view takes it.
	GlPlotView kept;
	{
		PlotView borrowing(&kept);
		EXPECT_EQ(&borrowing.plot(), &kept);
	}
	kept.setTitle("still here");
	// With true the view takes the chart over; no other pointer to it is kept here.
	PlotView taking(new GlPlotView, nullptr, true);
	EXPECT_EQ(taking.glView().type(), GlView::Plot);
}

}    // namespace
}    // namespace Talvoren
