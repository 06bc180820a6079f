#version 450 core
// A B-mode frame simulated from a volume, drawn one row at a time from the
// transducer downwards. Intensity stands in for acoustic impedance (a CT's
// itself, other volumes' above a background of `impedanceOffset`): at a
// step from I1 (the row above) to I2 the share ((I2 - I1) / (I2 + I1))^2 is
// reflected (the offset added to both), the rest travels on and loses
// exp(-attenuation * depth in cm). A CT simulated as such (HOUNSFIELD) is
// read in Hounsfield units, mapped to impedance and echogenicity below.
// Each row reads what the rows above left in the target ("texSelf"), so the
// caller puts a texture barrier between two rows.
//
// Outside the volume the sound travels on as through the background medium.
//
// Channels of the target: r the simulated echo (0 outside the fan and the
// volume), g the real frame at the same pixel, b the transmission left below
// this row, a 1 inside the volume and the fan, else 0 (the measures' weight).
// In export mode the first target is the exported frame (the echo), the
// second the displacement at the pixel and the third the four channels
// above, which the next row reads back.
in vec4 v_texCoord;

#include "TalvorenUS/UltrasoundVolumeSampling.glh"

uniform sampler3D texVol;
uniform sampler2D texUS;
uniform sampler2D texSelf;
uniform vec2 step2D;
uniform vec3 step3D;
uniform float attenuation;
uniform float gain;
uniform float impedanceOffset = 0.0;    // impedance = intensity + offset
uniform float rowDepth;    // millimetres between two rows
uniform vec3 rowStep;      // volume texture coordinates between two rows
uniform float hounsfieldScale = 32767.0;    // Hounsfield units = read * scale + shift
uniform float hounsfieldShift = 0.0;
uniform float noiseAmp = 0.0;
uniform float noiseSize = 0.5;

layout(location = 0) out vec4 result;
#ifdef EXPORT_MODE
layout(location = 1) out vec4 displacement;
layout(location = 2) out vec4 channels;
#elif defined(SIMMODE)
layout(location = 1) out vec4 simulated;
#endif

// Share of the intensity scattered back by the tissue itself, so that a
// homogeneous region is not black.
const float kScatter = 0.25;
#ifdef HOUNSFIELD
const float kSpecular = 30.0;
const float kEcho = 1.5;
const float kPulseMm = 0.5;
#endif

// The volume's intensity at a texture coordinate, 0 outside.
float intensity(vec3 tc, out bool inside)
{
	tc = samplePosition(tc);
	inside = insideVolume(tc);
	return inside ? sampleVolume(texVol, tc) : 0.0;
}

#ifdef HOUNSFIELD
// A CT knows density, not echo. Air stands where the coupling gel lies when
// the probe touches the skin, so it is given the gel's impedance and no echo;
// below it the impedance follows density and speed of sound (bone's far
// higher speed makes its surface the strong reflector), and the speckle a
// tissue scatters follows its Hounsfield range: fluid and blood dark, fat
// darker than muscle, fascia and connective tissue bright, bone brightest.
float hounsfield(float read)
{
	return read * hounsfieldScale + hounsfieldShift;
}

// Impedance in 10^6 kg/(m^2 s).
float impedanceOf(float hu)
{
	if (hu < -500.0)
		return 1.48;
	float density = max(1.0 + hu / 1000.0, 0.9);
	float speed = hu < 0.0 ? mix(1470.0, 1540.0, clamp((hu + 100.0) / 100.0, 0.0, 1.0))
	                       : mix(1560.0, 3600.0, clamp((hu - 200.0) / 800.0, 0.0, 1.0));
	return density * speed * 1e-3;
}

float echogenicityOf(float hu)
{
	const int n = 10;
	const float h[n] = float[n](-500.0, -400.0, -100.0, -30.0, 15.0, 40.0, 44.0, 60.0, 300.0, 700.0);
	const float e[n] = float[n](0.0, 0.2, 0.2, 0.2, 0.03, 0.05, 0.5, 1.0, 1.0, 1.0);
	if (hu <= h[0])
		return e[0];
	for (int k = 1; k < n; ++k)
		if (hu <= h[k])
			return mix(e[k - 1], e[k], (hu - h[k - 1]) / (h[k] - h[k - 1]));
	return e[n - 1];
}

// Attenuation (1/cm) beyond that of soft tissue: bone swallows the sound
// within millimetres, hence its shadow.
float boneAttenuationOf(float hu)
{
	return 30.0 * clamp((hu - 200.0) / 500.0, 0.0, 1.0);
}
#endif

float hash(vec3 p)
{
	return fract(sin(dot(p, vec3(12.9898, 78.233, 37.719))) * 43758.5453);
}

void main()
{
	vec3 tc = v_texCoord.xyz;
	bool inside = false;
	float i2 = intensity(tc, inside);
	ivec2 pixel = ivec2(gl_FragCoord.xy);
	float transmission = 1.0;
	float i1 = i2;
	bool insideAbove = inside;
	if (pixel.y > 0)
	{
		transmission = texelFetch(texSelf, pixel - ivec2(0, 1), 0).b;
		i1 = intensity(tc - rowStep, insideAbove);
	}
	// Outside the volume lies the background medium: it attenuates like the
	// tissue but neither reflects nor scatters, and the volume's edge is no
	// boundary (the probe usually stands above the volume).
#ifdef HOUNSFIELD
	float hu2 = hounsfield(i2);
	float z1 = impedanceOf(hounsfield(i1)), z2 = impedanceOf(hu2);
	float contrast = inside && insideAbove ? (z2 - z1) / (z1 + z2) : 0.0;
	float reflected = min(contrast * contrast, 1.0);
	// The echo's amplitude follows the reflection coefficient over the
	// pulse's length, so that an interface draws a line of the same
	// brightness however finely the rows sample the CT's voxels, and the weak
	// steps between soft tissues still show.
	bool insidePulse = false;
	float zp = impedanceOf(hounsfield(intensity(tc - rowStep * max(1.0, kPulseMm / rowDepth), insidePulse)));
	float pulseContrast = inside && insidePulse ? (z2 - zp) / (z2 + zp) : 0.0;
	float echo = gain * transmission * (kSpecular * abs(pulseContrast) + kEcho * echogenicityOf(hu2));
	float rowAttenuation = attenuation + boneAttenuationOf(hu2);
#else
	// Intensities of mixed sign or near zero give no physical impedance: the
	// reflected share stays within [0, 1], so that the sound going on is
	// never negative.
	float sum = i1 + i2 + 2.0 * impedanceOffset;
	float contrast = inside && insideAbove && sum > 1e-6 ? (i2 - i1) / sum : 0.0;
	float reflected = clamp(contrast * contrast, 0.0, 1.0);
	float echo = gain * transmission * (reflected + kScatter * i2);
	float rowAttenuation = attenuation;
#endif
#ifdef NOISE
	vec3 cell = floor(tc / (step3D * max(noiseSize, 1e-3)));
	echo *= max(0.0, 1.0 + noiseAmp * (2.0 * hash(cell) - 1.0));
#endif
	echo = clamp(echo, 0.0, 1.0);
	float below = max(transmission, 0.0) * (1.0 - reflected) * exp(-rowAttenuation * rowDepth * 0.1);
	float weight = inside ? 1.0 : 0.0;
#ifdef IMAGE_MASK
	if (maskValue(vec3(gl_FragCoord.xy - vec2(0.5), 0.0)) == 0.0)
		weight = 0.0;
#endif
	echo *= weight;
	float real = sampleFrame(texUS, gl_FragCoord.xy * step2D);
	result = vec4(echo, real, below, weight);
#ifdef EXPORT_MODE
	displacement = exportedDisplacement(tc, samplePosition(tc));
	channels = result;
#elif defined(SIMMODE)
	simulated = vec4(echo);
#endif
}
