#pragma once

#include "sdk/display/GlPointCloud.h"
#include "sdk/display/ObjectDisplayHandler3D.h"

namespace Talvoren {

class PointCloud;

/// The platform's display handler of point clouds: in 3D views
/// (`ImageView3D`) a cloud is drawn by one `GlPointCloud` shared by every 3D
/// view that shows it, lit through its normals, in its own colours (yellow
/// where it has none). Registered as "PointCloudDisplayHandler".
///
/// A frame-based cloud whose frames are not at hand (read from a file, which
/// does not store them) holds points in coordinates nothing places: it is
/// not handled, rather than drawn somewhere it does not belong.
class PointCloudDisplayHandler : public ObjectDisplayHandler3D<GlPointCloud>
{
public:
	PointCloudDisplayHandler();
	~PointCloudDisplayHandler() override;

	/// Clouds with at least one point that can be placed in the world.
	bool handlesType(const Data* data) const override;
	/// Whether the cloud's points can be placed: false for a frame-based
	/// cloud that refers to frames it does not have.
	static bool placeable(const PointCloud& cloud);
	void show(Data* data, GUI::View& view) override;
};

}    // namespace Talvoren
