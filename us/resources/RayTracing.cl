// Traces the rays of one level of a ray tree through a volume of tissue
// numbers and adds their echoes into a frame of intensities.
//
// Host contract (see docs/formats.md): one work item per node of the level
// and convolution sub-run; the nodes of ray r are r * 2^(maxDepth - 1) ...,
// its root first. A node of a deeper level is found again by following its
// root through the choices its slot encodes (bit j - 2 of the slot picks the
// stronger (0) or weaker (1) reflection of the level j - 1 ray), so no work
// item ever writes a node another one reads.

#ifndef AXIAL_BUFFER_SIZE_X
#define AXIAL_BUFFER_SIZE_X 1
#endif
#ifndef LATERAL_BUFFER_SIZE_Y
#define LATERAL_BUFFER_SIZE_Y 1
#endif
#ifndef CONVOLUTION_RUNS
#define CONVOLUTION_RUNS 1
#endif

// Diffuse backscatter: the share of the intensity reaching a sample that its
// scatterers (of amplitude 1, unit density) send back, against R of a
// specular boundary. Muscle's scatterers (0.53 with density 0.51) then
// return 0.0032, 20 dB below its reflection at bone (0.33), and the
// fat/fascia boundary (0.011) stands 5 dB above muscle's speckle, as a
// scanner shows them (docs/conventions.md).
#define DIFFUSE_BACKSCATTER 0.012f

__constant sampler_t nearestTexel = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;

typedef struct
{
	uint lines;
	uint level;
	uint maxDepth;
	uint samples;
	uint raysPerLine;
	uint tissueCount;
	float c0;            // speed of sound the image assumes, m/s
	float depth;         // imaging depth, mm
	float sampleSize;    // depth / samples, mm
	float3 elevation;
	float3 spacing;
	int3 dims;
	float freq;          // MHz
	float texelsPerMm;
	float noiseScale;
	float waveWidth;
	float sx;
	float sy;
	float threshold;
	float wavePerPulse;
	float attScale;
	float focus;
	float smoothness;
	float reflect;
} Params;

typedef struct
{
	float3 p;     // where the current straight piece starts, mm from the volume's corner
	float3 d;     // unit direction
	int3 v;       // voxel the piece starts in
	float intensity;    // what still travels on
	float ret;          // what an echo from here keeps on its way back
	float eq;           // one-way travel time so far times c0, mm
	uint medium;
	int alive;
} Ray;

// PoCL has no float atomics: add through a compare-and-exchange loop.
void addEcho(__global float* out, uint index, float value)
{
	volatile __global uint* word = (volatile __global uint*)(out + index);
	union
	{
		uint u;
		float f;
	} before, after;
	do
	{
		before.u = *word;
		after.f = before.f + value;
	} while (atomic_cmpxchg(word, before.u, after.u) != before.u);
}

int insideVolume(int3 v, const Params* P)
{
	return v.x >= 0 && v.y >= 0 && v.z >= 0 && v.x < P->dims.x && v.y < P->dims.y && v.z < P->dims.z;
}

uint mediumAt(__read_only image3d_t tissue, int3 v, const Params* P)
{
	const uint m = read_imageui(tissue, nearestTexel, (int4)(v.x, v.y, v.z, 0)).x;
	return m < P->tissueCount ? m : 0u;
}

float tissueValue(__global const float* T, uint m, int i)
{
	return T[m * 8u + (uint)i];
}

float impedanceOf(__global const float* T, uint m)
{
	return tissueValue(T, m, 1);
}

int wrapTexel(int i, int n)
{
	const int r = i % n;
	return r < 0 ? r + n : r;
}

// The scatterer amplitude at a point: a texel is a scatterer with
// probability m1; its amplitude has mean m0 and spread s0.
float scattererAt(float3 q, const Params* P, __read_only image3d_t scatter0, __read_only image3d_t scatter1, float m0, float m1, float s0)
{
	const float3 texel = floor(q * P->texelsPerMm);
	const int4 c = (int4)(wrapTexel((int)texel.x, get_image_width(scatter0)), wrapTexel((int)texel.y, get_image_height(scatter0)),
	                      wrapTexel((int)texel.z, get_image_depth(scatter0)), 0);
	if (read_imagef(scatter0, nearestTexel, c).x >= m1)
		return 0.0f;
	const float spread = (read_imagef(scatter1, nearestTexel, c).x - 0.5f) * 3.4641016f;    // unit variance
	return fmax(m0 + s0 * spread, 0.0f);
}

float beamWidth(float distance, const Params* P)
{
	const float off = distance - P->focus;
	return off * off / (P->smoothness * 100.0f) + P->waveWidth;
}

float pulseSigma(float c, const Params* P)
{
	const float wavelength = c / (P->freq * 1000.0f);
	return P->wavePerPulse * wavelength * 0.5f * (1.5f / fmax(P->sy, 1e-3f));
}

float3 lateralOf(float3 d, const Params* P)
{
	float3 lat = cross(d, P->elevation);
	if (length(lat) < 1e-4f)
		lat = cross(d, fabs(d.x) < 0.9f ? (float3)(1.0f, 0.0f, 0.0f) : (float3)(0.0f, 1.0f, 0.0f));
	return normalize(lat);
}

#ifdef CONVOLUTION
#define AXIAL_TAPS (AXIAL_BUFFER_SIZE_X / 2 * 2 + 1)

// The pulse and beam window along one straight piece of a ray in one
// medium. The window's scatterers are summed coherently (their phase from
// the round trip), weighted by the pulse envelope axially and the beam
// profile laterally. The lateral sums are taken once per texel step of a
// grid along the piece and kept in a ring, so that neighbouring output
// samples, whose windows overlap but for a step, share them: a sample then
// costs one lateral row of reads instead of the whole window.
typedef struct
{
	float3 origin;     // grid point 0: where the piece starts
	float3 d, lat;     // along the ray, across it in the image plane
	float c;           // speed of sound of the medium, m/s
	float eqStart;     // equivalent depth c0 t at the piece's start, mm
	int halfA;         // axial half width of the window, texels
	int next;          // first grid point not summed yet
	float wa[AXIAL_TAPS], cs[AXIAL_TAPS], sn[AXIAL_TAPS];    // pulse envelope and phase per axial texel
	float S[AXIAL_TAPS], W[AXIAL_TAPS];                      // per grid point: beam-weighted sum, sum of weights²
} Window;

void startWindow(Window* w, float3 origin, float3 d, float c, float eqStart, const Params* P)
{
	const float h = 1.0f / P->texelsPerMm;
	const float sigA = pulseSigma(c, P);
	w->origin = origin;
	w->d = d;
	w->lat = lateralOf(d, P);
	w->c = c;
	w->eqStart = eqStart;
	w->halfA = min((int)ceil(3.0f * sigA / h), AXIAL_BUFFER_SIZE_X / 2);
	w->next = INT_MIN;
	const float k2 = 4.0f * M_PI_F * P->freq * 1000.0f / c;    // round-trip wave number, rad/mm
	for (int a = -w->halfA; a <= w->halfA; ++a)
	{
		const float axial = a * h;
		const int i = a + w->halfA;
		w->wa[i] = exp(-0.5f * axial * axial / (sigA * sigA));
		w->cs[i] = cos(k2 * axial);
		w->sn[i] = sin(k2 * axial);
	}
}

int ringIndex(int j)
{
	const int r = j % AXIAL_TAPS;
	return r < 0 ? r + AXIAL_TAPS : r;
}

// The beam-weighted sum of sqrt(scatterer amplitude) across grid point j.
void sumAcross(Window* w, int j, const Params* P, __read_only image3d_t scatter0, __read_only image3d_t scatter1, float m0, float m1, float s0)
{
	const float h = 1.0f / P->texelsPerMm;
	const float distance = w->eqStart + j * h * P->c0 / w->c;
	const float sigL = beamWidth(distance, P) * 0.5f * (1.5f / fmax(P->sx, 1e-3f));
	const int halfL = min((int)ceil(3.0f * sigL / h), LATERAL_BUFFER_SIZE_Y / 2);
	const float3 centre = w->origin + (j * h) * w->d;
	// exp(-a l²) by a running product: two exponentials per grid point.
	const float a = 0.5f * h * h / (sigL * sigL);
	const float q = exp(-2.0f * a);
	float amp = scattererAt(centre, P, scatter0, scatter1, m0, m1, s0);
	float sum = sqrt(amp), weights = 1.0f;
	float wl = 1.0f, ratio = exp(-a);
	for (int l = 1; l <= halfL; ++l)
	{
		wl *= ratio;
		ratio *= q;
		const float3 side = (l * h) * w->lat;
		const float both = sqrt(scattererAt(centre + side, P, scatter0, scatter1, m0, m1, s0)) +
		                   sqrt(scattererAt(centre - side, P, scatter0, scatter1, m0, m1, s0));
		sum += wl * both;
		weights += 2.0f * wl * wl;
	}
	const int i = ringIndex(j);
	w->S[i] = sum;
	w->W[i] = weights;
}

// The intensity the pulse and beam see at `along` millimetres from the
// piece's start: |window sum|² over the sum of the squared weights.
float convolvedSpeckle(Window* w, float along, const Params* P, __read_only image3d_t scatter0, __read_only image3d_t scatter1, float m0,
                       float m1, float s0)
{
	const int centre = (int)round(along * P->texelsPerMm);
	const int first = centre - w->halfA, last = centre + w->halfA;
	for (int j = max(first, w->next); j <= last; ++j)
		sumAcross(w, j, P, scatter0, scatter1, m0, m1, s0);
	w->next = max(w->next, last + 1);
	float re = 0.0f, im = 0.0f, weights = 0.0f;
	for (int a = -w->halfA; a <= w->halfA; ++a)
	{
		const int i = a + w->halfA, r = ringIndex(centre + a);
		re += w->wa[i] * w->cs[i] * w->S[r];
		im += w->wa[i] * w->sn[i] * w->S[r];
		weights += w->wa[i] * w->wa[i] * w->W[r];
	}
	return weights > 0.0f ? (re * re + im * im) / weights : 0.0f;
}
#endif

// A boundary echo lands at its sample; with convolution the pulse's envelope
// spreads it, peaking at the echo's intensity. Speckle is an intensity per
// sample too, so the two keep their relation whatever the sampling.
void addBoundaryEcho(__global float* out, uint line, float eq, float value, float c, const Params* P)
{
#ifdef CONVOLUTION
	const float sigma = pulseSigma(c, P) * (P->c0 / c) / P->sampleSize;
	if (sigma >= 0.5f)
	{
		const float centre = eq / P->sampleSize;
		const int first = max((int)floor(centre - 3.0f * sigma), 0);
		const int last = min((int)ceil(centre + 3.0f * sigma), (int)P->samples - 1);
		for (int s = first; s <= last; ++s)
			addEcho(out, (uint)s * P->lines + line, value * exp(-0.5f * ((s + 0.5f - centre) / sigma) * ((s + 0.5f - centre) / sigma)));
		return;
	}
#endif
	const int sample = (int)floor(eq / P->depth * (float)P->samples);
	if (sample >= 0 && sample < (int)P->samples)
		addEcho(out, (uint)sample * P->lines + line, value);
}

// Moves a ray that starts outside the volume to where it enters it, through
// a medium of speed c0 without loss; kills it when it misses the volume.
void enterVolume(Ray* ray, const Params* P)
{
	const float3 size = convert_float3(P->dims) * P->spacing;
	float tNear = 0.0f, tFar = INFINITY;
	for (int axis = 0; axis < 3; ++axis)
	{
		const float p = axis == 0 ? ray->p.x : axis == 1 ? ray->p.y : ray->p.z;
		const float d = axis == 0 ? ray->d.x : axis == 1 ? ray->d.y : ray->d.z;
		const float extent = axis == 0 ? size.x : axis == 1 ? size.y : size.z;
		if (fabs(d) < 1e-12f)
		{
			if (p < 0.0f || p >= extent)
				ray->alive = 0;
			continue;
		}
		float t0 = (0.0f - p) / d, t1 = (extent - p) / d;
		if (t0 > t1)
		{
			const float x = t0;
			t0 = t1;
			t1 = x;
		}
		tNear = fmax(tNear, t0);
		tFar = fmin(tFar, t1);
	}
	if (!ray->alive || tNear >= tFar)
	{
		ray->alive = 0;
		return;
	}
	ray->p += tNear * ray->d;
	ray->eq += tNear;
	ray->v = clamp(convert_int3(floor(ray->p / P->spacing)), (int3)(0), P->dims - 1);
}

// Follows a ray to the end of the image, a loss below the threshold or the
// edge of the volume. With `echo` it adds its echoes (the speckle samples of
// this sub-run's share of the line; boundary echoes in sub-run 0). Always records its two strongest
// reflections, the children of the next tree level.
void trace(Ray ray, const Params* P, __read_only image3d_t tissue, __read_only image3d_t gradient, __read_only image3d_t scatter0,
           __read_only image3d_t scatter1, __global const float* T, __global float* out, uint line, int echo, uint sub,
           int wantChildren, Ray* child0, Ray* child1)
{
	child0->alive = 0;
	child1->alive = 0;
	float best0 = 0.0f, best1 = 0.0f;
	float t = 0.0f;
	int guard = 64 * (P->dims.x + P->dims.y + P->dims.z) + 64;
	// The speckle samples of this sub-run: one contiguous share of the line,
	// so that the sub-runs of a node never sum the same window.
	const int firstSample = (int)((sub * P->samples) / CONVOLUTION_RUNS);
	const int endSample = (int)(((sub + 1u) * P->samples) / CONVOLUTION_RUNS);
#ifdef CONVOLUTION
	Window window;
	int windowReady = 0;    // the window belongs to the current straight piece
#endif
	while (ray.alive && guard-- > 0)
	{
		const float c = tissueValue(T, ray.medium, 0);
		if (c <= 0.0f)
			break;
		// Where the ray leaves its voxel.
		const float3 lo = convert_float3(ray.v) * P->spacing;
		const float3 hi = lo + P->spacing;
		const float tx = ray.d.x > 0.0f ? (hi.x - ray.p.x) / ray.d.x : ray.d.x < 0.0f ? (lo.x - ray.p.x) / ray.d.x : INFINITY;
		const float ty = ray.d.y > 0.0f ? (hi.y - ray.p.y) / ray.d.y : ray.d.y < 0.0f ? (lo.y - ray.p.y) / ray.d.y : INFINITY;
		const float tz = ray.d.z > 0.0f ? (hi.z - ray.p.z) / ray.d.z : ray.d.z < 0.0f ? (lo.z - ray.p.z) / ray.d.z : INFINITY;
		const int axis = tx <= ty && tx <= tz ? 0 : (ty <= tz ? 1 : 2);
		const float tExit = fmax(axis == 0 ? tx : axis == 1 ? ty : tz, t);

		// The piece inside this voxel: speckle samples at the centres of the
		// output samples it covers, then its loss.
		const float pieceLength = tExit - t;
		const float eq0 = ray.eq, eq1 = eq0 + pieceLength * P->c0 / c;
		const float dbPerMm = P->attScale * tissueValue(T, ray.medium, 2) * P->freq * 0.1f;
		const float m1 = tissueValue(T, ray.medium, 4);
		if (echo && m1 > 0.0f)
		{
			const float m0 = tissueValue(T, ray.medium, 3), s0 = tissueValue(T, ray.medium, 5);
			for (int k = max((int)ceil(eq0 / P->sampleSize - 0.5f), firstSample); k < endSample; ++k)
			{
				const float e = (k + 0.5f) * P->sampleSize;
				if (e >= eq1)
					break;
				const float s = (e - eq0) * c / P->c0;
				const float loss = exp10(-dbPerMm * s / 10.0f);
#ifdef CONVOLUTION
				if (!windowReady)
				{
					startWindow(&window, ray.p, ray.d, c, eq0 - t * P->c0 / c, P);
					windowReady = 1;
				}
				const float value = convolvedSpeckle(&window, t + s, P, scatter0, scatter1, m0, m1, s0);
#else
				const float value = scattererAt(ray.p + (t + s) * ray.d, P, scatter0, scatter1, m0, m1, s0);
#endif
				if (value > 0.0f)
					addEcho(out, (uint)k * P->lines + line,
					        ray.intensity * loss * ray.ret * loss * DIFFUSE_BACKSCATTER * value * P->noiseScale / (float)P->raysPerLine);
			}
		}
		const float loss = exp10(-dbPerMm * pieceLength / 10.0f);
		ray.intensity *= loss;
		ray.ret *= loss;
		ray.eq = eq1;
		if (ray.eq >= P->depth || ray.intensity < P->threshold)
			break;
		t = tExit;

		int3 next = ray.v;
		const float step = axis == 0 ? ray.d.x : axis == 1 ? ray.d.y : ray.d.z;
		const int delta = step > 0.0f ? 1 : -1;
		if (axis == 0)
			next.x += delta;
		else if (axis == 1)
			next.y += delta;
		else
			next.z += delta;
		if (!insideVolume(next, P))
			break;
		const uint m2 = mediumAt(tissue, next, P);
		if (m2 == ray.medium)
		{
			ray.v = next;
			continue;
		}

		// A boundary: the normal from the gradient of both voxels, facing the ray.
		const float3 bp = ray.p + t * ray.d;
		float3 g = read_imagef(gradient, nearestTexel, (int4)(ray.v.x, ray.v.y, ray.v.z, 0)).xyz +
		           read_imagef(gradient, nearestTexel, (int4)(next.x, next.y, next.z, 0)).xyz;
		float3 n = length(g) > 1e-6f ? normalize(g) : -ray.d;
		if (dot(n, ray.d) > 0.0f)
			n = -n;
		const float cosI = clamp(-dot(n, ray.d), 0.0f, 1.0f);
		const float z1 = impedanceOf(T, ray.medium), z2 = impedanceOf(T, m2);
		float R = z1 + z2 > 0.0f ? ((z2 - z1) / (z2 + z1)) * ((z2 - z1) / (z2 + z1)) : 0.0f;
		const float c2 = tissueValue(T, m2, 0);
		const float eta = c2 / c;
		const float sinT2 = eta * eta * (1.0f - cosI * cosI);
		if (c2 <= 0.0f || sinT2 >= 1.0f)
			R = 1.0f;    // nothing enters the other side

		const float back = ray.intensity * ray.ret * R * P->reflect * cosI;
		if (echo && sub == 0 && back > 0.0f)
			addBoundaryEcho(out, line, ray.eq, back / (float)P->raysPerLine, c, P);

		const float reflected = ray.intensity * R * P->reflect;
		if (wantChildren && reflected >= P->threshold && reflected > best1)
		{
			Ray r = ray;
			r.p = bp;
			r.d = normalize(ray.d + 2.0f * cosI * n);
			r.intensity = reflected;
			r.ret = ray.ret * R * P->reflect;
			r.alive = 1;
			if (reflected > best0)
			{
				*child1 = *child0;
				best1 = best0;
				*child0 = r;
				best0 = reflected;
			}
			else
			{
				*child1 = r;
				best1 = reflected;
			}
		}

		ray.intensity *= 1.0f - R;
		ray.ret *= 1.0f - R;
		if (R >= 1.0f || ray.intensity < P->threshold)
			break;
		const float cosT = sqrt(1.0f - sinT2);
		const float3 refracted = normalize(eta * ray.d + (eta * cosI - cosT) * n);
		ray.p = bp;
		ray.d = refracted;
		ray.v = next;
		ray.medium = m2;
		t = 0.0f;
#ifdef CONVOLUTION
		windowReady = 0;
#endif
	}
}

__kernel void raytracing(const uint globalSize, __read_only image3d_t tissue, __read_only image3d_t gradient, __read_only image3d_t scatter0,
                         __read_only image3d_t scatter1, __global const float* tissues, __global float* output,
                         __global const uint* lineIndices, __global const float4* startPoints, __global const float4* directions,
                         __global const float4* states, __global const float* spacing, __global const uint* ints,
                         __global const float* floats)
{
	const uint id = get_global_id(0);
	if (id >= globalSize)
		return;
	Params P;
	P.lines = ints[0];
	P.level = max(ints[1], 1u);
	P.maxDepth = max(ints[2], 1u);
	P.samples = ints[3];
	P.raysPerLine = max(ints[4], 1u);
	P.tissueCount = ints[6];
	P.c0 = floats[0];
	P.depth = floats[1];
	P.sampleSize = floats[1] / (float)max(P.samples, 1u);
	P.elevation = (float3)(floats[2], floats[3], floats[4]);
	P.freq = floats[5];
	P.texelsPerMm = floats[6];
	P.noiseScale = floats[7];
	P.waveWidth = floats[8];
	P.sx = floats[9];
	P.sy = floats[10];
	P.threshold = floats[11];
	P.wavePerPulse = floats[12];
	P.attScale = floats[13];
	P.focus = floats[14];
	P.smoothness = floats[15];
	P.reflect = floats[16];
	P.spacing = (float3)(spacing[0], spacing[1], spacing[2]);
	P.dims = (int3)(get_image_width(tissue), get_image_height(tissue), get_image_depth(tissue));
	if (P.lines == 0 || P.samples == 0 || P.depth <= 0.0f || P.c0 <= 0.0f || P.freq <= 0.0f)
		return;

	// Rays beyond lines x rays-per-line (a remainder of the division) are not traced.
	const uint rays = P.lines * P.raysPerLine;
	const uint perRayAtLevel = 1u << (P.level - 1u);
	const uint node = id / CONVOLUTION_RUNS;
	const uint sub = id % CONVOLUTION_RUNS;
	if (node >= rays * perRayAtLevel)
		return;
	const uint ray = node / perRayAtLevel;
	const uint slot = node % perRayAtLevel;
	const uint root = ray << (P.maxDepth - 1u);

	const uint line = lineIndices[root];
	const float4 state = states[root];
	if (line >= P.lines || state.x <= 0.0f)
		return;
	Ray current;
	current.p = startPoints[root].xyz;
	current.d = normalize(directions[root].xyz);
	current.intensity = state.x;
	current.eq = state.y;
	current.ret = state.w;
	current.alive = 1;
	current.v = convert_int3(floor(current.p / P.spacing));
	if (!insideVolume(current.v, &P))
		enterVolume(&current, &P);
	if (!current.alive)
		return;
	current.medium = mediumAt(tissue, current.v, &P);

	// Find this node's ray again: the choices of its slot from the root down.
	Ray child0, child1;
	for (uint level = 2; level <= P.level; ++level)
	{
		trace(current, &P, tissue, gradient, scatter0, scatter1, tissues, output, line, 0, sub, 1, &child0, &child1);
		current = ((slot >> (level - 2u)) & 1u) ? child1 : child0;
		if (!current.alive)
			return;
	}
	trace(current, &P, tissue, gradient, scatter0, scatter1, tissues, output, line, 1, sub, 0, &child0, &child1);
}
