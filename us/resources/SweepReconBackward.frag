#version 450 core
// Backward reconstruction: every fragment knows its world position and looks
// up the frames around it. Of the selected frames within the frame thickness
// whose rectangle (and mask) it projects into, it takes the nearest one on
// either side of it, sides told apart along the sweep's main direction, and
// interpolates between the two by distance; with NEAREST only the nearer one
// counts. A point reached from one side only takes that frame within half the
// thickness: each frame stands for a slab of that thickness.
//
// The candidates are the frames listed in the fragment's cell of a grid over
// the sweep: only those that can reach the cell within the thickness.
in vec3 texCoord;    // world position of the fragment

struct FrameInfo
{
	vec4 plane;         // normal turned along the main direction and w: dot(normal, p) + w is the signed distance
	vec4 uRow;          // texture x of a point p = dot(uRow.xyz, p) + uRow.w
	vec4 vRow;          // the same for texture y
	vec4 layerShare;    // xy: share of the layer that the frame's pixels fill; z: 1 when the frame takes part
};

layout(std430) readonly buffer _frameInfoData
{
	FrameInfo frames[];
};

layout(std430) readonly buffer _partitionInfoData
{
	vec4 gridAxes[3];    // xyz: axis, w: the grid's low side along it; the last axis is the main direction
	vec4 cellSize;
	ivec4 gridDims;
};

layout(std430) readonly buffer _indexData
{
	// Per cell its first list entry, one more at the end; then the lists,
	// each entry a run of consecutive frames: the first frame in the low 20
	// bits, the run's length less one above.
	uint indices[];
};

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
uniform float frameThickness;
uniform vec3 llf;
uniform vec3 urb;
uniform vec2 texToMm;
#ifdef HAS_DISTANCE_MAP
#ifdef FRAME_MASKS
uniform sampler2DArray distanceMaps;    // one layer per sweep, as the masks
#else
uniform sampler2D distanceMap;
#endif
#endif
#ifdef FRAME_MASKS
// Frames of several sweeps: each frame's mask is its sweep's layer.
uniform sampler2DArray frameMasks;
layout(std430) readonly buffer _frameMaskData
{
	int maskLayers[];
};
#endif

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragDistance;

#ifdef FRAME_MASKS
int maskLayerOf(int frame)
{
	return maskLayers[frame];
}
#else
int maskLayerOf(int frame)
{
	return 0;
}
#endif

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

// Where a point of a frame's rectangle lies in its layer: a frame smaller
// than the layer fills its corner, and its lookups stay off the unused rest.
vec2 layerCoordinate(vec2 uv, int frame, vec2 size)
{
	vec2 share = frames[frame].layerShare.xy;
	vec2 halfTexel = 0.5 / size;
	return clamp(uv * share, halfTexel, share - halfTexel);
}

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

// A frame's value over the output pixel's footprint rather than at its centre
// alone: frames sampled far finer than the output (0.08 mm pixels into 0.5 mm
// voxels) would otherwise alias their speckle into the volume. The speckle is
// finest along the beam, so two samples 0.41 of the footprint either side
// along the frame's depth axis spread as a tent one output pixel wide
// (standard deviation 1/sqrt(6)); across the beam, where the speckle is
// coarse, one sample does (four samples, one more pair across, gain 0.002 in
// correlation with a reference volume for twice the lookups). Where the
// output is as fine as the frame, the samples nearly coincide.
// Nearest sampling keeps to one pixel, and frames under a value mask too:
// the samples around could reach the masked values.
vec4 footprintSample(vec2 uv, int frame, vec2 size, float footprint)
{
#if defined(NEAREST) || defined(VALUE_MASKS)
	return frameLookup(layerCoordinate(uv, frame, size), frame);
#else
	float along = 0.408 * footprint * length(frames[frame].vRow.xyz);
	return 0.5 * (frameLookup(layerCoordinate(uv - vec2(0.0, along), frame, size), frame) +
	              frameLookup(layerCoordinate(uv + vec2(0.0, along), frame, size), frame));
#endif
}

void main()
{
	vec3 p = texCoord;
	// The output pixel's size in the world, taken before any fragment leaves.
	float footprint = max(length(dFdx(p)), length(dFdy(p)));
	float t = frameThickness;
	if (t <= 0.0 || any(lessThan(p, llf - vec3(t))) || any(greaterThan(p, urb + vec3(t))))
		discard;

	vec3 g = vec3(dot(gridAxes[0].xyz, p) - gridAxes[0].w, dot(gridAxes[1].xyz, p) - gridAxes[1].w, dot(gridAxes[2].xyz, p) - gridAxes[2].w);
	ivec3 c = ivec3(floor(g / cellSize.xyz));
	if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, gridDims.xyz)))
		discard;
	int cell = (c.z * gridDims.y + c.y) * gridDims.x + c.x;

	float bestFront = 1e30;
	float bestBack = 1e30;
	int frontFrame = -1;
	int backFrame = -1;
	vec2 frontUv = vec2(0.0);
	vec2 backUv = vec2(0.0);
	vec2 size = vec2(textureSize(images, 0).xy);

	// The lists hold only frames that take part. Sides are counted along the
	// sweep's main direction (the grid's last axis), to which every frame's
	// plane normal is turned: the signed distance is the side.
	uint last = indices[cell + 1];
	for (uint k = indices[cell]; k < last; ++k)
	{
		uint entry = indices[k];
		int first = int(entry & 0xfffffu);
		int end = first + 1 + int(entry >> 20u);
		for (int f = first; f < end; ++f)
		{
			vec4 plane = frames[f].plane;
			float side = dot(plane.xyz, p) + plane.w;
			if (abs(side) > t)
				continue;
			vec4 uRow = frames[f].uRow;
			vec4 vRow = frames[f].vRow;
			vec2 uv = vec2(dot(uRow.xyz, p) + uRow.w, dot(vRow.xyz, p) + vRow.w);
			if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))))
				continue;
#ifdef IMAGE_MASK
			if (maskValue(vec3(uv * size * frames[f].layerShare.xy - vec2(0.5), float(f))) == 0.0)
				continue;
#endif
#ifdef FRAME_MASKS
			if (texture(frameMasks, vec3(uv, float(maskLayers[f]))).r == 0.0)
				continue;
#endif
#ifdef VALUE_MASKS
			{
				ivec2 texels = ivec2(size * frames[f].layerShare.xy);
				ivec2 q = clamp(ivec2(uv * vec2(texels)), ivec2(0), texels - ivec2(1));
#ifdef FRAME_MASKS
				int valueLayer = maskLayers[f];
#else
				int valueLayer = 0;
#endif
				if (valueMasked(frameFetch(q, f).r, valueLayer))
					continue;
			}
#endif
			if (side >= 0.0)
			{
				if (side < bestFront || (side == bestFront && f < frontFrame))
				{
					bestFront = side;
					frontFrame = f;
					frontUv = uv;
				}
			}
			else if (-side < bestBack || (-side == bestBack && f < backFrame))
			{
				bestBack = -side;
				backFrame = f;
				backUv = uv;
			}
		}
	}

	// One side only: the frame's own slab.
	if (frontFrame >= 0 && backFrame < 0 && bestFront > 0.5 * t)
		discard;
	if (backFrame >= 0 && frontFrame < 0 && bestBack > 0.5 * t)
		discard;
	if (frontFrame < 0 && backFrame < 0)
		discard;

	float weightBack = 0.0;    // share of the back frame
	if (frontFrame < 0)
		weightBack = 1.0;
	else if (backFrame >= 0)
		weightBack = bestFront / (bestFront + bestBack);
#ifdef NEAREST
	weightBack = weightBack > 0.5 ? 1.0 : 0.0;
#endif
	vec4 colour = vec4(0.0);
	float distanceToBorder = 0.0;
	if (weightBack < 1.0)
	{
		colour += (1.0 - weightBack) * footprintSample(frontUv, frontFrame, size, footprint);
		distanceToBorder += (1.0 - weightBack) * borderDistance(frontUv, maskLayerOf(frontFrame));
	}
	if (weightBack > 0.0)
	{
		colour += weightBack * footprintSample(backUv, backFrame, size, footprint);
		distanceToBorder += weightBack * borderDistance(backUv, maskLayerOf(backFrame));
	}
	fragColor = colour;
	fragDistance = vec4(vec3(distanceToBorder), 1.0);
}
