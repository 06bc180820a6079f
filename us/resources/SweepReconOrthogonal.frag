#version 450 core
// Samples both frames at the point of the band and mixes them by the
// fragment's position between the two cuts. A sample outside its frame's mask
// leaves the other frame alone; outside both masks nothing is written.
in vec2 v_weights;

uniform sampler2D img1;
uniform sampler2D img2;
uniform vec2 uvA1;
uniform vec2 uvB1;
uniform vec2 uvA2;
uniform vec2 uvB2;
uniform bool nearestNeighbor;
uniform int layer1;
uniform int layer2;
uniform float angle1;
uniform float angle2;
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
uniform int maskLayer1;
uniform int maskLayer2;
#define LAYER1 maskLayer1
#define LAYER2 maskLayer2
#else
#define LAYER1 0
#define LAYER2 0
#endif

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragDistance;
layout(location = 2) out vec4 fragAngle;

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
	vec2 uv1 = mix(uvA1, uvB1, v_weights.y);
	vec2 uv2 = mix(uvA2, uvB2, v_weights.y);
	float w = v_weights.x;
#ifdef IMAGE_MASK
	vec2 size1 = vec2(textureSize(img1, 0));
	vec2 size2 = vec2(textureSize(img2, 0));
	bool in1 = maskValue(vec3(uv1 * size1 - vec2(0.5), float(layer1))) != 0.0;
	bool in2 = maskValue(vec3(uv2 * size2 - vec2(0.5), float(layer2))) != 0.0;
	if (!in1 && !in2)
		discard;
	if (!in1)
		w = 1.0;
	else if (!in2)
		w = 0.0;
#endif
#ifdef FRAME_MASKS
	bool in1 = texture(frameMasks, vec3(uv1, float(maskLayer1))).r != 0.0;
	bool in2 = texture(frameMasks, vec3(uv2, float(maskLayer2))).r != 0.0;
	if (!in1 && !in2)
		discard;
	if (!in1)
		w = 1.0;
	else if (!in2)
		w = 0.0;
#endif
	// Never mix two frames under nearest sampling: the nearer one decides alone.
	if (nearestNeighbor)
		w = w < 0.5 ? 0.0 : 1.0;
	fragColor = mix(texture(img1, uv1), texture(img2, uv2), w);
	fragDistance = vec4(vec3(mix(borderDistance(uv1, LAYER1), borderDistance(uv2, LAYER2), w)), 1.0);
	fragAngle = vec4(vec3(mix(angle1, angle2, w)), 1.0);
}
