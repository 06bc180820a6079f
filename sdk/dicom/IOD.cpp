/*
 * Supplies the defaults of an IOD that finds no frames and saves nothing: derived classes override
 * what they support, and reading pixels without an override throws. The grouping works on whatever
 * loadFrames returned and splits it into image sets.
 */
#include "sdk/dicom/IOD.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::Dicom {

IOD::IOD(DcmDataset* dataset, std::string name) : DatasetModuleList(dataset), m_name(std::move(name)) {}

IOD::~IOD() = default;

std::vector<FrameDescriptor> IOD::loadFrames()
{
	return {};
}

std::vector<std::vector<FrameDescriptor>> IOD::sortAndGroupFrames(std::vector<FrameDescriptor> frames)
{
	constexpr int layout = ImageDescriptor::CompareSize | ImageDescriptor::CompareChannels | ImageDescriptor::ComparePixelType |
		ImageDescriptor::CompareSlices | ImageDescriptor::CompareSpacing | ImageDescriptor::CompareMetric;
	// Per-frame spacings of one recording carry the small scale noise of its
	// tracked poses (parts per million): that is no change of layout.
	constexpr double spacingTolerance = 1e-3;
	std::vector<std::vector<FrameDescriptor>> groups;
	for (FrameDescriptor& frame : frames)
	{
		// Only neighbours are joined and their order is kept, so layouts A, B, A make three
		// groups. Comparing with the group's first frame, not the previous one, stops small
		// spacing differences from adding up.
		if (groups.empty() || !groups.back().front().imageDescriptor.isApprox(frame.imageDescriptor, layout, spacingTolerance))
			groups.emplace_back();
		groups.back().push_back(std::move(frame));
	}
	return groups;
}

void IOD::loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice)
{
	throw std::runtime_error(fmt::format("The data set of {} holds no pixels this reader knows.", m_name));
}

void IOD::loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set, int index) {}

bool IOD::save()
{
	return false;
}

bool IOD::savePixelData(const SharedImageSet& set)
{
	return false;
}

}    // namespace Talvoren::Dicom
