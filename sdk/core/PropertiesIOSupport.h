#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Helpers shared by the XML and text readers and writers of property trees.
namespace Talvoren::PropertiesIOSupport {

/// 1-based line of a byte offset.
size_t lineAt(std::string_view document, size_t offset);

/// True when the text is valid UTF-8 without characters XML 1.0 cannot hold
/// (control characters other than tab, line feed and carriage return).
bool isXmlSafe(std::string_view text);

std::string encodeBase64(std::string_view bytes);
/// False on any character outside the alphabet or a wrong length.
bool decodeBase64(std::string_view text, std::string& bytes);

}    // namespace Talvoren::PropertiesIOSupport
