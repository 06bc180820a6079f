#include "sdk/gl/GlSharpenFilter.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderSources.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren::GL {

namespace {

// One direction of the blur: weights[0] at the centre, weights[i] at ±i
// pixels along u_step. Clamping at the edges keeps the border's brightness.
constexpr const char* kBlurFrag = R"GLSL(#version 450 core
in vec3 texCoord;
uniform sampler2D u_image;
uniform vec2 u_step;
uniform int u_radius;
uniform float u_weights[51];
layout(location = 0) out vec4 result;

void main()
{
	vec4 sum = u_weights[0] * texture(u_image, texCoord.xy);
	for (int i = 1; i <= u_radius; ++i)
		sum += u_weights[i] * (texture(u_image, texCoord.xy + float(i) * u_step) + texture(u_image, texCoord.xy - float(i) * u_step));
	result = sum;
}
)GLSL";

struct GlSharpenFilterRegistrar
{
	GlSharpenFilterRegistrar() { ShaderSources::add("TalvorenGL/SeparableGaussian.frag", kBlurFrag); }
};
const GlSharpenFilterRegistrar glSharpenFilterRegistrar;

}    // namespace

GlSharpenFilter::GlSharpenFilter() = default;
GlSharpenFilter::~GlSharpenFilter() = default;

void GlSharpenFilter::setKernelSize(int size, double sigma)
{
	size = std::clamp(size, 1, maxKernelSize);
	if (size % 2 == 0)
		++size;
	m_size = size;
	m_sigma = sigma > 0.0 && std::isfinite(sigma) ? sigma : 1.0;
	const int radius = size / 2;
	m_weights.assign(static_cast<size_t>(radius) + 1, 0.0f);
	m_weights[0] = 1.0f;
	if (radius == 0)
		return;
	const double sd = m_sigma * radius / 3.0;
	double total = 0.0;
	std::vector<double> w(static_cast<size_t>(radius) + 1);
	for (int i = 0; i <= radius; ++i)
	{
		w[static_cast<size_t>(i)] = std::exp(-0.5 * (i / sd) * (i / sd));
		total += i == 0 ? w[0] : 2.0 * w[static_cast<size_t>(i)];
	}
	for (int i = 0; i <= radius; ++i)
		m_weights[static_cast<size_t>(i)] = static_cast<float>(w[static_cast<size_t>(i)] / total);
}

void GlSharpenFilter::computeBlurred(const GlImage& in, GlImage& out)
{
	if (in.dimensions() != out.dimensions() || in.dimensions().z() != 1 || in.kind() == GlImage::Kind::Texture2DArray)
		throw std::invalid_argument("The blur needs two 2D images of the same size.");
	if (!m_program)
		m_program = std::make_unique<ImageProgram>("TalvorenGL/SeparableGaussian.frag");
	// Uniforms reach only a built program.
	if (!m_program->enable())
		throw std::runtime_error("The blur program cannot be built: " + m_program->errorMessage());
	const Eigen::Vector3i size = in.dimensions();
	if (!m_between || m_between->dimensions() != size || m_between->pixelType() != GL_FLOAT || m_between->channels() != in.channels())
		m_between = std::make_unique<GlImage>(size, in.channels(), GL_FLOAT);

	std::vector<float> weights(51, 0.0f);
	std::copy(m_weights.begin(), m_weights.end(), weights.begin());
	Sampler sampler;    // linear, clamped to the edge
	m_program->setArgument("u_weights", weights);
	m_program->setArgument("u_radius", static_cast<int>(m_weights.size()) - 1);

	m_program->setArgument("u_image", &in, &sampler);
	m_program->setArgument("u_step", Eigen::Vector2f(1.0f / static_cast<float>(size.x()), 0.0f));
	m_program->compute(*m_between);
	m_program->setArgument("u_image", m_between.get(), &sampler);
	m_program->setArgument("u_step", Eigen::Vector2f(0.0f, 1.0f / static_cast<float>(size.y())));
	m_program->compute(out);
	m_program->unbindImages(true);
	Program::disable();
}

}    // namespace Talvoren::GL
