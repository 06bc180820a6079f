/*
 * Computes the gradient of an image's first channel in a single shader pass. compute makes that
 * pass on first use, keeps it for later calls, and hands over spacing and scale anew each time.
 */
#include "sdk/gl/GlGradient.h"

#include "sdk/gl/FilterPass.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren {

namespace {

// Neighbours are clamped to the image and the difference is divided by their real distance.
// Inside, values 10 and 16 at a spacing of 1.5 give 6 / (2 * 1.5) = 2; at pixel 0 only one step
// counts.
constexpr const char* kGradient = R"GLSL(
uniform vec3 u_spacing;
uniform float u_scale;
void main()
{
	ivec3 p = pixel();
	vec3 g = vec3(0.0);
	for (int axis = 0; axis < 3; ++axis)
	{
		ivec3 lo = p, hi = p;
		lo[axis] = max(p[axis] - 1, 0);
		hi[axis] = min(p[axis] + 1, u_size[axis] - 1);
		int steps = hi[axis] - lo[axis];
		if (steps > 0)
			g[axis] = (fetchInput(hi).r - fetchInput(lo).r) / (float(steps) * u_spacing[axis]);
	}
	g *= u_scale;
	result = vec4(g, length(g));
}
)GLSL";

}    // namespace

GlGradient::GlGradient() = default;
GlGradient::~GlGradient() = default;

void GlGradient::compute(GlImage& input, GlImage& output)
{
	if (output.channels() != 4)
		throw std::runtime_error(fmt::format("The gradient is written into a 4-channel image, not one of {} channels.", output.channels()));
	if (!m_pass)
		m_pass = std::make_unique<GL::FilterPass>("TalvorenGL/Gradient.frag", kGradient);
	const Eigen::Vector3f spacing = input.spacing().cast<float>();
	m_pass->run(input, output, [&](GL::ImageProgram& program) {
		program.setArgument("u_spacing", spacing);
		program.setArgument("u_scale", m_scale);
	});
}

}    // namespace Talvoren
