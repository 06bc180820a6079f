#include "sdk/display/MeshDisplayHandler.h"

#include "sdk/display/GlMesh.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshDisplayOptions.h"

#include <algorithm>

namespace Talvoren {

namespace {

GlVolumeView* volumeViewOf(GUI::View& view)
{
	auto* view3d = dynamic_cast<GUI::ImageView3D*>(&view);
	return view3d ? &view3d->volumeView() : nullptr;
}

}    // namespace

MeshDisplayHandler::MeshDisplayHandler() = default;

MeshDisplayHandler::~MeshDisplayHandler()
{
	for (auto& [data, entry] : m_objects)
		if (entry.deletion)
			entry.deletion->disconnect();
}

bool MeshDisplayHandler::handlesType(const Data* data) const
{
	const auto* mesh = dynamic_cast<const Mesh*>(data);
	return mesh && mesh->numberOfFaces() > 0;
}

bool MeshDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
{
	return data && dynamic_cast<const GUI::ImageView3D*>(&view);
}

GlMesh* MeshDisplayHandler::object(const Data* data) const
{
	auto it = m_objects.find(data);
	return it == m_objects.end() ? nullptr : it->second.object.get();
}

void MeshDisplayHandler::show(Data* data, GUI::View& view)
{
	auto* mesh = dynamic_cast<Mesh*>(data);
	GlVolumeView* volumeView = volumeViewOf(view);
	if (!mesh || !volumeView)
		return;
	Entry& entry = m_objects[data];
	if (!entry.object)
	{
		entry.object = std::make_unique<GlMesh>();
		entry.object->setMesh(mesh);
		entry.deletion = data->deleted.connect(this, [this](Data* gone) { dataDeleted(gone); });
	}
	const auto& options = mesh->components().getOrCreate<MeshDisplayOptions>();
	entry.object->setUseFaceNormals(options.useFaceNormals());
	entry.object->setColor(options.color());
	entry.object->setAlpha(options.alpha());
	if (std::find(entry.views.begin(), entry.views.end(), &view) == entry.views.end())
		entry.views.push_back(&view);
	volumeView->addObject(entry.object.get());
}

void MeshDisplayHandler::hide(Data* data, GUI::View& view)
{
	auto it = m_objects.find(data);
	GlVolumeView* volumeView = volumeViewOf(view);
	if (it == m_objects.end() || !volumeView)
		return;
	volumeView->removeObject(it->second.object.get());
	std::erase(it->second.views, &view);
	if (it->second.views.empty())
		forget(it);
}

void MeshDisplayHandler::onViewDeleted(GUI::View& view)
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

void MeshDisplayHandler::forget(std::map<const Data*, Entry>::iterator it)
{
	if (it->second.deletion)
		it->second.deletion->disconnect();
	m_objects.erase(it);
}

void MeshDisplayHandler::dataDeleted(Data* data)
{
	auto it = m_objects.find(data);
	if (it == m_objects.end())
		return;
	for (GUI::View* view : it->second.views)
		if (GlVolumeView* volumeView = volumeViewOf(*view))
			volumeView->removeObject(it->second.object.get());
	m_objects.erase(it);
}

}    // namespace Talvoren
