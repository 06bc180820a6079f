#pragma once

#include "sdk/core/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Talvoren {

class Data;
class DataList;
class OwningDataList;
class TalvorenFilePlugin;

/// The platform's native data file (`.tvf`): data objects stored as typed
/// blocks, each read and written by the file plug-in registered for its type
/// (see docs/formats.md for the layout).
///
/// A file object is bound to a path or to a byte buffer in memory. Saving to a
/// path goes through a temporary file that replaces the old one only once
/// everything is written. Loading checks every size against the file before
/// using it: a truncated or damaged file gives `error()` naming the block and
/// the fault, and no data.
class TalvorenFile
{
public:
	/// The version written; files of later versions are refused.
	static constexpr int formatVersion = 1;
	/// Block types of the file itself; plug-ins use other numbers.
	static constexpr unsigned endBlockType = 0;
	static constexpr unsigned componentsBlockType = 1;

	/// Compression modes of `setCompressionOptions`.
	enum CompressionMode : int
	{
		NoCompression = 0,
		CompressBlocks = 1,     ///< bit: compress the body of every block
		Zstd = 64               ///< bit: with zstd (the only method)
	};

	explicit TalvorenFile(std::filesystem::path path);
	/// A file in memory: `save` replaces the buffer's contents, `load` reads them.
	explicit TalvorenFile(ByteBuffer& buffer);
	~TalvorenFile();
	TalvorenFile(const TalvorenFile&) = delete;
	TalvorenFile& operator=(const TalvorenFile&) = delete;

	/// Hands a plug-in to the platform, which keeps it for the life of the
	/// process. A plug-in added later is asked before earlier ones.
	static void addPlugin(std::unique_ptr<TalvorenFilePlugin> plugin);

	/// `mode` 0 stores blocks as they are; 65 (`Zstd | CompressBlocks`)
	/// compresses every block with zstd at `level` (0: zstd's default) using
	/// `workers` extra threads (0: none). Blocks whose body is smaller than
	/// `minimumBytes` would still be compressed; the argument is kept for
	/// callers that pass it. Other modes throw std::invalid_argument.
	void setCompressionOptions(int mode, int level = 0, int workers = 0, int minimumBytes = 0);

	/// Writes the objects in order. False (with `error()`) when a plug-in
	/// cannot write one of them or the file cannot be written; the old file
	/// (or buffer contents) is then left as it was.
	bool save(const std::vector<const Data*>& data);
	bool save(const Data& data);
	bool save(const DataList& data);

	/// Reads every object (`blockIndex` -1) or only the object of that index
	/// among the file's data blocks. Null (with `error()`) for a file that
	/// cannot be read whole.
	std::unique_ptr<OwningDataList> load(int blockIndex = -1);
	/// The same as a plain list of objects.
	bool loadObjects(std::vector<std::unique_ptr<Data>>& objects, int blockIndex = -1);
	/// Reads a file held in memory.
	static std::unique_ptr<OwningDataList> load(ByteBufferView bytes, int blockIndex);

	const std::string& error() const { return m_error; }

	/// Whether files read from now on hand out large uncompressed pixel
	/// blocks as private mappings of the file instead of reading them: the
	/// pages are read when first touched and leave the process's memory when
	/// their image is dropped, so a consumer that moves frames elsewhere one
	/// by one (to the GPU) never holds them all. For a process that reads its
	/// inputs once and ends (the command line's `run`); off by default, since
	/// another program shortening the file meanwhile would make those pages
	/// unreadable. Blocks smaller than `smallestMapped` bytes are read: a
	/// mapping costs a system call and whole pages.
	static constexpr std::size_t defaultSmallestMapped = 256 * 1024;
	static void setMapsPixelData(bool map, std::size_t smallestMapped = defaultSmallestMapped);
	static bool mapsPixelData();
	/// Whether files read from now on (when they do not map) pass over
	/// their pixel blocks of `smallest` bytes and more and read each when
	/// its image is first used, from a descriptor of the file kept for it:
	/// frames that go elsewhere one by one (to the GPU) are then read one by
	/// one, never all at once. Such an image whose file was written into
	/// since (not replaced by a new file, as a save does) cannot be made, and
	/// says so. For a process that keeps the frames on the GPU and reads the
	/// others soon after (the window); off by default.
	static void setReadsPixelDataWhenUsed(bool later, std::size_t smallest = defaultSmallestMapped);
	static bool readsPixelDataWhenUsed();

	/// True when the bytes start like a native data file.
	static bool hasSignature(ByteBufferView bytes);

private:
	class Impl;
	bool fail(std::string message);

	std::filesystem::path m_path;
	ByteBuffer* m_buffer = nullptr;
	ByteBufferView m_view;
	int m_compressionLevel = 0;
	int m_workers = 0;
	std::string m_error;
	bool m_saving = false;    // a failure then says the file was not written
};

}    // namespace Talvoren
