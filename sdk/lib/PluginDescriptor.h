#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

/// The build configuration a plug-in must share with its host: the standard
/// library ABI, the language level, container debugging and sanitizers all
/// change the layout or the runtime of objects passed between the two.
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#define TALVOREN_BUILDFLAG_ABI "libstdc++11"
#elif defined(__GLIBCXX__)
#define TALVOREN_BUILDFLAG_ABI "libstdc++"
#elif defined(_LIBCPP_VERSION)
#define TALVOREN_BUILDFLAG_ABI "libc++"
#else
#define TALVOREN_BUILDFLAG_ABI "unknown-stdlib"
#endif

#if defined(_GLIBCXX_DEBUG)
#define TALVOREN_BUILDFLAG_CONTAINERS ",debug-containers"
#else
#define TALVOREN_BUILDFLAG_CONTAINERS ""
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TALVOREN_BUILDFLAG_ASAN ",asan"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVOREN_BUILDFLAG_ASAN ",asan"
#endif
#endif
#ifndef TALVOREN_BUILDFLAG_ASAN
#define TALVOREN_BUILDFLAG_ASAN ""
#endif

#if defined(__SANITIZE_THREAD__)
#define TALVOREN_BUILDFLAG_TSAN ",tsan"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVOREN_BUILDFLAG_TSAN ",tsan"
#endif
#endif
#ifndef TALVOREN_BUILDFLAG_TSAN
#define TALVOREN_BUILDFLAG_TSAN ""
#endif

#define TALVOREN_PLUGIN_BUILD_FLAGS \
	TALVOREN_BUILDFLAG_ABI ",c++20" TALVOREN_BUILDFLAG_CONTAINERS TALVOREN_BUILDFLAG_ASAN TALVOREN_BUILDFLAG_TSAN

#define TALVOREN_PLUGIN_MAGIC "__TALVOREN_PLUGIN_V2_MAGIC_STRING__"
#define TALVOREN_HOST_VERSION "4.5.0"

/// The descriptor text every plug-in of this build exports (with an empty plug-in version).
#define TALVOREN_PLUGIN_DESCRIPTOR_TEXT \
	TALVOREN_PLUGIN_MAGIC "|hostversion=" TALVOREN_HOST_VERSION "|buildflags=" TALVOREN_PLUGIN_BUILD_FLAGS "|pluginversion="

namespace Talvoren {

/// The descriptor text a plug-in library exports, taken apart: the magic in
/// the first field, then "key=value" fields separated by "|".
class PluginDescriptor
{
public:
	/// Parses a descriptor; returns nothing when the text does not begin with
	/// the magic field or a later field has no "=".
	static std::optional<PluginDescriptor> parse(std::string_view text);

	/// The descriptor this host expects of its plug-ins.
	static const PluginDescriptor& host();

	/// Empty when a plug-in with this descriptor may be loaded by a host with
	/// `expected`; otherwise a sentence saying what differs.
	std::string incompatibility(const PluginDescriptor& expected) const;

	std::optional<std::string> value(const std::string& key) const;
	std::string hostVersion() const { return value("hostversion").value_or(""); }
	std::string buildFlags() const { return value("buildflags").value_or(""); }
	std::string pluginVersion() const { return value("pluginversion").value_or(""); }

private:
	std::map<std::string, std::string> m_fields;
};

}    // namespace Talvoren
