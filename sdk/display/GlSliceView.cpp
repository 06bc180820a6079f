/*
 * Turns the slice's size, the zoom and the pan into an orthographic view state. pixelSize works
 * out the scale from the slice and the viewport, and viewState builds the projection from it on
 * each call, so changes to any of them show at the next draw without an update step. drawObjects
 * adds the zoom factor on top of the objects.
 */
#include "sdk/display/GlSliceView.h"

#include "sdk/core/Log.h"
#include "sdk/gl/TextRenderer.h"

#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Talvoren {

GlSliceView::GlSliceView(int type)
    : GlView(type)
    , m_slice(std::make_unique<GlSlice>())
{
	m_slice->setMpr(type == Mpr);
	addObject(m_slice.get());
}

GlSliceView::~GlSliceView() = default;

void GlSliceView::setZoom(double zoom)
{
	// NaN fails the comparison, infinity the second test; the old zoom then stays.
	if (zoom > 0.0 && std::isfinite(zoom))
		m_zoom = zoom;
}

Eigen::Vector2d GlSliceView::pixelSize() const
{
	const Eigen::Vector4i& vp = viewport();
	const double w = m_slice->slice().width() > 0.0 ? m_slice->slice().width() : 1.0;
	const double h = m_slice->slice().height() > 0.0 ? m_slice->slice().height() : 1.0;
	// A 200 x 100 slice in a 400 x 400 viewport gives 0.5 and 0.25; keeping the aspect takes 0.5
	// for both, so the whole slice fits. Zoom 2 then halves it to 0.25.
	Eigen::Vector2d size(w / vp[2], h / vp[3]);
	if (m_keepAspect)
		size.setConstant(size.maxCoeff());
	return size / m_zoom;
}

GL::ViewState GlSliceView::viewState() const
{
	GL::ViewState state;
	state.viewport = viewport();
	state.modelView = m_slice->matrix().inverse();
	const Eigen::Vector2d half = 0.5 * pixelSize().cwiseProduct(Eigen::Vector2d(viewport()[2], viewport()[3]));
	double left = m_pan.x() - half.x(), right = m_pan.x() + half.x();
	if (m_mirrored)
		std::swap(left, right);
	// The slice's y axis points down the picture: its larger values at the bottom.
	const double bottom = m_pan.y() + half.y(), top = m_pan.y() - half.y();
	// Objects up to this distance on either side of the slice plane escape clipping.
	constexpr double depth = 1e5;
	state.projection = GL::createOrtho(left, right, bottom, top, -depth, depth);
	return state;
}

void GlSliceView::drawObjects()
{
	GlView::drawObjects();
	if (!m_showZoom)
		return;
	// A failure is remembered, so the text renderer is tried once and the warning is not repeated
	// at every draw.
	if (!m_text && !m_textFailed)
	{
		try
		{
			m_text = std::make_unique<GL::TextRenderer>();
		}
		catch (const std::exception& e)
		{
			m_textFailed = true;
			Log::logf(Log::Warning, "GlSliceView", "The zoom factor cannot be shown: {}", e.what());
		}
	}
	if (m_text)
	{
		const Eigen::Vector4i& vp = viewport();
		m_text->draw(fmt::format("{:.2f}x", m_zoom), Eigen::Vector2d(vp[2] - 4.0, vp[3] - 4.0), viewState(), Eigen::Vector4d(1, 1, 1, 0.8),
		             GL::TextRenderer::AlignRight | GL::TextRenderer::AlignBottom);
	}
}

}    // namespace Talvoren
