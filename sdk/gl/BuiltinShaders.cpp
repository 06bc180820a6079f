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

uniform vec2 u_viewportSize = vec2(1.0);

out vec4 v_texCoord;
out vec4 v_color;
out vec3 v_eyePosition;
out vec3 v_normal;
// Window position of the vertex, and of the first vertex of each line for
// dashes (the first vertex provokes the flat value).
noperspective out vec2 v_window;
flat out vec2 v_lineStart;

void main()
{
	vec4 eye = u_modelViewMatrix * in_position;
	v_eyePosition = eye.xyz / eye.w;
	v_normal = mat3(transpose(inverse(u_modelViewMatrix))) * in_normal;
	v_texCoord = u_textureMatrix * in_texCoord;
	v_color = u_useVertexColor ? in_color : u_defaultColor;
	gl_PointSize = u_pointSize;
	gl_Position = u_projectionMatrix * eye;
	v_window = (gl_Position.xy / gl_Position.w * 0.5 + 0.5) * u_viewportSize;
	v_lineStart = v_window;
}
)GLSL";

constexpr const char* kFixedFunctionFrag = R"GLSL(#version 450 core
in vec4 v_texCoord;
in vec4 v_color;
noperspective in vec2 v_window;
flat in vec2 v_lineStart;

uniform bool u_useTexture = false;
uniform sampler2D u_texture;
// Round points: the corners of the point's square are left out.
uniform bool u_pointSmooth = false;
// Dashes along lines: this many pixels drawn, as many left out (0: solid).
uniform float u_dashLength = 0.0;

layout(location = 0) out vec4 fragColor;

void main()
{
	if (u_pointSmooth && length(gl_PointCoord - vec2(0.5)) > 0.5)
		discard;
	if (u_dashLength > 0.0 && mod(length(v_window - v_lineStart), 2.0 * u_dashLength) >= u_dashLength)
		discard;
	fragColor = u_useTexture ? v_color * texture(u_texture, v_texCoord.xy) : v_color;
}
)GLSL";

// Text: the coverage FreeType drew, as the opacity of one colour.
constexpr const char* kTextFrag = R"GLSL(#version 450 core
in vec2 texCoord;

uniform sampler2D u_text;
uniform vec4 u_color = vec4(1.0);

layout(location = 0) out vec4 fragColor;

void main()
{
	fragColor = vec4(u_color.rgb, u_color.a * texture(u_text, texCoord).r);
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

// Draws geometry given in world coordinates and hands each vertex's second
// attribute on as `texCoord`: passes that reconstruct a plane pixel by pixel
// put the world position there.
constexpr const char* kReductionVert = R"GLSL(#version 450 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_texCoord;

uniform mat4 _projectionMatrix;

out vec3 texCoord;

void main()
{
	texCoord = in_texCoord;
	gl_Position = _projectionMatrix * vec4(in_position, 1.0);
}
)GLSL";

// Softens a compounded volume near the border of the region the sweeps
// reached: "distanceMap" holds each voxel's distance (mm) to that border, 0
// outside; within "borderSize" of it a voxel is mixed with the mean of its
// reached neighbours, the more the nearer the border. Voxels outside and
// voxels deeper inside are kept.
constexpr const char* kSweepCompoundingDistanceBlendingFrag = R"GLSL(#version 450 core
in vec3 texCoord;

uniform sampler3D distanceMap;
uniform sampler3D inputImage;
uniform float borderSize;

layout(location = 0) out vec4 result;

void main()
{
	vec4 value = texture(inputImage, texCoord);
	float d = texture(distanceMap, texCoord).r;
	if (borderSize <= 0.0 || d <= 0.0 || d >= borderSize)
	{
		result = value;
		return;
	}
	vec3 step = 1.0 / vec3(textureSize(inputImage, 0));
	vec4 sum = vec4(0.0);
	float count = 0.0;
	for (int z = -1; z <= 1; ++z)
		for (int y = -1; y <= 1; ++y)
			for (int x = -1; x <= 1; ++x)
			{
				vec3 at = texCoord + vec3(x, y, z) * step;
				if (texture(distanceMap, at).r <= 0.0)
					continue;
				sum += texture(inputImage, at);
				count += 1.0;
			}
	vec4 mean = count > 0.0 ? sum / count : value;
	result = mix(mean, value, clamp(d / borderSize, 0.0, 1.0));
}
)GLSL";


// The GPU form of an intensity mask (GlIntensityMask): a pixel lies outside
// when the first channel of the masked image holds the marker. The marker
// arrives in the texture's units (normalised for 8- and 16-bit images) with
// half a stored step of tolerance; NaN matches NaN.
constexpr const char* kIntensityMaskGlh = R"GLSL(
uniform sampler2D maskImage;
uniform float maskMarker;
uniform float maskTolerance;
uniform bool maskMarkerIsNaN;

float maskValue(vec3 pixel)
{
	ivec2 size = textureSize(maskImage, 0);
	ivec2 p = clamp(ivec2(round(pixel.xy)), ivec2(0), size - ivec2(1));
	float value = texelFetch(maskImage, p, 0).r;
	if (maskMarkerIsNaN)
		return isnan(value) ? 0.0 : 1.0;
	return abs(value - maskMarker) <= maskTolerance ? 0.0 : 1.0;
}
)GLSL";

// The GPU form of a cropping mask (GlCroppingMask): inside when the pixel
// index lies in [low, high) on every axis.
constexpr const char* kCroppingMaskGlh = R"GLSL(
uniform vec3 maskLow;
uniform vec3 maskHigh;

float maskValue(vec3 pixel)
{
	vec3 p = round(pixel);
	return all(greaterThanEqual(p, maskLow)) && all(lessThan(p, maskHigh)) ? 1.0 : 0.0;
}
)GLSL";

// Polar (one column per scan line, evenly over the opening angle; one row per
// depth sample) to Cartesian and back (GlPolarToCartesian); the mapping is
// written out in GlPolarToCartesian.h. Pixels are taken from the fragment's
// window position, which is exact.
constexpr const char* kPolarToCartesianFrag = R"GLSL(#version 450 core
uniform sampler2D u_input;
uniform vec2 u_inputSize;
uniform vec2 u_inputSpacing;
uniform vec2 u_outputSize;
uniform vec2 u_outputSpacing;
uniform vec2 u_polarSize;          // columns and rows of the polar image
uniform float u_rowSpacing;         // millimetres between polar rows
uniform vec2 u_apex;                // image coordinates of the Cartesian image
uniform float u_halfAngle;          // radians
uniform float u_radius;
uniform float u_depthOffset;
uniform float u_faceDepth;          // apex to a flat face, 0 for a curved one
uniform bool u_flat;
uniform bool u_reverseLines;
uniform bool u_bottomUp;
uniform bool u_flipYInput;
uniform bool u_nearest;
uniform bool u_inverse;
layout(location = 0) out vec4 result;

vec4 fetch(ivec2 p)
{
	return texelFetch(u_input, p, 0);
}

// Bilinear between the four neighbours, the position clamped into the image;
// a neighbour of weight 0 is not read.
vec4 sampleInput(vec2 position)
{
	vec2 p = clamp(position, vec2(0.0), u_inputSize - vec2(1.0));
	if (u_nearest)
		return fetch(ivec2(round(p)));
	ivec2 i = ivec2(floor(p));
	vec2 f = p - vec2(i);
	vec4 value = (1.0 - f.x) * (1.0 - f.y) * fetch(i);
	if (f.y > 0.0)
		value += (1.0 - f.x) * f.y * fetch(i + ivec2(0, 1));
	if (f.x > 0.0)
	{
		value += f.x * (1.0 - f.y) * fetch(i + ivec2(1, 0));
		if (f.y > 0.0)
			value += f.x * f.y * fetch(i + ivec2(1, 1));
	}
	return value;
}

vec2 pixelToImage(vec2 pixel, vec2 size, vec2 spacing)
{
	return (pixel - 0.5 * (size - vec2(1.0))) * spacing;
}

vec2 imageToPixel(vec2 image, vec2 size, vec2 spacing)
{
	return image / spacing + 0.5 * (size - vec2(1.0));
}

void main()
{
	vec2 pixel = gl_FragCoord.xy - vec2(0.5);
	float columnsPerRadian = u_polarSize.x / (2.0 * u_halfAngle);
	float ySign = u_bottomUp ? -1.0 : 1.0;
	if (!u_inverse)
	{
		vec2 v = pixelToImage(pixel, u_outputSize, u_outputSpacing) - u_apex;
		v.y *= ySign;
		float rho = length(v);
		float u = (rho - u_radius) / u_rowSpacing;
		if (u_flat)
		{
			float t = u_radius - rho * u_faceDepth / v.y;
			if (t > 0.0)
				u += t / u_rowSpacing;
		}
		u -= u_depthOffset / u_rowSpacing;
		float theta = atan(v.x, v.y);
		if (u_reverseLines)
			theta = -theta;
		float g = (theta + u_halfAngle) * columnsPerRadian;
		if (g < 0.0 || g > u_polarSize.x || u < 0.0 || u > u_polarSize.y)
		{
			result = vec4(0.0);
			return;
		}
		float row = u - 0.5;
		if (u_flipYInput)
			row = u_polarSize.y - 1.0 - row;
		result = sampleInput(vec2(g - 0.5, row));
		return;
	}
	float row = u_flipYInput ? u_polarSize.y - 1.0 - pixel.y : pixel.y;
	float theta = (pixel.x + 0.5) / columnsPerRadian - u_halfAngle;
	float along = (row + 0.5) * u_rowSpacing + u_depthOffset;
	float rho = (u_flat ? u_faceDepth / cos(theta) : u_radius) + along;
	if (u_reverseLines)
		theta = -theta;
	vec2 p = u_apex + vec2(rho * sin(theta), ySign * rho * cos(theta));
	vec2 source = imageToPixel(p, u_inputSize, u_inputSpacing);
	if (any(lessThan(source, vec2(-0.5))) || any(greaterThan(source, u_inputSize - vec2(0.5))))
	{
		result = vec4(0.0);
		return;
	}
	result = sampleInput(source);
}
)GLSL";

// Label statistics: one invocation per slice sums the slice's values per
// label value in double precision, in voxel order, so the CPU form that sums
// the same way gets the same partial sums.
constexpr const char* kLabelStatisticsComp = R"GLSL(#version 450 core
layout(local_size_x = 8) in;

layout(std430) readonly buffer Values { float values[]; };
layout(std430) readonly buffer Labels { uint labels[]; };
layout(std430) buffer Partials { double partials[]; };

uniform uint u_sliceSize;
uniform int u_slices;

void main()
{
	int z = int(gl_GlobalInvocationID.x);
	if (z >= u_slices)
		return;
	uint base = uint(z) * 256u * 5u;
	uint first = uint(z) * u_sliceSize;
	for (uint i = first; i < first + u_sliceSize; ++i)
	{
		uint label = (labels[i >> 2] >> ((i & 3u) * 8u)) & 0xFFu;
		double v = double(values[i]);
		uint p = base + label * 5u;
		bool none = partials[p] == 0.0LF;
		partials[p + 3u] = none ? v : min(partials[p + 3u], v);
		partials[p + 4u] = none ? v : max(partials[p + 4u], v);
		partials[p] += 1.0LF;
		partials[p + 1u] += v;
		partials[p + 2u] += v * v;
	}
}
)GLSL";

constexpr std::array<std::pair<std::string_view, const char*>, 13> kShaders = {{
    {"TalvorenGL/LabelStatistics.comp", kLabelStatisticsComp},
    {"TalvorenGL/Text.frag", kTextFrag},
    {"TalvorenGL/ExplicitMask.frag", kExplicitMaskFrag},
    {"TalvorenGL/FixedFunctionPipeline.vert", kFixedFunctionVert},
    {"TalvorenGL/FixedFunctionPipeline.frag", kFixedFunctionFrag},
    {"TalvorenGL/FullscreenSquare.vert", kFullscreenSquareVert},
    {"TalvorenGL/ImageProgram.vert", kImageProgramVert},
    {"TalvorenGL/ImageCoordinates.glh", kImageCoordinatesGlh},
    {"TalvorenGL/IntensityMask.glh", kIntensityMaskGlh},
    {"TalvorenGL/CroppingMask.glh", kCroppingMaskGlh},
    {"TalvorenGL/PolarToCartesian.frag", kPolarToCartesianFrag},
    {"TalvorenLib/GL/GlReduction.vert", kReductionVert},
    {"TalvorenLib/GL/GlSweepCompoundingDistanceBlending.frag", kSweepCompoundingDistanceBlendingFrag},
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
