#version 450 core
// The volume's intensities in the plane of a frame. The vertex stage hands
// the volume texture coordinate of every pixel of the frame.
//
// Channels of the target: r the volume's intensity (0 outside the volume),
// g the real frame at the same pixel, b the volume's gradient magnitude
// (per voxel, central differences), a 1 inside the volume and the fan, else
// 0 (the weight the measures use). In export mode the first target is the
// exported frame (r only), the second the displacement at the pixel and the
// third the four channels above. With one frame simulated for display, the
// second target is the frame itself (the intensity in every channel).
in vec4 v_texCoord;

#include "TalvorenUS/UltrasoundVolumeSampling.glh"

uniform sampler3D texVol;
uniform sampler2D texUS;
uniform vec2 step2D;
uniform vec3 step3D;

layout(location = 0) out vec4 result;
#ifdef EXPORT_MODE
layout(location = 1) out vec4 displacement;
layout(location = 2) out vec4 channels;
#elif defined(SIMMODE)
layout(location = 1) out vec4 simulated;
#endif

void main()
{
	vec3 tc = samplePosition(v_texCoord.xyz);
	bool inside = insideVolume(tc);
	float value = inside ? sampleVolume(texVol, tc) : 0.0;
	float gradient = 0.0;
	if (inside)
	{
		vec3 dx = vec3(step3D.x, 0.0, 0.0), dy = vec3(0.0, step3D.y, 0.0), dz = vec3(0.0, 0.0, step3D.z);
		gradient = 0.5 * length(vec3(sampleVolume(texVol, tc + dx) - sampleVolume(texVol, tc - dx),
		                             sampleVolume(texVol, tc + dy) - sampleVolume(texVol, tc - dy),
		                             sampleVolume(texVol, tc + dz) - sampleVolume(texVol, tc - dz)));
	}
	float real = sampleFrame(texUS, gl_FragCoord.xy * step2D);
	float weight = inside ? 1.0 : 0.0;
#ifdef IMAGE_MASK
	if (maskValue(vec3(gl_FragCoord.xy - vec2(0.5), 0.0)) == 0.0)
	{
		value = 0.0;
		weight = 0.0;
	}
#endif
	result = vec4(value, real, gradient, weight);
#ifdef EXPORT_MODE
	displacement = exportedDisplacement(v_texCoord.xyz, tc);
	channels = result;
#elif defined(SIMMODE)
	simulated = vec4(value);
#endif
}
