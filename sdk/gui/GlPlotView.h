#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/GlView.h"

#include <QColor>
#include <QImage>
#include <QSize>

#include <string>
#include <vector>

namespace Talvoren {

/// A chart of 2D series: curves and markers with a title and axis labels,
/// painted with QPainter. It is a `GlView` (type `Plot`) so that it stands in
/// a view group like any other view: `draw` paints the chart at the viewport
/// size and copies it into the bound framebuffer. `renderImage` paints the
/// same chart without a GPU.
///
/// Style strings (see docs/conventions.md, "Plots"): a colour letter, a line
/// ("-" solid, "--" dashed, ":" dotted), a marker ("*", "o", "+", "x", ".",
/// "s") and "n" for no line, in any order: "r-" a red line, "y*n" yellow
/// stars without a line. A line is drawn unless "n" is given.
class GlPlotView : public GlView
{
public:
	struct Style
	{
		QColor color = QColor(0, 0, 255);
		bool line = true;
		int dash = 0;         ///< 0 solid, 1 dashed, 2 dotted
		char marker = 0;      ///< 0 for none
	};

	struct Series
	{
		std::vector<double> x;
		std::vector<double> y;
		std::string styleText;
		Style style;
	};

	struct Range
	{
		double xMin = 0.0, xMax = 1.0, yMin = 0.0, yMax = 1.0;
	};

	GlPlotView();

	/// Removes every series (title and labels stay).
	void clear();

	/// Adds a series. `replace`: the other series go first. `rescale`: the
	/// axes fit every series afterwards; otherwise they keep their range
	/// (the first series always sets it).
	/// Values only: x runs 0, 1, ..., n - 1.
	void addPlot2d(const std::vector<double>& y, const std::string& style, bool replace, bool rescale);
	/// x against y; when the lengths differ the shorter one counts (warning).
	void addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style, bool replace, bool rescale);
	/// `count` values of each array; refused (warning) for a negative count or a missing array.
	void addPlot2d(int count, const double* x, const double* y, const std::string& style, bool replace, bool rescale);

	void setLabels(const std::string& xLabel, const std::string& yLabel);
	void setTitle(const std::string& title);

	const std::vector<Series>& series() const { return m_series; }
	const std::string& title() const { return m_title; }
	const std::string& xLabel() const { return m_xLabel; }
	const std::string& yLabel() const { return m_yLabel; }
	const Range& range() const { return m_range; }

	/// Reads a style string; unknown characters are reported (warning) and skipped.
	static Style parseStyle(const std::string& text);

	/// The chart painted at that size (white background).
	QImage renderImage(const QSize& size) const;

	void draw() override;

	/// Emitted after every change of series, title or labels.
	SignalImpl<> changed;

private:
	void add(Series series, bool replace, bool rescale);
	void fitRange();

	std::vector<Series> m_series;
	std::string m_title;
	std::string m_xLabel;
	std::string m_yLabel;
	Range m_range;
};

}    // namespace Talvoren
