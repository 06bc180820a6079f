#version 450 core
// Scan lines to the B-mode image: every output pixel's position in
// millimetres goes through the frame geometry's transform into the scan-line
// layout, where the input is sampled. Pixels outside the fan (or on a masked
// scan-line pixel) are left as the caller filled the image: the outside value,
// which a pass could not store exactly for every pixel type.
#include "ScanConversionSampling.glh"

in vec3 texCoord;

uniform sampler2D u_prescanInput;
uniform mat4 u_textureToImageMatrix;

layout(location = 0) out vec4 result;

void main()
{
#ifdef IMAGE_TRANSFORM
	vec2 position = (u_textureToImageMatrix * vec4(texCoord.xy, 0.0, 1.0)).xy;
	vec2 uv = transformImageToPrescan(position);
	if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))))
		discard;
	vec2 pixel = transformPrescanToTexture(uv) * vec2(textureSize(u_prescanInput, 0)) - vec2(0.5);
#ifdef IMAGE_MASK
	if (maskValue(vec3(round(pixel), 0.0)) == 0.0)
		discard;
#endif
	result = scanConversionSample(u_prescanInput, pixel);
#else
	// Without a frame geometry there is no fan to convert.
	discard;
#endif
}
