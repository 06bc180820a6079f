/*
 * Supplies the default behaviour of a GLSL include: its code is looked up by file name on each
 * request, so an unknown file fails there and not at construction.
 */
#include "sdk/gl/AbstractInclude.h"

#include "sdk/gl/ShaderSources.h"

#include <stdexcept>

namespace Talvoren::GL {

AbstractInclude::AbstractInclude(std::string includeFile, std::string defineName)
    : m_includeFile(std::move(includeFile))
    , m_defineName(std::move(defineName))
{
}

AbstractInclude::~AbstractInclude() = default;

std::string AbstractInclude::includeCodeSubstitution() const
{
	if (auto text = ShaderSources::find(m_includeFile))
		return *text;
	throw std::runtime_error("The GPU include \"" + m_includeFile + "\" cannot be found.");
}

std::vector<const AbstractInclude*> AbstractInclude::dependentIncludes() const
{
	return {};
}

std::string AbstractInclude::fingerprint() const
{
	// Define "MASK" with file "a.glh" gives "MASK:a.glh"; code that varies beyond these two needs
	// an override.
	return m_defineName + ":" + m_includeFile;
}

}    // namespace Talvoren::GL
