/*
 * Draws one frame geometry as an outline, with optional dots at its control points. updatePoints
 * converts the geometry and stores the resulting copy together with the fan built from it; draw
 * reads only that stored fan and applies the annotation's matrix on each call. Moving the
 * annotation therefore needs no rebuild, while edits to the copy show up only after another
 * updatePoints.
 */
#include "us/display/GlFanGeometry.h"

#include "sdk/display/GlView.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/InstanceManager.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "us/display/FanDrawing.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

namespace Talvoren::US {

namespace {
constexpr double kControlPointSize = 8.0;
}

GlFanGeometry::GlFanGeometry(const FrameGeometry& geometry)
{
	setColor(Eigen::Vector3d(1, 0, 1));
	setAlpha(1.0);
	setLineWidth(2.0);
	updatePoints(geometry);
}

GlFanGeometry::GlFanGeometry(UltrasoundSweep& sweep)
    : GlFanGeometry(sweep.frameGeometry())
{
}

// Defined here because the header only forward-declares GL::VertexBuffer, and destroying the
// unique_ptr needs the complete type.
GlFanGeometry::~GlFanGeometry() = default;

void GlFanGeometry::updatePoints(const FrameGeometry& geometry)
{
	// Built aside first: a failed conversion keeps the old fan, and the source
	// may be this annotation's own copy.
	detail::BuiltFan built = detail::buildFan(geometry);
	// Fan and geometry are replaced as a pair, after the source has been read for the last time.
	// References obtained earlier from geometry() dangle from here on.
	m_fan = std::move(built.fan);
	m_geometry = std::move(built.geometry);
}

unsigned GlFanGeometry::primitive() const { return GL_LINE_STRIP; }

Geometry::AlignedBox GlFanGeometry::bounds() const { return m_fan.bounds; }

void GlFanGeometry::draw(const GlView& view)
{
	if (!visible())
		return;
	GL::StateGuard guard(GL::StateGuard::Blending | GL::StateGuard::DepthTest | GL::StateGuard::Program);
	detail::prepareOutlineState(view);

	const Eigen::Vector4d colour(color()[0], color()[1], color()[2], alpha());
	const GL::ViewState state = view.viewState();
	auto& pipeline = GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance();
	GL::VertexBuffer& buffer = detail::bufferForCurrentContext(m_buffer, m_bufferContext);

	const Eigen::Matrix4d m = matrix();
	if (m_showControlPoints && !m_fan.controlPoints.empty())
	{
		// The handles sit on the fan wherever its matrix puts it (the frame's
		// pose on a tracked sweep), where the editor looks for them.
		std::vector<Eigen::Vector3d> handles;
		handles.reserve(m_fan.controlPoints.size());
		for (const auto& point : m_fan.controlPoints)
			handles.push_back(point.position);
		pipeline.enable(state, 0, false);
		pipeline.setPointSize(kControlPointSize * GL::dpiScale());
		pipeline.setDefaultColor(colour);
		pipeline.setPointSmooth(true);
		// The four-component slot, which carries vertex colours for the edges below, stays empty
		// here: the dots use the default colour.
		buffer.setAttributes({{3, detail::transformedPositions(handles, m)}, {2, {}}, {4, {}}});
		buffer.draw(GL_POINTS);
	}

	pipeline.enable(state, 1, false);
	pipeline.setDefaultColor(colour);
	pipeline.setLineWidth(lineWidth() * GL::dpiScale());
	pipeline.setUseVertexColor(true);
	for (size_t i = 0; i < m_fan.edges.size(); ++i)
	{
		const auto& points = m_fan.edges[i].points;
		if (points.size() < 2)
			continue;
		// A listed colour is used with its own alpha, not the annotation's. With four edges and
		// two listed colours, edges 0 and 1 take theirs and edges 2 and 3 fall back to the
		// annotation colour.
		const Eigen::Vector4d edgeColour = m_edgeColors && i < m_edgeColors->size() ? (*m_edgeColors)[i] : colour;
		std::vector<float> colours;
		colours.reserve(points.size() * 4);
		for (size_t k = 0; k < points.size(); ++k)
			colours.insert(colours.end(), {float(edgeColour[0]), float(edgeColour[1]), float(edgeColour[2]), float(edgeColour[3])});
		// The colour is repeated for each vertex, so a strip of 10 points carries 30 position
		// floats and 40 colour floats.
		buffer.setAttributes({{3, detail::transformedPositions(points, m)}, {2, {}}, {4, std::move(colours)}});
		buffer.draw(GL_LINE_STRIP);
	}
	pipeline.disable();
}

}    // namespace Talvoren::US
