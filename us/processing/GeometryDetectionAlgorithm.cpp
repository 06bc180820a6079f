/*
 * Runs the fan detection on frames copied out of an image set and can hand the result to the
 * sweep. compute() picks the frames through chosenFrames(), stores copies in m_frames, flipped
 * unless the set is top-down, and calls computeImpl(). A detected geometry is cloned for the
 * sweep, and a wanted fan mask is built from that clone before the sweep changes. A signal from
 * the set's selection can start the same run through selectionChanged().
 */
#include "us/processing/GeometryDetectionAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/GeometryDetection.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Talvoren::US {

GeometryDetectionAlgorithm::GeometryDetectionAlgorithm(SharedImageSet* images)
	: BaseGeometryDetectionAlgorithm(std::make_unique<GeometryDetection>())
	, m_input(images)
{
	configureDefaults();
	useSelection.setDescription("detect from the selected frames, and again when the focus moves far enough");
	applyGeometry.setDescription("give the sweep the detected fan");
	// Without a set nothing is connected, and compute() ends with status Error.
	if (m_input)
		m_input->selectionChanged.connect(this, &GeometryDetectionAlgorithm::selectionChanged);
}

GeometryDetectionAlgorithm::~GeometryDetectionAlgorithm()
{
	disconnectAll();
}

bool GeometryDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage(Data::ImageSet, Data::Ultrasound);
	if (!set)
		return false;
	const auto image = set->getShared(-1);
	if (!image || image->type() != UByte)
		return false;
	// Without an output pointer the call is just a test; otherwise the caller receives an object
	// made with new.
	if (algorithm)
		*algorithm = new GeometryDetectionAlgorithm(set);
	return true;
}

void GeometryDetectionAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	Configurable::configuration(p);
	detector().configuration(p);
}

void GeometryDetectionAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	Configurable::configure(p);
	// Kept from before the detector reads p, so that a radius ruled out by the frame size can be
	// put back; other settings taken from p stay.
	const int radius = detector().closeRadius;
	detector().configure(p);
	// The bound depends on the frames, so it is known here and not to the detector's parameter.
	const MemImage* frame = m_input && !m_input->empty() ? m_input->mem(0) : nullptr;
	if (frame && detector().closeRadius != radius)
		if (const std::string why = GeometryDetection::closeRadiusProblem(detector().closeRadius, frame->width(), frame->height()); !why.empty())
		{
			SettingRefusals::refuse("GeometryDetection", "closeRadius", std::to_string(detector().closeRadius.value()), why);
			detector().closeRadius = radius;
		}
}

bool GeometryDetectionAlgorithm::topDown() const
{
	return m_input && m_input->properties().param<bool>("topDown", false);
}

std::vector<int> GeometryDetectionAlgorithm::chosenFrames() const
{
	const int count = m_input->size();
	// A lone image is used whatever the selection or focus says.
	if (count == 1)
		return {0};
	std::vector<int> chosen;
	Selection selection = m_input->selection();
	const int limit = numFramesLimit;
	if (!useSelection)
	{
		// Takes up to the limit from the focus on, clipped to the set: with 10 frames, focus 8 and
		// a limit of 5, frames 8 and 9.
		const int f = selection.focus();
		for (int i = std::max(f, 0); i < std::min(count, f + std::max(limit, 0)); ++i)
			chosen.push_back(i);
		return chosen;
	}
	// A set without a selection counts as all selected, as everywhere else in
	// the plug-in (a file read from disk or a freshly grabbed clip has none).
	if (selection.isNone())
		selection.setAll(count);
	// Each pass widens the step by one until few enough frames remain.
	while (limit >= 2 && selection.size() > limit)
		selection.setFirstLastSkip(selection.firstSelected(), selection.range() - 1, selection.skip() + 1);
	for (int i = 0; i < count; ++i)
		if (selection.isSelected(i, Selection::EmptyIsNone))
			chosen.push_back(i);
	return chosen;
}

void GeometryDetectionAlgorithm::compute()
{
	// Set first so that the early returns below leave a failed status.
	setStatus(Error);
	if (!m_input || m_input->empty())
		return;
	m_frames.clear();
	for (int i : chosenFrames())
	{
		const auto* frame = dynamic_cast<const TypedImage<unsigned char>*>(m_input->mem(i));
		if (!frame)
			continue;
		// The flip works in place, so it needs a copy to leave the set's own pixels alone.
		auto copy = std::make_unique<TypedImage<unsigned char>>(*frame);
		if (!topDown())
			ImageProcessing::computeFlipped(*copy, 1);
		m_frames.push_back(std::move(copy));
	}
	if (!topDown())
		Log::log(Log::Diagnostic, "", "Temporarily flipping image");
	const bool detected = computeImpl();

	auto* sweep = dynamic_cast<UltrasoundSweep*>(m_input);
	if (detected && applyGeometry && sweep && sweep->size() > 0)
	{
		std::unique_ptr<FrameGeometry> g = geometry()->clone();
		g->setImgDesc(sweep->get(-1)->descriptor());
		std::shared_ptr<FanMask> fan;
		if (maskParameter)
		{
			try
			{
				// Made before the sweep is touched: if this throws, the sweep keeps its geometry
				// and masks, and the status stays Error.
				fan = fanMask(*g);
			}
			catch (const std::exception& e)
			{
				Log::logf(Log::Error, "GeometryDetection", "The fan mask of the detected geometry cannot be made: {}", e.what());
				outputChanged.emitSignal();
				return;
			}
		}
		sweep->setFrameGeometry(std::move(g));
		if (fan)
			for (int i = 0; i < sweep->size(); ++i)
				sweep->setMask(fan, i);
	}
	// A run that found no fan is a failure: the sweep keeps what it had.
	setStatus(detected ? Success : Error);
	// Sent after the status is set, so receivers can read it, and for a failed detection too.
	outputChanged.emitSignal();
}

void GeometryDetectionAlgorithm::selectionChanged()
{
	// With a limit of 5, a focus of 4 or more recomputes.
	if (useSelection && m_input && m_input->focus() >= numFramesLimit - 1)
		compute();
}

}    // namespace Talvoren::US
