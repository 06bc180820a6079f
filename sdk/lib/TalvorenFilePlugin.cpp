#include "sdk/lib/TalvorenFilePlugin.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/ElementwiseDataComponentData.h"
#include "sdk/lib/TalvorenFileOutputStream.h"

namespace Talvoren {

namespace {

constexpr const char* elementwiseBlockName = "ElementwiseDataComponentList";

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
		if (sub->name() == elementwiseBlockName)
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

}    // namespace

TalvorenFilePlugin::~TalvorenFilePlugin() = default;

bool TalvorenFilePlugin::save(const Data* data, TalvorenFileOutputStream& stream)
{
	beginBlockWrite(m_blockType);
	write(data, stream);
	endBlockWrite();
	return !stream.failed();
}

std::unique_ptr<Properties> TalvorenFilePlugin::customPropertiesToSave(const Data* data)
{
	if (!data)
		return nullptr;
	auto block = std::make_unique<Properties>("DataComponents");
	storeComponents(data->components(), *block);
	if (const auto* elements = dynamic_cast<const ElementwiseDataComponentData*>(data))
	{
		bool any = false;
		for (int i = 0; i < elements->numElements() && !any; ++i)
			any = !elements->components(i).empty();
		if (any)
		{
			Properties* list = block->addSubProperties(elementwiseBlockName);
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
	if (!data || !block)
		return true;
	bool ok = restoreComponents(data->components(), *block, data->name());
	const Properties* elementBlocks = block->name() == elementwiseBlockName ? block : block->subProperties(elementwiseBlockName);
	if (!elementBlocks)
		return ok;
	auto* elements = dynamic_cast<ElementwiseDataComponentData*>(data);
	const auto perElement = elementBlocks->subPropertiesList();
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
