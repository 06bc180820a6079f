#include "sdk/display/PointCloudDisplayHandler.h"

#include "sdk/display/GlPointCloud.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/lib/PointCloud.h"

#include <algorithm>

namespace Talvoren {

namespace {

GlVolumeView* viewOfCloud(GUI::View& view)
{
	auto* view3d = dynamic_cast<GUI::ImageView3D*>(&view);
	return view3d ? &view3d->volumeView() : nullptr;
}

}    // namespace

PointCloudDisplayHandler::PointCloudDisplayHandler() = default;

PointCloudDisplayHandler::~PointCloudDisplayHandler()
{
	for (auto& [data, entry] : m_objects)
		if (entry.deletion)
			entry.deletion->disconnect();
}

bool PointCloudDisplayHandler::placeable(const PointCloud& cloud)
{
	const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(&cloud);
	if (!frameBased)
		return true;
	const auto& sets = frameBased->sets();
	for (std::uint64_t reference : frameBased->frameReferences())
	{
		const int set = FrameBasedPointCloud::setIndex(reference);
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

bool PointCloudDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
{
	return data && dynamic_cast<const GUI::ImageView3D*>(&view);
}

GlPointCloud* PointCloudDisplayHandler::object(const Data* data) const
{
	auto it = m_objects.find(data);
	return it == m_objects.end() ? nullptr : it->second.object.get();
}

void PointCloudDisplayHandler::show(Data* data, GUI::View& view)
{
	auto* cloud = dynamic_cast<PointCloud*>(data);
	GlVolumeView* volumeView = viewOfCloud(view);
	if (!cloud || !volumeView || !handlesType(cloud))
		return;
	Entry& entry = m_objects[data];
	if (!entry.object)
	{
		entry.object = std::make_unique<GlPointCloud>(cloud, false);
		entry.object->setMaterialMode(2);
		entry.deletion = data->deleted.connect(this, [this](Data* gone) { dataDeleted(gone); });
	}
	// The points may have changed since the cloud was last shown.
	entry.object->pointCloudChanged();
	if (std::find(entry.views.begin(), entry.views.end(), &view) == entry.views.end())
		entry.views.push_back(&view);
	volumeView->addObject(entry.object.get());
}

void PointCloudDisplayHandler::hide(Data* data, GUI::View& view)
{
	auto it = m_objects.find(data);
	GlVolumeView* volumeView = viewOfCloud(view);
	if (it == m_objects.end() || !volumeView)
		return;
	volumeView->removeObject(it->second.object.get());
	std::erase(it->second.views, &view);
	if (it->second.views.empty())
		forget(it);
}

void PointCloudDisplayHandler::onViewDeleted(GUI::View& view)
{
	// The view's parts are gone by now: only forget it.
	for (auto it = m_objects.begin(); it != m_objects.end();)
	{
		std::erase(it->second.views, &view);
		if (it->second.views.empty())
		{
			auto gone = it++;
			forget(gone);
		}
		else
			++it;
	}
}

void PointCloudDisplayHandler::forget(std::map<const Data*, Entry>::iterator it)
{
	if (it->second.deletion)
		it->second.deletion->disconnect();
	m_objects.erase(it);
}

void PointCloudDisplayHandler::dataDeleted(Data* data)
{
	auto it = m_objects.find(data);
	if (it == m_objects.end())
		return;
	for (GUI::View* view : it->second.views)
		if (GlVolumeView* volumeView = viewOfCloud(*view))
			volumeView->removeObject(it->second.object.get());
	m_objects.erase(it);
}

}    // namespace Talvoren
