// The display library's GPU programs, served under "TalvorenLib/Display/"
// from the moment the library is loaded.
#include "sdk/gl/ShaderSources.h"

namespace Talvoren {

namespace {

// World positions of the slice rectangle; the texture coordinate of the
// image at each is interpolated across it (the mapping is affine).
constexpr const char* kSliceImageVert = R"GLSL(#version 450 core
layout(location = 0) in vec3 in_position;

uniform mat4 u_projectionMatrix;
uniform mat4 u_modelViewMatrix;
uniform mat4 u_worldToTexture;

out vec3 v_texCoord;

void main()
{
	v_texCoord = (u_worldToTexture * vec4(in_position, 1.0)).xyz;
	gl_Position = u_projectionMatrix * u_modelViewMatrix * vec4(in_position, 1.0);
}
)GLSL";

// Samples one image where the slice cuts it and maps its values through
// window and level (v = read * scale + shift), inversion, gamma and an
// optional lookup. Defines: IMAGE_SAMPLER (the sampler type), IMAGE_2D for
// 2D images, INTEGER_IMAGE for 32-bit integer images, which cannot be
// filtered and are interpolated here.
constexpr const char* kSliceImageFrag = R"GLSL(#version 450 core
in vec3 v_texCoord;

uniform IMAGE_SAMPLER u_image;
#ifdef IMAGE_2D
#define COORD(c) (c).xy
#define ICOORD ivec2
#else
#define COORD(c) (c)
#define ICOORD ivec3
#endif

uniform sampler2D u_lookup;
uniform float u_scale = 1.0;
uniform float u_shift = 0.0;
uniform float u_gamma = 1.0;
uniform float u_alpha = 1.0;
uniform bool u_invert = false;
uniform bool u_useLookup = false;
uniform bool u_nearest = false;
uniform int u_channels = 1;
#ifdef FRAME_MASK
// On the frame's grid: 0 where the frame's pixels are not drawn.
uniform sampler2D u_mask;
#endif

layout(location = 0) out vec4 fragColor;

vec4 fetch(ICOORD p)
{
	ICOORD size = textureSize(u_image, 0);
	return vec4(texelFetch(u_image, clamp(p, ICOORD(0), size - ICOORD(1)), 0));
}

vec4 sampleImage(vec3 tc)
{
#ifndef INTEGER_IMAGE
	return texture(u_image, COORD(tc));
#else
	vec3 size = vec3(textureSize(u_image, 0), 1.0);
#ifdef IMAGE_2D
	vec2 p = tc.xy * size.xy - 0.5;
	if (u_nearest)
		return fetch(ivec2(floor(p + 0.5)));
	ivec2 i = ivec2(floor(p));
	vec2 f = p - vec2(i);
	return mix(mix(fetch(i), fetch(i + ivec2(1, 0)), f.x), mix(fetch(i + ivec2(0, 1)), fetch(i + ivec2(1, 1)), f.x), f.y);
#else
	vec3 p = tc * size - 0.5;
	if (u_nearest)
		return fetch(ivec3(floor(p + 0.5)));
	ivec3 i = ivec3(floor(p));
	vec3 f = p - vec3(i);
	vec4 a = mix(mix(fetch(i), fetch(i + ivec3(1, 0, 0)), f.x), mix(fetch(i + ivec3(0, 1, 0)), fetch(i + ivec3(1, 1, 0)), f.x), f.y);
	vec4 b = mix(mix(fetch(i + ivec3(0, 0, 1)), fetch(i + ivec3(1, 0, 1)), f.x), mix(fetch(i + ivec3(0, 1, 1)), fetch(i + ivec3(1, 1, 1)), f.x), f.y);
	return mix(a, b, f.z);
#endif
#endif
}

float mapValue(float read)
{
	float v = clamp(read * u_scale + u_shift, 0.0, 1.0);
	if (u_invert)
		v = 1.0 - v;
	if (u_gamma > 0.0 && u_gamma != 1.0)
		v = pow(v, 1.0 / u_gamma);
	return v;
}

void main()
{
	if (any(lessThan(v_texCoord, vec3(0.0))) || any(greaterThan(v_texCoord, vec3(1.0))))
		discard;
#ifdef FRAME_MASK
	if (texture(u_mask, v_texCoord.xy).r <= 0.0)
		discard;
#endif
	vec4 value = sampleImage(v_texCoord);
	vec3 colour;
	if (u_channels >= 3)
		colour = vec3(mapValue(value.r), mapValue(value.g), mapValue(value.b));
	else
	{
		float v = mapValue(value.r);
		// Texel i of the 256 holds the lookup's colour at i / 255.
		colour = u_useLookup ? texture(u_lookup, vec2((v * 255.0 + 0.5) / 256.0, 0.5)).rgb : vec3(v);
	}
	fragColor = vec4(colour, u_alpha);
}
)GLSL";

struct Registrar
{
	Registrar()
	{
		GL::ShaderSources::add("TalvorenLib/Display/SliceImage.vert", kSliceImageVert);
		GL::ShaderSources::add("TalvorenLib/Display/SliceImage.frag", kSliceImageFrag);
	}
};

const Registrar registrar;

}    // namespace

}    // namespace Talvoren
