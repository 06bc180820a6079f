/*
 * Turns a stage's resource name, defines and abstract includes into one GLSL text plus a table of
 * resource names. The output starts with the version line and the defines, then the abstract
 * includes in dependency order, then the main text, with nested includes expanded recursively in
 * place. Each appended text takes the next index of the name table and announces it with a line
 * directive; annotateLog() later uses that same table to turn the numbers in a driver log back
 * into names, so text and table must stay together.
 */
#include "sdk/gl/ShaderAssembler.h"

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/ShaderSources.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Talvoren::GL {

namespace {

constexpr int kMaxIncludeDepth = 32;

// Carriage returns count as blanks, so directives are recognised in texts with CRLF line ends too.
std::string trim(const std::string& s)
{
	const auto begin = s.find_first_not_of(" \t\r");
	if (begin == std::string::npos)
		return {};
	const auto end = s.find_last_not_of(" \t\r");
	return s.substr(begin, end - begin + 1);
}

std::vector<std::string> splitLines(const std::string& text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

/// The target of an `#include "x"` or `#include <x>` line, or empty.
std::string includeTarget(const std::string& line)
{
	// Blanks around the hash are accepted and text after the closing mark is ignored: for #
	// include "a.glh" the argument starts at the quote, the closing quote is at index 6, and the
	// five characters between are returned.
	const std::string t = trim(line);
	if (t.empty() || t[0] != '#')
		return {};
	const std::string rest = trim(t.substr(1));
	if (rest.compare(0, 7, "include") != 0)
		return {};
	const std::string arg = trim(rest.substr(7));
	if (arg.size() < 2)
		return {};
	const char close = arg[0] == '"' ? '"' : arg[0] == '<' ? '>' : '\0';
	if (!close)
		return {};
	const auto end = arg.find(close, 1);
	if (end == std::string::npos)
		return {};
	return arg.substr(1, end - 1);
}

bool isVersionLine(const std::string& line)
{
	const std::string t = trim(line);
	return t.size() > 1 && t[0] == '#' && trim(t.substr(1)).compare(0, 7, "version") == 0;
}

class Builder
{
public:
	std::string out;
	std::vector<std::string> names;
	std::set<std::string> included;

	/// Appends a resource's text under a source-string number of its own.
	void appendText(const std::string& name, const std::string& text, int depth)
	{
		if (depth > kMaxIncludeDepth)
			throw std::runtime_error(fmt::format("GPU program includes nest deeper than {} levels at \"{}\".", kMaxIncludeDepth, name));
		// The index is taken before the name is added, so it equals the name's position in the
		// table. With two abstract includes that include nothing themselves, the main text gets
		// number 2.
		const int index = static_cast<int>(names.size());
		names.push_back(name);
		out += fmt::format("#line 1 {}\n", index);
		const auto lines = splitLines(text);
		for (size_t i = 0; i < lines.size(); ++i)
		{
			const std::string& line = lines[i];
			if (isVersionLine(line))
			{
				// The empty line keeps the numbering of the lines that follow.
				out += "\n";    // the version line was already written first
				continue;
			}
			const std::string target = includeTarget(line);
			if (target.empty())
			{
				out += line;
				out += '\n';
				continue;
			}
			appendInclude(ShaderSources::resolveRelative(name, target), name, depth + 1);
			out += fmt::format("#line {} {}\n", i + 2, index);
		}
	}

	void appendInclude(const std::string& name, const std::string& includer, int depth)
	{
		// Each file is included once per stage, which also ends include cycles.
		if (!included.insert(name).second)
			return;
		auto text = ShaderSources::find(name);
		if (!text)
			throw std::runtime_error(fmt::format("The GPU program source \"{}\" included by \"{}\" cannot be found.", name, includer));
		appendText(name, *text, depth);
	}
};

// Adds dependencies before the include that needs them, and each include once, even when several
// share it. An include enters the list only after its dependencies, so a cycle is not caught by
// the search and ends at the depth limit instead.
void collectIncludes(const AbstractInclude* include, std::vector<const AbstractInclude*>& ordered, int depth)
{
	if (!include || std::find(ordered.begin(), ordered.end(), include) != ordered.end())
		return;
	if (depth > kMaxIncludeDepth)
		throw std::runtime_error("GPU includes depend on each other in a cycle at \"" + include->includeFile() + "\".");
	for (const AbstractInclude* dependency : include->dependentIncludes())
		collectIncludes(dependency, ordered, depth + 1);
	ordered.push_back(include);
}

}    // namespace

ShaderAssembler::Result ShaderAssembler::assemble(const std::string& mainName, const std::vector<std::pair<std::string, std::string>>& defines,
                                                  const std::vector<const AbstractInclude*>& includes)
{
	const auto mainText = ShaderSources::find(mainName);
	if (!mainText)
		throw std::runtime_error("The GPU program source \"" + mainName + "\" cannot be found.");

	Builder b;
	// Used when the main text has no version line. Otherwise its first one is taken, since GLSL
	// wants the version ahead of everything but comments and blanks.
	std::string version = "#version 450 core";
	for (const auto& line : splitLines(*mainText))
	{
		if (isVersionLine(line))
		{
			version = trim(line);
			break;
		}
	}
	b.out = version + "\n";
	for (const auto& [name, value] : defines)
		b.out += value.empty() ? fmt::format("#define {}\n", name) : fmt::format("#define {} {}\n", name, value);

	std::vector<const AbstractInclude*> ordered;
	for (const AbstractInclude* include : includes)
		collectIncludes(include, ordered, 0);
	for (const AbstractInclude* include : ordered)
	{
		// Written before the include's text, so that text and everything after it can test the
		// name.
		b.out += fmt::format("#define {}\n", include->defineName());
		b.appendText(include->includeFile(), include->includeCodeSubstitution(), 1);
	}
	// Marks the main text as present, so a file it includes cannot pull it in again.
	b.included.insert(mainName);
	b.appendText(mainName, *mainText, 0);
	return {std::move(b.out), std::move(b.names)};
}

std::vector<std::pair<std::string, std::string>> ShaderAssembler::parseDefines(const std::string& defines)
{
	std::vector<std::pair<std::string, std::string>> result;
	std::string entry;
	// Handles one entry: "#define N 4" loses its first seven characters, and "N 4" splits at the
	// blank into N and 4. An entry without a separator, such as "FAST", becomes a name with an
	// empty value; blank entries are skipped.
	auto flush = [&] {
		std::string t = trim(entry);
		entry.clear();
		if (t.empty())
			return;
		if (t.compare(0, 7, "#define") == 0)
			t = trim(t.substr(7));
		auto split = t.find_first_of(" \t=");
		std::string name = trim(t.substr(0, split));
		std::string value = split == std::string::npos ? std::string() : trim(t.substr(split + 1));
		if (!name.empty())
			result.emplace_back(std::move(name), std::move(value));
	};
	for (char c : defines)
	{
		if (c == '\n' || c == ';')
			flush();
		else
			entry += c;
	}
	// The last entry may have no separator after it.
	flush();
	return result;
}

std::string ShaderAssembler::annotateLog(const std::string& log, const std::vector<std::string>& names)
{
	// Matches number pairs only at the start of a line, after an optional severity prefix, so
	// pairs inside a message stay as they are.
	static const std::regex sourceNumber(R"((^|\n)((?:ERROR|WARNING): )?(\d+):(\d+))");
	std::string out;
	auto begin = log.cbegin();
	for (std::sregex_iterator it(log.begin(), log.end(), sourceNumber), end; it != end; ++it)
	{
		const auto& m = *it;
		out.append(begin, m[0].first);
		const size_t index = std::stoul(m[3].str());
		out += m[1].str() + m[2].str();
		// A number outside the table is kept as written.
		out += index < names.size() ? names[index] : m[3].str();
		out += ":" + m[4].str();
		begin = m[0].second;
	}
	out.append(begin, log.cend());
	return out;
}

}    // namespace Talvoren::GL
