#include "us/sweep/SweepFanOutline.h"

#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

std::vector<FrameOutlineRegistry::Outline> SweepFanOutline::outlines(const SharedImageSet& set, int frame)
{
	if (set.empty() || frame < -1 || frame >= set.size())
		return {};
	// Scan-line frames hold one column per line: the B-mode fan is not where
	// their pixels are, so there is nothing to outline on them.
	if (const auto* metadata = set.components().get<UltrasoundMetadata>(); metadata && !metadata->scanConverted)
		return {};
	std::unique_ptr<FrameGeometry> geometry;
	if (const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&set))
		geometry = sweep->frameGeometry(CoordinateSystem::Pixel);
	else if (const auto* meta = set.components().get<FrameGeometryMetadata>(); meta && meta->frameGeometry())
		// Any image set with a fan, such as a B-mode image that came with raw data.
		geometry = meta->frameGeometry()->convertTo(CoordinateSystem::Pixel);
	if (!geometry)
		return {};
	// Each edge on its own: the fan's edges need not meet end to end in order.
	std::vector<FrameOutlineRegistry::Outline> result;
	for (const auto& edge : geometry->createFan().edges)
	{
		FrameOutlineRegistry::Outline outline;
		outline.closed = false;
		for (const Eigen::Vector3d& p : edge.points)
			outline.points.emplace_back(p.x(), p.y());
		if (outline.points.size() >= 2)
			result.push_back(std::move(outline));
	}
	return result;
}

}    // namespace Talvoren::US
