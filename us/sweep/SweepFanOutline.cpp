#include "us/sweep/SweepFanOutline.h"

#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

std::vector<FrameOutlineRegistry::Outline> SweepFanOutline::outlines(const SharedImageSet& set, int frame)
{
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&set);
	if (!sweep || sweep->empty() || frame < -1 || frame >= sweep->size())
		return {};
	std::unique_ptr<FrameGeometry> geometry = sweep->frameGeometry(CoordinateSystem::Pixel);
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
