#version 450 core
// Puts a reconstructed cut through the display options, as the platform's
// image renderer does with frames. The inputs line up with the framebuffer
// pixel for pixel; where no frame reached (alpha 0) the framebuffer keeps
// what it had.
uniform sampler2D u_raw;
uniform sampler2D u_distance;
uniform sampler2D u_angle;
uniform sampler2D u_lookup;
uniform float u_scale = 1.0;
uniform float u_shift = 0.0;
uniform float u_gamma = 1.0;
uniform float u_alpha = 1.0;
uniform bool u_invert = false;
uniform bool u_useLookup = false;
uniform int u_channels = 1;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragDistance;
layout(location = 2) out vec4 fragAngle;

float mapValue(float read)
{
	float v = clamp(read * u_scale + u_shift, 0.0, 1.0);
	if (u_invert)
		v = 1.0 - v;
	if (u_gamma > 0.0 && u_gamma != 1.0)
		v = pow(v, 1.0 / u_gamma);
	return v;
}

void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	vec4 raw = texelFetch(u_raw, p, 0);
	if (raw.a <= 0.0)
		discard;
	// Passes blended over an empty pixel leave their colour weighted by their alpha.
	vec3 value = raw.rgb / raw.a;
	vec3 colour;
	if (u_channels >= 3)
		colour = vec3(mapValue(value.r), mapValue(value.g), mapValue(value.b));
	else
	{
		float v = mapValue(value.r);
		colour = u_useLookup ? texture(u_lookup, vec2((v * 255.0 + 0.5) / 256.0, 0.5)).rgb : vec3(v);
	}
	fragColor = vec4(colour, u_alpha * min(raw.a, 1.0));
	fragDistance = vec4(vec3(texelFetch(u_distance, p, 0).r), 1.0);
	fragAngle = vec4(vec3(texelFetch(u_angle, p, 0).r), 1.0);
}
