/*
 * Asks the context current on the calling thread for its version and memory, and falls back where
 * an answer is missing. versionInfo returns its defaults when there is no context. memoryInfo
 * tries two GPU extensions in turn and, when neither yields a positive figure, takes the system's
 * memory from /proc/meminfo or sysconf. Nothing is cached, so the figures are those of the moment
 * of the call.
 */
#include "sdk/gl/VersionInfo.h"

#include "sdk/gl/ContextManager.h"

#include <epoxy/gl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>

namespace Talvoren::GL {

namespace {

std::string glString(GLenum name)
{
	// glGetString returns null on an error, and a std::string must not be built from null.
	const auto* text = reinterpret_cast<const char*>(glGetString(name));
	return text ? std::string(text) : std::string();
}

/// MemAvailable and MemTotal of /proc/meminfo; sysconf where that is missing.
MemoryInfo systemMemory()
{
	MemoryInfo info;
	info.fromSystem = true;
	std::ifstream meminfo("/proc/meminfo");
	std::string key;
	unsigned long long value = 0;
	std::string unit;
	std::string line;
	while (std::getline(meminfo, line))
	{
		std::istringstream in(line);
		// Lines without a number after the first word are passed over. "MemTotal: 16384 kB" gives
		// the key with its colon and 16384 * 1024 = 16777216 bytes.
		if (!(in >> key >> value))
			continue;
		in >> unit;
		const unsigned long long scale = unit == "kB" ? 1024ull : 1ull;
		if (key == "MemAvailable:")
			info.available = value * scale;
		else if (key == "MemTotal:")
			info.total = value * scale;
	}
	// Each figure falls back on its own, so a meminfo without MemAvailable still supplies the
	// total. sysconf returns -1 for what it cannot tell, and the figure then stays 0.
	if (info.total == 0)
	{
		const long pages = sysconf(_SC_PHYS_PAGES);
		const long pageSize = sysconf(_SC_PAGE_SIZE);
		if (pages > 0 && pageSize > 0)
			info.total = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
	}
	if (info.available == 0)
	{
		const long pages = sysconf(_SC_AVPHYS_PAGES);
		const long pageSize = sysconf(_SC_PAGE_SIZE);
		if (pages > 0 && pageSize > 0)
			info.available = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize);
	}
	return info;
}

}    // namespace

bool VersionInfo::isAtLeast(int maj, int min, int rel) const
{
	// Tuples compare from left to right, so 4.5.0 is at least 4.3.7: the minor number decides
	// before the release is looked at.
	return std::tie(major, minor, release) >= std::tie(maj, min, rel);
}

std::string VersionInfo::number() const
{
	return fmt::format("{}.{}.{}", major, minor, release);
}

VersionInfo versionInfo()
{
	VersionInfo info;
	if (!ContextManager::hasCurrentContext())
		return info;
	info.version = glString(GL_VERSION);
	info.vendor = glString(GL_VENDOR);
	info.renderer = glString(GL_RENDERER);
	info.glslVersion = glString(GL_SHADING_LANGUAGE_VERSION);
	GLint major = 0, minor = 0;
	glGetIntegerv(GL_MAJOR_VERSION, &major);
	glGetIntegerv(GL_MINOR_VERSION, &minor);
	info.major = major;
	info.minor = minor;
	// The release number, when the driver gives one, follows "major.minor." at the start.
	int a = 0, b = 0, c = 0;
	// All three numbers must parse and the first two must match the context. In a 4.5 context
	// "4.5.2" sets the release to 2, while "4.5" alone parses only two numbers and leaves it 0.
	if (std::sscanf(info.version.c_str(), "%d.%d.%d", &a, &b, &c) == 3 && a == major && b == minor)
		info.release = c;
	return info;
}

MemoryInfo memoryInfo()
{
	if (ContextManager::hasCurrentContext())
	{
		// Figures in kilobytes, from the two vendor extensions that report them.
		if (epoxy_has_gl_extension("GL_NVX_gpu_memory_info"))
		{
			// Starting from zero lets a query that writes nothing fall through to the next source.
			GLint total = 0, available = 0;
			glGetIntegerv(GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX, &total);
			glGetIntegerv(GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX, &available);
			if (total > 0)
				return {static_cast<unsigned long long>(available) * 1024ull, static_cast<unsigned long long>(total) * 1024ull, false};
		}
		if (epoxy_has_gl_extension("GL_ATI_meminfo"))
		{
			// The query writes four integers, so the array needs all four places although only the
			// first is used.
			GLint free[4] = {0, 0, 0, 0};
			glGetIntegerv(GL_TEXTURE_FREE_MEMORY_ATI, free);
			// This extension tells only what is free; that is the best total we know.
			if (free[0] > 0)
				return {static_cast<unsigned long long>(free[0]) * 1024ull, static_cast<unsigned long long>(free[0]) * 1024ull, false};
		}
	}
	return systemMemory();
}

}    // namespace Talvoren::GL
