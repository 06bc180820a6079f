#version 450 core
// Scanline volume to Cartesian grid as an image pass over the output volume.
in vec3 texCoord;

uniform sampler3D u_scanLineImg;
uniform vec3 u_volumeExtent;

layout(location = 0) out vec4 result;

float scanConversionRead(ivec3 voxel)
{
	return floor(texelFetch(u_scanLineImg, voxel, 0).r * 255.0 + 0.5);
}

#define SC3D_HAS_READ
#include "ScanConversion3D.glh"

void main()
{
	vec3 p = u_volumeLowerLeftFront + texCoord * u_volumeExtent;
	vec3 position;
	float value = 0.0;
	if (sc3dCartesianToScanline(p, textureSize(u_scanLineImg, 0), position))
		value = sc3dInsideValue(position);
	result = vec4(value / 255.0);
}
