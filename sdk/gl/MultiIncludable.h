#pragma once

#include "sdk/gl/MultiAbstractInclude.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren::GL {

class Program;

/// Lets an include (`Derived`, an AbstractInclude) be linked into one program
/// several times under different names, and sets the uniforms of one such use.
///
/// The include's GLSL text is written with its default name; each use renames
/// it as ShaderTextReplacement's flags say. `Args` are further arguments the
/// include needs to set its uniforms (a deformation takes the image it deforms).
template <class Derived, class... Args>
class MultiIncludable
{
public:
	MultiIncludable(std::string defaultName, unsigned replacementFlags)
	    : m_defaultName(std::move(defaultName))
	    , m_flags(replacementFlags)
	{
	}

	/// A copy has the same name, flags and uses; its uses rename the copy, not the original.
	MultiIncludable(const MultiIncludable& other)
	    : m_defaultName(other.m_defaultName)
	    , m_flags(other.m_flags)
	    , m_pendingNames(other.useNames())
	{
	}

	MultiIncludable& operator=(const MultiIncludable& other)
	{
		if (this == &other)
			return *this;
		detachAll();
		m_defaultName = other.m_defaultName;
		m_flags = other.m_flags;
		m_uses.clear();
		m_pendingNames = other.useNames();
		return *this;
	}

	virtual ~MultiIncludable() { detachAll(); }

	/// Sets the uniforms of the use `prefix` on the program; returns what the include defines (0 by default).
	virtual int setIncludeArguments(Program& program, Args... args, const std::string& prefix) const = 0;

	const std::string& multiIncludeName() const { return m_defaultName; }
	unsigned textReplacementFlags() const { return m_flags; }

	/// The use of this include under `name`, made on first request and kept.
	std::shared_ptr<MultiAbstractInclude> createMultiInclude(const std::string& name)
	{
		materialize();
		for (const auto& use : m_uses)
			if (use->name() == name)
				return use;
		auto use = std::make_shared<MultiAbstractInclude>(static_cast<const Derived&>(*this), m_defaultName, name, m_flags);
		m_uses.push_back(use);
		return use;
	}

	/// Every use made so far, in the order they were made.
	const std::vector<std::shared_ptr<MultiAbstractInclude>>& multiIncludes()
	{
		materialize();
		return m_uses;
	}

private:
	std::vector<std::string> useNames() const
	{
		std::vector<std::string> names = m_pendingNames;
		for (const auto& use : m_uses)
			names.push_back(use->name());
		return names;
	}

	// Uses copied from another include are made on first access: during
	// copy construction the derived object does not exist yet.
	void materialize()
	{
		std::vector<std::string> pending;
		pending.swap(m_pendingNames);
		for (const auto& name : pending)
			createMultiInclude(name);
	}

	void detachAll()
	{
		for (const auto& use : m_uses)
			use->detach();
	}

	std::string m_defaultName;
	unsigned m_flags;
	std::vector<std::shared_ptr<MultiAbstractInclude>> m_uses;
	std::vector<std::string> m_pendingNames;
};

}    // namespace Talvoren::GL
