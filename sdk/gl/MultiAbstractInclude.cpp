/*
 * Gives one include a second identity: its code comes from the base include, rewritten for another
 * name, and its define is derived from the base's. Every query goes through m_base, so the base
 * has to outlive its uses or detach them first.
 */
#include "sdk/gl/MultiAbstractInclude.h"

#include "sdk/gl/ShaderTextReplacement.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Talvoren::GL {

namespace {

std::string upper(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
	return s;
}

}    // namespace

// The base class is initialised before the members, so defineFor reads both names before they are
// moved from.
MultiAbstractInclude::MultiAbstractInclude(const AbstractInclude& base, std::string defaultName, std::string name, unsigned flags)
    : AbstractInclude(base.includeFile(), defineFor(base.defineName(), defaultName, name))
    , m_base(&base)
    , m_defaultName(std::move(defaultName))
    , m_name(std::move(name))
    , m_flags(flags)
{
}

std::string MultiAbstractInclude::defineFor(const std::string& baseDefine, const std::string& defaultName, const std::string& name)
{
	const std::string suffix = upper(defaultName);
	if (!suffix.empty() && baseDefine.size() >= suffix.size() &&
	    baseDefine.compare(baseDefine.size() - suffix.size(), suffix.size(), suffix) == 0)
		return baseDefine.substr(0, baseDefine.size() - suffix.size()) + upper(name);
	// Without that suffix the name is appended: "FOO" with default "transform" used as "probe"
	// gives "FOO_PROBE".
	return baseDefine + "_" + upper(name);
}

std::string MultiAbstractInclude::includeCodeSubstitution() const
{
	if (!m_base)
		throw std::runtime_error("The GPU include \"" + includeFile() + "\" used as \"" + m_name + "\" was destroyed.");
	return ShaderTextReplacement::apply(m_base->includeCodeSubstitution(), m_defaultName, m_name, m_flags, m_base->defineName(), defineName());
}

std::vector<const AbstractInclude*> MultiAbstractInclude::dependentIncludes() const
{
	return m_base ? m_base->dependentIncludes() : std::vector<const AbstractInclude*>{};
}

std::string MultiAbstractInclude::fingerprint() const
{
	// The name tells uses of one base apart; a detached use falls back to the path instead of
	// throwing.
	return (m_base ? m_base->fingerprint() : includeFile()) + "#" + m_name;
}

}    // namespace Talvoren::GL
