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
	inspect(reader, false);
}

SharedLibraryInspector::SharedLibraryInspector(std::span<const uint8_t> bytes, const std::string& name) : m_path(name)
{
	Reader reader(bytes, name);
	inspect(reader, true);
}

void SharedLibraryInspector::inspect(Reader& reader, bool copyNames)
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

	for (const Elf64_Shdr& section : sections)
	{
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
		// The names stay in their string table, which the list refers to: a
		// library exports tens of thousands of names and the host asks for a
		// handful, so they are neither copied one by one nor sorted. A mapped
		// file is kept for as long as this object; bytes given by the caller
		// are not, so their table is copied once.
		std::string_view names = reader.text(strings.sh_offset, strings.sh_size);
		if (copyNames)
			names = m_stringTables.emplace_back(names);
		for (uint64_t i = 0; i < count; ++i)
		{
			// Read field by field: the table need not be aligned in memory.
			Elf64_Sym symbol;
			reader.read(section.sh_offset + i * sizeof(Elf64_Sym), &symbol, sizeof(symbol));
			const unsigned bind = ELF64_ST_BIND(symbol.st_info);
			if (symbol.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK))
				continue;
			if (symbol.st_name >= names.size())
				reader.fail("has a symbol name outside its string table");
			const char* name = names.data() + symbol.st_name;
			m_defined.emplace_back(name, strnlen(name, names.size() - symbol.st_name));
		}
	}
}

bool SharedLibraryInspector::definesSymbol(const std::string& name) const
{
	return std::find(m_defined.begin(), m_defined.end(), std::string_view(name)) != m_defined.end();
}

}    // namespace Talvoren
