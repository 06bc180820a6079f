#version 450 core
// Cartesian grid to scanline volume as an image pass over the scanline volume.
in vec3 texCoord;

uniform sampler3D u_cartesianVolume;
uniform ivec3 u_scanLineImgSize;
uniform vec3 u_volumeExtent;

layout(location = 0) out vec4 result;

float scanConversionRead(ivec3 voxel)
{
	return floor(texelFetch(u_cartesianVolume, voxel, 0).r * 255.0 + 0.5);
}

#define SC3D_HAS_READ
#include "ScanConversion3D.glh"

void main()
{
	ivec3 voxel = ivec3(floor(texCoord * vec3(u_scanLineImgSize)));
	ivec3 dims = textureSize(u_cartesianVolume, 0);
	float value = 0.0;
	vec3 p;
	if (sc3dScanlineToCartesian(voxel, u_scanLineImgSize, p))
	{
		vec3 v = (p - u_volumeLowerLeftFront) * vec3(dims) / u_volumeExtent - vec3(0.5);
		if (sc3dStrictlyInside(v.z, dims.z) && sc3dStrictlyInside(v.y, dims.y) && sc3dStrictlyInside(v.x, dims.x))
			value = sc3dInsideValue(v);
	}
	result = vec4(value / 255.0);
}
