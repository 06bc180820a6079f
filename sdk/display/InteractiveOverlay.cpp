/*
 * Draws a line of text at a fixed place in a view's viewport. The anchor bits and margins give
 * both a pixel and a text alignment, and draw passes the two together to a text renderer, which is
 * made by the first draw that needs it and then kept. A new font size drops that renderer, so a
 * later draw makes one of the right size.
 */
#include "sdk/display/InteractiveOverlay.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "sdk/gl/TextRenderer.h"

#include <algorithm>

namespace Talvoren {

InteractiveOverlay::InteractiveOverlay(const std::string& text, double fontSize)
    : InteractiveObject(nullptr)
    , m_text(text)
    , m_fontSize(std::max(fontSize, 1.0))
{
}

InteractiveOverlay::~InteractiveOverlay() = default;

void InteractiveOverlay::setFontSize(double pixels)
{
	// Clamped before the comparison: asking for 0.5 while the size is 1 changes nothing and keeps
	// the renderer.
	const double size = std::max(pixels, 1.0);
	if (size != m_fontSize)
		m_renderer.reset();
	m_fontSize = size;
}

void InteractiveOverlay::setAnchorPoint(int anchor)
{
	anchor &= AnchorLeft | AnchorRight | AnchorTop | AnchorBottom;
	// Opposite bits cancel out: 7 (left, right, top) becomes 4, the top centre.
	if ((anchor & (AnchorLeft | AnchorRight)) == (AnchorLeft | AnchorRight))
		anchor &= ~(AnchorLeft | AnchorRight);
	if ((anchor & (AnchorTop | AnchorBottom)) == (AnchorTop | AnchorBottom))
		anchor &= ~(AnchorTop | AnchorBottom);
	m_anchor = anchor;
}

QVariant InteractiveOverlay::property(const std::string& name) const
{
	auto it = m_properties.find(name);
	return it == m_properties.end() ? QVariant() : it->second;
}

Eigen::Vector2d InteractiveOverlay::anchorPixel(const Eigen::Vector2d& size) const
{
	// In a viewport 800 wide with a margin of 10, left gives 10, right 790 and centred 400; a
	// centred direction ignores its margin.
	const double x = (m_anchor & AnchorLeft) ? m_margins.x() : (m_anchor & AnchorRight) ? size.x() - m_margins.x() : 0.5 * size.x();
	const double y = (m_anchor & AnchorTop) ? m_margins.y() : (m_anchor & AnchorBottom) ? size.y() - m_margins.y() : 0.5 * size.y();
	return {x, y};
}

int InteractiveOverlay::alignment() const
{
	using T = GL::TextRenderer;
	// Tests the bits in the same order as anchorPixel, so the text extends from that pixel into
	// the viewport.
	const int horizontal = (m_anchor & AnchorLeft) ? T::AlignLeft : (m_anchor & AnchorRight) ? T::AlignRight : T::AlignHCenter;
	const int vertical = (m_anchor & AnchorTop) ? T::AlignTop : (m_anchor & AnchorBottom) ? T::AlignBottom : T::AlignVCenter;
	return horizontal | vertical;
}

void InteractiveOverlay::draw(const GlView& view)
{
	if (!visible() || m_text.empty())
		return;
	if (!m_renderer && !m_rendererFailed)
	{
		try
		{
			m_renderer = std::make_unique<GL::TextRenderer>(m_fontSize);
		}
		catch (const std::exception& e)
		{
			// Once is enough: a view draws its overlays many times a second.
			m_rendererFailed = true;
			Log::logf(Log::Warning, "InteractiveOverlay", "The text \"{}\" cannot be shown: {}", m_text, e.what());
		}
	}
	if (!m_renderer)
		return;
	// The viewport's width and height are read at every draw, so anchored text follows a resized
	// view.
	const GL::ViewState state = view.viewState();
	m_renderer->draw(m_text, anchorPixel(Eigen::Vector2d(state.viewport[2], state.viewport[3])), state, m_color, alignment());
}

}    // namespace Talvoren
