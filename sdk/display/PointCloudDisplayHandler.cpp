/*
 * Shows point clouds in 3D views, but only those that have points and whose frame references all
 * lead to a frame set. The base class keeps the drawing object, which is told to refresh at every
 * show.
 */
#include "sdk/display/PointCloudDisplayHandler.h"

#include "sdk/display/GlPointCloud.h"
#include "sdk/lib/PointCloud.h"

#include <algorithm>

namespace Talvoren {

PointCloudDisplayHandler::PointCloudDisplayHandler() = default;

PointCloudDisplayHandler::~PointCloudDisplayHandler() = default;

bool PointCloudDisplayHandler::placeable(const PointCloud& cloud)
{
	// A cloud that is not frame-based refers to no frames, so nothing can be lacking.
	const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(&cloud);
	if (!frameBased)
		return true;
	const auto& sets = frameBased->sets();
	for (std::uint64_t reference : frameBased->frameReferences())
	{
		const int set = FrameBasedPointCloud::setIndex(reference);
		// With two sets, an index of 2 or a null set refuses the whole cloud: one bad reference is
		// enough.
		if (set < 0 || size_t(set) >= sets.size() || !sets[size_t(set)])
			return false;
	}
	return true;
}

bool PointCloudDisplayHandler::handlesType(const Data* data) const
{
	const auto* cloud = dynamic_cast<const PointCloud*>(data);
	return cloud && !cloud->empty() && placeable(*cloud);
}

void PointCloudDisplayHandler::show(Data* data, GUI::View& view)
{
	auto* cloud = dynamic_cast<PointCloud*>(data);
	// Checked here too, so a direct call with an empty or unplaceable cloud makes no object.
	if (!cloud || !handlesType(cloud))
		return;
	GlPointCloud* object = shownIn(data, view, [cloud] {
		auto made = std::make_unique<GlPointCloud>(cloud, false);
		made->setMaterialMode(2);
		return made;
	});
	// The points may have changed since the cloud was last shown.
	if (object)
		object->pointCloudChanged();
}

}    // namespace Talvoren
