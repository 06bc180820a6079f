#pragma once

#include <string>

namespace Talvoren::GL {

/// How the text of an include is renamed when it is linked into one program
/// several times under different names (see MultiIncludable). The include's
/// text is written with its default name `d`; linked under the name `n`:
struct ShaderTextReplacement
{
	enum Flag : unsigned
	{
		None = 0,
		/// identifiers that begin with "u_" + d begin with "u_" + n instead
		/// ("u_transformApex" becomes "u_probeApex")
		Uniforms = 1,
		/// identifiers that begin with d followed by an upper-case letter, a
		/// digit or an underscore begin with n instead ("transformToImage"
		/// becomes "probeToImage")
		Functions = 2,
	};

	/// Applies the flags to a text. Identifiers equal to `defaultDefine` become
	/// `define` whatever the flags, so each copy answers to its own define.
	static std::string apply(const std::string& text, const std::string& defaultName, const std::string& name,
	                         unsigned flags, const std::string& defaultDefine, const std::string& define);
};

}    // namespace Talvoren::GL
