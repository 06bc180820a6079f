#pragma once

#include "sdk/core/EmbeddedRepository.h"

namespace Talvoren {

/// Serves the plug-in's GPU program sources, built into the library, under
/// their bare file names; users request them as "TalvorenUS/" + file name.
/// The plug-in object creates it in its start-up, registers it with
/// `Resource::addRepository` and removes it again before deleting it.
class Repository_TalvorenUS : public Resource::EmbeddedRepository
{
public:
	Repository_TalvorenUS();
};

}    // namespace Talvoren
