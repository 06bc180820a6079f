/*
 * Assembles OpenCL source from defines and marked texts, compiles it on demand and hands out
 * kernels. Both constructors only gather the text; compiling waits for build(), which
 * createSPKernel() calls first. m_built says whether m_program matches the current defines and
 * options: the setters clear it on a real change and build() sets it after success.
 */
#include "sdk/cl/ClProgram.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/core/Resource.h"

#include <fmt/format.h>

#include <regex>
#include <stdexcept>

namespace Talvoren {

namespace {

// Quotes, backslashes and newlines are dropped from the name because they would end or garble the
// quoted string of the directive. The closing newline lets the next text's #line start on a line
// of its own.
std::string lineMarked(const std::string& name, const std::string& text)
{
	std::string quoted;
	for (char c : name)
		if (c != '"' && c != '\\' && c != '\n')
			quoted += c;
	return fmt::format("#line 1 \"{}\"\n{}\n", quoted, text);
}

std::string resourceText(const std::string& name)
{
	const auto content = Resource::get(name);
	if (!content)
		throw std::runtime_error(fmt::format("The OpenCL program \"{}\" is not among the resources.", name));
	return std::string(reinterpret_cast<const char*>(content->data()), content->size());
}

// "Broken.cl:3:5: error: ..." -> the first error's line and its text.
std::string firstError(const std::string& log)
{
	// Compilers write "name:3:5: error: text" or "error: name:3:5: text".
	static const std::regex trailing(R"(:(\d+):\d+: (?:fatal )?error: ([^\n]*))");
	static const std::regex leading(R"(error: [^\n]*?:(\d+):\d+: ([^\n]*))");
	std::smatch match;
	if (std::regex_search(log, match, trailing) || std::regex_search(log, match, leading))
		return fmt::format("line {}: {}", match[1].str(), match[2].str());
	return "see the build log";
}

}    // namespace

ClProgram::ClProgram(const std::string& name, const std::string& defines, const std::string& buildOptions, ClEnvironment* environment,
                     const std::vector<std::string>& includes)
    : m_name(name)
    , m_defines(defines)
    , m_buildOptions(buildOptions)
    , m_environment(environment ? environment : ClEnvironment::defaultEnvironment())
{
	for (const std::string& include : includes)
		m_text += lineMarked(include, resourceText(include));
	m_text += lineMarked(name, resourceText(name));
}

ClProgram::ClProgram(std::string name, std::string text, std::string defines, std::string buildOptions, ClEnvironment* environment)
    : m_name(std::move(name))
    , m_defines(std::move(defines))
    , m_buildOptions(std::move(buildOptions))
    , m_environment(environment ? environment : ClEnvironment::defaultEnvironment())
{
	m_text = lineMarked(m_name, text);
}

ClProgram::~ClProgram() = default;

std::unique_ptr<ClProgram> ClProgram::fromText(const std::string& text, const std::string& name, const std::string& defines,
                                               const std::string& buildOptions, ClEnvironment* environment)
{
	// std::make_unique cannot reach the private constructor, so the object is made with new here.
	return std::unique_ptr<ClProgram>(new ClProgram(name, text, defines, buildOptions, environment));
}

void ClProgram::setDefines(const std::string& defines)
{
	if (defines == m_defines)
		return;
	m_defines = defines;
	// Kernels made earlier keep running the old code: build() creates a new cl::Program, and those
	// kernels hold a reference to the previous one.
	m_built = false;
}

void ClProgram::setBuildOptions(const std::string& options)
{
	if (options == m_buildOptions)
		return;
	m_buildOptions = options;
	m_built = false;
}

void ClProgram::build()
{
	if (m_built)
		return;
	std::string source = m_defines;
	// Without this newline, defines ending in "#define A 1" would swallow the #line directive that
	// follows.
	if (!source.empty() && source.back() != '\n')
		source += '\n';
	source += m_text;
	m_buildLog.clear();
	try
	{
		m_program = cl::Program(m_environment->context(), source);
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("The OpenCL program \"{}\" cannot be created: {}.", m_name, clErrorText(e.err())));
	}
	// The status is kept instead of thrown at once, so that the log can be fetched first and put
	// into the message.
	int status = CL_SUCCESS;
	try
	{
		m_program.build(std::vector<cl::Device>{m_environment->device()}, m_buildOptions.c_str());
	}
	catch (const cl::BuildError& e)
	{
		status = e.err();
	}
	catch (const cl::Error& e)
	{
		status = e.err();
	}
	// A log that cannot be read stays empty, and the build status alone still decides the outcome.
	try
	{
		m_buildLog = m_program.getBuildInfo<CL_PROGRAM_BUILD_LOG>(m_environment->device());
	}
	catch (const cl::Error&)
	{
	}
	if (status != CL_SUCCESS)
		throw std::runtime_error(fmt::format("The OpenCL program \"{}\" does not build ({}): {}.\n{}", m_name, clErrorText(status), firstError(m_buildLog),
		                                     m_buildLog));
	// Reached only after success, so a failed build is tried again at the next call.
	m_built = true;
}

std::unique_ptr<ClKernel> ClProgram::createSPKernel(const std::string& kernelName)
{
	build();
	try
	{
		// The kernel keeps its own reference to the OpenCL program, so it stays usable after this
		// ClProgram is destroyed.
		return std::make_unique<ClKernel>(cl::Kernel(m_program, kernelName.c_str()), *m_environment, kernelName);
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("The OpenCL program \"{}\" has no kernel \"{}\" ({}).", m_name, kernelName, clErrorText(e.err())));
	}
}

}    // namespace Talvoren
