#version 450 core
// A B-mode frame simulated from a cardiac volume with its blood volume and
// the volume's smoothed gradient. The reflection at a row comes from the
// gradient along the beam: over one row the intensity changes by
// dot(gradient, beam) · row height, which gives the step's contrast
// (I2 - I1) / (I2 + I1) without reading the row above. Blood scatters little:
// the echo is lowered by bloodSuppression times the blood volume's value.
// With a non-zero attenuation the rows are drawn one at a time and each
// reads the transmission the row above left ("texSelf"); with attenuation 0
// the frame is one quad and the transmission stays 1.
//
// Channels of the target as in the simulation program: r the echo, g the
// real frame, b the transmission below the row, a the weight.
in vec4 v_texCoord;

#include "TalvorenUS/UltrasoundVolumeSampling.glh"

uniform sampler3D texVol;
uniform sampler3D texBlood;
uniform sampler3D texGradient;
uniform sampler2D texUS;
uniform sampler2D texSelf;
uniform vec2 step2D;
uniform vec3 step3D;
uniform float attenuation;
uniform float gain;
uniform float bloodSuppression;
uniform float rowDepth;    // millimetres between two rows
uniform float noiseAmp = 0.0;
uniform float noiseSize = 0.5;

layout(location = 0) out vec4 result;
#ifdef EXPORT_MODE
layout(location = 1) out vec4 displacement;
layout(location = 2) out vec4 channels;
#elif defined(SIMMODE)
layout(location = 1) out vec4 simulated;
#endif

const float kScatter = 0.25;

float hash(vec3 p)
{
	return fract(sin(dot(p, vec3(12.9898, 78.233, 37.719))) * 43758.5453);
}

void main()
{
	vec3 tc = samplePosition(v_texCoord.xyz);
	bool inside = insideVolume(tc);
	float intensity = inside ? sampleVolume(texVol, tc) : 0.0;
	float blood = inside ? clamp(texture(texBlood, tc).r, 0.0, 1.0) : 0.0;
	vec3 gradient = inside ? texture(texGradient, tc).xyz : vec3(0.0);
	// The beam in millimetres of the volume's image axes.
	vec3 beam = normalize(up * volumeExtent);
	float change = dot(gradient, beam) * rowDepth;
	float contrast = intensity > 1e-6 ? clamp(change / (2.0 * intensity), -1.0, 1.0) : 0.0;
	float reflected = contrast * contrast;

	ivec2 pixel = ivec2(gl_FragCoord.xy);
	float transmission = 1.0;
	if (attenuation != 0.0 && pixel.y > 0)
		transmission = texelFetch(texSelf, pixel - ivec2(0, 1), 0).b;
	float echo = gain * transmission * (reflected + kScatter * intensity) * (1.0 - bloodSuppression * blood);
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
	float real = sampleFrame(texUS, gl_FragCoord.xy * step2D);
	result = vec4(echo, real, below, weight);
#ifdef EXPORT_MODE
	displacement = exportedDisplacement(v_texCoord.xyz, tc);
	channels = result;
#elif defined(SIMMODE)
	simulated = vec4(echo);
#endif
}
