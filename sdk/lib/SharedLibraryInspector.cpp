#include "sdk/lib/SharedLibraryInspector.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr uint64_t maxSymbols = 10'000'000;
constexpr uint64_t maxStringTable = 512ull << 20;

}    // namespace

/// Bounds-checked access to the bytes of a library: a file mapped read-only
/// (the pages come from the page cache, the very ones loading it uses; a
/// plug-in library is some megabytes, of which only the symbol tables are
/// read) or bytes in memory.
class SharedLibraryInspector::Reader
{
public:
	Reader(std::span<const uint8_t> bytes, std::string name) : m_name(std::move(name)), m_bytes(bytes) {}

	/// Fails unless the range lies within the file; call before using it.
	void check(uint64_t offset, uint64_t size) const
	{
		if (offset > m_bytes.size() || size > m_bytes.size() - offset)
			fail(fmt::format("is truncated: {} bytes at offset {} lie beyond its end ({} bytes)", size, offset, m_bytes.size()));
	}

	void read(uint64_t offset, void* target, uint64_t size) const
	{
		check(offset, size);
		if (size > 0)
			std::memcpy(target, m_bytes.data() + offset, size);
	}

	std::string_view text(uint64_t offset, uint64_t size) const
	{
		check(offset, size);
		return {reinterpret_cast<const char*>(m_bytes.data() + offset), static_cast<size_t>(size)};
	}

	uint64_t size() const { return m_bytes.size(); }

	[[noreturn]] void fail(const std::string& what) const
	{
		throw std::runtime_error(fmt::format("The library file {} {}.", m_name, what));
	}

private:
	std::string m_name;
	std::span<const uint8_t> m_bytes;
};

SharedLibraryInspector::Mapping::~Mapping()
{
	if (data)
		::munmap(data, size);
}

SharedLibraryInspector::SharedLibraryInspector(const std::filesystem::path& path) : m_path(path)
{
	auto fail = [&](const std::string& what) {
		throw std::runtime_error(fmt::format("The library file {} {}.", path.string(), what));
	};
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("cannot be opened");
	struct stat status{};
	if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
	{
		::close(fd);
		fail("cannot be opened");
	}
	m_mapping = std::make_unique<Mapping>();
	if (status.st_size > 0)
	{
		void* data = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
		if (data == MAP_FAILED)
		{
			::close(fd);
			fail("could not be read");
		}
		m_mapping->data = data;
		m_mapping->size = static_cast<size_t>(status.st_size);
	}
	::close(fd);
	Reader reader({static_cast<const uint8_t*>(m_mapping->data), m_mapping->size}, path.string());
	inspect(reader);
}

SharedLibraryInspector::SharedLibraryInspector(std::span<const uint8_t> bytes, const std::string& name)
	: m_path(name), m_owned(bytes.begin(), bytes.end())
{
	Reader reader(m_owned, name);
	inspect(reader);
}

void SharedLibraryInspector::inspect(Reader& reader)
{
	if (reader.size() < sizeof(Elf64_Ehdr))
		reader.fail("is not an ELF file");
	Elf64_Ehdr header{};
	reader.read(0, &header, sizeof(header));
	if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
		reader.fail("is not an ELF file");
	if (header.e_ident[EI_CLASS] != ELFCLASS64)
		reader.fail("is not a 64-bit library");
	const bool littleEndian = header.e_ident[EI_DATA] == ELFDATA2LSB;
	if (littleEndian != (std::endian::native == std::endian::little))
		reader.fail("was built for a machine of the other byte order");
	if (header.e_type != ET_DYN)
		reader.fail("is not a shared library");
	if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0)
		reader.fail("has no section table this host understands");

	reader.check(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr));
	std::vector<Elf64_Shdr> sections(header.e_shnum);
	reader.read(header.e_shoff, sections.data(), uint64_t(header.e_shnum) * sizeof(Elf64_Shdr));

	for (size_t index = 0; index < sections.size(); ++index)
	{
		const Elf64_Shdr& section = sections[index];
		if (section.sh_type != SHT_DYNSYM)
			continue;
		if (section.sh_entsize != sizeof(Elf64_Sym) || section.sh_link >= sections.size())
			reader.fail("has a malformed dynamic symbol table");
		const uint64_t count = section.sh_size / sizeof(Elf64_Sym);
		if (count > maxSymbols)
			reader.fail("has an implausibly large dynamic symbol table");
		const Elf64_Shdr& strings = sections[section.sh_link];
		if (strings.sh_size > maxStringTable)
			reader.fail("has an implausibly large string table");
		reader.check(section.sh_offset, count * sizeof(Elf64_Sym));
		reader.check(strings.sh_offset, strings.sh_size);
		SymbolTable table;
		table.symbols = section.sh_offset;
		table.count = count;
		table.names = strings.sh_offset;
		table.namesSize = strings.sh_size;
		// The table's own hash (every linker writes one for the loader): a
		// name is then found by reading a few entries, not the tens of
		// thousands a library exports with their names, pages the search
		// for plug-ins would otherwise touch in every library of a folder.
		for (const Elf64_Shdr& hash : sections)
			if (hash.sh_type == SHT_GNU_HASH && hash.sh_link == index && hash.sh_size <= maxStringTable)
			{
				reader.check(hash.sh_offset, hash.sh_size);
				table.hash = hash.sh_offset;
				table.hashSize = hash.sh_size;
			}
		m_tables.push_back(table);
	}
}

bool SharedLibraryInspector::definesSymbol(const std::string& name) const
{
	const std::span<const uint8_t> bytes = m_mapping && m_mapping->data
		? std::span<const uint8_t>(static_cast<const uint8_t*>(m_mapping->data), m_mapping->size)
		: std::span<const uint8_t>(m_owned);
	// Every range read below was checked against the file when it was inspected.
	auto u32 = [&](uint64_t offset) {
		uint32_t value;
		std::memcpy(&value, bytes.data() + offset, sizeof(value));
		return value;
	};
	auto u64 = [&](uint64_t offset) {
		uint64_t value;
		std::memcpy(&value, bytes.data() + offset, sizeof(value));
		return value;
	};
	auto defines = [&](const SymbolTable& table, uint64_t i) {
		Elf64_Sym entry;
		std::memcpy(&entry, bytes.data() + table.symbols + i * sizeof(Elf64_Sym), sizeof(entry));
		const unsigned bind = ELF64_ST_BIND(entry.st_info);
		if (entry.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || entry.st_name >= table.namesSize)
			return false;
		const char* text = reinterpret_cast<const char*>(bytes.data() + table.names + entry.st_name);
		return std::string_view(text, strnlen(text, static_cast<size_t>(table.namesSize - entry.st_name))) == name;
	};
	for (const SymbolTable& table : m_tables)
	{
		// The GNU hash section: four 32-bit counts, the Bloom filter's 64-bit
		// words, the buckets, then one hash value per symbol from the first
		// hashed one on, the last of each chain marked by its lowest bit.
		// A table any part of which would lie outside its section is
		// searched entry by entry instead.
		bool searched = false;
		if (table.hashSize >= 16)
		{
			const uint32_t buckets = u32(table.hash), first = u32(table.hash + 4);
			const uint32_t bloomWords = u32(table.hash + 8), shift = u32(table.hash + 12);
			const uint64_t bloomAt = table.hash + 16;
			const uint64_t bucketsAt = bloomAt + uint64_t(bloomWords) * 8;
			const uint64_t chainAt = bucketsAt + uint64_t(buckets) * 4;
			const uint64_t end = table.hash + table.hashSize;
			if (buckets > 0 && bloomWords > 0 && chainAt <= end && first <= table.count)
			{
				searched = true;
				uint32_t h = 5381;
				for (const char c : name)
					h = h * 33 + static_cast<unsigned char>(c);
				const uint64_t bloom = u64(bloomAt + uint64_t((h / 64) % bloomWords) * 8);
				const uint64_t mask = (uint64_t(1) << (h % 64)) | (uint64_t(1) << ((h >> (shift % 32)) % 64));
				// A name the filter or its bucket rules out is not there.
				uint64_t i = (bloom & mask) == mask ? u32(bucketsAt + uint64_t(h % buckets) * 4) : table.count;
				for (i = i < first ? table.count : i; i < table.count; ++i)
				{
					const uint64_t at = chainAt + (i - first) * 4;
					if (at + 4 > end)
					{
						searched = false;
						break;
					}
					const uint32_t value = u32(at);
					if ((value | 1) == (h | 1) && defines(table, i))
						return true;
					if (value & 1)
						break;
				}
			}
		}
		if (!searched)
			for (uint64_t i = 0; i < table.count; ++i)
				if (defines(table, i))
					return true;
	}
	return false;
}

}    // namespace Talvoren
