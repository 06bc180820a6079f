#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/DataDisplayHandler.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/lib/Data.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace Talvoren {

/// A display handler that draws each data item in 3D views (`ImageView3D`)
/// by one object of type `Object`, shared by every 3D view that shows it.
/// It keeps the objects, the views that show each, and forgets an object
/// when its data is deleted or no view shows it any more; the handler of a
/// data kind makes and styles the object in its `show`, through `shownIn`.
template <class Object>
class ObjectDisplayHandler3D : public DataDisplayHandler, public SignalReceiver
{
public:
	~ObjectDisplayHandler3D() override
	{
		for (auto& [data, entry] : m_objects)
			if (entry.deletion)
				entry.deletion->disconnect();
	}

	/// In 3D views.
	bool canBeShownInView(const Data* data, const GUI::View& view) const override
	{
		return data && dynamic_cast<const GUI::ImageView3D*>(&view);
	}

	void hide(Data* data, GUI::View& view) override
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

	void onViewDeleted(GUI::View& view) override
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

	QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) override { return nullptr; }

	/// The object that draws the data, or null when no 3D view shows it.
	Object* object(const Data* data) const
	{
		auto it = m_objects.find(data);
		return it == m_objects.end() ? nullptr : it->second.object.get();
	}

protected:
	static GlVolumeView* volumeViewOf(GUI::View& view)
	{
		auto* view3d = dynamic_cast<GUI::ImageView3D*>(&view);
		return view3d ? &view3d->volumeView() : nullptr;
	}

	/// The data's object, made by `make()` on its first show, added to the
	/// 3D view `view` (null when `view` is no 3D view). The caller styles it.
	template <class Make>
	Object* shownIn(Data* data, GUI::View& view, Make&& make)
	{
		GlVolumeView* volumeView = volumeViewOf(view);
		if (!volumeView)
			return nullptr;
		Entry& entry = m_objects[data];
		if (!entry.object)
		{
			entry.object = make();
			entry.deletion = data->deleted.connect(this, [this](Data* gone) { dataDeleted(gone); });
		}
		if (std::find(entry.views.begin(), entry.views.end(), &view) == entry.views.end())
			entry.views.push_back(&view);
		volumeView->addObject(entry.object.get());
		return entry.object.get();
	}

private:
	struct Entry
	{
		std::unique_ptr<Object> object;
		std::vector<GUI::View*> views;
		std::shared_ptr<SignalConnection> deletion;
	};

	void forget(typename std::map<const Data*, Entry>::iterator it)
	{
		if (it->second.deletion)
			it->second.deletion->disconnect();
		m_objects.erase(it);
	}

	void dataDeleted(Data* data)
	{
		auto it = m_objects.find(data);
		if (it == m_objects.end())
			return;
		for (GUI::View* view : it->second.views)
			if (GlVolumeView* volumeView = volumeViewOf(*view))
				volumeView->removeObject(it->second.object.get());
		m_objects.erase(it);
	}

	std::map<const Data*, Entry> m_objects;
};

}    // namespace Talvoren
