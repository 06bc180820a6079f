/*
 * Runs the GE movie loader once per data set: only the first frame of the first group passes the
 * guard, because a single loadMovies call already walks every movie of the data set.
 */
#include "us/dicom/UltrasoundGEExtension.h"

#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/dicom/IOD.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/UltrasoundGEModule.h"

namespace Talvoren::Dicom {

std::unique_ptr<Extension> UltrasoundGEExtension::clone() const
{
	return std::make_unique<UltrasoundGEExtension>(*this);
}

std::vector<std::unique_ptr<SharedImageSet>> UltrasoundGEExtension::load(const FrameDescriptor& frame, SharedImageSet& set)
{
	if (frame.groupIndex >= 1 || frame.indexInGroup >= 1 || !frame.iod)
		return {};
	UltrasoundGEModule module(*frame.iod);
	return module.loadMovies(set);
}

}    // namespace Talvoren::Dicom
