#version 450 core
// Cartesian grid to scanline volume, one invocation per scanline voxel.
// Groups of 8 x 8 x 8 (workGroups() in ScanConversion3DKernels.cpp says why).
layout(local_size_x = 8, local_size_y = 8, local_size_z = 8) in;

layout(r8) uniform readonly image3D u_cartesianVolume;
layout(r8) uniform writeonly image3D u_scanLineImg;
uniform ivec3 u_scanLineImgSize;
uniform ivec3 u_volumeDimensions;

float scanConversionRead(ivec3 voxel)
{
	return floor(imageLoad(u_cartesianVolume, voxel).r * 255.0 + 0.5);
}

#define SC3D_HAS_READ
#include "ScanConversion3D.glh"

void main()
{
	ivec3 voxel = ivec3(gl_GlobalInvocationID);
	if (any(greaterThanEqual(voxel, u_scanLineImgSize)))
		return;
	float value = 0.0;
	vec3 p;
	if (sc3dScanlineToCartesian(voxel, u_scanLineImgSize, p))
	{
		vec3 v = (p - u_volumeLowerLeftFront) / u_volumeSpacing - vec3(0.5);
		if (sc3dStrictlyInside(v.z, u_volumeDimensions.z) && sc3dStrictlyInside(v.y, u_volumeDimensions.y) &&
		    sc3dStrictlyInside(v.x, u_volumeDimensions.x))
			value = sc3dInsideValue(v);
	}
	imageStore(u_scanLineImg, voxel, vec4(value / 255.0));
}
