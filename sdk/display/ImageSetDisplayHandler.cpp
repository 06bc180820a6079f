/*
 * Shows image sets in views and takes them out again. In a 3D view a set becomes one GL object, a
 * ray-cast volume or a textured plane, kept in m_objects3d together with the views that show it;
 * in a slice view it is only an entry in the slice's list of data and options. The 3D object is
 * made by the first show() and lives until its last view is gone, through hide() or
 * onViewDeleted(), or until the data is deleted. It is taken out of living views before it is
 * destroyed, since they hold plain pointers to it.
 */
#include "sdk/display/ImageSetDisplayHandler.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/GlVolumeRenderer.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Talvoren {

namespace {

/// The focus frame of a set of 2D frames as a textured plane at its pose:
/// a slice of its own (not one of the view's, so never the clip slice) that
/// follows the focus frame at every draw.
class FramePlane : public GlObject
{
public:
	explicit FramePlane(SharedImageSet& set)
	    : m_set(set)
	{
		// The slice keeps the address of the set and of its own 2D options, so the plane must not
		// be drawn after the set is gone; dataDeleted() removes it in time.
		m_slice.setData({{&set, &LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(set)}});
	}

	std::string typeName() const override { return "FramePlane"; }

	Geometry::AlignedBox bounds() const override
	{
		Geometry::AlignedBox box;
		if (m_set.empty())
			return box;
		const Eigen::Vector3d half = 0.5 * m_set.img(-1)->descriptor().extent();
		const Eigen::Matrix4d pose = m_set.matrix(-1);
		// A frame is flat, so four corners at z = 0 are enough; the two bits of i choose the signs
		// of x and y.
		for (int i = 0; i < 4; ++i)
			box.addPoint((pose * Eigen::Vector4d((i & 1) ? half.x() : -half.x(), (i & 2) ? half.y() : -half.y(), 0.0, 1.0)).head<3>());
		return box;
	}

	void draw(const GlView& view) override
	{
		if (m_set.empty())
			return;
		const Eigen::Vector3d extent = m_set.img(-1)->descriptor().extent();
		const Slice frame(m_set.matrix(-1), 0.5 * extent.x(), 0.5 * extent.y());
		if (frame != m_slice.slice())
			m_slice.setSlice(frame);
		m_slice.draw(view);
	}

private:
	SharedImageSet& m_set;
	GlSlice m_slice;
};

// Null for every other kind of view, which sends show() and hide() down their slice branch.
GlVolumeView* volumeViewOf(GUI::View& view)
{
	auto* view3d = dynamic_cast<GUI::ImageView3D*>(&view);
	return view3d ? &view3d->volumeView() : nullptr;
}

}    // namespace

ImageSetDisplayHandler::ImageSetDisplayHandler() = default;

ImageSetDisplayHandler::~ImageSetDisplayHandler()
{
	// The connected functions capture this handler and must not be called after it is gone.
	for (auto& [data, entry] : m_objects3d)
		if (entry.deletion)
			entry.deletion->disconnect();
}

bool ImageSetDisplayHandler::handlesType(const Data* data) const
{
	const auto* set = dynamic_cast<const SharedImageSet*>(data);
	return set && !set->empty();
}

bool ImageSetDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
{
	// Looks only at the kind of view; whether the data is a filled image set is left to
	// handlesType() and show().
	return data && (dynamic_cast<const GUI::SliceView*>(&view) || dynamic_cast<const GUI::ImageView3D*>(&view));
}

GlObject* ImageSetDisplayHandler::object3d(const Data* data) const
{
	auto it = m_objects3d.find(data);
	return it == m_objects3d.end() ? nullptr : it->second.object.get();
}

void ImageSetDisplayHandler::show(Data* data, GUI::View& view)
{
	if (GlVolumeView* volumeView = volumeViewOf(view))
	{
		auto* set = dynamic_cast<SharedImageSet*>(data);
		if (!set || set->empty())
			return;
		// One entry per data object, so several 3D views share the same GL object.
		Entry3d& entry = m_objects3d[data];
		if (!entry.object)
		{
			// Decided once, when the object is made: 512 x 512 x 40 is ray cast, 512 x 512 x 1
			// becomes a plane. A later change of the focus image does not switch the kind until
			// the set was hidden everywhere.
			if (set->img(-1)->descriptor().slices() > 1)
				entry.object = std::make_unique<GlVolumeRenderer>(set);
			else
				entry.object = std::make_unique<FramePlane>(*set);
			entry.deletion = data->deleted.connect(this, [this](Data* gone) { dataDeleted(gone); });
		}
		if (std::find(entry.views.begin(), entry.views.end(), &view) == entry.views.end())
			entry.views.push_back(&view);
		volumeView->addObject(entry.object.get());
		return;
	}
	auto* sliceView = dynamic_cast<GUI::SliceView*>(&view);
	if (!data || !sliceView)
		return;
	GlSlice& slice = sliceView->sliceView().slice();
	auto pairs = slice.data();
	// Showing the same data twice must not list it twice, as the slice would then draw it over
	// itself.
	if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == data; }))
		return;
	auto* imageView = dynamic_cast<GUI::ImageView2D*>(&view);
	// An ImageView2D supplies options of its own for the data; other slice views use those
	// attached to the data and so share them.
	DisplayOptions2d* options = imageView ? &imageView->displayOptions(data) : &LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*data);
	pairs.emplace_back(data, options);
	slice.setData(pairs);
}

void ImageSetDisplayHandler::hide(Data* data, GUI::View& view)
{
	if (GlVolumeView* volumeView = volumeViewOf(view))
	{
		auto it = m_objects3d.find(data);
		if (it == m_objects3d.end())
			return;
		// Before the erase below, which destroys the object when this was its last view.
		volumeView->removeObject(it->second.object.get());
		std::erase(it->second.views, &view);
		if (it->second.views.empty())
		{
			// With the entry gone there is nothing left to clean up when the data is deleted, and
			// a later show() connects anew.
			if (it->second.deletion)
				it->second.deletion->disconnect();
			m_objects3d.erase(it);
		}
		return;
	}
	auto* sliceView = dynamic_cast<GUI::SliceView*>(&view);
	if (!sliceView)
		return;
	GlSlice& slice = sliceView->sliceView().slice();
	auto pairs = slice.data();
	if (std::erase_if(pairs, [&](const auto& p) { return p.first == data; }) > 0)
		slice.setData(pairs);
}

void ImageSetDisplayHandler::onViewDeleted(GUI::View& view)
{
	// The view's parts are gone by now: only forget it.
	for (auto it = m_objects3d.begin(); it != m_objects3d.end();)
	{
		// Compares addresses only and never looks into the view, which is already being torn down.
		std::erase(it->second.views, &view);
		if (!it->second.views.empty())
		{
			++it;
			continue;
		}
		if (it->second.deletion)
			it->second.deletion->disconnect();
		// Erasing invalidates the iterator, so the loop goes on from the one returned and advances
		// itself only for entries that stay.
		it = m_objects3d.erase(it);
	}
}

void ImageSetDisplayHandler::dataDeleted(Data* data)
{
	auto it = m_objects3d.find(data);
	if (it == m_objects3d.end())
		return;
	// These views are dereferenced, which holds because onViewDeleted() has struck out the ones
	// that are gone.
	for (GUI::View* view : it->second.views)
		if (GlVolumeView* volumeView = volumeViewOf(*view))
			volumeView->removeObject(it->second.object.get());
	m_objects3d.erase(it);
}

}    // namespace Talvoren
