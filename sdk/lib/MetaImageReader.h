#pragma once

#include "sdk/lib/MetaImageHeader.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Talvoren {

/// Reads a MetaImage at byte level: the checked header with all its fields,
/// then the pixel data, raw or zlib-compressed, from the same file or from a
/// separate data file.
///
/// A separate data file ("ElementDataFile = name") is looked up only in the
/// header's folder or below it: absolute names and names with ".." are refused,
/// so that a header cannot make the reader open arbitrary files.
///
/// Every failure leaves a sentence in `error()` that names the file and what
/// is wrong with it; no call hands out data after a failure.
class MetaImageReader
{
public:
	MetaImageReader();
	~MetaImageReader();
	MetaImageReader(const MetaImageReader&) = delete;
	MetaImageReader& operator=(const MetaImageReader&) = delete;

	/// Reads and checks the header of a `.mha` or `.mhd` file and opens its data.
	bool open(const std::filesystem::path& path);
	/// The same for a whole `.mha` file held in memory; the bytes must outlive
	/// the reader. Headers that name a separate data file are refused.
	bool openBuffer(std::span<const std::uint8_t> bytes);

	const MetaImageHeader& header() const { return *m_header; }
	bool isOpen() const { return m_header.has_value(); }
	/// The file that holds the pixel data (the header file itself for LOCAL data).
	const std::filesystem::path& dataPath() const { return m_dataPath; }

	/// Reads the next `target.size()` bytes of the pixel data, decompressed and
	/// in host byte order. Successive calls continue where the last one ended;
	/// the sizes must be whole elements and may add up to at most
	/// `header().pixelBytes()`.
	bool readPixels(std::span<std::uint8_t> target);
	/// Passes over the next n bytes of the pixel data as `readPixels` would
	/// read them, without holding them: raw data is skipped in the file,
	/// compressed data decompressed a block at a time and dropped (damage in
	/// it is still found).
	bool skipPixels(std::uint64_t n);
	/// All pixel data in one buffer.
	std::optional<std::vector<std::uint8_t>> readAllPixels();

	const std::string& error() const { return m_error; }

	/// Where a separate data file of a header at `headerPath` lies, or nothing
	/// (with a reason) when the name could escape the header's folder.
	static std::optional<std::filesystem::path> resolveDataFile(const std::filesystem::path& headerPath, const std::string& name, std::string& error);

	class Source;

private:
	bool fail(std::string message);
	void reset();
	bool checkDataSize(std::uint64_t start);
	bool readRaw(std::span<std::uint8_t> target);
	bool readCompressed(std::span<std::uint8_t> target);
	bool finishCompressed();
	void warnAboutTrailingBytes(std::uint64_t dataEnd) const;

	std::string m_name;
	std::optional<MetaImageHeader> m_header;
	std::filesystem::path m_dataPath;
	std::unique_ptr<Source> m_source;
	std::string m_error;
	bool m_failed = false;
	std::uint64_t m_delivered = 0;
	std::uint64_t m_dataStart = 0;
	std::uint64_t m_compressedLeft = 0;
	struct Inflater;
	std::unique_ptr<Inflater> m_inflater;
};

}    // namespace Talvoren
