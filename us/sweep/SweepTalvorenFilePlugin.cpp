/*
 * Reads and writes ultrasound sweeps as blocks of the native data file, leaving frames, tracking
 * and components to the base plug-in. On reading, create makes the sweep, read loads it and parks
 * a legacy header's geometry in two maps keyed by the sweep's address, and loadCustomProperties
 * takes it out again, chooses one geometry for the sweep and repairs it. On writing, the header is
 * marked as carrying no legacy geometry and a shared fan mask is reduced to a flag.
 */
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include "sdk/core/Log.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>

namespace Talvoren::US {

namespace {

const char* const kSweepTalvorenFilePluginCategory = "US.SweepTalvorenFilePlugin";
const char* const kElementwise = "ElementwiseDataComponentList";
/// The flag of a sweep whose frames share one fan mask.
const char* const kFanMask = "fanMask";

/// Whether every frame carries one and the same fan mask.
bool hasSharedFanMask(const UltrasoundSweep& sweep)
{
	// An empty sweep has no frame 0 to ask and counts as having no shared mask. Sharing is judged
	// by pointer: two separate masks of equal shape do not qualify.
	const std::shared_ptr<Mask> first = sweep.size() > 0 ? sweep.mask(0) : nullptr;
	if (!dynamic_cast<const FanMask*>(first.get()))
		return false;
	for (int i = 1; i < sweep.size(); ++i)
		if (sweep.mask(i) != first)
			return false;
	return true;
}

/// Gives every frame one fan mask of the sweep's geometry.
void restoreFanMask(UltrasoundSweep& sweep)
{
	std::shared_ptr<Mask> mask;
	try
	{
		// Built once and handed to each frame, so that hasSharedFanMask finds one pointer and the
		// flag is set again on the next save. If the geometry fails, the frames keep the masks
		// they have.
		mask = std::make_shared<FanMask>(sweep.frameGeometry());
	}
	catch (const std::exception& e)
	{
		TALVOREN_LOG(3, kSweepTalvorenFilePluginCategory) << "The fan mask of '" << sweep.name() << "' could not be restored: " << e.what();
		return;
	}
	for (int i = 0; i < sweep.size(); ++i)
		sweep.setMask(mask, i);
}

/// Older files kept the geometry's keys in their metadata components; copies
/// under the current names let the current components read them.
void translateOlderComponentNames(Properties& block)
{
	// A block with the current component is left alone, so a second run adds nothing.
	if (block.subProperties("FrameGeometryMetadata"))
		return;
	if (const Properties* older = block.subProperties("CephasonicsMetadata"))
	{
		// The copy stands apart from the block, so adding to the block cannot disturb what is
		// being copied.
		const Properties copy = *older;
		block.addSubProperties(copy)->setName("UltrasoundMetadata");
		block.addSubProperties(copy)->setName("FrameGeometryMetadata");
		return;
	}
	if (const Properties* metadata = block.subProperties("UltrasoundMetadata"))
	{
		const Properties copy = *metadata;
		block.addSubProperties(copy)->setName("FrameGeometryMetadata");
	}
}

/// The geometry stored in a component list, as a copy; null when none.
std::unique_ptr<FrameGeometry> storedGeometry(const DataComponentList& list)
{
	const auto* component = list.get<FrameGeometryMetadata>();
	if (!component || !component->frameGeometry())
		return nullptr;
	return component->frameGeometry()->clone();
}

}    // namespace

SweepTalvorenFilePlugin::SweepTalvorenFilePlugin() = default;

SweepTalvorenFilePlugin::~SweepTalvorenFilePlugin() = default;

bool SweepTalvorenFilePlugin::isSweepBlockType(unsigned blockType)
{
	// Clears the two optional bits and compares the rest: 348 is 28 + 64 + 256 and reduces to 28,
	// while any other extra bit makes the test fail.
	return (blockType & ~unsigned(StoredBottomUpBit | TimestampsBit)) == sweepBlockType;
}

void SweepTalvorenFilePlugin::forget(const Data* sweep)
{
	m_legacyDescriptions.erase(sweep);
	m_angleFlags.erase(sweep);
}

std::unique_ptr<Data> SweepTalvorenFilePlugin::create(unsigned blockType, int formatVersion)
{
	if (formatVersion == 0 || !isSweepBlockType(blockType))
		return nullptr;
	setBlockType(blockType);
	auto sweep = std::make_unique<UltrasoundSweep>();
	// A "topDown" found after reading then comes from the reading, not from the new object.
	sweep->properties().removeParam("topDown");
	// A new object may reuse the address of one whose reading was abandoned.
	forget(sweep.get());
	return sweep;
}

unsigned SweepTalvorenFilePlugin::blockType(const Data* data)
{
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data);
	if (!sweep)
		return 0;
	// Gives 28 without timestamps and 28 + 256 = 284 with them; the bottom-up bit is not set for
	// writing.
	const unsigned type = sweep->hasTimestamps() ? (sweepBlockType | TimestampsBit) : sweepBlockType;
	setBlockType(type);
	return type;
}

bool SweepTalvorenFilePlugin::read(unsigned blockType, Data* data, TalvorenFileInputStream& stream)
{
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data);
	if (!sweep)
		return false;
	forget(sweep);
	if (!loadTrackingSequencesAndMeta(sweep, blockType, stream))
		return false;

	// Blocks from write carry 255 and leave at the test below, with nothing parked in the maps.
	const int32_t legacyType = m_legacyType;
	if (legacyType >= 104)
		return true;    // a block without a legacy geometry description

	Properties description("LegacyUltrasoundGeometry");
	// Legacy types 100 to 103 give geometry 0 to 3, types 1 to 99 give 0, and 0 or less keeps 2.
	int geometry = 2;
	if (legacyType >= 100)
		geometry = legacyType - 100;
	else if (legacyType >= 1)
		geometry = 0;
	description.setParam("geometry", geometry);
	description.setParam("centerX", m_legacyCenterX);
	description.setParam("centerY", m_legacyCenterY);
	description.setParam("length1", m_legacyLength1);
	description.setParam("length2", m_legacyLength2);
	description.setParam("bottomCurvature", m_legacyBottomCurvature);
	const double angle = m_legacyAngle;
	// The sign is split from the size: -60 is stored as 60 with the flag false, 60 as 60 with the
	// flag true. Only a true flag makes loadCustomProperties reapply the angle in millimetres.
	description.setParam("angle", angle < 0.0 ? -angle : angle);
	m_angleFlags[sweep] = !(angle < 0.0);

	// The tolerance lets two values that differ only by rounding still count as equal.
	if (geometry == 0 && std::abs(m_legacyCenterY - m_legacyComparison) < 1e-10)
		sweep->properties().setParam("topDown", true);
	m_legacyDescriptions[sweep] = std::move(description);
	return true;
}

bool SweepTalvorenFilePlugin::write(const Data* data, TalvorenFileOutputStream& stream)
{
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data);
	if (!sweep)
		return false;
	// Sweeps carry their geometry in components; the legacy header says so
	// with type 255 and nothing left over from an earlier block.
	m_legacyType = 255;
	m_legacyCenterX = m_legacyCenterY = m_legacyLength1 = m_legacyLength2 = 0.0;
	m_legacyAngle = m_legacyBottomCurvature = m_legacyComparison = 0.0;
	m_legacyFurther.fill(0);
	return saveTrackingSequencesAndMeta(sweep, stream);
}

std::unique_ptr<Properties> SweepTalvorenFilePlugin::customPropertiesToSave(const Data* data)
{
	std::unique_ptr<Properties> block = TrackedImageSetTalvorenFilePlugin::customPropertiesToSave(data);
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(data);
	if (!sweep || !hasSharedFanMask(*sweep))
		return block;
	// Masks are no data of their own; the fan mask is made again from the
	// sweep's geometry when the file is read.
	if (!block)
		block = std::make_unique<Properties>("DataComponents");
	block->setParam(kFanMask, true);
	return block;
}

bool SweepTalvorenFilePlugin::loadCustomProperties(Data* data, Properties* block)
{
	if (block)
	{
		// Has to run before the base call, which reads the components by their current names.
		translateOlderComponentNames(*block);
		// The per-frame list may be the block itself or a sub-block of it; each frame's components
		// are translated separately.
		Properties* elements = block->name() == kElementwise ? block : block->subProperties(kElementwise);
		if (elements)
			for (Properties* frameBlock : elements->subPropertiesList())
				translateOlderComponentNames(*frameBlock);
	}
	const bool result = TrackedImageSetTalvorenFilePlugin::loadCustomProperties(data, block);

	auto* sweep = dynamic_cast<UltrasoundSweep*>(data);
	if (!sweep)
		return result;

	// The legacy state of this sweep ends here, whatever happens below.
	std::optional<Properties> description;
	// Both values are taken out before forget erases their entries.
	if (auto it = m_legacyDescriptions.find(sweep); it != m_legacyDescriptions.end())
		description = std::move(it->second);
	std::optional<bool> angleFlag;
	if (auto it = m_angleFlags.find(sweep); it != m_angleFlags.end())
		angleFlag = it->second;
	forget(sweep);

	if (sweep->size() == 0)
	{
		// Nothing to fit a geometry to; per-frame components cannot exist.
		return result;
	}

	const ImageDescriptor frameDesc = sweep->img(-1)->descriptor();
	bool changed = false;
	// Sources in order of preference: the sweep's own geometry, then that of frame 0, then the
	// legacy description. A geometry from frame 0 sets `changed`, which forces it to be stored on
	// the sweep even if its descriptor already fits.
	std::unique_ptr<FrameGeometry> geometry = storedGeometry(sweep->components());
	if (!geometry)
	{
		geometry = storedGeometry(sweep->components(0));
		changed = geometry != nullptr;
	}

	if (geometry)
	{
		// A linear geometry of width 0 spans no area, so one covering the whole frame takes its
		// place. If that fails, the old one stays and loading goes on.
		if (const FrameGeometryLinear* linear = geometry->asLinear(); linear && linear->width() == 0.0)
		{
			try
			{
				auto whole = FrameGeometryUtils::entireImage(frameDesc)->convertTo(CoordinateSystem::Image);
				whole->setIndicatorPos(geometry->indicatorPos());
				// Destroys the object `linear` points to; the indicator position had to be copied
				// before this.
				geometry = std::move(whole);
				changed = true;
			}
			catch (const std::runtime_error& e)
			{
				TALVOREN_LOG(3, kSweepTalvorenFilePluginCategory) << "A linear geometry of width 0 could not be replaced: " << e.what();
			}
		}
		// A scanline sweep's frames describe the pre-scan layout: the frame's
		// descriptor must not replace the geometry's scan-converted one.
		if (sweep->framesAreScanConverted())
		{
			if (changed || geometry->imgDesc() != frameDesc)
			{
				geometry->setImgDesc(frameDesc);
				sweep->setFrameGeometry(std::move(geometry));
			}
		}
		else if (changed || geometry->imgDescPrescan() != frameDesc)
			sweep->setFrameGeometry(std::move(geometry));
	}
	else if (description)
	{
		// A description that cannot be converted gives null, and no geometry is set from it.
		if (auto converted = FrameGeometryUtils::fromUltrasoundGeometryProperties(*description, frameDesc))
			sweep->setFrameGeometry(std::move(converted));
	}

	// A legacy angle holds in millimetres, whatever the pixel spacing.
	try
	{
		const FrameGeometry& current = sweep->frameGeometry();
		if (current.coordinateSystem() == CoordinateSystem::Pixel && angleFlag.value_or(false) &&
			(current.asConvex() || current.asSector()))
		{
			// Read before the conversion and written back after it, because the conversion can
			// alter the angle: with pixels of 0.1 by 0.2 mm, the same two edges enclose different
			// angles in pixels and in millimetres.
			const double opening = current.asConvex() ? current.asConvex()->openingAngle() : current.asSector()->openingAngle();
			auto mm = current.convertTo(CoordinateSystem::Image);
			if (auto* convex = mm->asConvex())
				convex->setOpeningAngle(opening);
			else if (auto* sector = mm->asSector())
				sector->setOpeningAngle(opening);
			sweep->setFrameGeometry(mm->convertTo(CoordinateSystem::Pixel));
		}
	}
	catch (const std::runtime_error& e)
	{
		TALVOREN_LOG(3, kSweepTalvorenFilePluginCategory) << "The legacy opening angle of '" << sweep->name() << "' could not be applied: " << e.what();
	}

	// Frame 0's geometry was taken over above if it was needed; the per-frame ones would otherwise
	// stay beside the sweep's own.
	for (int i = 0; i < sweep->size(); ++i)
		sweep->components(i).remove<FrameGeometryMetadata>();
	// Comes last, since the mask is built from the sweep's geometry and would otherwise miss the
	// repairs above.
	if (block && block->param<bool>(kFanMask, false))
		restoreFanMask(*sweep);
	return result;
}

void SweepTalvorenFilePlugin::applyFlipToEnsureConsistency(Data* data)
{
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data);
	if (!sweep)
		return;
	TrackedImageSetTalvorenFilePlugin::applyFlipToEnsureConsistency(data);
	if (sweep->size() == 0)
		return;
	try
	{
		// The geometry has to follow the flipped frames: the orientation toggles and the vertical
		// offset changes sign, so (3, 5) becomes (3, -5). The sweep takes the result only at
		// setFrameGeometry, so an exception before that leaves its geometry as it was.
		auto geometry = sweep->frameGeometry(CoordinateSystem::Image);
		geometry->setTopDown(!geometry->isTopDown());
		geometry->setOffset(Eigen::Vector2d(geometry->offset().x(), -geometry->offset().y()));
		sweep->setFrameGeometry(std::move(geometry));
	}
	catch (const std::runtime_error& e)
	{
		TALVOREN_LOG(3, kSweepTalvorenFilePluginCategory) << "The geometry of '" << sweep->name() << "' could not be flipped: " << e.what();
	}
}

}    // namespace Talvoren::US
