/*
 * Tests the sweep's fan shape, then the volume's modality, then its physical size, and answers
 * false at the first test that fails.
 */
#include "us/registration/AbdominalFusion.h"

#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

bool isAbdominalFusion(const UltrasoundSweep& sweep, const SharedImageSet& volume)
{
	const FrameGeometry& geometry = sweep.frameGeometry();
	if (!geometry.isConvex() && !geometry.isSector())
		return false;
	if (volume.modality() != Data::CT && volume.modality() != Data::MR)
		return false;
	const Image* image = volume.img(-1);
	if (!image)
		return false;
	const ImageDescriptor& d = image->descriptor();
	// Voxel count times spacing on each axis: 512 voxels of 0.5 mm span 256 mm.
	const Eigen::Vector3d extent = d.dimensions().cast<double>().cwiseProduct(d.spacing());
	return extent.x() >= 250.0 && extent.y() >= 200.0 && extent.z() >= 160.0;
}

}    // namespace Talvoren::US
