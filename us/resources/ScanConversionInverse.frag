#version 450 core
// B-mode image back to scan lines: every scan-line sample's position goes
// through the frame geometry's transform into the B-mode image's millimetres
// and from there into its texture, where the input is sampled. Samples that
// fall outside the B-mode image (or on a masked pixel) are left as the caller
// filled the image.
#include "ScanConversionSampling.glh"

in vec3 texCoord;

uniform sampler2D u_scanConvertedInput;
uniform mat4 u_imageToTextureMatrix;

layout(location = 0) out vec4 result;

void main()
{
#ifdef IMAGE_TRANSFORM
	vec2 position = transformPrescanToImage(transformTextureToPrescan(texCoord.xy));
	vec2 size = vec2(textureSize(u_scanConvertedInput, 0));
	vec2 pixel = (u_imageToTextureMatrix * vec4(position, 0.0, 1.0)).xy * size - vec2(0.5);
	if (any(lessThan(pixel, vec2(-0.5))) || any(greaterThan(pixel, size - vec2(0.5))))
		discard;
#ifdef IMAGE_MASK
	if (maskValue(vec3(round(pixel), 0.0)) == 0.0)
		discard;
#endif
	result = scanConversionSample(u_scanConvertedInput, pixel);
#else
	// Without a frame geometry there is no fan to convert.
	discard;
#endif
}
