/*
 * Fills an image with hashed noise in a single shader pass. Each pixel's running index is
 * multiplied by four and the channel number added, so every channel has its own hash input; the
 * seed is mixed first, then combined with that input by exclusive or.
 */
#include "sdk/gl/GlNoiseFilter.h"

#include "sdk/gl/FilterPass.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"

namespace Talvoren {

namespace {

// A 32-bit integer mix with good avalanche; 24 bits of it make a float in [0, 1).
constexpr const char* kNoise = R"GLSL(
uniform uint u_seed;
uint mixBits(uint x)
{
	x ^= x >> 16;
	x *= 0x7feb352du;
	x ^= x >> 15;
	x *= 0x846ca68bu;
	x ^= x >> 16;
	return x;
}
void main()
{
	ivec3 p = pixel();
	uint index = uint(p.x) + uint(u_size.x) * (uint(p.y) + uint(u_size.y) * uint(p.z));
	uint key = mixBits(u_seed + 0x9e3779b9u);
	vec4 noise;
	for (int c = 0; c < 4; ++c)
		noise[c] = float(mixBits(index * 4u + uint(c) ^ key) >> 8) / 16777216.0;
	result = noise;
}
)GLSL";

}    // namespace

GlNoiseFilter::GlNoiseFilter() = default;
GlNoiseFilter::~GlNoiseFilter() = default;

void GlNoiseFilter::compute(GlImage& input, GlImage& output)
{
	// Built on first use; constructing the filter and setting its seed make no GL calls.
	if (!m_pass)
		m_pass = std::make_unique<GL::FilterPass>("TalvorenGL/Noise.frag", kNoise);
	// The seed is a uniform, so changing it needs no new program.
	m_pass->run(input, output, [&](GL::ImageProgram& program) { program.setArgument("u_seed", static_cast<unsigned>(m_seed)); });
}

}    // namespace Talvoren
