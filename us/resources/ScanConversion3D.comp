#version 450 core
// Scanline volume to Cartesian grid, one invocation per output voxel.
// Groups of 8 x 8 x 8 (workGroups() in ScanConversion3DKernels.cpp says why).
layout(local_size_x = 8, local_size_y = 8, local_size_z = 8) in;

layout(r8) uniform readonly image3D u_scanLineImg;
layout(r8) uniform writeonly image3D u_convertedVolume;
uniform ivec3 u_outputDimensions;
uniform ivec3 u_scanLineImgSize;

float scanConversionRead(ivec3 voxel)
{
	return floor(imageLoad(u_scanLineImg, voxel).r * 255.0 + 0.5);
}

#define SC3D_HAS_READ
#include "ScanConversion3D.glh"

void main()
{
	ivec3 voxel = ivec3(gl_GlobalInvocationID);
	if (any(greaterThanEqual(voxel, u_outputDimensions)))
		return;
	vec3 p = u_volumeLowerLeftFront + (vec3(voxel) + vec3(0.5)) * u_volumeSpacing;
	vec3 position;
	float value = 0.0;
	if (sc3dCartesianToScanline(p, u_scanLineImgSize, position))
		value = sc3dInsideValue(position);
	imageStore(u_convertedVolume, voxel, vec4(value / 255.0));
}
