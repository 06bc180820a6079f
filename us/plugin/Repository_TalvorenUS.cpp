/*
 * Fills an embedded repository with the shader entries during construction, setting the cipher key
 * before the entries go in.
 */
#include "us/plugin/Repository_TalvorenUS.h"

#include "us/plugin/UsEmbeddedResources.h"

namespace Talvoren {

Repository_TalvorenUS::Repository_TalvorenUS()
	: EmbeddedRepository("TalvorenUS", Enciphered)
{
	setCipherKey(US::EmbeddedResources::cipherKey());
	US::EmbeddedResources::addEntries(*this, US::EmbeddedResources::shaderEntries());
}

}    // namespace Talvoren
