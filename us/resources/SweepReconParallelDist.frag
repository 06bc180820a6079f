#version 450 core
// Keeps, per pixel, the nearest frame on one side of the plane (the side
// u_normal points to, the plane itself included): the depth written is the
// distance to the plane, and the depth test keeps the smallest. Output 0 is
// the frame's colour, output 1 (distance, |weight|, distance to the frame
// border, 1).
in vec3 v_texCoord;
in vec3 v_world;

uniform sampler2D img;
uniform int layer;
uniform vec3 u_position;
uniform vec3 u_normal;
uniform float u_reach;
uniform vec2 texToMm;
#ifdef HAS_DISTANCE_MAP
#ifdef FRAME_MASKS
uniform sampler2DArray distanceMaps;    // one layer per sweep, as the masks
#else
uniform sampler2D distanceMap;
#endif
#endif
#ifdef FRAME_MASKS
uniform sampler2DArray frameMasks;    // one layer per sweep
uniform int maskLayer;
#else
const int maskLayer = 0;
#endif

#ifdef VALUE_MASKS
// Per mask layer: kind (0 none, 1 marker, 2 NaN), marker, tolerance. A frame
// under a value mask is tested on its own values, texel by texel.
uniform float valueMasks[48];

bool valueMasked(float value, int maskLayer)
{
	float kind = valueMasks[3 * maskLayer];
	if (kind == 2.0)
		return isnan(value);
	return kind == 1.0 && abs(value - valueMasks[3 * maskLayer + 1]) <= valueMasks[3 * maskLayer + 2];
}
#endif

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragInfo;

float borderDistance(vec2 uv, int distanceLayer)
{
#if defined(HAS_DISTANCE_MAP) && defined(FRAME_MASKS)
	return texture(distanceMaps, vec3(uv, float(distanceLayer))).r;
#elif defined(HAS_DISTANCE_MAP)
	return texture(distanceMap, uv).r;
#else
	vec2 d = min(uv, vec2(1.0) - uv) * texToMm;
	return min(d.x, d.y);
#endif
}

void main()
{
	float d = dot(v_world - u_position, u_normal);
	if (d < 0.0 || d > u_reach)
		discard;
	vec2 uv = v_texCoord.xy;
#ifdef IMAGE_MASK
	if (maskValue(vec3(uv * vec2(textureSize(img, 0)) - vec2(0.5), float(layer))) == 0.0)
		discard;
#endif
#ifdef FRAME_MASKS
	if (texture(frameMasks, vec3(uv, float(maskLayer))).r == 0.0)
		discard;
#endif
#ifdef VALUE_MASKS
	ivec2 texels = textureSize(img, 0);
	if (valueMasked(texelFetch(img, clamp(ivec2(uv * vec2(texels)), ivec2(0), texels - ivec2(1)), 0).r, maskLayer))
		discard;
#endif
	gl_FragDepth = d / u_reach;
	fragColor = texture(img, uv);
	fragInfo = vec4(d, abs(v_texCoord.z), borderDistance(uv, maskLayer), 1.0);
}
