#pragma once

#include "sdk/gl/AbstractInclude.h"

#include <string>

namespace Talvoren::GL {

/// One use of an include under a name of its own, so that one program can link
/// the same include several times (two transforms, two masks). Its code is the
/// base include's code renamed by ShaderTextReplacement, and its define is the
/// base's define with the default name's upper-case suffix replaced:
/// "IMAGE_TRANSFORM" linked as "probe" defines "IMAGE_PROBE".
///
/// Made and kept by MultiIncludable::createMultiInclude; it refers to its base
/// include, and once the base is destroyed it yields no code any more.
class MultiAbstractInclude : public AbstractInclude
{
public:
	MultiAbstractInclude(const AbstractInclude& base, std::string defaultName, std::string name, unsigned flags);

	const std::string& name() const { return m_name; }
	const std::string& defaultName() const { return m_defaultName; }
	unsigned flags() const { return m_flags; }
	/// The include this one renames; null once that is gone.
	const AbstractInclude* base() const { return m_base; }

	std::string includeCodeSubstitution() const override;
	std::vector<const AbstractInclude*> dependentIncludes() const override;
	std::string fingerprint() const override;

	/// The define of the use `name` of an include with this define and default name.
	static std::string defineFor(const std::string& baseDefine, const std::string& defaultName, const std::string& name);

	/// Called by the owning include when it is destroyed.
	void detach() { m_base = nullptr; }

private:
	const AbstractInclude* m_base;
	std::string m_defaultName;
	std::string m_name;
	unsigned m_flags;
};

}    // namespace Talvoren::GL
