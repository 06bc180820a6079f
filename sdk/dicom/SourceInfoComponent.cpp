/*
 * Writes the per-slice source texts into a property tree and reads them back. Both directions run
 * through forEachList, which pairs each list with its block name, so the names used for writing
 * and reading cannot drift apart. A static object registers the component with the factory before
 * any of this is needed.
 */
#include "sdk/dicom/SourceInfoComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

#include <string>

namespace Talvoren::Dicom {

namespace {

struct SourceInfoComponentRegistrar
{
	SourceInfoComponentRegistrar() { DataComponentFactory::get().registerComponent<SourceInfoComponent>(); }
};

const SourceInfoComponentRegistrar sourceInfoComponentRegistrar;

// Texts may hold any character, so each list is a sub-block with one key
// per slice ("0", "1", ...) rather than one joined text.
template <typename Self, typename F>
void forEachList(Self& self, F&& f)
{
	f("files", self.files);
	f("sopInstanceUids", self.sopInstanceUids);
	f("seriesInstanceUids", self.seriesInstanceUids);
}

}    // namespace

void SourceInfoComponent::configure(const Properties* properties)
{
	if (!properties)
		return;
	forEachList(*this, [&](const char* name, std::vector<std::string>& list) {
		const Properties* block = properties->subProperties(name);
		// A missing block leaves its list as it was; a block without entries empties it.
		if (!block)
			return;
		list.clear();
		for (size_t i = 0;; ++i)
		{
			auto text = block->paramText(std::to_string(i));
			// The first missing index ends the list: keys "0", "1" and "3" give two entries.
			if (!text)
				break;
			list.push_back(*text);
		}
	});
}

void SourceInfoComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	forEachList(*this, [&](const char* name, const std::vector<std::string>& list) {
		Properties* block = properties->subProperties(name, true);
		for (size_t i = 0; i < list.size(); ++i)
			block->setParamText(std::to_string(i), list[i]);
	});
}

}    // namespace Talvoren::Dicom
