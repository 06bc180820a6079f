// Depth rulers and fan outlines on the views of the "Sweep Display" panel.
#include "us/display/SweepDisplayDataController.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/Image.h"
#include "us/display/FanPlacement.h"
#include "us/display/GlFanGeometry.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Talvoren::US {

namespace {

UltrasoundSweep* firstSweep(const GUI::View& view)
{
	for (Data* data : view.visibleData())
		if (auto* sweep = dynamic_cast<UltrasoundSweep*>(data))
			return sweep;
	return nullptr;
}

/// Takes every object of the map out of every view of the display, then deletes them.
template <typename Map>
void takeOutOfViews(GUI::DisplayWidgetMulti* widget, Map& objects)
{
	// The views were given raw pointers while the map owns the objects, so the views have to let
	// go before the map is emptied. Without a display there is no view to visit and the objects
	// are simply deleted.
	if (widget)
		for (GUI::View* view : widget->views(GUI::DisplayWidgetMulti::AnyView))
			for (auto& entry : objects)
				view->glView().removeObject(entry.second.get());
	objects.clear();
}

}    // namespace

// Pairs the 2D views that can carry an overlay with the sweep to draw there. The first MPR view of
// each view group is entered with the group's sweep. The second pass walks the 2D views, and what
// a view shows itself takes precedence over the group's sweep.
std::vector<std::pair<GUI::ImageView2D*, UltrasoundSweep*>> SweepDisplayDataController::overlayViews() const
{
	std::vector<std::pair<GUI::ImageView2D*, UltrasoundSweep*>> result;
	GUI::DisplayWidgetMulti* widget = display();
	if (!widget)
		return result;
	for (GUI::ViewGroup* group : widget->viewGroups())
	{
		UltrasoundSweep* sweep = sweepInViewGroup(group);
		const auto mpr = group->mprViews();
		if (sweep && !mpr.empty())
			result.emplace_back(mpr.front(), sweep);
	}
	for (GUI::ImageView2D* view : widget->views2d())
	{
		UltrasoundSweep* sweep = firstSweep(*view);
		if (!sweep)
			continue;
		auto entry = std::find_if(result.begin(), result.end(), [view](const auto& e) { return e.first == view; });
		// A view already entered through its group only has its sweep replaced, so this pass adds
		// no view twice.
		if (entry != result.end())
			entry->second = sweep;
		else
			result.emplace_back(view, sweep);
	}
	return result;
}

GlUltrasoundRuler* SweepDisplayDataController::ruler(const GUI::ImageView2D* view) const
{
	// The map is keyed by non-const pointers; the cast serves the lookup only, and the view is not
	// modified.
	const auto entry = m_rulers.find(const_cast<GUI::ImageView2D*>(view));
	return entry == m_rulers.end() ? nullptr : entry->second.get();
}

GlFanGeometry* SweepDisplayDataController::fanGeometry(const GUI::ImageView2D* view) const
{
	const auto entry = m_fanGeometries.find(const_cast<GUI::ImageView2D*>(view));
	return entry == m_fanGeometries.end() ? nullptr : entry->second.get();
}

void SweepDisplayDataController::createRulers()
{
	for (const auto& [view, sweep] : overlayViews())
	{
		auto ruler = std::make_unique<GlUltrasoundRuler>();
		ruler->setDrawOnRightSide(m_rulerOnRightSide);
		ruler->setSweep(sweep);
		ruler->setRenderOrientationIndicator(true);
		// A new ruler stays hidden until updateRuler or mprViewChanged has checked whether it
		// belongs on the plane shown.
		ruler->setVisible(false);
		// The old ruler must leave the slice view before the map assignment below deletes it, or
		// the view would keep a dangling pointer.
		if (auto old = m_rulers.find(view); old != m_rulers.end())
			view->sliceView().removeObject(old->second.get());
		view->sliceView().addObject(ruler.get());
		m_rulers[view] = std::move(ruler);
	}
}

// Brings each ruler in line with the sweep its view now shows. Visibility is gathered in a local
// flag that later checks can only turn off, and is applied once at the end.
void SweepDisplayDataController::updateRuler()
{
	for (auto& [view, ruler] : m_rulers)
	{
		UltrasoundSweep* sweep = firstSweep(*view);
		if (!sweep)
			continue;
		ruler->setSweep(sweep);
		bool visible = sweep->components().getOrCreate<SweepDisplayOptions>().rulerVisible.value();
		GlSlice& slice = view->sliceView().slice();
		if (visible && slice.isMpr())
			visible = checkMprRulerVisible(sweep, &slice);
		const Image* focus = sweep->img(-1);
		// Placement is redone only for a ruler that is still to be shown and for which
		// compareImageDescriptor returns true. In the other cases the flag stands as decided
		// above.
		if (visible && focus && ruler->compareImageDescriptor(focus->descriptor()))
		{
			const auto* metadata = sweep->components().get<FrameGeometryMetadata>();
			if (!metadata || !metadata->frameGeometry())
				visible = false;
			else
			{
				ruler->updateFromMetaData(sweep->components().get<UltrasoundMetadata>());
				try
				{
					ruler->setImageWithGeometry(focus->descriptor(), sweep->frameGeometry(CoordinateSystem::Image));
				}
				catch (const std::exception& e)
				{
					// A failed placement hides this one ruler and is logged; the loop carries on
					// with the other views.
					Log::logf(Log::Warning, "SweepDisplayDataController", "The depth ruler cannot be placed: {}", e.what());
					visible = false;
				}
			}
		}
		ruler->setVisible(visible);
	}
}

// An MPR slice can lie anywhere, so a ruler fits only when the slice coincides with a sweep plane.
// This needs both the ruler and the MPR link switched on, the sweep visible in some view of the
// display, and a sweep renderer on this slice that confirms the plane. A renderer of another type
// makes the cast null and the answer false.
bool SweepDisplayDataController::checkMprRulerVisible(UltrasoundSweep* sweep, GlSlice* slice) const
{
	if (!sweep || !slice || !display())
		return false;
	const SweepDisplayOptions& options = sweep->components().getOrCreate<SweepDisplayOptions>();
	if (!options.rulerVisible.value() || !options.linkMPR.value())
		return false;
	const auto visible = display()->visibleData(GUI::DisplayWidgetMulti::AnyView);
	if (std::find(visible.begin(), visible.end(), sweep) == visible.end())
		return false;
	const auto* renderer = dynamic_cast<const GlSliceRendererSweep*>(slice->renderer(sweep));
	return renderer && renderer->isOriginalPlane(slice->slice(), sweep->matrix(), nullptr);
}

// A lighter counterpart of updateRuler for a changed MPR slice: it toggles the rulers whose view
// owns this slice and shows the sweep, and does not place them again.
void SweepDisplayDataController::mprViewChanged(UltrasoundSweep* sweep, GlSlice* slice)
{
	if (!sweep || !sweep->components().getOrCreate<SweepDisplayOptions>().rulerVisible.value())
		return;
	for (auto& [view, ruler] : m_rulers)
	{
		const auto& shown = view->visibleData();
		if (&view->sliceView().slice() == slice && std::find(shown.begin(), shown.end(), sweep) != shown.end())
			ruler->setVisible(checkMprRulerVisible(sweep, slice));
	}
}

void SweepDisplayDataController::clearRulers() { takeOutOfViews(display(), m_rulers); }

void SweepDisplayDataController::createFanGeometries()
{
	for (const auto& [view, sweep] : overlayViews())
	{
		if (sweep->empty())
			continue;
		std::unique_ptr<GlFanGeometry> fan;
		// The new outline is built before the old one is touched, so a geometry that throws leaves
		// the view with the outline it had.
		try
		{
			fan = std::make_unique<GlFanGeometry>(sweep->frameGeometry());
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, "SweepDisplayDataController", "The fan outline cannot be drawn: {}", e.what());
			continue;
		}
		if (auto old = m_fanGeometries.find(view); old != m_fanGeometries.end())
			view->sliceView().removeObject(old->second.get());
		view->sliceView().addObject(fan.get());
		fan->setVisible(false);
		updateFanStyle(fan.get());
		m_fanGeometries[view] = std::move(fan);
	}
}

// Renews the pose of each fan, and its points only on request, which spares the geometry work when
// just the frame has changed. If the geometry throws, the fan keeps its old points but still moves
// to the new pose.
void SweepDisplayDataController::updateFanGeometry(bool updatePoints)
{
	for (auto& [view, fan] : m_fanGeometries)
	{
		UltrasoundSweep* sweep = firstSweep(*view);
		if (!sweep || sweep->empty())
		{
			fan->setVisible(false);
			continue;
		}
		if (updatePoints)
		{
			try
			{
				fan->updatePoints(sweep->frameGeometry());
			}
			catch (const std::exception& e)
			{
				Log::logf(Log::Warning, "SweepDisplayDataController", "The fan outline keeps its shape: {}", e.what());
			}
		}
		fan->setMatrix(FanPlacement::pose(*sweep));
	}
	// Visibility also depends on the blending, so it is settled here for the fans just updated.
	onBlendFactorChanged();
}

void SweepDisplayDataController::onBlendFactorChanged()
{
	const auto overlays = overlayViews();
	for (auto& [view, fan] : m_fanGeometries)
	{
		const auto entry = std::find_if(overlays.begin(), overlays.end(), [v = view](const auto& e) { return e.first == v; });
		if (entry == overlays.end())
			continue;
		UltrasoundSweep* sweep = entry->second;
		if (!sweep->components().getOrCreate<SweepDisplayOptions>().linkMPR.value())
			continue;
		const auto& shown = view->visibleData();
		bool visible = false;
		if (shown.size() > 1)
		{
			// The factor is turned round when the sweep is not the front entry. With a factor of
			// 0.05 and the sweep second, b becomes 0.95, which exceeds 0.9, and the fan is shown;
			// with the sweep in front, b stays 0.05 and the fan is hidden.
			double b = view->blendFactor();
			if (shown.front() != sweep)
				b = 1.0 - b;
			visible = b > 0.9;
		}
		fan->setVisible(visible);
	}
}

void SweepDisplayDataController::setFanStyle(const Eigen::Vector4d& color, float lineWidth)
{
	// The style is kept as well as applied, because createFanGeometries styles later outlines from
	// these members.
	m_fanColor = color;
	m_fanLineWidth = lineWidth;
	for (auto& entry : m_fanGeometries)
		updateFanStyle(entry.second.get());
}

void SweepDisplayDataController::updateFanStyle(GlFanGeometry* fan) const
{
	if (!fan)
		return;
	// The fourth component travels separately: (1, 0, 0, 0.5) sets the colour (1, 0, 0) and the
	// alpha 0.5.
	fan->setColor(m_fanColor.head<3>());
	fan->setAlpha(m_fanColor[3]);
	fan->setLineWidth(m_fanLineWidth);
}

void SweepDisplayDataController::clearFanGeometries() { takeOutOfViews(display(), m_fanGeometries); }

}    // namespace Talvoren::US
