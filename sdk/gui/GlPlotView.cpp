/*
 * Keeps a list of 2D series with the axis range they are drawn in, and paints them as a chart. The
 * `addPlot2d` overloads copy their input into a series and hand it to `add`, which parses the
 * style, updates the range and emits `changed`. Painting is done on the CPU in `renderImage`;
 * `draw` uploads that picture as a texture and blits it into the current framebuffer. Nothing is
 * cached between draws, so the chart is painted anew on each one.
 */
#include "sdk/gui/GlPlotView.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvoren {

namespace {

constexpr const char* kCategory = "GlPlotView";

// An unknown letter gives an invalid QColor, which is how `isColor` tells colours from other
// characters. Letters are case-sensitive, and none may also be a marker or 'n', since `parseStyle`
// tests for colours first.
QColor colorOf(char letter)
{
	switch (letter)
	{
	case 'r': return {255, 0, 0};
	case 'g': return {0, 200, 0};
	case 'b': return {0, 0, 255};
	case 'c': return {0, 190, 190};
	case 'm': return {200, 0, 200};
	case 'y': return {230, 200, 0};
	case 'k': return {0, 0, 0};
	case 'w': return {255, 255, 255};
	default: return {};
	}
}

bool isColor(char c) { return colorOf(c).isValid(); }
bool isMarker(char c) { return c == '*' || c == 'o' || c == '+' || c == 'x' || c == '.' || c == 's'; }

void drawMarker(QPainter& painter, char marker, const QPointF& p, double r)
{
	switch (marker)
	{
	case 'o': painter.drawEllipse(p, r, r); break;
	case '.': painter.drawEllipse(p, r / 3, r / 3); break;
	case 's': painter.drawRect(QRectF(p.x() - r, p.y() - r, 2 * r, 2 * r)); break;
	case '+':
		painter.drawLine(QPointF(p.x() - r, p.y()), QPointF(p.x() + r, p.y()));
		painter.drawLine(QPointF(p.x(), p.y() - r), QPointF(p.x(), p.y() + r));
		break;
	case 'x':
		painter.drawLine(QPointF(p.x() - r, p.y() - r), QPointF(p.x() + r, p.y() + r));
		painter.drawLine(QPointF(p.x() - r, p.y() + r), QPointF(p.x() + r, p.y() - r));
		break;
	case '*':
		// The diagonal cross is made smaller so that its arms come out about as long as the
		// upright ones: at r = 5 they reach 3.75 each way, or about 5.3 along the diagonal.
		drawMarker(painter, '+', p, r);
		drawMarker(painter, 'x', p, r * 0.75);
		break;
	default: break;
	}
}

}    // namespace

GlPlotView::GlPlotView()
	: GlView(Plot)
{
	setBackgroundColor(Eigen::Vector4d(1, 1, 1, 1));
}

void GlPlotView::clear()
{
	m_series.clear();
	m_range = Range();
	changed.emitSignal();
}

GlPlotView::Style GlPlotView::parseStyle(const std::string& text)
{
	// Starts from the defaults (blue, solid line, no marker), and a later character overrides an
	// earlier one of its kind. "r--*" gives red, dash 1 and marker '*'. A dash character never
	// turns the line back on, so "n-" still has none.
	Style style;
	for (size_t i = 0; i < text.size(); ++i)
	{
		const char c = text[i];
		if (isColor(c))
			style.color = colorOf(c);
		else if (c == '-')
		{
			const bool dashed = i + 1 < text.size() && text[i + 1] == '-';
			style.dash = dashed ? 1 : 0;
			// Skips the second '-' of a pair, which would otherwise be read as a solid line and
			// undo the dashes.
			i += dashed ? 1 : 0;
		}
		else if (c == ':')
			style.dash = 2;
		else if (isMarker(c))
			style.marker = c;
		else if (c == 'n')
			style.line = false;
		else
			Log::logf(Log::Warning, kCategory, "The plot style \"{}\" has the unknown character '{}'; it is skipped.", text, c);
	}
	return style;
}

void GlPlotView::addPlot2d(const std::vector<double>& y, const std::string& style, bool replace, bool rescale)
{
	Series s;
	s.y = y;
	s.x.resize(y.size());
	for (size_t i = 0; i < y.size(); ++i)
		s.x[i] = static_cast<double>(i);
	s.styleText = style;
	add(std::move(s), replace, rescale);
}

void GlPlotView::addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style, bool replace, bool rescale)
{
	const size_t n = std::min(x.size(), y.size());
	if (x.size() != y.size())
		Log::logf(Log::Warning, kCategory, "A series of {} x and {} y values is plotted with its first {} pairs.", x.size(), y.size(), n);
	Series s;
	s.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
	s.y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
	s.styleText = style;
	add(std::move(s), replace, rescale);
}

void GlPlotView::addPlot2d(int count, const double* x, const double* y, const std::string& style, bool replace, bool rescale)
{
	// Null arrays are accepted with a count of 0, which adds an empty series.
	if (count < 0 || (count > 0 && (!x || !y)))
	{
		Log::logf(Log::Warning, kCategory, "A series of {} values without its arrays is not plotted.", count);
		return;
	}
	Series s;
	s.x.assign(x, x + count);
	s.y.assign(y, y + count);
	s.styleText = style;
	add(std::move(s), replace, rescale);
}

void GlPlotView::add(Series series, bool replace, bool rescale)
{
	series.style = parseStyle(series.styleText);
	if (replace)
		m_series.clear();
	// Taken after the clearing, so a replacing series counts as the first and refits the axes even
	// when `rescale` is false.
	const bool first = m_series.empty();
	m_series.push_back(std::move(series));
	if (first || rescale)
		fitRange();
	changed.emitSignal();
}

void GlPlotView::fitRange()
{
	// The limits start inverted, at plus and minus infinity, so the first finite pair sets all
	// four.
	double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
	for (const Series& s : m_series)
		for (size_t i = 0; i < s.x.size(); ++i)
		{
			// One non-finite coordinate drops the whole pair, as in `renderImage`, so a point that
			// is not drawn does not stretch the axes.
			if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i]))
				continue;
			x0 = std::min(x0, s.x[i]);
			x1 = std::max(x1, s.x[i]);
			y0 = std::min(y0, s.y[i]);
			y1 = std::max(y1, s.y[i]);
		}
	// Still inverted limits mean there was no finite pair; the range falls back to 0 to 1.
	if (!(x0 <= x1))
	{
		m_range = Range();
		return;
	}
	// A single value still spans a visible range.
	if (x1 - x0 < 1e-12)
		x0 -= 0.5, x1 += 0.5;
	if (y1 - y0 < 1e-12)
		y0 -= 0.5, y1 += 0.5;
	// The margin is vertical only, and is taken after the widening. Values from 0 to 10 give -0.5
	// to 10.5; a constant 3 becomes 2.5 to 3.5 and then 2.45 to 3.55.
	const double margin = 0.05 * (y1 - y0);
	m_range = {x0, x1, y0 - margin, y1 + margin};
}

void GlPlotView::setLabels(const std::string& xLabel, const std::string& yLabel)
{
	m_xLabel = xLabel;
	m_yLabel = yLabel;
	changed.emitSignal();
}

void GlPlotView::setTitle(const std::string& title)
{
	m_title = title;
	changed.emitSignal();
}

QImage GlPlotView::renderImage(const QSize& size) const
{
	// A size below one pixel is raised to one, since QPainter cannot paint on a null image.
	QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGBA8888);
	image.fill(Qt::white);
	QPainter painter(&image);
	painter.setRenderHint(QPainter::Antialiasing);
	const QFontMetrics metrics(painter.font());
	const int text = metrics.height();
	// Room for the texts is measured in font heights. With a height of 16 an image of 400 by 300
	// gets an area of 334 by 244 starting at (56, 26).
	const QRectF area(3.0 * text + 8, text + 10, image.width() - 3.0 * text - 18, image.height() - 2.0 * text - 24);

	painter.setPen(Qt::black);
	painter.drawText(QRectF(0, 2, image.width(), text), Qt::AlignHCenter, QString::fromStdString(m_title));
	painter.drawText(QRectF(area.left(), image.height() - text - 2, area.width(), text), Qt::AlignHCenter, QString::fromStdString(m_xLabel));
	painter.save();
	// After the turn by -90 degrees the painter's x axis points up the image, so a box as long as
	// the area's height, centred on the origin, centres the label beside the plot.
	painter.translate(2, area.center().y());
	painter.rotate(-90);
	painter.drawText(QRectF(-area.height() / 2, 0, area.height(), text), Qt::AlignHCenter, QString::fromStdString(m_yLabel));
	painter.restore();
	if (area.width() < 2 || area.height() < 2)
		return image;
	painter.drawRect(area);
	painter.drawText(QRectF(area.left() - 3.0 * text, area.top(), 3.0 * text - 2, text), Qt::AlignRight,
	                 QString::number(m_range.yMax, 'g', 4));
	painter.drawText(QRectF(area.left() - 3.0 * text, area.bottom() - text, 3.0 * text - 2, text), Qt::AlignRight,
	                 QString::number(m_range.yMin, 'g', 4));
	painter.drawText(QRectF(area.left(), area.bottom() + 2, area.width(), text), Qt::AlignLeft, QString::number(m_range.xMin, 'g', 4));
	painter.drawText(QRectF(area.left(), area.bottom() + 2, area.width(), text), Qt::AlignRight, QString::number(m_range.xMax, 'g', 4));

	const double sx = area.width() / (m_range.xMax - m_range.xMin), sy = area.height() / (m_range.yMax - m_range.yMin);
	// Image rows grow downwards, so y is subtracted from the bottom: `yMin` lands on the lower
	// edge and `yMax` on the upper one.
	auto map = [&](double x, double y) { return QPointF(area.left() + (x - m_range.xMin) * sx, area.bottom() - (y - m_range.yMin) * sy); };
	// Series kept out of the fit may lie outside the range, so they are clipped. The 6 extra
	// pixels leave markers on the border whole: a radius of 5 plus half the pen's 1.5 is 5.75.
	painter.setClipRect(area.adjusted(-6, -6, 6, 6));
	for (const Series& s : m_series)
	{
		QPen pen(s.style.color, 1.5);
		pen.setStyle(s.style.dash == 1 ? Qt::DashLine : s.style.dash == 2 ? Qt::DotLine : Qt::SolidLine);
		painter.setPen(pen);
		if (s.style.line)
		{
			QPainterPath path;
			// False means that the next finite point begins a new stretch with `moveTo`. A lone
			// point between two gaps therefore has no line and shows only through its marker.
			bool open = false;
			for (size_t i = 0; i < s.x.size(); ++i)
			{
				// A value that is no number breaks the line.
				if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i]))
				{
					open = false;
					continue;
				}
				if (open)
					path.lineTo(map(s.x[i], s.y[i]));
				else
					path.moveTo(map(s.x[i], s.y[i]));
				open = true;
			}
			painter.drawPath(path);
		}
		if (s.style.marker)
		{
			// Marker outlines are short, and the line's dashes would break them up.
			pen.setStyle(Qt::SolidLine);
			painter.setPen(pen);
			for (size_t i = 0; i < s.x.size(); ++i)
				if (std::isfinite(s.x[i]) && std::isfinite(s.y[i]))
					drawMarker(painter, s.style.marker, map(s.x[i], s.y[i]), 5.0);
		}
	}
	return image;
}

void GlPlotView::draw()
{
	const Eigen::Vector4i& vp = viewport();
	if (vp[2] < 1 || vp[3] < 1)
		return;
	// OpenGL's rows run bottom to top.
	const QImage picture = renderImage(QSize(vp[2], vp[3])).mirrored(false, true);
	// Format_RGBA8888 has four bytes to a pixel, so rows carry no padding and the bits match the
	// four-channel byte texture as they are.
	GlImage texture(Eigen::Vector3i(vp[2], vp[3], 1), 4, GL_UNSIGNED_BYTE, picture.constBits(), GlImage::Kind::Texture2D);
	GL::Framebuffer source;
	source.attach(texture);
	GLint target = 0;
	// The view may be drawn into a framebuffer other than 0, such as a widget's own, so the target
	// is asked for rather than assumed. Source and target have the same size, so the blit copies
	// pixel for pixel.
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
	glBlitNamedFramebuffer(source.id(), static_cast<GLuint>(target), 0, 0, vp[2], vp[3], vp[0], vp[1], vp[0] + vp[2], vp[1] + vp[3],
	                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
}

}    // namespace Talvoren
