/*
 * Stores the points of a marking and draws them through the shared fixed-function pipeline object,
 * joined by whichever primitive the subclass chooses. Changing the points touches no OpenGL: it
 * only marks the vertex buffer stale, and the next draw uploads them for the current EGL context.
 * Colour, widths and matrix are passed at each draw, so changing them needs no upload.
 */
#include "sdk/display/GlAnnotation.h"

#include "sdk/display/GlView.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/InstanceManager.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

namespace Talvoren {

GlAnnotation::GlAnnotation() = default;
GlAnnotation::~GlAnnotation() = default;

// std::clamp would let NaN through, so a non-finite value falls back to opaque.
void GlAnnotation::setAlpha(double alpha) { m_alpha = std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 1.0; }

void GlAnnotation::setLineWidth(double width) { m_lineWidth = std::isfinite(width) ? std::max(width, 1.0) : 1.0; }

void GlAnnotation::setPoints(const std::vector<Eigen::Vector3d>& points)
{
	// The points and the stale flag are set before the signal, so a handler that reads the
	// annotation meets the new points.
	m_points = points;
	m_bufferStale = true;
	pointsChanged.emitSignal();
}

Geometry::AlignedBox GlAnnotation::bounds() const
{
	Geometry::AlignedBox box;
	const Eigen::Matrix4d m = matrix();
	for (const auto& p : m_points)
		box.addPoint((m * p.homogeneous()).head<3>());
	return box;
}

void GlAnnotation::draw(const GlView& view)
{
	if (m_points.empty())
		return;
	void* context = eglGetCurrentContext();
	// The buffer serves the context it was made in; drawing in another one makes a new buffer and
	// uploads again.
	if (!m_buffer || m_bufferContext != context)
	{
		m_buffer = std::make_unique<GL::VertexBuffer>(GL_DYNAMIC_DRAW);
		m_bufferContext = context;
		m_bufferStale = true;
	}
	if (m_bufferStale)
	{
		std::vector<float> values;
		values.reserve(m_points.size() * 3);
		for (const auto& p : m_points)
			values.insert(values.end(), {float(p.x()), float(p.y()), float(p.z())});
		m_buffer->setAttributes({{3, values}});
		m_bufferStale = false;
	}
	GL::StateGuard guard(GL::StateGuard::Blending | GL::StateGuard::Program);
	glEnable(GL_BLEND);
	// Alpha has its own factors: at opacity 0.5 over an opaque pixel it stays 0.5 + 1.0 * 0.5 =
	// 1.0, where GL_SRC_ALPHA for both would leave 0.75.
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	auto& pipeline = GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance();
	const GL::ViewState state = view.viewState();
	pipeline.enable(state);
	pipeline.setModelView(state.modelView * matrix());
	pipeline.setDefaultColor(Eigen::Vector4d(m_color[0], m_color[1], m_color[2], m_alpha));
	const unsigned mode = primitive();
	if (mode == GL_POINTS)
	{
		// Single-pixel points mark pixels of the picture, whatever the screen.
		const double size = pointSize();
		pipeline.setPointSize(size > 1.0 ? size * GL::dpiScale() : size);
		pipeline.setPointSmooth(roundPoints());
	}
	else
	{
		pipeline.setLineWidth(m_lineWidth * GL::dpiScale());
		pipeline.setLineDash(m_dashLength * GL::dpiScale());
	}
	m_buffer->draw(mode);
	pipeline.disable();
}

double GlAnnotation::pointSize() const { return std::max(m_lineWidth, 5.0); }

GlPoint::GlPoint(const Eigen::Vector3d& point) { setPoints({point}); }
unsigned GlPoint::primitive() const { return GL_POINTS; }

GlLine::GlLine(const Eigen::Vector3d& a, const Eigen::Vector3d& b) { setPoints({a, b}); }
unsigned GlLine::primitive() const { return GL_LINES; }

GlPolyLine::GlPolyLine(const std::vector<Eigen::Vector3d>& points, bool closed)
    : m_closed(closed)
{
	setPoints(points);
}
// A strip of one vertex draws nothing, so a single point becomes a dot; two closed points stay a
// strip, since a loop would draw their segment twice.
unsigned GlPolyLine::primitive() const { return m_closed && points().size() > 2 ? GL_LINE_LOOP : (points().size() == 1 ? GL_POINTS : GL_LINE_STRIP); }

}    // namespace Talvoren
