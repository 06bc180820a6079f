/*
 * Stores data objects as typed blocks behind a file header and closes them with an end marker.
 * Saving and loading run over a device, either memory or a file, so the layout code need not know
 * where the bytes live. An object goes to the first plug-in in a snapshot of the shared registry
 * that claims it, under that plug-in's own lock. A components block belongs to the data block
 * before it, so the loader holds an object back until the next block arrives. Results reach the
 * caller, buffer or path only after the whole pass succeeds.
 */
#include "sdk/lib/TalvorenFile.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SafeFileWriter.h"
#include "sdk/lib/TalvorenFileInputStream.h"
#include "sdk/lib/TalvorenFileOutputStream.h"
#include "sdk/lib/TalvorenFilePlugin.h"
#include "sdk/lib/TalvorenFileProperties.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TrackedImageSetTalvorenFilePlugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace Talvoren {

namespace {

constexpr std::uint8_t signature[8] = {0x89, 'T', 'V', 'F', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t fileHeaderSize = 24;     // signature, version, flags, block count
constexpr std::size_t blockHeaderSize = 24;    // type, flags, stored size, body size
constexpr std::uint32_t compressedFlag = 1;
// zstd expands at most about 32768:1 (run-length blocks); a block announcing
// more than that from its stored size lies about its contents.
constexpr std::uint64_t maximumInflation = 32768;

// Copied to and from the file as raw bytes, so the order and width of the fields are the file
// layout, and the numbers take the machine's byte order.
struct FileHeader
{
	std::uint8_t signature[8];
	std::uint32_t version;
	std::uint32_t flags;
	std::uint64_t blockCount;
};
// 8 + 4 + 4 + 8 = 24: padding slipped in by a changed field would shift every block that follows.
static_assert(sizeof(FileHeader) == fileHeaderSize);

// Stands before each body. `storedSize` is how many bytes follow in the file, `bodySize` how many
// they give once decompressed; the two are equal for an uncompressed block.
struct BlockHeader
{
	std::uint32_t type;
	std::uint32_t flags;
	std::uint64_t storedSize;
	std::uint64_t bodySize;
};
static_assert(sizeof(BlockHeader) == blockHeaderSize);

// ---- devices ----

class MemoryInput final : public TalvorenFileInputStream::Device
{
public:
	explicit MemoryInput(std::span<const std::uint8_t> bytes)
	    : m_bytes(bytes)
	{
	}
	std::uint64_t size() const override { return m_bytes.size(); }
	bool readAt(std::uint64_t position, void* target, std::size_t n) override
	{
		// Comparing `n` with what is left avoids `position + n`, which could wrap. With 100 bytes
		// held, position 90 takes n = 10 and refuses n = 11.
		if (position > m_bytes.size() || n > m_bytes.size() - position)
			return false;
		std::memcpy(target, m_bytes.data() + position, n);
		return true;
	}

private:
	std::span<const std::uint8_t> m_bytes;
};

// About half of what the kernel allows. The count is shared by all inputs of the process and falls
// when the last holder of a mapping lets go.
constexpr int maximumLiveMappings = 32768;
std::atomic<int> liveMappings{0};

/// Reads with pread; small reads come from a read-ahead window so that the
/// many small fields of a block cost no system call each, and large reads
/// (pixel data) go straight into their target.
class FileInput final : public TalvorenFileInputStream::Device
{
public:
	// Takes over `fd`. Mapping wins when both modes are asked for, and the threshold is at least 1
	// so that an empty block is never mapped, which mmap would refuse.
	FileInput(int fd, std::uint64_t size, bool map, bool later, std::size_t smallestMapped)
	    : m_fd(fd)
	    , m_size(size)
	    , m_map(map)
	    , m_later(later && !map)
	    , m_smallestMapped(std::max<std::size_t>(smallestMapped, 1))
	{
	}
	~FileInput() override { ::close(m_fd); }
	std::uint64_t size() const override { return m_size; }
	std::shared_ptr<void> mapAt(std::uint64_t position, std::size_t n) override
	{
		// Null means that no mapping was made, not that the file is bad. The range test has the
		// same form as in `readAt`, so it cannot wrap.
		if (!m_map || n < m_smallestMapped || position > m_size || n > m_size - position)
			return nullptr;
		// Each frame is a mapping of its own, and the kernel allows a process
		// some 65,000: past a share of them frames are read instead, so that
		// a recording of very many frames leaves room for every other mapping
		// (the heap's, the GPU driver's).
		if (liveMappings.fetch_add(1) >= maximumLiveMappings)
		{
			// The slot was taken before the test, so that two threads cannot both claim the last
			// one. Each way out without a mapping has to give it back, or the count creeps up
			// until nothing is mapped.
			--liveMappings;
			return nullptr;
		}
		static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
		// mmap accepts only offsets that are multiples of the page size. With 4096-byte pages,
		// position 10000 maps from 8192; the 1808 bytes in front are added to the length and
		// skipped again in the returned pointer.
		const std::uint64_t start = position - position % page;
		const std::size_t length = static_cast<std::size_t>(position - start) + n;
		// A private mapping may be written to although the descriptor is read-only: a changed page
		// becomes the process's own copy and the file keeps its bytes.
		void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, m_fd, static_cast<off_t>(start));
		if (base == MAP_FAILED)
		{
			--liveMappings;
			return nullptr;
		}
		// The mapping outlives the descriptor; it goes with the last holder.
		auto mapping = std::shared_ptr<void>(base, [length](void* p) {
			::munmap(p, length);
			--liveMappings;
		});
		// Points at the requested byte but shares ownership with `mapping`, so munmap still gets
		// the page-aligned base and the full length.
		return std::shared_ptr<void>(mapping, static_cast<std::uint8_t*>(base) + (position - start));
	}
	// True in both modes, whereas `readsPlainBytesLater` excludes mapping.
	bool offersLaterReads(std::size_t n) const override { return (m_map || m_later) && n >= m_smallestMapped; }
	bool readsPlainBytesLater(std::size_t n) const override { return m_later && n >= m_smallestMapped; }
	// The duplicate stays open after the destructor closes `m_fd`, and whoever receives it has to
	// close it. The result is -1 when neither mode is on or the duplication fails.
	int reopen() override { return m_map || m_later ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1; }
	bool readAt(std::uint64_t position, void* target, std::size_t n) override
	{
		if (position > m_size || n > m_size - position)
			return false;
		auto* out = static_cast<std::uint8_t*>(target);
		// Only a range lying wholly inside the window is served from it; one that runs over its
		// end is read afresh.
		if (position >= m_windowStart && position + n <= m_windowStart + m_window.size())
		{
			std::memcpy(out, m_window.data() + (position - m_windowStart), n);
			return true;
		}
		// From 32 KiB up, the read bypasses the window and leaves it as it was, still valid for
		// its own range.
		if (n >= windowSize / 2)
			return preadFully(m_fd, position, out, n);
		// Cut off at the end of the file. It still covers `n`, which is below half a window and
		// was checked against the remaining size above.
		const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(windowSize, m_size - position));
		m_window.resize(length);
		if (!preadFully(m_fd, position, m_window.data(), length))
		{
			// The buffer may now hold part of the new range while `m_windowStart` names the old
			// one; left filled, it would answer later reads with the wrong bytes.
			m_window.clear();
			return false;
		}
		m_windowStart = position;
		std::memcpy(out, m_window.data(), n);
		return true;
	}

private:
	static constexpr std::size_t windowSize = 64 * 1024;
	int m_fd;
	std::uint64_t m_size;
	bool m_map;
	bool m_later;
	std::size_t m_smallestMapped;
	std::vector<std::uint8_t> m_window;
	std::uint64_t m_windowStart = 0;
};

class MemoryOutput final : public TalvorenFileOutputStream::Device
{
public:
	bool write(const void* bytes, std::size_t n) override
	{
		const auto* b = static_cast<const std::uint8_t*>(bytes);
		m_bytes.insert(m_bytes.end(), b, b + n);
		return true;
	}
	std::uint64_t position() const override { return m_bytes.size(); }
	// Does no range check: the bytes must have been written before. `Impl::save` uses it to fill
	// in headers whose place it has already written.
	bool overwrite(std::uint64_t position, const void* bytes, std::size_t n) override
	{
		std::memcpy(m_bytes.data() + position, bytes, n);
		return true;
	}
	std::vector<std::uint8_t> m_bytes;
};

// Borrows the writer, which must outlive it. Opening and committing stay with
// `TalvorenFile::save`.
class FileOutput final : public TalvorenFileOutputStream::Device
{
public:
	explicit FileOutput(SafeFileWriter& writer)
	    : m_writer(writer)
	{
	}
	bool write(const void* bytes, std::size_t n) override { return m_writer.write({static_cast<const std::uint8_t*>(bytes), n}); }
	std::uint64_t position() const override { return m_writer.position(); }
	bool overwrite(std::uint64_t position, const void* bytes, std::size_t n) override
	{
		return m_writer.overwrite(position, {static_cast<const std::uint8_t*>(bytes), n});
	}

private:
	SafeFileWriter& m_writer;
};

// ---- plug-in registry ----

struct Registry
{
	// Guards the list alone; calls into a plug-in are guarded by that plug-in's own mutex.
	std::mutex mutex;
	std::vector<std::shared_ptr<TalvorenFilePlugin>> plugins;    // most recent first

	Registry()
	{
		plugins.push_back(std::make_shared<PointCloudTalvorenFilePlugin>());
		plugins.push_back(std::make_shared<TrackedImageSetTalvorenFilePlugin>());
	}

	// Copies the list so that a save or load runs without the registry lock. The shared pointers
	// keep the plug-ins alive, and one added meanwhile counts from the next save or load.
	std::vector<std::shared_ptr<TalvorenFilePlugin>> snapshot()
	{
		std::lock_guard lock(mutex);
		return plugins;
	}
};

Registry& registry()
{
	static Registry r;
	return r;
}

std::string blockName(std::uint64_t index, unsigned type)
{
	if (type == TalvorenFile::componentsBlockType)
		return fmt::format("component block after data block {}", index);
	return fmt::format("block {} (type {})", index, type);
}

}    // namespace

// ---- the file ----

class TalvorenFile::Impl
{
public:
	// Holds no state. As a nested class it can reach the private fields and `fail` of the file it
	// is given.
	static bool load(TalvorenFile& file, TalvorenFileInputStream::Device& device, std::vector<std::unique_ptr<Data>>& objects, int blockIndex);
	static bool save(TalvorenFile& file, TalvorenFileOutputStream::Device& device, const std::vector<const Data*>& data);
};

TalvorenFile::TalvorenFile(std::filesystem::path path)
    : m_path(std::move(path))
{
}

// Keeps a pointer to the buffer, which must outlive this object.
TalvorenFile::TalvorenFile(ByteBuffer& buffer)
    : m_buffer(&buffer)
{
}

TalvorenFile::~TalvorenFile() = default;

// Returns false in every case, so that callers can set the error and leave in one statement.
bool TalvorenFile::fail(std::string message)
{
	const std::string name = m_buffer || m_path.empty() ? std::string("in memory") : fmt::format("'{}'", m_path.string());
	m_error = fmt::format("The native data file {} {}: {}", name, m_saving ? "was not written" : "cannot be used", message);
	return false;
}

void TalvorenFile::addPlugin(std::unique_ptr<TalvorenFilePlugin> plugin)
{
	if (!plugin)
		throw std::invalid_argument("TalvorenFile::addPlugin needs a plug-in.");
	auto& r = registry();
	std::lock_guard lock(r.mutex);
	r.plugins.insert(r.plugins.begin(), std::shared_ptr<TalvorenFilePlugin>(std::move(plugin)));
}

namespace {
// These settings belong to the process. `loadObjects` reads them when it opens a file, so a change
// does not affect an input that already exists.
std::atomic<bool> mapPixelData{false};
std::atomic<std::size_t> smallestMappedBlock{TalvorenFile::defaultSmallestMapped};
std::atomic<bool> readPixelDataLater{false};
std::atomic<std::size_t> smallestLaterBlock{TalvorenFile::defaultSmallestMapped};
}

void TalvorenFile::setMapsPixelData(bool map, std::size_t smallestMapped)
{
	mapPixelData = map;
	smallestMappedBlock = smallestMapped;
}

bool TalvorenFile::mapsPixelData()
{
	return mapPixelData;
}

void TalvorenFile::setReadsPixelDataWhenUsed(bool later, std::size_t smallest)
{
	readPixelDataLater = later;
	smallestLaterBlock = smallest;
}

bool TalvorenFile::readsPixelDataWhenUsed()
{
	return readPixelDataLater;
}

void TalvorenFile::setCompressionOptions(int mode, int level, int workers, int minimumBytes)
{
	(void)minimumBytes;
	// Level 0 is what turns compression off when blocks are written; the worker count is left
	// alone.
	if (mode == NoCompression)
	{
		m_compressionLevel = 0;
		return;
	}
	if (mode != (Zstd | CompressBlocks))
		throw std::invalid_argument(fmt::format("TalvorenFile::setCompressionOptions does not know the mode {}; use 0 or 65.", mode));
	// Since a stored 0 means no compression, a requested 0 becomes 3, zstd's default. Other levels
	// are clamped: 30 becomes 22, and -20 becomes -7.
	m_compressionLevel = level == 0 ? 3 : std::clamp(level, -7, 22);
	m_workers = std::max(workers, 0);
}

bool TalvorenFile::hasSignature(ByteBufferView bytes)
{
	return bytes.size() >= sizeof(signature) && std::memcmp(bytes.data(), signature, sizeof(signature)) == 0;
}

bool TalvorenFile::save(const Data& data)
{
	return save(std::vector<const Data*>{&data});
}

bool TalvorenFile::save(const DataList& list)
{
	std::vector<const Data*> data;
	for (const Data* d : list)
		data.push_back(d);
	return save(data);
}

bool TalvorenFile::save(const std::vector<const Data*>& data)
{
	m_error.clear();
	// Resets the flag on every way out, including the exceptions `Impl::save` throws, so that a
	// later load failure is not worded as a failed write.
	struct Saving
	{
		bool& flag;
		explicit Saving(bool& f) : flag(f) { flag = true; }
		~Saving() { flag = false; }
	} saving(m_saving);
	if (m_buffer)
	{
		// The file is built apart from the caller's buffer, which is replaced only after success.
		MemoryOutput out;
		if (!Impl::save(*this, out, data))
			return false;
		*m_buffer = ByteBuffer(std::move(out.m_bytes));
		return true;
	}
	SafeFileWriter writer(m_path);
	if (!writer.open())
		return fail(writer.error());
	FileOutput out(writer);
	if (!Impl::save(*this, out, data))
		return false;
	// Reached only after all blocks and the final header are in place; an earlier return leaves
	// the writer uncommitted.
	if (!writer.commit())
		return fail(writer.error());
	return true;
}

bool TalvorenFile::Impl::save(TalvorenFile& file, TalvorenFileOutputStream::Device& device, const std::vector<const Data*>& data)
{
	// Goes out first with a block count of 0 to hold its place, and is written again at the end
	// when the count is known.
	FileHeader header{};
	std::memcpy(header.signature, signature, sizeof(signature));
	header.version = formatVersion;
	if (!device.write(&header, sizeof(header)))
		return file.fail("its header could not be written.");
	const auto plugins = registry().snapshot();

	std::uint64_t blocks = 0;
	// Writes one block in three steps: a blank header, the body, then the header again with real
	// sizes, which are known only after `finish`. The first block's header sits at 24 and its body
	// at 48; with 100 stored bytes the next header starts at 148.
	const auto writeBlock = [&](unsigned type, const std::string& name, const auto& body) {
		const std::uint64_t start = device.position();
		BlockHeader bh{type, 0, 0, 0};
		if (!device.write(&bh, sizeof(bh)))
			return file.fail(fmt::format("the {} could not be written.", name));
		// The end marker is never compressed, so its empty body takes no bytes in the file.
		TalvorenFileOutputStream stream(device, type == endBlockType ? 0 : file.m_compressionLevel, file.m_workers, name);
		body(stream);
		if (!stream.finish())
			return file.fail(stream.error().empty() ? fmt::format("the {} could not be written.", name) : stream.error());
		bh.flags = stream.isCompressed() ? compressedFlag : 0;
		bh.storedSize = stream.storedSize();
		bh.bodySize = stream.bodySize();
		if (!device.overwrite(start, &bh, sizeof(bh)))
			return file.fail(fmt::format("the {} could not be written.", name));
		++blocks;
		return true;
	};

	for (std::size_t i = 0; i < data.size(); ++i)
	{
		const Data* object = data[i];
		if (!object)
			throw std::invalid_argument("TalvorenFile::save was given a null data object.");
		std::shared_ptr<TalvorenFilePlugin> plugin;
		unsigned type = 0;
		for (const auto& p : plugins)
		{
			// Held only while asking. Plug-ins are asked in registry order, and the first non-zero
			// type wins.
			std::lock_guard lock(p->mutex());
			type = p->blockType(object);
			if (type != 0)
			{
				plugin = p;
				break;
			}
		}
		if (!plugin)
			return file.fail(fmt::format("no file plug-in can store the data object '{}' (kind {}).", object->name(), static_cast<int>(object->kind())));
		// The loader would take a block of a reserved type for the end marker or for components,
		// not for data.
		if (type <= componentsBlockType)
			return file.fail(fmt::format("the file plug-in for '{}' asked for the reserved block type {}.", object->name(), type));
		// The lock used for asking is gone, and another thread may have used the plug-in since.
		// This one lasts through saving and the components, and `setBlockType` hands the chosen
		// type back under it.
		std::lock_guard lock(plugin->mutex());
		const std::string name = blockName(i, type);
		// Keeps the plug-in's own verdict apart from stream errors, which `writeBlock` reports
		// first.
		bool sound = true;
		if (!writeBlock(type, name, [&](TalvorenFileOutputStream& s) {
			    plugin->setBlockType(type);
			    sound = plugin->save(object, s);
		    }))
			return false;
		if (!sound)
			return file.fail(fmt::format("the file plug-in could not write the data object '{}'.", object->name()));
		// Must directly follow the object's block, because the loader pairs the two by order
		// alone. Empty components write no block.
		const auto components = plugin->customPropertiesToSave(object);
		if (components && !components->isEmpty())
			if (!writeBlock(componentsBlockType, blockName(i, componentsBlockType), [&](TalvorenFileOutputStream& s) { TalvorenFileProperties::write(*components, s); }))
				return false;
	}
	if (!writeBlock(endBlockType, "end marker", [](TalvorenFileOutputStream&) {}))
		return false;
	// Two objects, one of them with components, make three blocks; with the end marker `blocks` is
	// 4 and the header says 3.
	header.blockCount = blocks - 1;    // the end marker is not counted
	if (!device.overwrite(0, &header, sizeof(header)))
		return file.fail("its header could not be written.");
	return true;
}

std::unique_ptr<OwningDataList> TalvorenFile::load(int blockIndex)
{
	std::vector<std::unique_ptr<Data>> objects;
	if (!loadObjects(objects, blockIndex))
		return nullptr;
	auto list = std::make_unique<OwningDataList>();
	for (auto& o : objects)
		list->add(std::move(o));
	return list;
}

std::unique_ptr<OwningDataList> TalvorenFile::load(ByteBufferView bytes, int blockIndex)
{
	// The temporary file and its error vanish on return, so a failure is logged here; the caller
	// sees only null.
	TalvorenFile file{std::filesystem::path()};
	file.m_view = bytes;
	auto list = file.load(blockIndex);
	if (!list)
		Log::log(Log::Warning, "TalvorenFile", file.error());
	return list;
}

bool TalvorenFile::loadObjects(std::vector<std::unique_ptr<Data>>& objects, int blockIndex)
{
	m_error.clear();
	objects.clear();
	// A file without a path counts as in memory even when its view is empty; it then fails on the
	// signature check.
	if (m_buffer || !m_view.empty() || m_path.empty())
	{
		const ByteBufferView bytes = m_buffer ? m_buffer->view() : m_view;
		MemoryInput in(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
		return Impl::load(*this, in, objects, blockIndex);
	}
	const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return fail("it cannot be opened for reading.");
	// Seeking gives the size and fails on pipes, whose blocks could not be reached by position.
	const off_t size = ::lseek(fd, 0, SEEK_END);
	if (size < 0)
	{
		::close(fd);
		return fail("it is not a regular file.");
	}
	const bool map = mapsPixelData();
	// From here `in` owns the descriptor and closes it. The threshold passed is the one belonging
	// to the active mode.
	FileInput in(fd, static_cast<std::uint64_t>(size), map, !map && readsPixelDataWhenUsed(), map ? smallestMappedBlock : smallestLaterBlock);
	return Impl::load(*this, in, objects, blockIndex);
}

bool TalvorenFile::Impl::load(TalvorenFile& file, TalvorenFileInputStream::Device& device, std::vector<std::unique_ptr<Data>>& objects, int blockIndex)
{
	FileHeader header{};
	if (device.size() < fileHeaderSize || !device.readAt(0, &header, sizeof(header)) || std::memcmp(header.signature, signature, sizeof(signature)) != 0)
		return file.fail("it does not start with the signature of a native data file.");
	if (header.version < 1 || header.version > static_cast<std::uint32_t>(formatVersion))
		return file.fail(fmt::format("it has format version {}; this program reads versions 1 to {}.", header.version, formatVersion));
	const auto plugins = registry().snapshot();

	// An object that has been read but may still get components. It keeps the plug-in's lock, so
	// that no other thread disturbs what the plug-in remembers between `read` and
	// `loadCustomProperties`.
	struct Pending
	{
		std::shared_ptr<TalvorenFilePlugin> plugin;
		std::unique_ptr<Data> data;
		unsigned type = 0;
		std::unique_lock<std::recursive_mutex> lock;
	};
	std::optional<Pending> pending;
	std::vector<std::unique_ptr<Data>> loaded;
	const auto finish = [&](Properties* components) {
		Properties empty;
		// Moved out and cleared first, so that the object cannot be finished twice. The plug-in's
		// lock goes with `p` at the end of this function, after the last call to the plug-in.
		Pending p = std::move(*pending);
		pending.reset();
		// Components that cannot be restored cost a warning, not the object.
		try
		{
			p.plugin->loadCustomProperties(p.data.get(), components ? components : &empty);
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, "TalvorenFile", "The components of '{}' could not be restored: {}", p.data->name(), e.what());
		}
		if (p.type & TalvorenFilePlugin::StoredBottomUpBit)
			p.plugin->applyFlipToEnsureConsistency(p.data.get());
		loaded.push_back(std::move(p.data));
	};

	// A failure hands out nothing, but an object already read still goes
	// through its plug-in's last step, so that per-object state of the plug-in
	// is released before the object dies.
	const auto abandon = [&](std::string message) {
		if (pending)
			finish(nullptr);
		return file.fail(std::move(message));
	};

	std::uint64_t position = fileHeaderSize;
	std::uint64_t blocks = 0;
	std::int64_t dataIndex = -1;
	for (;;)
	{
		// `position` never passes the device size: it starts at 24 in a file of at least 24 bytes,
		// and each block is checked against the rest before it is stepped over. The subtraction
		// therefore cannot wrap.
		if (device.size() - position < blockHeaderSize)
			return abandon(fmt::format("it ends after {} blocks without its end marker; the file is truncated.", blocks));
		BlockHeader bh{};
		if (!device.readAt(position, &bh, sizeof(bh)))
			return abandon(fmt::format("block {} could not be read.", blocks));
		position += blockHeaderSize;
		const std::string name = blockName(static_cast<std::uint64_t>(std::max<std::int64_t>(dataIndex, 0)), bh.type);
		if (bh.storedSize > device.size() - position)
			return abandon(fmt::format("the {} announces {} bytes, but only {} remain; the file is truncated.", name, bh.storedSize, device.size() - position));
		const bool compressed = (bh.flags & compressedFlag) != 0;
		// Refuses unknown flags, unequal sizes of an uncompressed block and impossible expansion.
		// Dividing avoids an overflowing product: 10 stored bytes may announce up to 360447, while
		// 360448 / 32768 = 11 is refused.
		if ((bh.flags & ~compressedFlag) != 0 || (!compressed && bh.bodySize != bh.storedSize) ||
		    (compressed && bh.bodySize / maximumInflation > bh.storedSize))
			return abandon(fmt::format("the header of the {} is damaged.", name));
		TalvorenFileInputStream stream(device, position, bh.storedSize, bh.bodySize, compressed, name);
		// Taken from the header, so the next block is found even if a plug-in reads less than its
		// whole body.
		const std::uint64_t next = position + bh.storedSize;
		++blocks;

		if (bh.type == endBlockType)
		{
			if (pending)
				finish(nullptr);
			// `blocks` already includes the end marker, hence the + 1.
			if (blocks != header.blockCount + 1)
				return abandon(fmt::format("its header announces {} blocks, but it holds {}; the file is damaged.", header.blockCount, blocks - 1));
			// Bytes past the end marker belong to no block: the data loads,
			// but a file that grew (or was cut and pasted into) should be looked at.
			if (next < device.size())
			{
				const std::string where = file.m_buffer || file.m_path.empty() ? std::string("in memory") : fmt::format("'{}'", file.m_path.string());
				Log::logf(Log::Warning, "TalvorenFile", "The native data file {} holds {} bytes after its end marker; they were ignored.", where,
				          device.size() - next);
			}
			break;
		}
		if (bh.type == componentsBlockType)
		{
			if (!pending)
			{
				position = next;
				continue;    // components of an object that was not asked for or not readable
			}
			Properties components;
			if (!TalvorenFileProperties::read(components, stream) || !stream.finish())
				return abandon(stream.error());
			// Clears `pending`, so a second components block in a row finds no object and is
			// passed over.
			finish(&components);
			position = next;
			continue;
		}

		// Another data block means that the waiting object has no components. Finishing it also
		// frees its plug-in's lock before the loop below waits for others.
		if (pending)
			finish(nullptr);
		// Counts data blocks alone, including skipped ones: with object, components, object in the
		// file, index 1 is the second object. Blocks after the wanted one are still walked, so a
		// truncated end is noticed.
		++dataIndex;
		if (blockIndex >= 0 && dataIndex != blockIndex)
		{
			position = next;
			continue;
		}
		std::shared_ptr<TalvorenFilePlugin> plugin;
		std::unique_ptr<Data> data;
		std::unique_lock<std::recursive_mutex> lock;
		for (const auto& p : plugins)
		{
			// Released at the end of each turn unless this plug-in creates the object; then the
			// lock moves on with it into `pending`.
			std::unique_lock<std::recursive_mutex> l(p->mutex());
			p->beginBlockRead(bh.type);
			data = p->create(bh.type, static_cast<int>(header.version));
			if (data)
			{
				plugin = p;
				lock = std::move(l);
				break;
			}
		}
		if (!plugin)
		{
			Log::logf(Log::Warning, "TalvorenFile", "The {} of a native data file holds data that no loaded file plug-in reads; it was skipped.", name);
			position = next;
			continue;
		}
		try
		{
			plugin->read(bh.type, data.get(), stream);
		}
		catch (const std::exception& e)
		{
			// Turns an exception into a stream failure, so that `endBlockRead` still runs before
			// the load is given up.
			stream.fail(fmt::format("the {} could not be read ({}).", name, e.what()));
		}
		plugin->endBlockRead();
		stream.finish();
		if (stream.failed())
			return abandon(stream.error());
		pending = Pending{plugin, std::move(data), bh.type, std::move(lock)};
		position = next;
	}
	// A file saved from an empty list is valid and gives an empty list; a file
	// whose every block was skipped gives nothing a caller could use.
	if (loaded.empty() && blockIndex >= 0)
		return abandon(fmt::format("it holds no readable data block of index {}.", blockIndex));
	if (loaded.empty() && dataIndex >= 0)
		return abandon("it holds no data that the loaded file plug-ins read.");
	// The caller's list is filled only here, so a failed load leaves it empty.
	objects = std::move(loaded);
	return true;
}

}    // namespace Talvoren
