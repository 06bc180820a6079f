/*
 * Draws one image set's focus volume by casting a ray per pixel in a fragment shader, whose source
 * is registered by name during static initialisation and looked up under that name by the program
 * cache. draw() is the path through it all: it passes the checks of visible() and drawable(),
 * fetches the GL image, turns pose, display options, camera and step into uniforms, and draws one
 * full-screen square. Rays end at opaque objects only if the view has copied their depth
 * beforehand. Once the set's deletion signal has cleared m_set, draw(), step() and bounds() all
 * fall back to their empty results.
 */
#include "sdk/display/GlVolumeRenderer.h"

#include "sdk/core/Log.h"
#include "sdk/core/Plane.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/display/GlUtils.h"
#include "sdk/display/GlVolumeView.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Talvoren {

namespace {

// One ray per pixel, in world millimetres from the near plane. The volume's
// box is [0, 1]³ in texture coordinates, an affine map of the world, so the
// ray's texture coordinate is a + t · da.
constexpr const char* kVolumeFrag = R"GLSL(#version 450 core
uniform sampler3D u_volume;
uniform sampler2D u_transferFunction;
uniform sampler2D u_depth;
uniform bool u_useDepth = false;
uniform mat4 u_inverseViewProjection;
uniform vec4 u_viewport;
uniform mat4 u_worldToTexture;
uniform float u_step = 0.5;
uniform float u_referenceStep = 1.0;
uniform bool u_jitter = true;
uniform float u_scale = 1.0;
uniform float u_shift = 0.0;
uniform bool u_invert = false;
uniform float u_alpha = 1.0;
// n · p + d > 0 is left out when u_useClip is set.
uniform bool u_useClip = false;
uniform vec4 u_clipPlane;
uniform int u_maxSteps = 65536;

layout(location = 0) out vec4 fragColor;

vec3 unproject(vec2 ndc, float z)
{
	vec4 p = u_inverseViewProjection * vec4(ndc, z, 1.0);
	return p.xyz / p.w;
}

void main()
{
	vec2 ndc = (gl_FragCoord.xy - u_viewport.xy) / u_viewport.zw * 2.0 - 1.0;
	vec3 nearPoint = unproject(ndc, -1.0);
	vec3 farPoint = unproject(ndc, 1.0);
	vec3 dir = farPoint - nearPoint;
	float tFar = length(dir);
	dir /= tFar;

	vec3 a = (u_worldToTexture * vec4(nearPoint, 1.0)).xyz;
	vec3 da = (u_worldToTexture * vec4(dir, 0.0)).xyz;
	float tEnter = 0.0, tExit = tFar;
	for (int i = 0; i < 3; ++i)
	{
		if (abs(da[i]) < 1e-12)
		{
			if (a[i] < 0.0 || a[i] > 1.0)
				discard;
			continue;
		}
		float t0 = (0.0 - a[i]) / da[i];
		float t1 = (1.0 - a[i]) / da[i];
		tEnter = max(tEnter, min(t0, t1));
		tExit = min(tExit, max(t0, t1));
	}
	if (u_useDepth)
	{
		float depth = texelFetch(u_depth, ivec2(gl_FragCoord.xy), 0).r;
		if (depth < 1.0)
			tExit = min(tExit, dot(unproject(ndc, depth * 2.0 - 1.0) - nearPoint, dir));
	}
	if (u_useClip)
	{
		float s0 = dot(u_clipPlane.xyz, nearPoint) + u_clipPlane.w;
		float ds = dot(u_clipPlane.xyz, dir);
		if (abs(ds) < 1e-12)
		{
			if (s0 > 0.0)
				discard;
		}
		else if (ds > 0.0)
			tExit = min(tExit, -s0 / ds);
		else
			tEnter = max(tEnter, -s0 / ds);
	}
	if (!(tExit > tEnter))
		discard;

	float segment = u_step;
	if (u_jitter)
	{
		float r = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453);
		segment = max(r, 1e-3) * u_step;
	}
	vec4 sum = vec4(0.0);
	float t = tEnter;
	for (int i = 0; i < u_maxSteps && t < tExit; ++i)
	{
		float len = min(segment, tExit - t);
		float v = texture(u_volume, a + (t + 0.5 * len) * da).r;
		v = clamp(v * u_scale + u_shift, 0.0, 1.0);
		if (u_invert)
			v = 1.0 - v;
		// Texel i of the 256 holds the transfer function at i / 255.
		vec4 c = texture(u_transferFunction, vec2((v * 255.0 + 0.5) / 256.0, 0.5));
		float alpha = clamp(c.a * u_alpha, 0.0, 1.0);
		alpha = 1.0 - pow(1.0 - alpha, len / u_referenceStep);
		sum.rgb += (1.0 - sum.a) * alpha * c.rgb;
		sum.a += (1.0 - sum.a) * alpha;
		if (sum.a > 0.99)
			break;
		t += len;
		segment = u_step;
	}
	fragColor = sum;
}
)GLSL";

struct GlVolumeRendererRegistrar
{
	GlVolumeRendererRegistrar() { GL::ShaderSources::add("TalvorenLib/Display/VolumeRayCast.frag", kVolumeFrag); }
};

// Constructing this object is what registers the shader source, before any renderer asks for it at
// run time. The name must stay the same as the fragment stage's name in the constructor below.
const GlVolumeRendererRegistrar glVolumeRendererRegistrar;

}    // namespace

GlVolumeRenderer::GlVolumeRenderer(SharedImageSet* set)
    : m_set(set)
    , m_programs(std::make_unique<GL::ProgramCache>(std::vector<std::pair<GL::Program::Stage, std::string>>{
          {GL::Program::Stage::Vertex, "TalvorenGL/FullscreenSquare.vert"}, {GL::Program::Stage::Fragment, "TalvorenLib/Display/VolumeRayCast.frag"}}))
{
	// The set is not owned, so its deletion has to clear the pointer. Every method that reads the
	// set tests it for null first, except drawable(), which relies on draw() having done so.
	if (m_set)
		m_set->deleted.connect(this, [this](Data*) { m_set = nullptr; });
}

// Defined here because the header only forward declares the program cache and the sampler, and
// unique_ptr needs the complete types to delete them.
GlVolumeRenderer::~GlVolumeRenderer() = default;

double GlVolumeRenderer::step() const
{
	if (!m_set || m_set->empty())
		return 0.0;
	// A zero, negative, infinite or NaN factor would give steps that never advance or never end,
	// so it counts as 0.5. With spacings of 0.7, 0.7 and 3.0 mm the default step is 0.5 · 0.7 =
	// 0.35 mm.
	const double factor = m_stepFactor.value() > 0.0 && std::isfinite(m_stepFactor.value()) ? m_stepFactor.value() : 0.5;
	return factor * m_set->img(-1)->descriptor().spacing().minCoeff();
}

Geometry::AlignedBox GlVolumeRenderer::bounds() const
{
	Geometry::AlignedBox box;
	if (!m_set || m_set->empty())
		return box;
	// Image coordinates have their origin in the middle of the volume, so the corners lie at plus
	// and minus half the extent. draw() relies on the same convention when it adds 0.5 to reach
	// texture coordinates.
	const Eigen::Vector3d half = 0.5 * m_set->img(-1)->descriptor().extent();
	const Eigen::Matrix4d pose = m_set->matrix(-1);
	for (int i = 0; i < 8; ++i)
	{
		// The three low bits of i pick the sign on each axis: i = 5 gives (+x, −y, +z). All eight
		// corners are needed because a rotated pose can make any of them the outermost one in the
		// world.
		const Eigen::Vector3d corner((i & 1) ? half.x() : -half.x(), (i & 2) ? half.y() : -half.y(), (i & 4) ? half.z() : -half.z());
		box.addPoint((pose * corner.homogeneous()).head<3>());
	}
	return box;
}

// Needs a non-empty set and a current OpenGL context, since it reads the focus image's descriptor
// and asks the context for its texture limit. The first cause that applies becomes the message.
bool GlVolumeRenderer::drawable()
{
	std::string refusal;
	const ImageDescriptor& d = m_set->img(-1)->descriptor();
	GLint maxSize = 0;
	glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
	const int type = d.pixelType();
	if (d.dimensions().maxCoeff() > maxSize)
		refusal = fmt::format("The volume \"{}\" of {} x {} x {} voxels is not drawn in 3D: it does not fit into one 3D texture of this "
		                      "OpenGL context (at most {} per side).",
		                      m_set->name(), d.width(), d.height(), d.slices(), maxSize);
	else if (type != GL_UNSIGNED_BYTE && type != GL_BYTE && type != GL_UNSIGNED_SHORT && type != GL_SHORT && type != GL_FLOAT && type != GL_HALF_FLOAT &&
	         type != GL_DOUBLE)
		refusal = fmt::format("The volume \"{}\" is not drawn in 3D: only 8-bit, 16-bit and floating-point volumes are ray cast.", m_set->name());
	else if (d.channels() < 1 || d.channels() > 4)
		refusal = fmt::format("The volume \"{}\" is not drawn in 3D: it has {} channels.", m_set->name(), d.channels());
	if (refusal.empty())
		return true;
	// draw() runs for every frame, so the same text is logged once and then kept quiet. draw()
	// clears m_refusal as soon as it gets an image, so a cause that comes back later is reported
	// again.
	if (refusal != m_refusal)
		Log::logf(Log::Warning, "GlVolumeRenderer", "{}", refusal);
	m_refusal = refusal;
	return false;
}

void GlVolumeRenderer::draw(const GlView& view)
{
	// The order matters: drawable() dereferences the set and its focus image, so it may only run
	// after the null and empty tests.
	if (!visible() || !m_set || m_set->empty() || !drawable())
		return;
	GlImage* image = nullptr;
	try
	{
		image = m_set->gl(-1);
	}
	catch (const std::exception& e)
	{
		// An exception while the image is fetched ends only this volume's draw; the view goes on
		// with its other objects. It shares m_refusal with drawable(), so it too is logged once
		// per text.
		const std::string refusal = fmt::format("The volume \"{}\" is not drawn in 3D: {}", m_set->name(), e.what());
		if (refusal != m_refusal)
			Log::logf(Log::Warning, "GlVolumeRenderer", "{}", refusal);
		m_refusal = refusal;
		return;
	}
	if (!image)
		return;
	m_refusal.clear();
	GL::Program* program = m_programs->get("");
	if (!program)
		return;

	const DisplayOptions3d& options = m_customOptions ? *m_customOptions : LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get(*m_set);
	const ImageDescriptor descriptor = m_set->img(-1)->descriptor();
	const Eigen::Vector3d extent = descriptor.extent();
	Eigen::Matrix4d imageToTexture = Eigen::Matrix4d::Identity();
	for (int a = 0; a < 3; ++a)
	{
		// Maps millimetres about the image's centre to [0, 1]. With an extent of 200 mm, −100
		// becomes 0, 0 becomes 0.5 and 100 becomes 1.
		imageToTexture(a, a) = 1.0 / extent[a];
		imageToTexture(a, 3) = 0.5;
	}
	const GL::ViewState state = view.viewState();
	const Eigen::Vector2d wl = GlUtils::windowLevelOriginalToNormalized(descriptor, options.window(), options.level());
	const auto* volumeView = dynamic_cast<const GlVolumeView*>(&view);
	// Only a GlVolumeView offers an opaque depth and a clip plane. In another kind of view both
	// stay empty, and the rays are bounded by the volume's box and the near and far planes alone.
	const GlImage* depth = volumeView ? volumeView->opaqueDepth() : nullptr;
	const auto clip = volumeView && clipPlane() ? volumeView->volumeClipPlane() : std::nullopt;

	if (!m_sampler)
		m_sampler = std::make_unique<GL::Sampler>();
	// The shader raises the remaining transparency to the power of length / reference step, so the
	// result hardly depends on the step. An opacity of 0.5 per 1 mm becomes 1 − 0.5^0.5 ≈ 0.293
	// for a 0.5 mm step, and two such steps give 0.5 again.
	const double referenceStep = m_referenceStep.value() > 0.0 && std::isfinite(m_referenceStep.value()) ? m_referenceStep.value() : 1.0;
	const double length = step();
	// The longest way through the box, which limits the shader's loop below: 300 mm at a step of
	// 0.5 mm allows 604 steps. If the limit were smaller, long rays would stop before they reach
	// the far side.
	const double diagonal = extent.norm();

	GL::StateGuard guard(GL::StateGuard::Blending | GL::StateGuard::DepthTest | GL::StateGuard::Program | GL::StateGuard::Textures |
	                     GL::StateGuard::Viewport);
	// The program hands out premultiplied colour with the ray's opacity.
	glEnable(GL_BLEND);
	glBlendEquation(GL_FUNC_ADD);
	// The shader's colour is already multiplied by its opacity, hence the factor of one. A ray of
	// opacity 0.25 keeps 75 % of what the view drew before.
	glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	// The square's own depth says nothing about where the volume lies. The shader shortens each
	// ray at the opaque depth instead, so a depth test here could only drop pixels wrongly.
	glDisable(GL_DEPTH_TEST);
	glDepthMask(GL_FALSE);
	glViewport(state.viewport[0], state.viewport[1], state.viewport[2], state.viewport[3]);

	program->enable();
	program->setArgument("u_volume", image, m_sampler.get());
	program->setArgument("u_transferFunction", options.transferFunction().standardTexture());
	program->setArgument("u_depth", depth);
	program->setArgument("u_useDepth", depth != nullptr);
	program->setArgument("u_inverseViewProjection", Eigen::Matrix4d((state.projection * state.modelView).inverse()));
	program->setArgument("u_viewport", state.viewport.cast<double>().eval());
	// Read from right to left: the inverse pose takes world points to image millimetres, then
	// imageToTexture takes those to the unit box.
	program->setArgument("u_worldToTexture", Eigen::Matrix4d(imageToTexture * m_set->matrix(-1).inverse()));
	program->setArgument("u_step", length);
	program->setArgument("u_referenceStep", referenceStep);
	program->setArgument("u_jitter", m_jitter.value());
	program->setArgument("u_scale", 1.0 / wl[0]);
	// Together with u_scale this is (v − level) / window + 0.5. With a normalised window of 0.2
	// and level of 0.5, the scale is 5 and the shift −2, so 0.4 maps to 0 and 0.6 to 1.
	program->setArgument("u_shift", 0.5 - wl[1] / wl[0]);
	program->setArgument("u_invert", options.invert());
	program->setArgument("u_alpha", options.alpha());
	program->setArgument("u_useClip", clip.has_value());
	if (clip)
		program->setArgument("u_clipPlane", clip->computerVisionNormalForm());
	// Enough steps to cross the box's diagonal, with a margin for the partial ones.
	program->setArgument("u_maxSteps", int(std::clamp(diagonal / std::max(length, 1e-6) + 4.0, 1.0, 1.0e6)));
	GL::FullscreenSquare::drawFilled();
	program->unbindImages(true);
	GL::Program::disable();
}

}    // namespace Talvoren
