#include "sdk/gl/OrderIndependentTransparency.h"

#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"

#include <epoxy/gl.h>

#include <stdexcept>

namespace Talvoren::GL {

namespace {

// The weight favours near layers: a * clamp(3000 (1 - depth)^(3 k), 0.01, 3000),
// after the depth-based weights of the weighted blended method; k = 0 leaves
// the opacity alone. The accumulation holds the weighted premultiplied
// colour and opacity. The revealage, the product of the transparencies, is
// kept as the sum of their negative logarithms, so that both targets add
// what they receive: one blend function for both, which an object's own
// state guard cannot take apart by restoring the function of the first.
constexpr const char* kIncludeGlh = R"GLSL(
#ifdef WITH_OIT
layout(location = 0) out vec4 oitAccumulation;
layout(location = 1) out float oitTransparencyLog;
uniform float u_oitDepthWeighting = 1.0;

void oitWrite(vec4 colour, float depth)
{
	float a = clamp(colour.a, 0.0, 1.0);
	float w = a * clamp(3.0e3 * pow(clamp(1.0 - depth, 0.0, 1.0), 3.0 * u_oitDepthWeighting), 1.0e-2, 3.0e3);
	oitAccumulation = vec4(colour.rgb * a, a) * w;
	// An opaque layer hides what lies behind: e^-20 is nothing in 8 bits.
	oitTransparencyLog = min(-log(max(1.0 - a, 1.0e-9)), 20.0);
}
#else
layout(location = 0) out vec4 oitColour;

void oitWrite(vec4 colour, float depth)
{
	oitColour = colour;
}
#endif
)GLSL";

// The weighted mean colour of the layers, laid over the picture with their
// total opacity (blending source alpha, one minus source alpha).
constexpr const char* kCompositeFrag = R"GLSL(#version 450 core
uniform sampler2D u_accumulation;
uniform sampler2D u_revealage;

layout(location = 0) out vec4 fragColor;

void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	float transparencyLog = texelFetch(u_revealage, p, 0).r;
	if (transparencyLog <= 0.0)
		discard;
	float revealage = exp(-transparencyLog);
	vec4 sum = texelFetch(u_accumulation, p, 0);
	vec3 mean = sum.rgb / max(sum.a, 1.0e-5);
	fragColor = vec4(mean, 1.0 - revealage);
}
)GLSL";

struct Registrar
{
	Registrar()
	{
		ShaderSources::add("TalvorenGL/OrderIndependentTransparency.glh", kIncludeGlh);
		ShaderSources::add("TalvorenGL/OrderIndependentTransparencyComposite.frag", kCompositeFrag);
	}
};

const Registrar registrar;

}    // namespace

OrderIndependentTransparency::OrderIndependentTransparency() = default;

OrderIndependentTransparency::~OrderIndependentTransparency() = default;

void OrderIndependentTransparency::begin(int width, int height, const GlImage* depth)
{
	if (width < 1 || height < 1)
		throw std::invalid_argument("Order-independent transparency needs a viewport of at least one pixel.");
	if (!m_accumulation || m_accumulation->width() != width || m_accumulation->height() != height || !m_framebuffer)
	{
		m_framebuffer.reset();
		m_accumulation = std::make_unique<GlImage>(Eigen::Vector3i(width, height, 1), 4, GL_FLOAT, nullptr, GlImage::Kind::Texture2D);
		m_revealage = std::make_unique<GlImage>(Eigen::Vector3i(width, height, 1), 1, GL_FLOAT, nullptr, GlImage::Kind::Texture2D);
		m_framebuffer = std::make_unique<Framebuffer>();
		m_framebuffer->attach(*m_accumulation, 0);
		m_framebuffer->attach(*m_revealage, 1);
		m_framebuffer->setDrawBuffers();
	}
	if (depth && depth->width() == width && depth->height() == height)
		m_framebuffer->attachDepth(*depth);
	else
		m_framebuffer->detachDepth();

	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_previousDraw);
	glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_previousRead);
	m_framebuffer->bind();
	const float zero[4] = {0.f, 0.f, 0.f, 0.f};
	glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
	glColorMaski(1, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
	glClearBufferfv(GL_COLOR, 0, zero);
	glClearBufferfv(GL_COLOR, 1, zero);
	applyBlending();
	if (depth)
	{
		glEnable(GL_DEPTH_TEST);
		glDepthFunc(GL_LEQUAL);
	}
	else
		glDisable(GL_DEPTH_TEST);
	glDepthMask(GL_FALSE);
}

void OrderIndependentTransparency::end()
{
	glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_previousDraw));
	glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_previousRead));
	if (m_framebuffer)
		// The depth image belongs to the caller and may go before this object.
		m_framebuffer->detachDepth();
}

void OrderIndependentTransparency::composite()
{
	if (!m_accumulation)
		return;
	if (!m_composite)
		m_composite = Program::createVertexFragment("TalvorenGL/FullscreenSquare.vert", "TalvorenGL/OrderIndependentTransparencyComposite.frag");
	if (!m_composite)
		return;
	const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST);
	glDisable(GL_DEPTH_TEST);
	glEnable(GL_BLEND);
	glBlendEquation(GL_FUNC_ADD);
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	m_composite->enable();
	m_composite->setArgument("u_accumulation", m_accumulation.get());
	m_composite->setArgument("u_revealage", m_revealage.get());
	FullscreenSquare::drawFilled();
	m_composite->unbindImages(true);
	Program::disable();
	if (depthTest)
		glEnable(GL_DEPTH_TEST);
}

void OrderIndependentTransparency::setIncludeArguments(Program& program) const
{
	program.setArgument("u_oitDepthWeighting", m_depthWeighting);
	applyBlending();
}

void OrderIndependentTransparency::applyBlending()
{
	glEnable(GL_BLEND);
	glBlendEquation(GL_FUNC_ADD);
	glBlendFunc(GL_ONE, GL_ONE);
}

}    // namespace Talvoren::GL
