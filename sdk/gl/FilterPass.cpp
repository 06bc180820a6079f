/*
 * Joins a filter's body to a common GLSL header and runs it over an image. The constructor
 * registers the joined text under the pass's name, and run picks the program that fits the input's
 * kind, hands it the input and the caller's uniforms, and computes into the target. Programs are
 * built on first use and kept for later runs.
 */
#include "sdk/gl/FilterPass.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/ShaderSources.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::GL {

namespace {

// texelFetch is undefined outside the image, so fetchInput clamps: with a width of 4, x = -1 reads
// column 0 and x = 4 reads column 3. Both variants take an ivec3, the 2D one ignoring z, so one
// body serves both.
constexpr const char* kHeader = R"GLSL(#version 450 core
in vec3 texCoord;
uniform ivec3 u_size;
layout(location = 0) out vec4 result;
#ifdef VOLUME
uniform sampler3D u_input;
vec4 fetchInput(ivec3 p)
{
	return texelFetch(u_input, clamp(p, ivec3(0), u_size - ivec3(1)), 0);
}
#else
uniform sampler2D u_input;
vec4 fetchInput(ivec3 p)
{
	return texelFetch(u_input, clamp(p.xy, ivec2(0), u_size.xy - ivec2(1)), 0);
}
#endif
ivec3 pixel()
{
	return ivec3(round(texCoord));
}
)GLSL";

}    // namespace

FilterPass::FilterPass(std::string name, std::string body)
    : m_name(std::move(name))
{
	ShaderSources::add(m_name, kHeader + body);
}

FilterPass::~FilterPass() = default;

ImageProgram& FilterPass::programFor(bool volume)
{
	// A reference to the member, so the program made below stays in its slot for the next run.
	std::unique_ptr<ImageProgram>& program = volume ? m_volume : m_planar;
	if (!program)
		program = std::make_unique<ImageProgram>(m_name, volume ? "VOLUME" : "", false, ImageProgram::Pixels, CompileNow);
	return *program;
}

void FilterPass::run(GlImage& input, GlImage& target, const std::function<void(ImageProgram&)>& setArguments)
{
	if (input.dimensions() != target.dimensions())
		throw std::runtime_error(fmt::format("The filter \"{}\" writes an image of the input's size ({} x {} x {}), not {} x {} x {}.", m_name,
		                                     input.width(), input.height(), input.slices(), target.width(), target.height(), target.slices()));
	if (input.kind() == GlImage::Kind::Texture2DArray)
		throw std::runtime_error(fmt::format("The filter \"{}\" reads 2D and 3D images, not image arrays.", m_name));
	const bool volume = input.kind() == GlImage::Kind::Texture3D;
	ImageProgram& program = programFor(volume);
	if (!program.enable())
		throw std::runtime_error(fmt::format("The filter \"{}\" cannot run: {}", m_name, program.errorMessage()));
	program.setArgument("u_input", &input);
	program.setArgument("u_size", Eigen::Vector3i(input.dimensions()));
	if (setArguments)
		setArguments(program);
	if (&input != &target)
	{
		program.compute(target);
		program.unbindImages(true);
		return;
	}
	// Sampling a texture while rendering into it is undefined, so an in-place run draws into a
	// temporary of the same size, channels, pixel type and kind, then swaps the textures.
	GlImage result(target.dimensions(), target.channels(), target.pixelType(), nullptr, target.kind());
	program.compute(result);
	program.unbindImages(true);
	target.swapTexID(result);
}

}    // namespace Talvoren::GL
