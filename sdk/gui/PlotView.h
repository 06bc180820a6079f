#pragma once

#include "sdk/display/View.h"

#include <memory>

namespace Talvoren {

class GlPlotView;

namespace GUI {
class DisplayWidgetMulti;
}

/// A view that shows a chart (`GlPlotView`) in a view group beside the
/// image views. It takes no data; every change of the chart asks the view
/// to be drawn again.
///
/// The display takes the view over when it is added (`addView`); whoever
/// added it takes it out again with `removeView`, which deletes it.
class PlotView : public GUI::View
{
public:
	/// `plot`: the chart to show; null makes one that the view owns.
	/// `display`: the display the view is meant for (not owned, may be null;
	/// the view does not add itself). `takePlot`: the view owns a given chart.
	explicit PlotView(GlPlotView* plot = nullptr, GUI::DisplayWidgetMulti* display = nullptr, bool takePlot = false);
	~PlotView() override;

	GlView& glView() override;
	const GlView& glView() const override;
	GlPlotView& plot() const { return *m_plot; }
	GUI::DisplayWidgetMulti* display() const { return m_display; }

private:
	std::unique_ptr<GlPlotView> m_owned;
	GlPlotView* m_plot;
	GUI::DisplayWidgetMulti* m_display;
};

}    // namespace Talvoren
