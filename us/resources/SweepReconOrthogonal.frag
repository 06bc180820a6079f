#version 450 core
// Samples both frames at the point of the band and mixes them by the
// fragment's position between the two cuts. A sample outside its frame's mask
// leaves the other frame alone; outside both masks nothing is written.
//
// With FRAME_ARRAY the frames are the layers of one array, or of several for
// a long recording (each frame's pixels in the corner of its layer), so that all bands of a plane are drawn
// at once; otherwise the two frames of the band are bound as img1 and img2.
in vec4 v_uvs;
in vec3 v_weights;
flat in ivec2 v_frames;

#ifdef FRAME_ARRAY
uniform sampler2DArray images;
// A recording longer than one array holds fills several: frame f is layer
// f % layersPerArray of array f / layersPerArray.
#if defined(FRAME_ARRAYS) && FRAME_ARRAYS > 1
uniform int layersPerArray;
uniform sampler2DArray images1;
#if FRAME_ARRAYS > 2
uniform sampler2DArray images2;
#endif
#if FRAME_ARRAYS > 3
uniform sampler2DArray images3;
#endif
#if FRAME_ARRAYS > 4
uniform sampler2DArray images4;
#endif
#if FRAME_ARRAYS > 5
uniform sampler2DArray images5;
#endif
#if FRAME_ARRAYS > 6
uniform sampler2DArray images6;
#endif
#if FRAME_ARRAYS > 7
uniform sampler2DArray images7;
#endif

vec4 frameLookup(vec2 st, int frame)
{
	int a = frame / layersPerArray;
	vec3 p = vec3(st, float(frame - a * layersPerArray));
	// The arrays have no mipmaps: every level of detail reads the same texels.
	if (a == 1)
		return textureLod(images1, p, 0.0);
#if FRAME_ARRAYS > 2
	if (a == 2)
		return textureLod(images2, p, 0.0);
#endif
#if FRAME_ARRAYS > 3
	if (a == 3)
		return textureLod(images3, p, 0.0);
#endif
#if FRAME_ARRAYS > 4
	if (a == 4)
		return textureLod(images4, p, 0.0);
#endif
#if FRAME_ARRAYS > 5
	if (a == 5)
		return textureLod(images5, p, 0.0);
#endif
#if FRAME_ARRAYS > 6
	if (a == 6)
		return textureLod(images6, p, 0.0);
#endif
#if FRAME_ARRAYS > 7
	if (a == 7)
		return textureLod(images7, p, 0.0);
#endif
	return textureLod(images, p, 0.0);
}

vec4 frameFetch(ivec2 q, int frame)
{
	int a = frame / layersPerArray;
	ivec3 p = ivec3(q, frame - a * layersPerArray);
	if (a == 1)
		return texelFetch(images1, p, 0);
#if FRAME_ARRAYS > 2
	if (a == 2)
		return texelFetch(images2, p, 0);
#endif
#if FRAME_ARRAYS > 3
	if (a == 3)
		return texelFetch(images3, p, 0);
#endif
#if FRAME_ARRAYS > 4
	if (a == 4)
		return texelFetch(images4, p, 0);
#endif
#if FRAME_ARRAYS > 5
	if (a == 5)
		return texelFetch(images5, p, 0);
#endif
#if FRAME_ARRAYS > 6
	if (a == 6)
		return texelFetch(images6, p, 0);
#endif
#if FRAME_ARRAYS > 7
	if (a == 7)
		return texelFetch(images7, p, 0);
#endif
	return texelFetch(images, p, 0);
}
#else
vec4 frameLookup(vec2 st, int frame)
{
	return texture(images, vec3(st, float(frame)));
}

vec4 frameFetch(ivec2 q, int frame)
{
	return texelFetch(images, ivec3(q, frame), 0);
}
#endif
struct FrameInfo
{
	vec4 plane;
	vec4 uRow;
	vec4 vRow;
	vec4 layerShare;    // xy: share of the layer that the frame's pixels fill
};
layout(std430) readonly buffer _frameInfoData
{
	FrameInfo frames[];
};
#else
uniform sampler2D img1;
uniform sampler2D img2;
#endif
uniform bool nearestNeighbor;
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
layout(std430) readonly buffer _frameMaskData
{
	int maskLayers[];
};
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
layout(location = 1) out vec4 fragDistance;
layout(location = 2) out vec4 fragAngle;

int maskLayerOf(int frame)
{
#ifdef FRAME_MASKS
	return maskLayers[frame];
#else
	return 0;
#endif
}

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

#ifdef FRAME_ARRAY
vec2 frameSize(int which)
{
	int frame = v_frames[which];
	return vec2(textureSize(images, 0).xy) * frames[frame].layerShare.xy;
}

vec4 sampleFrame(int which, vec2 uv)
{
	int frame = v_frames[which];
	vec2 share = frames[frame].layerShare.xy;
	vec2 halfTexel = 0.5 / vec2(textureSize(images, 0).xy);
	return frameLookup(clamp(uv * share, halfTexel, share - halfTexel), frame);
}

// The value of the texel under uv, uninterpolated, for the value masks.
float frameTexel(int which, vec2 uv)
{
	ivec2 size = ivec2(frameSize(which));
	ivec2 p = clamp(ivec2(uv * vec2(size)), ivec2(0), size - ivec2(1));
	return frameFetch(p, v_frames[which]).r;
}
#else
vec2 frameSize(int which)
{
	return which == 0 ? vec2(textureSize(img1, 0)) : vec2(textureSize(img2, 0));
}

float frameTexel(int which, vec2 uv)
{
	ivec2 size = ivec2(frameSize(which));
	ivec2 p = clamp(ivec2(uv * vec2(size)), ivec2(0), size - ivec2(1));
	return which == 0 ? texelFetch(img1, p, 0).r : texelFetch(img2, p, 0).r;
}

vec4 sampleFrame(int which, vec2 uv)
{
	return which == 0 ? texture(img1, uv) : texture(img2, uv);
}
#endif

void main()
{
	vec2 uv1 = v_uvs.xy;
	vec2 uv2 = v_uvs.zw;
	float w = v_weights.x;
	int layer1 = v_frames.x;
	int layer2 = v_frames.y;
	bool in1 = true;
	bool in2 = true;
#ifdef IMAGE_MASK
	in1 = maskValue(vec3(uv1 * frameSize(0) - vec2(0.5), float(layer1))) != 0.0;
	in2 = maskValue(vec3(uv2 * frameSize(1) - vec2(0.5), float(layer2))) != 0.0;
#endif
#ifdef FRAME_MASKS
	in1 = in1 && texture(frameMasks, vec3(uv1, float(maskLayers[layer1]))).r != 0.0;
	in2 = in2 && texture(frameMasks, vec3(uv2, float(maskLayers[layer2]))).r != 0.0;
#endif
#ifdef VALUE_MASKS
	in1 = in1 && !valueMasked(frameTexel(0, uv1), maskLayerOf(layer1));
	in2 = in2 && !valueMasked(frameTexel(1, uv2), maskLayerOf(layer2));
#endif
	if (!in1 && !in2)
		discard;
	if (!in1)
		w = 1.0;
	else if (!in2)
		w = 0.0;
	// Never mix two frames under nearest sampling: the nearer one decides alone.
	if (nearestNeighbor)
		w = w < 0.5 ? 0.0 : 1.0;
	fragColor = mix(sampleFrame(0, uv1), sampleFrame(1, uv2), w);
	fragDistance = vec4(vec3(mix(borderDistance(uv1, maskLayerOf(layer1)), borderDistance(uv2, maskLayerOf(layer2)), w)), 1.0);
	fragAngle = vec4(vec3(mix(v_weights.y, v_weights.z, w)), 1.0);
}
