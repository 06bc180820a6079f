#include "sdk/lib/SharedLibraryInspector.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr uint64_t maxSymbols = 10'000'000;
constexpr uint64_t maxStringTable = 512ull << 20;

}    // namespace

/// Bounds-checked reads from a file or from bytes in memory.
class SharedLibraryInspector::Reader
{
public:
	explicit Reader(const std::filesystem::path& path) : m_name(path.string()), m_stream(path, std::ios::binary)
	{
		if (!m_stream)
			fail("cannot be opened");
		m_stream.seekg(0, std::ios::end);
		m_size = static_cast<uint64_t>(m_stream.tellg());
	}

	Reader(std::span<const uint8_t> bytes, std::string name) : m_name(std::move(name)), m_bytes(bytes), m_inMemory(true)
	{
		m_size = bytes.size();
	}

	/// Fails unless the range lies within the file; call before allocating for it.
	void check(uint64_t offset, uint64_t size) const
	{
		if (offset > m_size || size > m_size - offset)
			fail(fmt::format("is truncated: {} bytes at offset {} lie beyond its end ({} bytes)", size, offset, m_size));
	}

	void read(uint64_t offset, void* target, uint64_t size)
	{
		check(offset, size);
		if (m_inMemory)
		{
			if (size > 0)
				std::memcpy(target, m_bytes.data() + offset, size);
			return;
		}
		m_stream.seekg(static_cast<std::streamoff>(offset));
		m_stream.read(static_cast<char*>(target), static_cast<std::streamsize>(size));
		if (!m_stream)
			fail("could not be read");
	}

	uint64_t size() const { return m_size; }

	[[noreturn]] void fail(const std::string& what) const
	{
		throw std::runtime_error(fmt::format("The library file {} {}.", m_name, what));
	}

private:
	std::string m_name;
	std::ifstream m_stream;
	std::span<const uint8_t> m_bytes;
	bool m_inMemory = false;
	uint64_t m_size = 0;
};

SharedLibraryInspector::SharedLibraryInspector(const std::filesystem::path& path) : m_path(path)
{
	Reader reader(path);
	inspect(reader);
}

SharedLibraryInspector::SharedLibraryInspector(std::span<const uint8_t> bytes, const std::string& name) : m_path(name)
{
	Reader reader(bytes, name);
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
		reader.check(strings.sh_offset, strings.sh_size);
		std::vector<Elf64_Sym> symbols(count);
		reader.read(section.sh_offset, symbols.data(), count * sizeof(Elf64_Sym));
		// The names stay in their string table, which the list refers to: a
		// library exports tens of thousands of names and the host asks for a
		// handful, so they are neither copied one by one nor sorted.
		std::string& names = m_stringTables.emplace_back(strings.sh_size, '\0');
		reader.read(strings.sh_offset, names.data(), strings.sh_size);
		for (const Elf64_Sym& symbol : symbols)
		{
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
