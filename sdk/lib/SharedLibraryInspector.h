#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Talvoren {

/// Looks into a shared library file without loading it.
///
/// Loading a library runs its static initialisers, so a host that searches a
/// folder for plug-ins first checks here that a file exports the plug-in
/// entry points; other libraries in the folder are never loaded.
class SharedLibraryInspector
{
public:
	/// Reads the exported dynamic symbols of a 64-bit ELF file of this
	/// machine; throws std::runtime_error naming what is wrong with the file.
	explicit SharedLibraryInspector(const std::filesystem::path& path);
	/// The same for the bytes of a library file; `name` appears in messages.
	SharedLibraryInspector(std::span<const uint8_t> bytes, const std::string& name);

	// It reads the bytes it holds: moved, never copied.
	SharedLibraryInspector(const SharedLibraryInspector&) = delete;
	SharedLibraryInspector& operator=(const SharedLibraryInspector&) = delete;
	SharedLibraryInspector(SharedLibraryInspector&&) = default;
	SharedLibraryInspector& operator=(SharedLibraryInspector&&) = default;

	/// True when the library defines (not merely uses) a global symbol of this name.
	bool definesSymbol(const std::string& name) const;

private:
	class Reader;
	void inspect(Reader& reader);

	/// A library file mapped read-only, unmapped with the inspector.
	struct Mapping
	{
		void* data = nullptr;
		size_t size = 0;
		Mapping() = default;
		Mapping(const Mapping&) = delete;
		Mapping& operator=(const Mapping&) = delete;
		~Mapping();
	};

	/// Where a dynamic symbol table, its names and its hash lie in the
	/// bytes (offsets checked against their size); no hash when hashSize is 0.
	struct SymbolTable
	{
		uint64_t symbols = 0;
		uint64_t count = 0;
		uint64_t names = 0;
		uint64_t namesSize = 0;
		uint64_t hash = 0;
		uint64_t hashSize = 0;
	};

	std::filesystem::path m_path;
	/// The file inspected, read in place for as long as the inspector lives.
	std::unique_ptr<Mapping> m_mapping;
	/// The bytes given in memory, copied: the caller's need not outlive this.
	std::vector<uint8_t> m_owned;
	std::vector<SymbolTable> m_tables;
};

}    // namespace Talvoren
