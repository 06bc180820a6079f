#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Talvoren::Test {

/// The result of running a program to its end.
struct ProcessResult
{
	int exitCode = -1;
	std::string out;
	std::string err;
};

/// Runs a program with arguments (no shell involved), standard output and
/// error captured, standard input empty. `exitCode` is -1 when the program
/// could not be started or did not exit normally.
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

/// Runs the built `talvoren` with the arguments.
ProcessResult runHost(const std::vector<std::string>& arguments);

}    // namespace Talvoren::Test
