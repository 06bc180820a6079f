/*
 * Saves an object's body between a begin and an end call, and carries its extra state (components,
 * frame deformations, components per element) to and from one Properties tree. Storing names each
 * component's sub-block by its id, and restoring hands that name to the factory to create the
 * component again. What no factory can create is logged and skipped: the result turns false, but
 * the remaining items are still restored.
 */
#include "sdk/lib/TalvorenFilePlugin.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/ElementwiseDataComponentData.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFileOutputStream.h"

namespace Talvoren {

namespace {

constexpr const char* elementwiseBlockName = "ElementwiseDataComponentList";
constexpr const char* deformationsBlockName = "Deformations";

/// A sub-block per persistent component, named by its id.
void storeComponents(const DataComponentList& list, Properties& block)
{
	for (const DataComponentBase* component : list.all())
	{
		if (!component || component->isTemporary())
			continue;
		component->configuration(block.addSubProperties(component->id()));
	}
}

bool restoreComponents(DataComponentList& list, const Properties& block, const std::string& owner)
{
	bool allRestored = true;
	for (const Properties* sub : block.subPropertiesList())
	{
		// These two blocks lie beside the component blocks but hold other state, so they must not
		// be looked up in the factory. A component whose id equals one of these names would be
		// stored but passed over here.
		if (sub->name() == elementwiseBlockName || sub->name() == deformationsBlockName)
			continue;
		auto component = DataComponentFactory::get().create(sub->name());
		if (!component)
		{
			Log::logf(Log::Warning, "TalvorenFile", "The data component '{}' of '{}' is of a kind that no loaded library knows; it was not restored.", sub->name(), owner);
			allRestored = false;
			continue;
		}
		component->configure(sub);
		list.add(std::move(component));
	}
	return allRestored;
}

/// A "Frame" sub-block per frame that carries a deformation: the frame's
/// index, the deformation's factory id and its configuration.
void storeDeformations(const SharedImageSet& set, Properties& block)
{
	Properties* list = nullptr;
	for (int i = 0; i < set.size(); ++i)
	{
		const auto deformation = set.deformation(i);
		if (!deformation)
			continue;
		// Added at the first deformation found, so a set without one puts nothing into the block,
		// which customPropertiesToSave later tests for being empty.
		if (!list)
			list = block.addSubProperties(deformationsBlockName);
		Properties* frame = list->addSubProperties("Frame");
		frame->setParam("frame", i);
		frame->setParam("id", deformation->id());
		deformation->configuration(frame->addSubProperties("Configuration"));
	}
}

bool restoreDeformations(SharedImageSet& set, const Properties& list)
{
	bool allRestored = true;
	for (const Properties* frame : list.subPropertiesList())
	{
		int index = -1;
		std::string id;
		// The index comes from the file and is checked before it reaches the set: with 3 frames, 0
		// to 2 pass, while 3 or a negative number is logged and skipped.
		if (!frame->param("frame", index) || !frame->param("id", id) || index < 0 || index >= set.size())
		{
			Log::logf(Log::Warning, "TalvorenFile", "A deformation of '{}' names no frame of its {}; it was not restored.", set.name(), set.size());
			allRestored = false;
			continue;
		}
		auto deformation = DeformationFactory::get().create(id);
		if (!deformation)
		{
			Log::logf(Log::Warning, "TalvorenFile", "The deformation '{}' of frame {} of '{}' is of a kind that no loaded library knows; the frame was loaded without it.", id,
			          index, set.name());
			allRestored = false;
			continue;
		}
		// A deformation stored without a configuration is still attached, in the state the factory
		// gave it.
		if (const Properties* configuration = frame->subProperties("Configuration"))
			deformation->configure(configuration);
		set.setDeformation(std::shared_ptr<Deformation>(std::move(deformation)), index);
	}
	return allRestored;
}

}    // namespace

TalvorenFilePlugin::~TalvorenFilePlugin() = default;

bool TalvorenFilePlugin::save(const Data* data, TalvorenFileOutputStream& stream)
{
	beginBlockWrite(m_blockType);
	write(data, stream);
	endBlockWrite();
	// Success is judged by the stream's latched state, so a failed write anywhere in the body
	// counts without being passed up separately.
	return !stream.failed();
}

std::unique_ptr<Properties> TalvorenFilePlugin::customPropertiesToSave(const Data* data)
{
	if (!data)
		return nullptr;
	auto block = std::make_unique<Properties>("DataComponents");
	storeComponents(data->components(), *block);
	if (const auto* set = dynamic_cast<const SharedImageSet*>(data))
		storeDeformations(*set, *block);
	if (const auto* elements = dynamic_cast<const ElementwiseDataComponentData*>(data))
	{
		bool any = false;
		for (int i = 0; i < elements->numElements() && !any; ++i)
			any = !elements->components(i).empty();
		if (any)
		{
			Properties* list = block->addSubProperties(elementwiseBlockName);
			// Elements without components get a block too, because loading matches blocks to
			// elements by position and does not read the number in the name. If only element 2 has
			// components, blocks 0 and 1 keep it in third place.
			for (int i = 0; i < elements->numElements(); ++i)
				storeComponents(elements->components(i), *list->addSubProperties(std::to_string(i)));
		}
	}
	if (block->isEmpty())
		return nullptr;
	return block;
}

bool TalvorenFilePlugin::loadCustomProperties(Data* data, Properties* block)
{
	// A missing block counts as success, as saving returns null when there is nothing to store.
	if (!data || !block)
		return true;
	bool ok = restoreComponents(data->components(), *block, data->name());
	// The restore call stands left of && so that it runs even when ok is already false; the other
	// way round, one unknown component would keep the deformations from being loaded.
	if (const Properties* deformations = block->subProperties(deformationsBlockName))
		if (auto* set = dynamic_cast<SharedImageSet*>(data))
			ok = restoreDeformations(*set, *deformations) && ok;
	const Properties* elementBlocks = block->name() == elementwiseBlockName ? block : block->subProperties(elementwiseBlockName);
	if (!elementBlocks)
		return ok;
	auto* elements = dynamic_cast<ElementwiseDataComponentData*>(data);
	const auto perElement = elementBlocks->subPropertiesList();
	// Only a surplus is reported: with 5 stored blocks and 3 elements, the first 3 are restored
	// and the result is false. With 2 blocks and 3 elements, the third is left as it is and
	// nothing is logged.
	if (!elements || static_cast<int>(perElement.size()) > elements->numElements())
	{
		Log::logf(Log::Warning, "TalvorenFile", "'{}' stores components for {} frames but has {}; the surplus was not restored.", data->name(), perElement.size(),
		          elements ? elements->numElements() : 0);
		ok = false;
	}
	if (!elements)
		return ok;
	for (int i = 0; i < elements->numElements() && i < static_cast<int>(perElement.size()); ++i)
		ok = restoreComponents(elements->components(i), *perElement[static_cast<std::size_t>(i)], data->name()) && ok;
	return ok;
}

void TalvorenFilePlugin::applyFlipToEnsureConsistency(Data* data)
{
	(void)data;
}

}    // namespace Talvoren
