#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Talvoren::GL {

class AbstractInclude;

/// Builds the text handed to the driver for one stage of a program: the
/// stage's `#version` line, the defines, the abstract includes, then the
/// stage's own text, with every `#include "name"` replaced by that resource.
///
/// Each resource becomes a GLSL source-string number of its own (through
/// `#line`), so that the driver's messages can be given back with names.
class ShaderAssembler
{
public:
	struct Result
	{
		std::string text;
		std::vector<std::string> names;    ///< resource name per source-string number
	};

	/// Throws std::runtime_error naming the resource when a text or include cannot be found,
	/// and when includes nest deeper than any sane program does.
	static Result assemble(const std::string& mainName, const std::vector<std::pair<std::string, std::string>>& defines,
	                       const std::vector<const AbstractInclude*>& includes);

	/// The define text of a program as (name, value) pairs. Entries are
	/// separated by new lines or ';' and read "NAME", "NAME VALUE", "NAME=VALUE"
	/// or "#define NAME VALUE".
	static std::vector<std::pair<std::string, std::string>> parseDefines(const std::string& defines);

	/// The driver's compile log with source-string numbers ("3:12(5): error")
	/// replaced by resource names ("TalvorenGL/Foo.glh:12(5): error").
	static std::string annotateLog(const std::string& log, const std::vector<std::string>& names);
};

}    // namespace Talvoren::GL
