#pragma once

#include "sdk/core/EmbeddedRepository.h"
#include "sdk/core/MonoCypher.h"

#include <cstddef>

/// The plug-in's resources as stored in the library's read-only data. The
/// definitions are generated at build time from us/resources/ (see
/// cmake/tools/EmbedResources.cpp); every entry is enciphered with the key
/// below, model files are compressed first.
namespace Talvoren::US::EmbeddedResources {

struct StoredEntry
{
	const char* name;    ///< null ends a table
	const unsigned char* bytes;
	size_t size;
};

/// GPU program sources, keyed by bare file name.
const StoredEntry* shaderEntries();
/// Model files, keyed by their request path beginning "Models/".
const StoredEntry* modelEntries();

/// The cipher key of both tables, rebuilt from its masked stored form on each
/// call. It hides the sources from a casual look into the library; it is not
/// a secret, since the library carries it.
Cryptography::MonoCypher::Key cipherKey();

/// Adds every entry of a table to the repository as a view into the stored
/// bytes; nothing is copied.
void addEntries(Resource::EmbeddedRepository& repository, const StoredEntry* table);

}    // namespace Talvoren::US::EmbeddedResources
