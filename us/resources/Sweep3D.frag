#version 450 core
// One frame of a sweep in a 3D view. Texture coordinate (0, 0) is the first
// pixel's corner; image coordinates (mm) have their origin at the frame centre.
//   MASK_ZERO_PIXELS: pixels whose value is zero are left out.
//   FANCY: values go through window and level (scale, shift), inversion and
//   the transfer function, whose opacity times `alpha` blends the frame;
//   with WITH_OIT through the view's order-independent transparency.
#include "TalvorenGL/OrderIndependentTransparency.glh"

in vec2 v_texCoord;

uniform sampler2D tex;
uniform int frame;
uniform int u_channels = 1;
uniform vec4 u_color;
uniform bool u_outlineOnly;
uniform vec4 u_scaling;

#ifdef FANCY
uniform sampler2D transferFunction;
uniform bool invert;
uniform float alpha;
uniform float scale;
uniform float shift;
#endif

#ifdef IMAGE_MASK
uniform int u_maskingMode = 1;
uniform vec4 u_maskingColor;
#endif

void main()
{
	if (u_outlineOnly)
	{
		oitWrite(u_color, gl_FragCoord.z);
		return;
	}
	vec2 uv = v_texCoord;
#ifdef IMAGE_DEFORMATION
	vec2 halfSize = u_scaling.xy;
	vec2 position = (uv - 0.5) * 2.0 * halfSize;
	position += deformDisplacement(vec3(position, 0.0)).xy;
	uv = position / (2.0 * halfSize) + 0.5;
	if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))))
		discard;
#endif
	vec4 value = texture(tex, uv);
#ifdef IMAGE_MASK
	if (u_maskingMode != 0 && maskValue(vec3(uv * vec2(textureSize(tex, 0)) - 0.5, 0.0)) == 0.0)
	{
		if (u_maskingMode == 1)
			discard;
		oitWrite(u_maskingColor, gl_FragCoord.z);
		return;
	}
#endif
	vec3 colour = u_channels >= 3 ? value.rgb : vec3(value.r);
#ifdef MASK_ZERO_PIXELS
	if (all(equal(colour, vec3(0.0))))
		discard;
#endif
#ifdef FANCY
	float v = clamp(value.r * scale + shift, 0.0, 1.0);
	if (invert)
		v = 1.0 - v;
	vec4 mapped = texture(transferFunction, vec2((v * 255.0 + 0.5) / 256.0, 0.5));
	oitWrite(vec4(mapped.rgb, mapped.a * alpha), gl_FragCoord.z);
#else
	oitWrite(vec4(colour, 1.0), gl_FragCoord.z);
#endif
}
