#pragma once

#include "sdk/core/ByteBuffer.h"

#include <filesystem>
#include <string>

namespace Talvoren {

/// Writes PNG pictures: 8-bit gray, gray with alpha, RGB and RGBA, and 16-bit
/// gray. Rows are stored unfiltered and zlib-compressed, which keeps the
/// writer small; pictures here are previews and slices, not archives.
class PngWriter
{
public:
	/// `pixels` hold `height` rows of `width` pixels of `channels` values of
	/// `bitDepth` bits (8, or 16 for one channel) in host byte order, without
	/// padding. Wrong arguments throw std::invalid_argument.
	static ByteBuffer encode(const void* pixels, int width, int height, int channels, int bitDepth);
	/// Encodes and writes through a temporary file; false (with `error`) when
	/// the file cannot be written.
	static bool write(const std::filesystem::path& path, const void* pixels, int width, int height, int channels, int bitDepth, std::string& error);
};

}    // namespace Talvoren
