/*
 * Convolves an image with one kernel along x, then y, and for 3D textures also z, each axis in its
 * own shader pass. Results travel through float images between the passes, and the last pass
 * writes the output.
 */
#include "sdk/gl/GlSeparableConvolutionFilter.h"

#include "sdk/gl/FilterPass.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/lib/PixelType.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren {

namespace {

// u_kernel holds GlSeparableConvolutionFilter::maxTaps weights.
constexpr const char* kConvolution = R"GLSL(
uniform int u_axis;
uniform int u_radius;
uniform float u_kernel[101];
void main()
{
	ivec3 p = pixel();
	ivec3 step = ivec3(u_axis == 0 ? 1 : 0, u_axis == 1 ? 1 : 0, u_axis == 2 ? 1 : 0);
	vec4 sum = vec4(0.0);
	for (int k = -u_radius; k <= u_radius; ++k)
		sum += u_kernel[k + u_radius] * fetchInput(p + k * step);
	result = sum;
}
)GLSL";

}    // namespace

GlSeparableConvolutionFilter::GlSeparableConvolutionFilter() = default;
GlSeparableConvolutionFilter::~GlSeparableConvolutionFilter() = default;

void GlSeparableConvolutionFilter::setKernel(const std::vector<float>& weights)
{
	// An odd count gives the kernel a centre weight; the upper limit keeps it within the shader's
	// array.
	if (weights.empty() || weights.size() % 2 == 0 || weights.size() > maxTaps)
		throw std::invalid_argument(fmt::format("A separable kernel has an odd number of weights up to {}, not {}.", maxTaps, weights.size()));
	m_kernel = weights;
}

void GlSeparableConvolutionFilter::compute(GlImage& input, GlImage& output)
{
	if (!m_pass)
		m_pass = std::make_unique<GL::FilterPass>("TalvorenGL/SeparableConvolution.frag", kConvolution);
	// Padded with zeros to the full length of the uniform array. The shader reads only the first 2
	// * radius + 1 entries: 5 weights give radius 2 and indices 0 to 4.
	std::vector<float> weights(maxTaps, 0.0f);
	std::copy(m_kernel.begin(), m_kernel.end(), weights.begin());
	const int radius = static_cast<int>(m_kernel.size() / 2);

	// Layers of a 2D array are not blended with each other, so they get two passes like a plain 2D
	// image.
	const bool volume = input.kind() == GlImage::Kind::Texture3D;
	const int axes = volume ? 3 : 2;
	// Each pass reads the previous one, so only the last may write into the output.
	GlImage* source = &input;
	std::unique_ptr<GlImage> between[2];
	for (int axis = 0; axis < axes; ++axis)
	{
		GlImage* target = &output;
		if (axis + 1 < axes)
		{
			// A volume needs two images, as the y pass reads the first while writing the second.
			// The single image of the planar case is a member and is reused by later calls.
			std::unique_ptr<GlImage>& image = volume ? between[axis % 2] : m_planeBetween;
			// Float storage keeps negative or large intermediate sums from being clamped or
			// rounded between passes.
			if (!image || image->dimensions() != input.dimensions() || image->channels() != output.channels() || image->kind() != input.kind())
				image = std::make_unique<GlImage>(input.dimensions(), output.channels(), Float, nullptr, input.kind());
			target = image.get();
		}
		m_pass->run(*source, *target, [&](GL::ImageProgram& program) {
			program.setArgument("u_axis", axis);
			program.setArgument("u_radius", radius);
			program.setArgument("u_kernel", weights);
		});
		source = target;
	}
}

}    // namespace Talvoren
