/*
 * Fills an embedded repository with the model entries during construction, flagged both compressed
 * and enciphered, with the key set first.
 */
#include "us/plugin/Repository_TalvorenUSModels.h"

#include "us/plugin/UsEmbeddedResources.h"

namespace Talvoren {

Repository_TalvorenUSModels::Repository_TalvorenUSModels()
	: EmbeddedRepository("TalvorenUSModels", Compressed | Enciphered)
{
	setCipherKey(US::EmbeddedResources::cipherKey());
	US::EmbeddedResources::addEntries(*this, US::EmbeddedResources::modelEntries());
}

}    // namespace Talvoren
