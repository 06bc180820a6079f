#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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

	/// True when the library defines (not merely uses) a global symbol of this name.
	bool definesSymbol(const std::string& name) const;

private:
	class Reader;
	void inspect(Reader& reader);

	std::filesystem::path m_path;
	std::vector<std::string> m_defined;
};

}    // namespace Talvoren
