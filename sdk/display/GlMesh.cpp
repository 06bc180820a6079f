/*
 * Unpacks a mesh's triangles into a vertex buffer and draws them in 3D views with a head-light
 * shader. The setters only mark the GPU copy stale; draw makes a buffer for the current EGL
 * context when needed, uploads if stale, then picks the program variant and sets its uniforms.
 * Translucent surfaces go through the view's order-independent transparency when it provides one
 * and through ordinary blending otherwise. Colour, opacity and lighting are uniforms, so changing
 * them needs no upload.
 */
#include "sdk/display/GlMesh.h"

#include "sdk/display/GlView.h"
#include "sdk/display/GlVolumeView.h"
#include "sdk/gl/OrderIndependentTransparency.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/Mesh.h"

#include <Eigen/Dense>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace Talvoren {

namespace {

constexpr const char* kMeshVert = R"GLSL(#version 450 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;

uniform mat4 u_projectionMatrix;
uniform mat4 u_modelViewMatrix;
uniform mat3 u_normalMatrix;

out vec3 v_position;
out vec3 v_normal;

void main()
{
	vec4 eye = u_modelViewMatrix * vec4(in_position, 1.0);
	v_position = eye.xyz;
	v_normal = u_normalMatrix * in_normal;
	gl_Position = u_projectionMatrix * eye;
}
)GLSL";

// A head light: the light sits at the camera, so what faces the camera is
// lit fully. Both sides of a triangle are lit unless u_frontOnly is set.
constexpr const char* kMeshFrag = R"GLSL(#version 450 core
#include "TalvorenGL/OrderIndependentTransparency.glh"
in vec3 v_position;
in vec3 v_normal;

uniform vec4 u_color;
uniform bool u_lighting = true;
uniform bool u_frontOnly = false;
uniform float u_shininess = 0.5;

void main()
{
	if (!u_lighting)
	{
		oitWrite(u_color, gl_FragCoord.z);
		return;
	}
	vec3 n = length(v_normal) > 0.0 ? normalize(v_normal) : vec3(0.0, 0.0, 1.0);
	vec3 toEye = length(v_position) > 0.0 ? normalize(-v_position) : vec3(0.0, 0.0, 1.0);
	float facing = dot(n, toEye);
	if (facing < 0.0)
		n = u_frontOnly ? vec3(0.0) : -n;
	float diffuse = max(dot(n, toEye), 0.0);
	vec3 halfway = toEye;
	float exponent = mix(2.0, 128.0, u_shininess);
	float specular = diffuse > 0.0 ? pow(max(dot(n, halfway), 0.0), exponent) * 0.4 : 0.0;
	vec3 colour = u_color.rgb * (0.25 + 0.75 * diffuse) + vec3(specular);
	oitWrite(vec4(min(colour, vec3(1.0)), u_color.a), gl_FragCoord.z);
}
)GLSL";

// The constructor of the one static instance runs during static initialisation and registers both
// sources under the names that the GlMesh constructor hands to its program cache; the two sets of
// names must stay equal.
struct GlMeshRegistrar
{
	GlMeshRegistrar()
	{
		GL::ShaderSources::add("TalvorenLib/Display/Mesh.vert", kMeshVert);
		GL::ShaderSources::add("TalvorenLib/Display/Mesh.frag", kMeshFrag);
	}
};

const GlMeshRegistrar glMeshRegistrar;

}    // namespace

GlMesh::GlMesh()
	: m_programs(std::make_unique<GL::ProgramCache>(std::vector<std::pair<GL::Program::Stage, std::string>>{
		  {GL::Program::Stage::Vertex, "TalvorenLib/Display/Mesh.vert"}, {GL::Program::Stage::Fragment, "TalvorenLib/Display/Mesh.frag"}}))
{
}

GlMesh::~GlMesh() = default;

void GlMesh::setMesh(const Mesh* mesh)
{
	m_mesh = mesh;
	m_stale = true;
}

void GlMesh::setUseFaceNormals(bool on)
{
	// The comparison comes before the assignment, so only a real change costs a new upload.
	if (on != m_useFaceNormals)
		m_stale = true;
	m_useFaceNormals = on;
}

// Writes three separate vertices per triangle, without an index list, so that a corner shared by
// several triangles can carry a different normal in each: 10 faces give 30 vertices and 90 floats
// per array. It needs m_mesh and m_buffer to be set, which draw ensures before the call.
void GlMesh::upload()
{
	std::vector<float> positions;
	std::vector<float> normals;
	const auto& vertexNormals = m_mesh->vertexNormals();
	// Vertex normals are used only when there is exactly one per vertex, since they are looked up
	// below by the vertex index of each corner.
	const bool smooth = !m_useFaceNormals && vertexNormals.size() == m_mesh->vertices().size();
	positions.reserve(static_cast<size_t>(m_mesh->numberOfFaces()) * 9);
	normals.reserve(positions.capacity());
	for (const Eigen::Vector3i& f : m_mesh->faces())
	{
		const Eigen::Vector3d& a = m_mesh->vertex(f[0]);
		Eigen::Vector3d faceNormal = (m_mesh->vertex(f[1]) - a).cross(m_mesh->vertex(f[2]) - a);
		// A triangle without area keeps a zero normal, which the fragment shader replaces with the
		// eye's z axis.
		if (faceNormal.norm() > 0.0)
			faceNormal.normalize();
		for (int k = 0; k < 3; ++k)
		{
			const Eigen::Vector3d& p = m_mesh->vertex(f[k]);
			const Eigen::Vector3d& n = smooth ? vertexNormals[static_cast<size_t>(f[k])] : faceNormal;
			positions.insert(positions.end(), {float(p.x()), float(p.y()), float(p.z())});
			normals.insert(normals.end(), {float(n.x()), float(n.y()), float(n.z())});
		}
	}
	m_buffer->setAttributes({{3, positions}, {3, normals}});
	m_stale = false;
}

void GlMesh::draw(const GlView& view)
{
	if (!visible() || !m_mesh || m_mesh->numberOfFaces() == 0 || view.type() != GlView::View3d)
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

	GL::OrderIndependentTransparency* oit = m_alpha < 1.0 ? view.orderIndependentTransparency() : nullptr;
	// The define and the setIncludeArguments call below hang on the same pointer, so the shader
	// variant and its arguments stay matched.
	GL::Program* program = m_programs->get(oit ? "#define WITH_OIT\n" : "");
	if (!program)
		return;
	GL::StateGuard guard(GL::StateGuard::All);
	glEnable(GL_DEPTH_TEST);
	if (m_alpha < 1.0 && !oit)
	{
		glEnable(GL_BLEND);
		glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	}
	if (!program->enable())
		return;
	const GL::ViewState state = view.viewState();
	const Eigen::Matrix4d modelView = state.modelView * matrix() * m_mesh->matrixToWorld();
	program->setArgument("u_projectionMatrix", state.projection);
	program->setArgument("u_modelViewMatrix", modelView);
	// The inverse transpose keeps normals perpendicular under uneven scaling. With x doubled, the
	// surface direction (1, -1, 0) becomes (2, -1, 0) and the normal (1, 1, 0) becomes (0.5, 1,
	// 0), whose dot product is still 0.
	program->setArgument("u_normalMatrix", Eigen::Matrix3d(modelView.topLeftCorner<3, 3>().inverse().transpose()));
	program->setArgument("u_color", Eigen::Vector4d(m_color.x(), m_color.y(), m_color.z(), m_alpha));
	program->setArgument("u_lighting", m_lighting && m_materialMode == ColorMaterial);
	program->setArgument("u_frontOnly", m_facing == 1);
	program->setArgument("u_shininess", static_cast<float>(m_shininess));
	if (oit)
		oit->setIncludeArguments(*program);
	m_buffer->draw(GL_TRIANGLES);
	GL::Program::disable();
}

Geometry::AlignedBox GlMesh::bounds() const
{
	Geometry::AlignedBox box;
	if (!m_mesh)
		return box;
	const Eigen::Matrix4d toWorld = matrix() * m_mesh->matrixToWorld();
	for (const Eigen::Vector3d& v : m_mesh->vertices())
		box.addPoint((toWorld * v.homogeneous()).head<3>());
	return box;
}

}    // namespace Talvoren
