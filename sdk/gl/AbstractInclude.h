#pragma once

#include <string>
#include <vector>

namespace Talvoren::GL {

/// A piece of GLSL that is linked into a program from outside: a mask, a
/// deformation, a geometric transform. The program that receives it defines
/// the include's define name and inserts its code before its own, so the
/// program's text can test `#ifdef DEFINE` and call what the include offers.
class AbstractInclude
{
public:
	/// `includeFile` is the resource name of the GLSL text; `defineName` the
	/// preprocessor name the receiving program gets defined.
	AbstractInclude(std::string includeFile, std::string defineName);
	virtual ~AbstractInclude();

	AbstractInclude(const AbstractInclude&) = delete;
	AbstractInclude& operator=(const AbstractInclude&) = delete;

	const std::string& includeFile() const { return m_includeFile; }
	const std::string& defineName() const { return m_defineName; }

	/// The GLSL code inserted into a receiving program: by default the text of
	/// the include file. Throws std::runtime_error when the file is unknown.
	virtual std::string includeCodeSubstitution() const;
	/// Further includes that must be linked in before this one (none by default).
	virtual std::vector<const AbstractInclude*> dependentIncludes() const;
	/// Identifies the code variant, so that caches can tell programs apart:
	/// by default the define name and the include file.
	virtual std::string fingerprint() const;

private:
	std::string m_includeFile;
	std::string m_defineName;
};

}    // namespace Talvoren::GL
