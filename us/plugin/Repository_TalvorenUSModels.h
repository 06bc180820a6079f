#pragma once

#include "sdk/core/EmbeddedRepository.h"

namespace Talvoren {

/// Serves the plug-in's model files, built into the library compressed and
/// enciphered, under their full request paths beginning "Models/".
/// Created, registered and removed by the plug-in object like the shader
/// repository.
class Repository_TalvorenUSModels : public Resource::EmbeddedRepository
{
public:
	Repository_TalvorenUSModels();
};

}    // namespace Talvoren
