#include "sdk/gl/BuiltinShaders.h"

#include <array>
#include <utility>

namespace Talvoren::GL {

namespace {

// Emulates the fixed-function vertex stage for the views and overlays: the
// matrices default to identity, so a program that sets nothing draws its
// vertices as given.
constexpr const char* kFixedFunctionVert = R"GLSL(#version 450 core
layout(location = 0) in vec4 in_position;
layout(location = 1) in vec4 in_texCoord;
layout(location = 2) in vec4 in_color;
layout(location = 3) in vec3 in_normal;

uniform mat4 u_modelViewMatrix = mat4(1.0);
uniform mat4 u_projectionMatrix = mat4(1.0);
uniform mat4 u_textureMatrix = mat4(1.0);
uniform vec4 u_defaultColor = vec4(1.0);
uniform bool u_useVertexColor = false;
uniform float u_pointSize = 1.0;

out vec4 v_texCoord;
out vec4 v_color;
out vec3 v_eyePosition;
out vec3 v_normal;

void main()
{
	vec4 eye = u_modelViewMatrix * in_position;
	v_eyePosition = eye.xyz / eye.w;
	v_normal = mat3(transpose(inverse(u_modelViewMatrix))) * in_normal;
	v_texCoord = u_textureMatrix * in_texCoord;
	v_color = u_useVertexColor ? in_color : u_defaultColor;
	gl_PointSize = u_pointSize;
	gl_Position = u_projectionMatrix * eye;
}
)GLSL";

constexpr const char* kFixedFunctionFrag = R"GLSL(#version 450 core
in vec4 v_texCoord;
in vec4 v_color;

uniform bool u_useTexture = false;
uniform sampler2D u_texture;

layout(location = 0) out vec4 fragColor;

void main()
{
	fragColor = u_useTexture ? v_color * texture(u_texture, v_texCoord.xy) : v_color;
}
)GLSL";

// The full-screen square: corners in [-1, 1] at location 0, texture
// coordinates over [0, 1] at location 1.
constexpr const char* kFullscreenSquareVert = R"GLSL(#version 450 core
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_texCoord;

out vec2 texCoord;

void main()
{
	texCoord = in_texCoord;
	gl_Position = vec4(in_position, 0.0, 1.0);
}
)GLSL";

// The vertex stage of every image pass. The viewport covers the region being
// written; `texCoord` reaches the fragment stage as the coordinate of the
// pixel centre being written: normalised over the whole image in mode 0
// (pixel i at (i + 0.5) / n), pixel coordinates in mode 1 (pixel i at i).
constexpr const char* kImageProgramVert = R"GLSL(#version 450 core
layout(location = 0) in vec2 in_position;

uniform vec3 u_imageProgramSize;
uniform vec4 u_imageProgramRegion;
uniform float u_imageProgramSlice;
uniform int u_imageProgramTexCoordMode;

out vec3 texCoord;

void main()
{
	vec2 corner = in_position * 0.5 + 0.5;
	vec3 edge = vec3(mix(u_imageProgramRegion.xy, u_imageProgramRegion.zw, corner), u_imageProgramSlice + 0.5);
	texCoord = u_imageProgramTexCoordMode == 1 ? edge - vec3(0.5) : edge / u_imageProgramSize;
	gl_Position = vec4(in_position, 0.0, 1.0);
}
)GLSL";

// The platform's mapping between pixel and image coordinates (millimetres,
// origin at the image centre), for programs that must agree with the CPU.
constexpr const char* kImageCoordinatesGlh = R"GLSL(
vec3 pixelToImage(vec3 pixel, vec3 size, vec3 spacing)
{
	return (pixel - 0.5 * (size - vec3(1.0))) * spacing;
}

vec3 imageToPixel(vec3 image, vec3 size, vec3 spacing)
{
	return image / spacing + 0.5 * (size - vec3(1.0));
}

vec2 pixelToImage(vec2 pixel, vec2 size, vec2 spacing)
{
	return (pixel - 0.5 * (size - vec2(1.0))) * spacing;
}

vec2 imageToPixel(vec2 image, vec2 size, vec2 spacing)
{
	return image / spacing + 0.5 * (size - vec2(1.0));
}
)GLSL";

// Renders a mask include over an image's grid (GlMask::createExplicitMaskGl);
// the target is 8-bit normalised, so a mask value v is written as v / 255.
// The pixel comes from the fragment's window position, which is exact, where
// the interpolated coordinate can be off by a few ulps at a border.
constexpr const char* kExplicitMaskFrag = R"GLSL(#version 450 core
uniform float u_imageProgramSlice;
uniform bool u_binary = false;
layout(location = 0) out vec4 result;

void main()
{
	float value = maskValue(vec3(gl_FragCoord.xy - vec2(0.5), u_imageProgramSlice));
	float stored = u_binary ? (value != 0.0 ? 1.0 : 0.0) : clamp(value, 0.0, 255.0) / 255.0;
	result = vec4(stored);
}
)GLSL";

constexpr std::array<std::pair<std::string_view, const char*>, 6> kShaders = {{
    {"TalvorenGL/ExplicitMask.frag", kExplicitMaskFrag},
    {"TalvorenGL/FixedFunctionPipeline.vert", kFixedFunctionVert},
    {"TalvorenGL/FixedFunctionPipeline.frag", kFixedFunctionFrag},
    {"TalvorenGL/FullscreenSquare.vert", kFullscreenSquareVert},
    {"TalvorenGL/ImageProgram.vert", kImageProgramVert},
    {"TalvorenGL/ImageCoordinates.glh", kImageCoordinatesGlh},
}};

}    // namespace

const char* builtinShader(std::string_view name)
{
	for (const auto& [key, text] : kShaders)
		if (key == name)
			return text;
	return nullptr;
}

}    // namespace Talvoren::GL
