#pragma once

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <functional>
#include <memory>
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

/// A program started in the background, its output captured into files.
class BackgroundProcess
{
public:
	BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
	~BackgroundProcess();
	BackgroundProcess(const BackgroundProcess&) = delete;
	BackgroundProcess& operator=(const BackgroundProcess&) = delete;

	bool started() const { return m_pid > 0; }
	void signal(int number);
	/// Waits for the end; `exitCode` is -1 when it ended by a signal.
	ProcessResult wait();

private:
	std::unique_ptr<TemporaryDirectory> m_folder;
	int m_pid = -1;
	bool m_waited = false;
};

/// Runs the built `talvoren` with the arguments.
ProcessResult runHost(const std::vector<std::string>& arguments);

/// Calls `run` in this process as a program's `main`, its standard output
/// and error taken from file descriptors 1 and 2 for the call; `exitCode` is
/// what it returns. Should it throw (a program would end there), the streams
/// are given back first, `exitCode` is -1 and the error says so; -1 too when
/// the streams could not be taken.
ProcessResult runHere(const std::function<int()>& run);

}    // namespace Talvoren::Test
