/*
 * Draws the fan of a sweep once per selected frame, each placed by that frame's matrix, and can
 * join the frames with lines along the sweep. updatePoints builds a single fan from the sweep's
 * geometry, and draw repeats it over the range, so a changed geometry needs another updatePoints
 * while changed poses are picked up at the next draw. The sweep is not owned: once it announces
 * its deletion, both methods return early.
 */
#include "us/display/GlFanWireframe.h"

#include "sdk/display/GlView.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/InstanceManager.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "us/display/FanDrawing.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

#include <algorithm>

namespace Talvoren::US {

GlFanWireframe::GlFanWireframe(UltrasoundSweep& sweep)
    : m_sweep(&sweep)
{
	setColor(Eigen::Vector3d(1, 0, 1));
	setAlpha(1.0);
	setLineWidth(2.0);
	updatePoints();
	// An empty sweep gives -1 here, so draw finds no frames until the range is raised.
	m_last = sweep.size() - 1;
	m_deletedConnection = sweep.deleted.connect([this](Data*) { m_sweep = nullptr; });
}

GlFanWireframe::~GlFanWireframe()
{
	// The connected lambda captures this, so it must not outlive the wireframe.
	if (m_deletedConnection)
		m_deletedConnection->disconnect();
}

void GlFanWireframe::updatePoints()
{
	if (!m_sweep)
		return;
	const FrameGeometry* source = nullptr;
	if (m_sweep->size() > 0)
		source = &m_sweep->frameGeometry();
	else if (const auto* meta = m_sweep->components().get<FrameGeometryMetadata>())
		// A live buffer may be given its geometry before the first frame.
		source = meta->frameGeometry();
	if (!source)
	{
		m_geometry.reset();
		m_fan = {};
		return;
	}
	detail::BuiltFan built = detail::buildFan(*source);
	m_fan = std::move(built.fan);
	m_geometry = std::move(built.geometry);
}

// Stored unchecked, since the sweep's size may differ by the time of drawing; draw clamps both
// ends.
void GlFanWireframe::setRange(int first, int last)
{
	m_first = first;
	m_last = last;
}

// Negative values become 0, which keeps the step in draw at 1 or more; a step of 0 would never
// leave its loop.
void GlFanWireframe::updateSkipFrames(int skip) { m_skip = std::max(skip, 0); }

void GlFanWireframe::setColor(const Eigen::Vector4d& rgba)
{
	GlAnnotation::setColor(rgba.head<3>());
	setAlpha(rgba[3]);
}

const ImageDescriptor& GlFanWireframe::imgDesc() const
{
	// A static empty descriptor, because the returned reference must stay valid when there is no
	// geometry.
	static const ImageDescriptor none;
	return m_geometry ? m_geometry->imgDesc() : none;
}

unsigned GlFanWireframe::primitive() const { return GL_LINE_STRIP; }

Geometry::AlignedBox GlFanWireframe::bounds() const { return m_fan.bounds; }

void GlFanWireframe::draw(const GlView& view)
{
	if (!visible() || !m_sweep || m_fan.edges.empty())
		return;
	// Frames of a live buffer come and go between draws.
	const int first = std::max(m_first, 0);
	const int last = std::min(m_last, m_sweep->size() - 1);
	if (first > last)
		return;
	// Skipping 2 frames gives a step of 3: a range of 0 to 10 draws frames 0, 3, 6 and 9, and the
	// connecting lines end at 9 as well.
	const int step = m_skip + 1;

	// All strips go into one buffer and are drawn as ranges of it.
	std::vector<float> positions;
	std::vector<std::pair<int, int>> strips;
	// Records start and length in vertices, not floats: strips of 5 and 3 points become (0, 5) and
	// (5, 3). Fewer than two points make no line and are dropped, as happens to connecting lines
	// over a single frame.
	auto addStrip = [&](const std::vector<float>& values) {
		const int count = int(values.size() / 3);
		if (count < 2)
			return;
		strips.emplace_back(int(positions.size() / 3), count);
		positions.insert(positions.end(), values.begin(), values.end());
	};
	int lastDrawn = first;
	for (int i = first; i <= last; i += step)
	{
		const Eigen::Matrix4d pose = m_sweep->matrix(i);
		for (const auto& edge : m_fan.edges)
			addStrip(detail::transformedPositions(edge.points, pose));
		lastDrawn = i;
	}
	if (m_connectSlices)
	{
		// Through every frame, not only the drawn ones.
		for (const auto& edge : m_fan.edges)
		{
			if (edge.points.empty())
				continue;
			std::vector<Eigen::Vector3d> joined;
			for (int i = first; i <= lastDrawn; ++i)
				joined.push_back((m_sweep->matrix(i) * edge.points.front().homogeneous()).head<3>());
			// The frame matrices are already applied to these points, so the identity only brings
			// them into the buffer's float layout.
			addStrip(detail::transformedPositions(joined, Eigen::Matrix4d::Identity()));
		}
	}
	if (strips.empty())
		return;

	GL::StateGuard guard(GL::StateGuard::Blending | GL::StateGuard::DepthTest | GL::StateGuard::Program);
	if (view.type() == GlView::View3d)
		glEnable(GL_DEPTH_TEST);
	else
		glDisable(GL_DEPTH_TEST);
	glEnable(GL_BLEND);
	// Alpha is blended with its own factors so that a translucent line does not thin out the
	// target: 0.5 over an opaque pixel gives 0.5 + 1 * 0.5 = 1, where the colour factors would
	// give 0.75.
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	GL::VertexBuffer& buffer = detail::bufferForCurrentContext(m_buffer, m_bufferContext);
	buffer.setAttributes({{3, std::move(positions)}});
	auto& pipeline = GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance();
	pipeline.enable(view.viewState(), 1, view.orderIndependentTransparency() != nullptr);
	pipeline.setDefaultColor(Eigen::Vector4d(color()[0], color()[1], color()[2], alpha()));
	pipeline.setLineWidth(lineWidth() * GL::dpiScale());
	for (const auto& [start, count] : strips)
		buffer.draw(GL_LINE_STRIP, start, count);
	pipeline.disable();
}

}    // namespace Talvoren::US
