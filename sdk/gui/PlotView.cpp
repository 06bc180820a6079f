#include "sdk/gui/PlotView.h"

#include "sdk/gui/GlPlotView.h"

namespace Talvoren {

PlotView::PlotView(GlPlotView* plot, GUI::DisplayWidgetMulti* display, bool takePlot)
	: m_owned(!plot ? std::make_unique<GlPlotView>() : takePlot ? std::unique_ptr<GlPlotView>(plot) : nullptr)
	, m_plot(plot ? plot : m_owned.get())
	, m_display(display)
{
	m_plot->changed.connect(this, [this]() { updateRequested.emitSignal(); });
}

PlotView::~PlotView()
{
	// A chart that outlives the view must not call into it.
	m_plot->changed.disconnect(this);
}

GlView& PlotView::glView() { return *m_plot; }
const GlView& PlotView::glView() const { return *m_plot; }

}    // namespace Talvoren
