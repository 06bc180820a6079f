#pragma once

#include "sdk/lib/MetaImageHeader.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace Talvoren {

/// Writes a MetaImage at byte level. A `.mha` path gets the pixels in the
/// same file; any other extension (`.mhd`) gets them in a data file beside
/// the header, named after it with ".raw" (".zraw" when compressed).
/// Both files go through temporary files, so a failed write leaves whatever
/// was there before.
class MetaImageWriter
{
public:
	/// The header's own "ElementDataFile", "CompressedData" and
	/// "CompressedDataSize" are replaced by what is written. `pixels` are the
	/// image's bytes in host byte order, given in pieces (frames) that add up
	/// to `header.pixelBytes()`. `compressionLevel` 0 writes raw data, 1 to 9
	/// zlib-compressed data.
	static bool write(const std::filesystem::path& path, MetaImageHeader header, const std::vector<std::span<const std::uint8_t>>& pixels, int compressionLevel, std::string& error);
};

}    // namespace Talvoren
