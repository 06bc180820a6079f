/*
 * Turns compiler type names into readable ones and works out how much memory the process may use.
 * The memory path reads /proc/meminfo, hands its text to parseMemoryInfo() and then tightens both
 * figures with the control group's limit. Zero stands for an unknown figure throughout, so a file
 * that can't be read needs no error path.
 */
#include "sdk/core/Platform.h"

#include "sdk/core/StringUtils.h"

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace Talvoren::Platform {

std::string demangleTypeName(const std::type_info& type)
{
	return demangleTypeName(type.name());
}

std::string demangleTypeName(const char* mangledName)
{
	if (!mangledName || !*mangledName)
		return {};
	int status = 0;
	// __cxa_demangle returns a malloc'ed buffer, which must go back through std::free, not delete.
	std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangledName, nullptr, nullptr, &status), std::free);
	if (status != 0 || !name)
		return {};
	return name.get();
}

MemoryInfo parseMemoryInfo(std::string_view meminfo)
{
	std::optional<uint64_t> available, total, memFree, buffers, cached;
	for (const std::string& line : String::split(meminfo, "\n"))
	{
		size_t colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		std::string key = line.substr(0, colon);
		std::string value = String::trimCopy(line.substr(colon + 1));
		uint64_t factor = 1;
		// "MemTotal:  16 kB" leaves "16" after the unit is cut and yields 16 * 1024 = 16384 bytes.
		// Lines without a colon or a readable number are skipped.
		if (String::endsWith(value, " kB"))
		{
			value.resize(value.size() - 3);
			factor = 1024;
		}
		std::optional<uint64_t> number = String::toUInt64(value);
		if (!number)
			continue;
		uint64_t bytes = *number * factor;
		if (key == "MemAvailable")
			available = bytes;
		else if (key == "MemTotal")
			total = bytes;
		else if (key == "MemFree")
			memFree = bytes;
		else if (key == "Buffers")
			buffers = bytes;
		else if (key == "Cached")
			cached = bytes;
	}
	// Missing Buffers or Cached count as zero, but without MemFree there is no estimate at all.
	if (!available && memFree)
		available = *memFree + buffers.value_or(0) + cached.value_or(0);
	return {ByteSize(available.value_or(0)), ByteSize(total.value_or(0))};
}

namespace {

std::optional<uint64_t> readNumber(const char* path)
{
	std::ifstream stream(path);
	std::string text;
	if (!stream || !std::getline(stream, text))
		return std::nullopt;
	return String::toUInt64(text);    // "max" (no limit) gives nothing
}

}    // namespace

MemoryInfo memoryInfo()
{
	std::ifstream stream("/proc/meminfo");
	std::stringstream text;
	text << stream.rdbuf();
	MemoryInfo info = parseMemoryInfo(text.str());

	// A container's limit binds before the machine's memory does.
	std::optional<uint64_t> limit = readNumber("/sys/fs/cgroup/memory.max");
	if (limit && *limit > 0)
	{
		uint64_t used = readNumber("/sys/fs/cgroup/memory.current").value_or(0);
		// Usage can exceed the limit, and the unsigned subtraction would then wrap to a huge
		// number. With a limit of 4 GiB, 1 GiB used and a machine with 16 GiB total and 8
		// available, the result is 4 total and 3 available.
		ByteSize left(*limit > used ? *limit - used : 0);
		if (info.total.numBytes() == 0 || ByteSize(*limit) < info.total)
			info.total = ByteSize(*limit);
		if (info.available.numBytes() == 0 || left < info.available)
			info.available = left;
	}
	return info;
}

}    // namespace Talvoren::Platform
