#pragma once

#include "sdk/cl/ClHeaders.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class ClEnvironment;
class ClKernel;

/// An OpenCL program built from a resource ("TalvorenUS/RayTracing.cl",
/// served by the resource layer) or from a text, with defines and build
/// options.
///
/// The text handed to the compiler is: the defines, the texts of the include
/// resources in order, then the program's own text; each text starts with a
/// `#line 1 "name"` so that the build log counts lines within it. A program
/// that does not build throws std::runtime_error whose message names the
/// program, the first failing line and the compiler's log.
///
/// The program is built on first use (`build`, `createSPKernel`) and again
/// after its defines or options change.
class ClProgram
{
public:
	/// A program from a resource; throws std::runtime_error when no
	/// repository serves the name or one of the includes.
	explicit ClProgram(const std::string& name, const std::string& defines = {}, const std::string& buildOptions = {},
	                   ClEnvironment* environment = nullptr, const std::vector<std::string>& includes = {});
	~ClProgram();

	ClProgram(const ClProgram&) = delete;
	ClProgram& operator=(const ClProgram&) = delete;

	/// A program from a text; `name` stands for it in messages.
	static std::unique_ptr<ClProgram> fromText(const std::string& text, const std::string& name, const std::string& defines = {},
	                                           const std::string& buildOptions = {}, ClEnvironment* environment = nullptr);

	const std::string& name() const { return m_name; }
	const std::string& defines() const { return m_defines; }
	/// Lines such as "#define CONVOLUTION\n" placed before the program's text.
	void setDefines(const std::string& defines);
	const std::string& buildOptions() const { return m_buildOptions; }
	/// Compiler options such as "-cl-fast-relaxed-math".
	void setBuildOptions(const std::string& options);
	ClEnvironment& environment() const { return *m_environment; }

	/// Builds the program when it is not built with its current defines and
	/// options; throws std::runtime_error with the build log when it fails.
	void build();
	bool isBuilt() const { return m_built; }
	/// The compiler's log of the last build.
	const std::string& buildLog() const { return m_buildLog; }

	/// A new kernel of the program, owned by the caller (building first).
	/// Throws std::runtime_error when the program does not build or has no
	/// kernel of that name.
	std::unique_ptr<ClKernel> createSPKernel(const std::string& kernelName);

private:
	ClProgram(std::string name, std::string text, std::string defines, std::string buildOptions, ClEnvironment* environment);

	std::string m_name;
	std::string m_text;    ///< includes and the program's own text, each with its #line
	std::string m_defines;
	std::string m_buildOptions;
	ClEnvironment* m_environment = nullptr;
	cl::Program m_program;
	bool m_built = false;
	std::string m_buildLog;
};

}    // namespace Talvoren
