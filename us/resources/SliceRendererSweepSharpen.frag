#version 450 core
// Unsharp masking of a reconstructed slice: the difference to its smoothed
// copy is added back, scaled by the strength. Where a frame lies in the view's
// plane (angle 1) its own pixels are already sharp; where frames are cut across
// (angle 0) the reconstruction interpolated most, so the angle weighting shifts
// the sharpening towards those places. Pixels no frame reached are left alone,
// and the smoothing averages only pixels that were reached.
in vec4 v_texCoord;

uniform sampler2D u_intensityOriginal;
uniform sampler2D u_intensitySmoothed;
uniform sampler2D u_distance;
uniform sampler2D u_angle;
uniform sampler2D u_depth;
uniform float u_strength = 0.0;
uniform float u_angleWeighting = 0.5;

layout(location = 0) out vec4 fragColor;

void main()
{
	vec2 tc = v_texCoord.xy;
	vec4 original = texture(u_intensityOriginal, tc);
	if (original.a <= 0.0)
		discard;
	vec4 smoothed = texture(u_intensitySmoothed, tc);
	vec3 mean = smoothed.a > 0.0 ? smoothed.rgb / smoothed.a : original.rgb;
	float across = 1.0 - clamp(texture(u_angle, tc).r, 0.0, 1.0);
	float weight = mix(1.0, across, u_angleWeighting);
	vec3 sharpened = clamp(original.rgb + u_strength * weight * (original.rgb - mean), 0.0, 1.0);
	fragColor = vec4(sharpened, original.a);
}
