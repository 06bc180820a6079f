#pragma once

#include <optional>
#include <string>

namespace Talvoren::GL {

/// Where GPU program texts come from, by resource name ("TalvorenGL/FullscreenSquare.vert").
///
/// Names are looked up first among the texts added here (tests, generated
/// programs), then among the GL library's own programs under "TalvorenGL/",
/// then through the resource layer (the repositories of the plug-ins, such as
/// "TalvorenUS/FanMask.glh"). Thread-safe.
class ShaderSources
{
public:
	/// Adds (or replaces) a text under a name.
	static void add(const std::string& name, std::string text);
	/// Removes a text added with add(); the GL library's own stay.
	static void remove(const std::string& name);
	/// The text under a name, or nothing.
	static std::optional<std::string> find(const std::string& name);
	/// The name an `#include "target"` inside `includer` refers to: names
	/// without a folder are taken from the includer's folder.
	static std::string resolveRelative(const std::string& includer, const std::string& target);
};

}    // namespace Talvoren::GL
