/*
 * Rewrites shader source in one left-to-right pass that copies comments and numbers unchanged and
 * hands whole identifiers to renameIdentifier. Working on whole identifiers keeps a match from
 * starting in the middle of a longer word. Replaced text goes straight to the output and is not
 * scanned again, so a new name that contains the old one is not replaced twice.
 */
#include "sdk/gl/ShaderTextReplacement.h"

#include <cctype>

namespace Talvoren::GL {

namespace {

bool isIdentifierStart(char c)
{
	return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isIdentifierChar(char c)
{
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The first match wins: the define, then the uniform prefix, then the function prefix. The define
// is compared whole and ahead of the test for an empty d, so it is replaced even when there is no
// default name.
std::string renameIdentifier(const std::string& id, const std::string& d, const std::string& n, unsigned flags,
                             const std::string& defaultDefine, const std::string& define)
{
	if (!defaultDefine.empty() && id == defaultDefine)
		return define;
	// An empty d would shorten the uniform prefix to "u_", which every uniform named that way
	// would match.
	if (d.empty())
		return id;
	const std::string uniformPrefix = "u_" + d;
	if ((flags & ShaderTextReplacement::Uniforms) && id.compare(0, uniformPrefix.size(), uniformPrefix) == 0)
		return "u_" + n + id.substr(uniformPrefix.size());
	if ((flags & ShaderTextReplacement::Functions) && id.size() > d.size() && id.compare(0, d.size(), d) == 0)
	{
		// The character after the prefix decides: with d "transform", "transformToImage" is
		// renamed while "transformed" stays.
		const char next = id[d.size()];
		if (std::isupper(static_cast<unsigned char>(next)) || std::isdigit(static_cast<unsigned char>(next)) || next == '_')
			return n + id.substr(d.size());
	}
	return id;
}

}    // namespace

std::string ShaderTextReplacement::apply(const std::string& text, const std::string& defaultName, const std::string& name,
                                         unsigned flags, const std::string& defaultDefine, const std::string& define)
{
	std::string out;
	out.reserve(text.size() + text.size() / 8);
	size_t i = 0;
	while (i < text.size())
	{
		const char c = text[i];
		// Comments are copied as they are: renaming inside them changes nothing and confuses readers.
		if (c == '/' && i + 1 < text.size() && text[i + 1] == '/')
		{
			const size_t end = text.find('\n', i);
			const size_t stop = end == std::string::npos ? text.size() : end;
			out.append(text, i, stop - i);
			i = stop;
			continue;
		}
		if (c == '/' && i + 1 < text.size() && text[i + 1] == '*')
		{
			const size_t end = text.find("*/", i + 2);
			const size_t stop = end == std::string::npos ? text.size() : end + 2;
			out.append(text, i, stop - i);
			i = stop;
			continue;
		}
		if (isIdentifierStart(c))
		{
			size_t j = i + 1;
			while (j < text.size() && isIdentifierChar(text[j]))
				++j;
			out += renameIdentifier(text.substr(i, j - i), defaultName, name, flags, defaultDefine, define);
			i = j;
			continue;
		}
		// Numbers are copied whole so that suffixes like "1e5" are not taken for identifiers.
		if (std::isdigit(static_cast<unsigned char>(c)))
		{
			size_t j = i + 1;
			while (j < text.size() && (isIdentifierChar(text[j]) || text[j] == '.'))
				++j;
			out.append(text, i, j - i);
			i = j;
			continue;
		}
		out += c;
		++i;
	}
	return out;
}

}    // namespace Talvoren::GL
