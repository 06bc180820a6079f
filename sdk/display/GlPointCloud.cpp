/*
 * Draws a cloud as round dots whose positions, normals and colours are unpacked point by point
 * into a vertex buffer. draw uploads when the data or the EGL context has changed, then passes
 * matrices, lighting and point size as uniforms. Colours are baked into the buffer, so a new
 * colour or material mode marks it stale, while a new point size does not. Frame-based clouds
 * deliver world coordinates themselves, so upload, draw and bounds each test for that kind and
 * must treat it alike.
 */
#include "sdk/display/GlPointCloud.h"

#include "sdk/display/GlView.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/PointCloud.h"

#include <Eigen/Dense>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace Talvoren {

namespace {

constexpr const char* kPointCloudVert = R"GLSL(#version 450 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec3 in_color;

uniform mat4 u_projectionMatrix;
uniform mat4 u_modelViewMatrix;
uniform mat3 u_normalMatrix;
uniform float u_pointSize;

out vec3 v_position;
out vec3 v_normal;
out vec3 v_color;

void main()
{
	vec4 eye = u_modelViewMatrix * vec4(in_position, 1.0);
	v_position = eye.xyz;
	v_normal = u_normalMatrix * in_normal;
	v_color = in_color;
	gl_PointSize = u_pointSize;
	gl_Position = u_projectionMatrix * eye;
}
)GLSL";

// Round points under a head light; a point without a normal is lit fully.
constexpr const char* kPointCloudFrag = R"GLSL(#version 450 core
in vec3 v_position;
in vec3 v_normal;
in vec3 v_color;

uniform bool u_lighting = true;
out vec4 out_color;

void main()
{
	vec2 c = gl_PointCoord * 2.0 - 1.0;
	if (dot(c, c) > 1.0)
		discard;
	if (!u_lighting || length(v_normal) == 0.0)
	{
		out_color = vec4(v_color, 1.0);
		return;
	}
	vec3 n = normalize(v_normal);
	vec3 toEye = length(v_position) > 0.0 ? normalize(-v_position) : vec3(0.0, 0.0, 1.0);
	float diffuse = abs(dot(n, toEye));
	out_color = vec4(min(v_color * (0.35 + 0.65 * diffuse), vec3(1.0)), 1.0);
}
)GLSL";

// Registers the sources during static initialisation, under the same names that the GlPointCloud
// constructor gives its program cache.
struct GlPointCloudRegistrar
{
	GlPointCloudRegistrar()
	{
		GL::ShaderSources::add("TalvorenLib/Display/PointCloud.vert", kPointCloudVert);
		GL::ShaderSources::add("TalvorenLib/Display/PointCloud.frag", kPointCloudFrag);
	}
};

const GlPointCloudRegistrar glPointCloudRegistrar;

}    // namespace

GlPointCloud::GlPointCloud(const PointCloud* cloud, bool ownCopy)
	: m_programs(std::make_unique<GL::ProgramCache>(std::vector<std::pair<GL::Program::Stage, std::string>>{
		  {GL::Program::Stage::Vertex, "TalvorenLib/Display/PointCloud.vert"}, {GL::Program::Stage::Fragment, "TalvorenLib/Display/PointCloud.frag"}}))
{
	// The other methods read the cloud through m_cloud; m_copy only keeps a copy alive and stays
	// empty when the caller's cloud is referred to.
	if (cloud && ownCopy)
	{
		m_copy = std::make_unique<PointCloud>(*cloud);
		m_cloud = m_copy.get();
	}
	else
		m_cloud = cloud;
}

GlPointCloud::~GlPointCloud() = default;

void GlPointCloud::setPointCloud(const PointCloud* cloud)
{
	m_copy.reset();
	m_cloud = cloud;
	m_stale = true;
}

void GlPointCloud::setColors(std::vector<Eigen::Vector3d> colors)
{
	// The length is compared with the cloud at upload rather than here, so colours may be set
	// before the cloud they belong to.
	m_colors = std::move(colors);
	m_stale = true;
}

void GlPointCloud::upload()
{
	const int n = m_cloud->size();
	// Only mode 2 colours points singly. For 100 points a list of 100 colours wins; a list of 99
	// makes own false, and the cloud's colours are used, or m_color if it has none.
	const bool own = m_materialMode == 2 && m_colors.size() == static_cast<size_t>(n);
	const bool perPoint = m_materialMode == 2 && (own || m_cloud->hasColors());
	std::vector<float> positions, normals, colors;
	positions.reserve(static_cast<size_t>(n) * 3);
	normals.reserve(positions.capacity());
	colors.reserve(positions.capacity());
	const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(m_cloud);
	for (int i = 0; i < n; ++i)
	{
		// Frame-based clouds are drawn at their frames' poses, in world coordinates.
		const Eigen::Vector3d p = frameBased ? frameBased->worldPoint(i) : m_cloud->points()[static_cast<size_t>(i)];
		// A zero normal makes the fragment shader show the colour at full strength, so clouds
		// without normals need no shader of their own.
		const Eigen::Vector3d normal = !m_cloud->hasNormals() ? Eigen::Vector3d::Zero()
		                               : frameBased        ? frameBased->worldNormal(i)
		                                                   : m_cloud->normals()[static_cast<size_t>(i)];
		const Eigen::Vector3d c = own ? m_colors[static_cast<size_t>(i)] : (perPoint ? m_cloud->colors()[static_cast<size_t>(i)] : m_color);
		positions.insert(positions.end(), {float(p.x()), float(p.y()), float(p.z())});
		normals.insert(normals.end(), {float(normal.x()), float(normal.y()), float(normal.z())});
		colors.insert(colors.end(), {float(c.x()), float(c.y()), float(c.z())});
	}
	m_buffer->setAttributes({{3, positions}, {3, normals}, {3, colors}});
	m_stale = false;
}

void GlPointCloud::draw(const GlView& view)
{
	if (!visible() || !m_cloud || m_cloud->empty())
		return;
	void* context = eglGetCurrentContext();
	if (!m_buffer || m_bufferContext != context)
	{
		m_buffer = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
		m_bufferContext = context;
		m_stale = true;
	}
	if (m_stale)
		upload();
	GL::Program* program = m_programs->get("");
	if (!program)
		return;
	GL::StateGuard guard(GL::StateGuard::All);
	// Outside 3D views the points are drawn over what is already there, whatever its depth.
	if (view.type() == GlView::View3d)
		glEnable(GL_DEPTH_TEST);
	else
		glDisable(GL_DEPTH_TEST);
	// Without this, OpenGL ignores the gl_PointSize that the vertex shader writes.
	glEnable(GL_PROGRAM_POINT_SIZE);
	if (!program->enable())
		return;
	const GL::ViewState state = view.viewState();
	const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(m_cloud);
	// The buffer of a frame-based cloud already holds world coordinates, so applying matrixToWorld
	// as well would move its points a second time.
	const Eigen::Matrix4d toWorld = frameBased ? Eigen::Matrix4d::Identity() : m_cloud->matrixToWorld();
	const Eigen::Matrix4d modelView = state.modelView * matrix() * toWorld;
	program->setArgument("u_projectionMatrix", state.projection);
	program->setArgument("u_modelViewMatrix", modelView);
	program->setArgument("u_normalMatrix", Eigen::Matrix3d(modelView.topLeftCorner<3, 3>().inverse().transpose()));
	program->setArgument("u_lighting", m_materialMode != 0);
	program->setArgument("u_pointSize", static_cast<float>(m_pointSize * GL::dpiScale()));
	m_buffer->draw(GL_POINTS);
	GL::Program::disable();
}

Geometry::AlignedBox GlPointCloud::bounds() const
{
	Geometry::AlignedBox box;
	if (!m_cloud)
		return box;
	const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(m_cloud);
	// Other clouds are converted once, ahead of the loop; the frame-based case asks point by point
	// and leaves this list empty.
	const std::vector<Eigen::Vector3d> world = frameBased ? std::vector<Eigen::Vector3d>() : m_cloud->worldPoints();
	for (int i = 0; i < m_cloud->size(); ++i)
	{
		const Eigen::Vector3d p = frameBased ? frameBased->worldPoint(i) : world[static_cast<size_t>(i)];
		box.addPoint((matrix() * p.homogeneous()).head<3>());
	}
	return box;
}

}    // namespace Talvoren
