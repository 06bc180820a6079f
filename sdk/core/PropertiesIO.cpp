/*
 * Picks between the XML and text forms of a property tree and moves documents to and from disk.
 * Loading checks the file size, reads the bytes whole and lets the content choose the parser;
 * saving builds the full document in memory, writes it to a sibling file and renames that over the
 * target. File failures go through one helper that logs them and fills the caller's optional error
 * text.
 */
#include "sdk/core/PropertiesIO.h"

#include "sdk/core/Log.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace Talvoren {

namespace {

bool looksLikeXml(std::string_view document)
{
	// A UTF-8 byte order mark may precede either form.
	if (document.substr(0, 3) == "\xEF\xBB\xBF")
		document.remove_prefix(3);
	// A blank document finds no character here and so counts as text, whose reader then reports
	// that it holds no block.
	size_t first = document.find_first_not_of(" \t\r\n");
	return first != std::string_view::npos && document[first] == '<';
}

std::string lowerExtension(const std::filesystem::path& path)
{
	// Only ASCII letters are folded, so the result does not depend on the locale: "A.XML" gives
	// ".xml".
	std::string ext = path.extension().string();
	for (char& c : ext)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return ext;
}

bool reportFailure(const std::string& message, std::string* error)
{
	// Returns false so that bool callers can report and return in one statement; pointer callers
	// ignore the result and return null.
	Log::log(Log::Warning, "Core.PropertiesIO", message);
	if (error)
		*error = message;
	return false;
}

}    // namespace

std::unique_ptr<Properties> PropertiesIO::read(std::string_view document, std::string* error, const Limits& limits)
{
	if (looksLikeXml(document))
		return readXml(document, error, limits);
	return readText(document, error, limits);
}

std::string PropertiesIO::write(const Properties& properties, Format format)
{
	return format == Format::Xml ? writeXml(properties) : writeText(properties);
}

std::unique_ptr<Properties> PropertiesIO::readFile(const std::filesystem::path& path, std::string* error, const Limits& limits)
{
	std::error_code ec;
	auto size = std::filesystem::file_size(path, ec);
	if (ec)
	{
		reportFailure("Cannot read properties from " + path.string() + ": " + ec.message(), error);
		return nullptr;
	}
	// Checked before the buffer is allocated, so an oversized file costs no memory.
	if (size > limits.maxInputBytes)
	{
		reportFailure("Cannot read properties from " + path.string() + ": the file has " + std::to_string(size) +
						  " bytes, more than the limit of " + std::to_string(limits.maxInputBytes),
					  error);
		return nullptr;
	}
	std::ifstream in(path, std::ios::binary);
	std::string document(static_cast<size_t>(size), '\0');
	if (!in || !in.read(document.data(), static_cast<std::streamsize>(size)))
	{
		reportFailure("Cannot read properties from " + path.string() + ": " + std::strerror(errno), error);
		return nullptr;
	}
	// The parser's message goes into a local first, so that the path can be put before it and the
	// whole logged once.
	std::string parseError;
	auto result = read(document, &parseError, limits);
	if (!result)
		reportFailure("Cannot read properties from " + path.string() + ", " + parseError, error);
	return result;
}

bool PropertiesIO::writeFile(const Properties& properties, const std::filesystem::path& path, std::string* error)
{
	return writeFile(properties, path, lowerExtension(path) == ".xml" ? Format::Xml : Format::Text, error);
}

bool PropertiesIO::writeFile(const Properties& properties, const std::filesystem::path& path, Format format, std::string* error)
{
	const std::string document = write(properties, format);
	std::filesystem::path temporary = path;
	// Appends to the file name itself, "a.xml" becoming "a.xml.partial", so the rename stays
	// within one directory.
	temporary += ".partial";
	{
		std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
		if (!out)
			return reportFailure("Cannot write properties to " + path.string() + ": " + std::strerror(errno), error);
		out.write(document.data(), static_cast<std::streamsize>(document.size()));
		// Forces buffered bytes out now, so that a full disk shows in the stream state before the
		// rename.
		out.flush();
		if (!out)
		{
			std::error_code ignored;
			std::filesystem::remove(temporary, ignored);
			return reportFailure("Cannot write properties to " + path.string() + ": " + std::strerror(errno), error);
		}
	}
	// The scope above has closed the stream, so the renamed file is complete.
	std::error_code ec;
	std::filesystem::rename(temporary, path, ec);
	if (ec)
	{
		std::error_code ignored;
		std::filesystem::remove(temporary, ignored);
		return reportFailure("Cannot write properties to " + path.string() + ": " + ec.message(), error);
	}
	return true;
}

}    // namespace Talvoren
