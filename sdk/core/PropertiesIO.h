#pragma once

#include "sdk/core/Properties.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace Talvoren {

/// Bounds that protect the readers of property trees from hostile input.
struct PropertiesLimits
{
	size_t maxInputBytes = size_t(64) << 20;    ///< larger documents are refused before parsing
	int maxDepth = 64;                          ///< nesting of sub-blocks below the root
	size_t maxEntries = 1'000'000;              ///< blocks, parameters and attributes together
};

/// Reads and writes property trees in their two stored forms: XML and the
/// platform's own text form (both described in docs/formats.md).
///
/// Readers take untrusted input: a malformed or oversized document yields no
/// tree and an error text that names the line ("line 12: ..."), never a
/// partial tree. XML documents with a document type declaration are refused,
/// so no entity (internal or external) is ever expanded.
class PropertiesIO
{
public:
	using Limits = PropertiesLimits;

	enum class Format
	{
		Xml,
		Text
	};

	/// Parses the XML form; null (and `error` set) on failure.
	static std::unique_ptr<Properties> readXml(std::string_view document, std::string* error = nullptr, const Limits& limits = {});
	static std::string writeXml(const Properties& properties);

	/// Parses the text form; null (and `error` set) on failure.
	static std::unique_ptr<Properties> readText(std::string_view document, std::string* error = nullptr, const Limits& limits = {});
	static std::string writeText(const Properties& properties);

	/// XML when the first non-blank character is '<', the text form otherwise.
	static std::unique_ptr<Properties> read(std::string_view document, std::string* error = nullptr, const Limits& limits = {});
	static std::string write(const Properties& properties, Format format);

	/// Reads a file in either form (told apart by content); errors name the file
	/// and are also logged (level 3, "Core.PropertiesIO").
	static std::unique_ptr<Properties> readFile(const std::filesystem::path& path, std::string* error = nullptr, const Limits& limits = {});
	/// Writes the XML form for ".xml" files and the text form otherwise.
	/// Writes to a temporary file beside the target and renames it, so a
	/// failed write never leaves a truncated file behind.
	static bool writeFile(const Properties& properties, const std::filesystem::path& path, std::string* error = nullptr);
	static bool writeFile(const Properties& properties, const std::filesystem::path& path, Format format, std::string* error = nullptr);
};

}    // namespace Talvoren
