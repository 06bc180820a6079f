/*
 * Feeds a generated resource table to a repository entry by entry; a null table adds nothing and a
 * null name ends it.
 */
#include "us/plugin/UsEmbeddedResources.h"

namespace Talvoren::US::EmbeddedResources {

void addEntries(Resource::EmbeddedRepository& repository, const StoredEntry* table)
{
	for (const StoredEntry* entry = table; entry && entry->name; ++entry)
		repository.addEntry(entry->name, ByteBufferView(entry->bytes, entry->size));
}

}    // namespace Talvoren::US::EmbeddedResources
