/*
 * Finds shader texts by name in three places in turn: a process-wide table filled at run time, the
 * built-in programs, then the resource layer. The first match wins, so an added text hides a
 * built-in one until it is removed.
 */
#include "sdk/gl/ShaderSources.h"

#include "sdk/core/Resource.h"
#include "sdk/gl/BuiltinShaders.h"

#include <map>
#include <mutex>

namespace Talvoren::GL {

namespace {

struct Registry
{
	std::mutex mutex;
	std::map<std::string, std::string, std::less<>> texts;
};

Registry& registry()
{
	static Registry r;
	return r;
}

}    // namespace

void ShaderSources::add(const std::string& name, std::string text)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	r.texts[name] = std::move(text);
}

void ShaderSources::remove(const std::string& name)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	r.texts.erase(name);
}

std::optional<std::string> ShaderSources::find(const std::string& name)
{
	{
		// The lock covers just the table search and the copy of the text, not the slower lookups
		// below.
		Registry& r = registry();
		std::lock_guard lock(r.mutex);
		if (auto it = r.texts.find(name); it != r.texts.end())
			return it->second;
	}
	if (const char* builtin = builtinShader(name))
		return std::string(builtin);
	if (auto resource = Resource::get(name))
		return resource->toString();
	return std::nullopt;
}

std::string ShaderSources::resolveRelative(const std::string& includer, const std::string& target)
{
	// "B.glh" included by "Dir/A.vert" becomes "Dir/B.glh"; a target with a slash is kept whole.
	if (target.find('/') != std::string::npos)
		return target;
	const auto slash = includer.rfind('/');
	if (slash == std::string::npos)
		return target;
	return includer.substr(0, slash + 1) + target;
}

}    // namespace Talvoren::GL
