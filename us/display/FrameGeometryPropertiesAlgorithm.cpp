/*
 * Changes the fan geometry and the pixels of image sets in place. configure works in two passes:
 * it builds and checks one geometry per set, then hands them out, so a fan that fails a check
 * leaves the sets as they were and its reason in m_refusal. compute looks at that reason first and
 * otherwise runs applyFan with the stored type, which sends each set to the toggle, crop or
 * blanking step. Those steps rely on applyFan having checked that the set has frames and a
 * geometry. Status starts as Success, and a failing set overwrites it without stopping the others.
 */
#include "us/display/FrameGeometryPropertiesAlgorithm.h"

#include "sdk/core/SettingRefusals.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySettingMeanings.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Talvoren::US {

namespace {

// Null both for a set without the component and for a component that holds no geometry yet.
const FrameGeometry* geometryOf(const SharedImageSet& set)
{
	const auto* component = set.components().get<FrameGeometryMetadata>();
	return component ? component->frameGeometry() : nullptr;
}

std::string describe(const SharedImageSet& set)
{
	return set.name().empty() ? std::string("an unnamed image set") : "\"" + set.name() + "\"";
}

/// Frames keep their values where the mask is 0 already blanked; inside the
/// fan a 0 would read as "outside" to everything that looks for the fan by
/// value, so it becomes 1.
void raiseInsideZeros(SharedImageSet& set, const MemImage& mask)
{
	for (int i = 0; i < set.size(); ++i)
	{
		SharedImage* frame = set.get(i);
		MemImage* pixels = frame ? frame->mem() : nullptr;
		// The mask was made for one frame, so a frame of another size cannot be matched to it
		// pixel by pixel and is left alone.
		if (!pixels || pixels->width() != mask.width() || pixels->height() != mask.height())
			continue;
		bool changed = false;
		for (int z = 0; z < pixels->slices(); ++z)
		{
			// A mask with as many slices as the frame is read slice by slice; otherwise its slice
			// 0 serves all of them, so a 1-slice mask covers a 3-slice frame.
			const int mz = mask.slices() == pixels->slices() ? z : 0;
			for (int y = 0; y < pixels->height(); ++y)
				for (int x = 0; x < pixels->width(); ++x)
				{
					if (mask.valueAsDouble(x, y, mz) == 0.0)
						continue;
					// Channels are raised one by one: an inside pixel of (0, 7, 0) becomes (1, 7,
					// 1).
					for (int c = 0; c < pixels->channels(); ++c)
						if (pixels->valueAsDouble(x, y, z, c) == 0.0)
						{
							pixels->setValueFromDouble(1.0, x, y, z, c);
							changed = true;
						}
				}
		}
		if (changed)
			frame->setDirtyMem();
	}
}

}    // namespace

// The component is required here but its geometry is not; applyFan tests for that later. Because
// an empty list throws, configuration can call m_images.front() unchecked.
FrameGeometryPropertiesAlgorithm::FrameGeometryPropertiesAlgorithm(std::vector<SharedImageSet*> images)
    : m_images(std::move(images))
{
	if (m_images.empty())
		throw std::runtime_error("List of images for frame geometry properties is empty");
	for (const SharedImageSet* set : m_images)
		if (!set || !set->components().get<FrameGeometryMetadata>())
			throw std::runtime_error("Input image for FrameGeometryPropertiesAlgorithm has no frame geometry");
	setSettingDescription("topDown", "the frames show the probe at their top (off: at their bottom)");
	setSettingDescription("applyFan", "0 nothing, 1 toggle the fan mask, 2 crop the frames to the fan, 3 set the outside of the fan to 0");
	setSettingRange("applyFan", fmt::format("between {} and {}", int(Nothing), int(BlankOutsideFan)));
}

FrameGeometryPropertiesAlgorithm::~FrameGeometryPropertiesAlgorithm() = default;

bool FrameGeometryPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	std::vector<SharedImageSet*> sets = imageSetsWithFrameGeometry(data);
	if (sets.empty())
		return false;
	// A null pointer only asks whether the data fits. Otherwise the caller receives a raw pointer
	// and takes over the new object.
	if (algorithm)
		*algorithm = new FrameGeometryPropertiesAlgorithm(std::move(sets));
	return true;
}

void FrameGeometryPropertiesAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	const std::optional<bool> topDown = p->paramValue<bool>("topDown");
	const Properties* legacy = p->subProperties("Geometry");
	const Properties* current = p->subProperties("frameGeometry");
	const bool amend = !legacy && current && current->holdsValues();
	// Each set's fan with the keys given: those not given keep the set's own
	// values. A fan that cannot belong to the frames is refused before any
	// set changes.
	// Whether the fan is to be applied as a mask: a fan that covers no pixel is refused then.
	FanMode mode = type.value();
	// An applyFan value outside 0 to 3 does not count here, so the check falls back on the mode
	// already in type; the bad value is reported at the end of configure.
	if (const std::optional<int> given = p->paramValue<int>("applyFan"); given && *given >= Nothing && *given <= BlankOutsideFan)
		mode = static_cast<FanMode>(*given);
	const bool masks = mode == BlankOutsideFan;
	std::vector<std::unique_ptr<FrameGeometry>> geometries;
	// Cleared on each configuration with properties, so an accepted one lets compute run again
	// after a refusal.
	m_refusal.clear();
	for (const SharedImageSet* set : m_images)
	{
		// Without a frame there is nothing to compare the fan with, so both checks below are
		// skipped for an empty set.
		const Image* image = set->size() > 0 ? set->img(-1) : nullptr;
		std::unique_ptr<FrameGeometry> geometry;
		if (legacy)
			geometry = FrameGeometryUtils::fromUltrasoundGeometryProperties(*legacy, image ? image->descriptor() : ImageDescriptor());
		else if (amend)
		{
			geometry = FrameGeometryMetadata::amendedGeometry(geometryOf(*set), *current);
			// The fan lives in the pixel grid of the set's own frames.
			if (geometry && image && image->descriptor() != geometry->imgDesc())
				geometry->setImgDesc(image->descriptor());
		}
		if (std::string why; geometry && image && !SweepCroppingAlgorithm::isFanWithinReach(*geometry, &why))
		{
			m_refusal = fmt::format("the frame geometry does not fit the frames of {}: {}", describe(*set), why);
			Log::logf(Log::Error, "", "Frame geometry properties are not changed: {}.", m_refusal);
			return;
		}
		// A fan beside the frames (its pixel numbers read as millimetres,
		// say) would mask every pixel away.
		if (geometry && image && masks && !SweepCroppingAlgorithm::fanCoversAPixel(*geometry))
		{
			m_refusal = fmt::format("the frame geometry lies outside the frames of {} and covers none of their pixels, so applyFan={} would "
			                        "set every pixel to 0; give the fan's values in the unit its coordinateSystem names",
			                        describe(*set), static_cast<int>(mode));
			SettingRefusals::refuse("FrameGeometryProperties", "applyFan", std::to_string(static_cast<int>(mode)), m_refusal);
			return;
		}
		// A null entry is pushed too: it keeps the indices in step with m_images and means that
		// this set's geometry stays.
		geometries.push_back(std::move(geometry));
	}
	for (size_t i = 0; i < m_images.size(); ++i)
	{
		SharedImageSet* set = m_images[i];
		if (topDown)
		{
			set->properties().setParam("topDown", *topDown);
			if (Properties* meta = set->properties().subProperties("MetaData"))
				meta->setParam("topDown", *topDown);
		}
		if (geometries[i])
			set->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(geometries[i]));
	}
	// A bad number is refused alone: with applyFan=5, type keeps its mode while the flag and
	// geometries above are already in place.
	if (const std::optional<int> mode = p->paramValue<int>("applyFan"))
	{
		if (*mode >= Nothing && *mode <= BlankOutsideFan)
			type = static_cast<FanMode>(*mode);
		else
			SettingRefusals::refuse("FrameGeometryProperties", "applyFan", std::to_string(*mode),
				"it must be 0 (nothing), 1 (toggle the fan mask), 2 (crop to the fan) or 3 (set the outside to 0)", SettingRefusals::AnyData);
	}
}

void FrameGeometryPropertiesAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	const SharedImageSet& first = *m_images.front();
	if (const std::optional<bool> topDown = first.properties().paramValue<bool>("topDown"))
		p->setParam("topDown", *topDown);
	if (const auto* component = first.components().get<FrameGeometryMetadata>(); component && component->frameGeometry())
		component->configuration(p->subProperties("frameGeometry", true));
	if (type.value() != Nothing)
		p->setParam("applyFan", static_cast<int>(type.value()));
}

void FrameGeometryPropertiesAlgorithm::addSettingsBeyondConfiguration(Properties& p) const
{
	if (!p.hasParam("topDown"))
	{
		// The first set does not say: left empty, the key leaves each set's
		// own as it is.
		p.setParamText("topDown", std::string());
		p.setParamType("topDown", PropertiesDetail::Checkbox);
	}
	if (!p.hasParam("applyFan"))
		p.setParam("applyFan", static_cast<int>(type.value()));
	if (Properties* block = p.subProperties("frameGeometry"))
		describeFrameGeometryBlock(*block);
}

std::vector<std::string> FrameGeometryPropertiesAlgorithm::settingsOfTheData() const
{
	return {"topDown", "frameGeometry"};
}

void FrameGeometryPropertiesAlgorithm::describeFrameGeometryBlock(Properties& block)
{
	// The other kinds are added first so that the loop labels their keys as well.
	FrameGeometryMetadata::addOtherKinds(block);
	for (Properties* kind : block.subPropertiesList())
		for (const auto& [path, meaning] : frameGeometrySettingMeanings())
		{
			// A path splits at its first slash: "block/key" labels key inside the kind's sub-block
			// named block, while a plain "key" belongs to the kind itself. Keys that a kind lacks
			// are passed over.
			const size_t slash = path.find('/');
			Properties* owner = slash == std::string::npos ? kind : kind->subProperties(path.substr(0, slash));
			const std::string key = slash == std::string::npos ? path : path.substr(slash + 1);
			if (owner && owner->hasParam(key))
				owner->setParamAttribute(key, "label", meaning);
		}
}

void FrameGeometryPropertiesAlgorithm::compute()
{
	if (!m_refusal.empty())
	{
		Log::logf(Log::Error, "", "Frame geometry properties are not applied: {}.", m_refusal);
		setStatus(InvalidInput);
		return;
	}
	applyFan(type);
}

void FrameGeometryPropertiesAlgorithm::applyFan(FanMode mode)
{
	setStatus(Success);
	// Nothing, or a number outside the enum, touches no set but is still stored in type at the
	// end.
	const bool acts = mode == ToggleFanMask || mode == CropToFan || mode == BlankOutsideFan;
	for (SharedImageSet* set : m_images)
	{
		if (!acts)
			break;
		if (!geometryOf(*set) || set->size() == 0)
		{
			Log::logf(Log::Warning, "", "Frame geometry properties: {} is left as it is, since it has {}.", describe(*set),
			          set->size() == 0 ? "no frames" : "no frame geometry");
			// One skipped set is enough for a status other than Success, although the remaining
			// sets are still worked on.
			setStatus(InvalidInput);
			continue;
		}
		try
		{
			switch (mode)
			{
			case ToggleFanMask: toggleFanMask(*set); break;
			case CropToFan: cropToFan(*set); break;
			default: blankOutsideFan(*set); break;
			}
		}
		catch (const std::exception& e)
		{
			// A fan mask needs a geometry that knows its image; such a set stays as it is.
			Log::logf(Log::Warning, "", "Frame geometry properties: {} is left as it is: {}", describe(*set), e.what());
			setStatus(InvalidInput);
		}
	}
	type = mode;
}

void FrameGeometryPropertiesAlgorithm::toggleFanMask(SharedImageSet& set)
{
	// Frame 0 decides for the whole set. If it has a mask, every frame loses its own, whether or
	// not it was a fan mask.
	if (set.mask(0))
	{
		for (int i = 0; i < set.size(); ++i)
			set.setMask(nullptr, i);
		return;
	}
	// The mask is built before any frame is touched, so an exception here leaves the set
	// unchanged. Frame 0 gets it first, and the others then take what frame 0 holds.
	std::shared_ptr<Mask> mask = std::make_shared<FanMask>(*geometryOf(set));
	set.setMask(mask, 0);
	for (int i = 1; i < set.size(); ++i)
		set.setMask(set.mask(0), i);
}

void FrameGeometryPropertiesAlgorithm::cropToFan(SharedImageSet& set)
{
	std::string why;
	const std::optional<SweepCroppingAlgorithm::FanCrop> margins =
	    SweepCroppingAlgorithm::fanCrop(*geometryOf(set), set.get(-1)->dimensions().head<2>(), &why);
	if (!margins)
	{
		Log::logf(Log::Error, "", "Frame geometry properties: {} is not cropped to its fan: {}.", describe(set), why);
		setStatus(InvalidInput);
		return;
	}
	// A fan that fills the frames leaves nothing to crop (the cropping refuses a no-op).
	if (margins->isEmpty())
		return;
	SweepCroppingAlgorithm crop(set);
	// A binning of 1 by 1 keeps the resolution, and with createNew off the crop works on this set
	// itself.
	crop.setBinning(Eigen::Vector2i::Ones());
	crop.setCreateNew(false);
	crop.setCropLower(margins->lower);
	crop.setCropUpper(margins->upper);
	crop.compute();
	// Only a failure is passed on; copying Success would wipe out the status left by an earlier
	// set.
	if (crop.status() != Success)
		setStatus(crop.status());
}

void FrameGeometryPropertiesAlgorithm::blankOutsideFan(SharedImageSet& set)
{
	const FanMask fan(*geometryOf(set));
	// One mask, made from the focus frame, serves the whole set.
	std::unique_ptr<TypedImage<uint8_t>> mask = fan.createExplicitMask(*set.get(-1), Mask::Binary255);
	if (!mask)
		return;
	ApplyMaskAlgorithm apply(set, *mask);
	apply.createNewImages = false;
	apply.invertMask = false;
	apply.applyToAllChannels = true;
	apply.compute();
	raiseInsideZeros(set, *mask);
	if (apply.status() != Success)
		setStatus(apply.status());
}

}    // namespace Talvoren::US
