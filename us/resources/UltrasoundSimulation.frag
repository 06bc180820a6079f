#version 450 core
// A B-mode frame simulated from a volume, drawn one row at a time from the
// transducer downwards. Intensity stands in for acoustic impedance (a CT's
// itself, other volumes' above a background of `impedanceOffset`): at a
// step from I1 (the row above) to I2 the share ((I2 - I1) / (I2 + I1))^2 is
// reflected (the offset added to both), the rest travels on and loses
// exp(-attenuation * depth in cm).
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

// The volume's intensity at a texture coordinate, 0 outside.
float intensity(vec3 tc, out bool inside)
{
	tc = samplePosition(tc);
	inside = insideVolume(tc);
	return inside ? sampleVolume(texVol, tc) : 0.0;
}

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
	float sum = i1 + i2 + 2.0 * impedanceOffset;
	float contrast = inside && insideAbove && sum > 1e-6 ? (i2 - i1) / sum : 0.0;
	float reflected = contrast * contrast;
	float echo = gain * transmission * (reflected + kScatter * i2);
#ifdef NOISE
	vec3 cell = floor(tc / (step3D * max(noiseSize, 1e-3)));
	echo *= max(0.0, 1.0 + noiseAmp * (2.0 * hash(cell) - 1.0));
#endif
	echo = clamp(echo, 0.0, 1.0);
	float below = transmission * (1.0 - reflected) * exp(-attenuation * rowDepth * 0.1);
	float weight = inside ? 1.0 : 0.0;
#ifdef IMAGE_MASK
	if (maskValue(vec3(gl_FragCoord.xy - vec2(0.5), 0.0)) == 0.0)
		weight = 0.0;
#endif
	echo *= weight;
	float real = texture(texUS, gl_FragCoord.xy * step2D).r;
	result = vec4(echo, real, below, weight);
#ifdef EXPORT_MODE
	displacement = exportedDisplacement(tc, samplePosition(tc));
	channels = result;
#elif defined(SIMMODE)
	simulated = vec4(echo);
#endif
}
