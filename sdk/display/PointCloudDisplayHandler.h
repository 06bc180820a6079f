#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/DataDisplayHandler.h"

#include <map>
#include <memory>
#include <vector>

namespace Talvoren {

class GlPointCloud;
class PointCloud;

/// The platform's display handler of point clouds: in 3D views
/// (`ImageView3D`) a cloud is drawn by one `GlPointCloud` shared by every 3D
/// view that shows it, lit through its normals, in its own colours (yellow
/// where it has none). Registered as "PointCloudDisplayHandler".
///
/// A frame-based cloud whose frames are not at hand (read from a file, which
/// does not store them) holds points in coordinates nothing places: it is
/// not handled, rather than drawn somewhere it does not belong.
class PointCloudDisplayHandler : public DataDisplayHandler, public SignalReceiver
{
public:
	PointCloudDisplayHandler();
	~PointCloudDisplayHandler() override;

	/// Clouds with at least one point that can be placed in the world.
	bool handlesType(const Data* data) const override;
	/// Whether the cloud's points can be placed: false for a frame-based
	/// cloud that refers to frames it does not have.
	static bool placeable(const PointCloud& cloud);
	/// In 3D views.
	bool canBeShownInView(const Data* data, const GUI::View& view) const override;
	void show(Data* data, GUI::View& view) override;
	void hide(Data* data, GUI::View& view) override;
	void onViewDeleted(GUI::View& view) override;
	QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) override { return nullptr; }

	/// The object that draws the cloud, or null when no 3D view shows it.
	GlPointCloud* object(const Data* data) const;

private:
	struct Entry
	{
		std::unique_ptr<GlPointCloud> object;
		std::vector<GUI::View*> views;
		std::shared_ptr<SignalConnection> deletion;
	};
	void dataDeleted(Data* data);
	void forget(std::map<const Data*, Entry>::iterator it);

	std::map<const Data*, Entry> m_objects;
};

}    // namespace Talvoren
