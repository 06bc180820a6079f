#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

/// Reads a whole file into memory with plain system calls: the bandwidth
/// bound that file loaders are compared with. Returns the bytes read.
inline std::size_t readWholeFile(const std::filesystem::path& path)
{
	const int fd = ::open(path.c_str(), O_RDONLY);
	const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
	std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
	std::size_t done = 0;
	while (done < size)
	{
		const ssize_t got = ::pread(fd, buffer.get() + done, size - done, static_cast<off_t>(done));
		if (got <= 0)
			break;
		done += static_cast<std::size_t>(got);
	}
	::close(fd);
	benchmark::DoNotOptimize(buffer.get());
	return done;
}
