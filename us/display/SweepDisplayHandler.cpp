/*
 * Shows ultrasound sweeps by editing two kinds of scene: the data pairs of a slice for 2D and
 * slice views, and the object list of a volume view for 3D. Each sweep gets one entry in m_entries
 * at its first show, recording the views served and, once a 3D view asks for it, the shared
 * renderer. hide, the options widget and the teardown work from that record, so a pair that was
 * already in a slice before show is left alone. Volume views are given a plain pointer to a
 * renderer the entry owns, so it is withdrawn from them before the entry goes.
 */
#include "us/display/SweepDisplayHandler.h"

#include "sdk/core/Log.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/GlVolumeView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DisplayOptions2dWidget.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "us/display/GlSweep3D.h"
#include "us/display/SweepDisplayOptions3dWidget.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Talvoren::US {

namespace {

constexpr const char* kSweepDisplayHandlerCategory = "US.SweepDisplayHandler";

GlVolumeView* volumeViewOf(GUI::View& view) { return dynamic_cast<GlVolumeView*>(&view.glView()); }

bool contains(const std::vector<GlSlice::DataPair>& pairs, const Data* data)
{
	return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == data; });
}

/// Takes the data's pairs out of the slice; whether any were there.
bool removeFrom(GlSlice& slice, const Data* data)
{
	// Edits a copy and writes it back only when something was erased, so a slice without the data
	// gets no setData call.
	auto pairs = slice.data();
	if (std::erase_if(pairs, [&](const auto& p) { return p.first == data; }) == 0)
		return false;
	slice.setData(pairs);
	return true;
}

}    // namespace

SweepDisplayHandler::SweepDisplayHandler() = default;

SweepDisplayHandler::~SweepDisplayHandler()
{
	// The deletion signals are cut and the renderers withdrawn while the entries still exist; the
	// renderers are freed afterwards, when the map itself is destroyed.
	for (auto& [data, entry] : m_entries)
	{
		if (entry.deletion)
			entry.deletion->disconnect();
		removeFromViews(entry);
	}
}

bool SweepDisplayHandler::handlesType(const Data* data) const
{
	// A null pointer stays null through the cast, so null data is refused here together with data
	// of other types.
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data);
	if (!sweep || sweep->empty())
		return false;
	if (sweep->kind() == Data::VolumeSet)
	{
		Log::log(Log::Warning, kSweepDisplayHandlerCategory, "SweepDisplayHandler does not handle volumetric sweep containers (VOLUMESET).");
		return false;
	}
	return true;
}

bool SweepDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
{
	if (!data)
		return false;
	return dynamic_cast<const GUI::SliceView*>(&view) || dynamic_cast<const GlVolumeView*>(&view.glView());
}

void SweepDisplayHandler::show(Data* data, GUI::View& view)
{
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data);
	if (!sweep)
		return;
	auto it = m_entries.find(data);
	if (it == m_entries.end())
	{
		// Connected once, when the entry is made, so repeated shows do not stack up handlers. The
		// signal ends in onSweepDeleted, which drops the entry.
		it = m_entries.emplace(data, Entry{}).first;
		it->second.deletion = data->deleted.connect(this, [this](Data* gone) { onSweepDeleted(gone); });
	}
	Entry& entry = it->second;
	// Without this check a second show would add the same renderer to a volume view again.
	if (entry.views.count(&view))
		return;

	if (auto* view2d = dynamic_cast<GUI::ImageView2D*>(&view))
	{
		GlSlice& slice = view2d->sliceView().slice();
		auto pairs = slice.data();
		if (!contains(pairs, data))
		{
			// The 2D view supplies its own display options for the data, whereas the slice view
			// branch below takes the options component stored with the data itself.
			pairs.emplace_back(data, &view2d->displayOptions(data));
			slice.setData(pairs);
			entry.views.insert(&view);
		}
	}
	if (auto* sliceView = dynamic_cast<GUI::SliceView*>(&view))
	{
		GlSlice& slice = sliceView->sliceView().slice();
		auto pairs = slice.data();
		// Also holds when the block above has just added the pair, which keeps it from being added
		// twice.
		if (contains(pairs, data))
			return;
		pairs.emplace_back(data, &LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*data));
		slice.setData(pairs);
		entry.views.insert(&view);
		return;
	}
	GlVolumeView* volumeView = volumeViewOf(view);
	if (!volumeView)
		return;
	if (!entry.renderer)
	{
		entry.renderer = std::make_unique<GlSweep3D>();
		entry.renderer->setSweeps({sweep});
	}
	volumeView->addObject(entry.renderer.get());
	entry.views.insert(&view);
	if (sweep->selection().selectedIndices().empty())
		Log::log(Log::Warning, kSweepDisplayHandlerCategory,
		         "Sweep '" + sweep->name() + "' was added to a 3D view but will not be visible due to an empty Selection.");
}

void SweepDisplayHandler::hide(Data* data, GUI::View& view)
{
	auto it = m_entries.find(data);
	if (it == m_entries.end() || !it->second.views.count(&view))
		return;
	Entry& entry = it->second;
	if (auto* view2d = dynamic_cast<GUI::ImageView2D*>(&view))
		if (removeFrom(view2d->sliceView().slice(), data))
			entry.views.erase(&view);
	if (auto* sliceView = dynamic_cast<GUI::SliceView*>(&view))
	{
		if (removeFrom(sliceView->sliceView().slice(), data))
			entry.views.erase(&view);
		return;
	}
	if (GlVolumeView* volumeView = volumeViewOf(view))
	{
		volumeView->removeObject(entry.renderer.get());
		entry.views.erase(&view);
	}
}

void SweepDisplayHandler::onViewDeleted(GUI::View& view)
{
	// removeFromViews dereferences the recorded pointers, so a view has to be reported here before
	// it is gone, or they would dangle.
	for (auto& [data, entry] : m_entries)
		entry.views.erase(&view);
}

void SweepDisplayHandler::removeFromViews(Entry& entry)
{
	if (!entry.renderer)
		return;
	for (GUI::View* view : entry.views)
		if (GlVolumeView* volumeView = volumeViewOf(*view))
			volumeView->removeObject(entry.renderer.get());
}

void SweepDisplayHandler::onSweepDeleted(const Data* data)
{
	// The pointer serves only as a key here; the sweep behind it is not accessed.
	auto it = m_entries.find(data);
	if (it == m_entries.end())
		return;
	// The views must not keep drawing a renderer of a sweep that is gone.
	removeFromViews(it->second);
	m_entries.erase(it);
}

QWidget* SweepDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view)
{
	auto it = m_entries.find(data);
	if (it == m_entries.end() || !it->second.views.count(&view))
		return nullptr;
	if (auto* view2d = dynamic_cast<GUI::ImageView2D*>(&view))
		return new DisplayOptions2dWidget(&view2d->displayOptions(data), &display, nullptr);
	if (volumeViewOf(view))
		if (auto* sweep = dynamic_cast<UltrasoundSweep*>(data))
			return new SweepDisplayOptions3dWidget(*sweep, display);
	return nullptr;
}

GlSweep3D* SweepDisplayHandler::renderer3d(const Data* data) const
{
	auto it = m_entries.find(data);
	return it == m_entries.end() ? nullptr : it->second.renderer.get();
}

std::set<GUI::View*> SweepDisplayHandler::views(const Data* data) const
{
	auto it = m_entries.find(data);
	return it == m_entries.end() ? std::set<GUI::View*>{} : it->second.views;
}

}    // namespace Talvoren::US
