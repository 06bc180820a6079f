/*
 * Runs code under test and hands back its exit code with the text it wrote to standard output and
 * error. A child process is spawned with its output sent to two files in a temporary folder, and
 * those files are read back once the child has been waited for. The in-process variant points
 * descriptors 1 and 2 at such files around a callback, then restores them. Both routes start from
 * an exit code of -1, which stays unless a real one is obtained.
 */
#include "tests/host/HostProcess.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace Talvoren::Test {

namespace {

std::string readFile(const std::filesystem::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

}    // namespace

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
	: m_folder(std::make_unique<TemporaryDirectory>())
{
	const std::string outPath = (*m_folder / "out").string();
	const std::string errPath = (*m_folder / "err").string();

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

	std::vector<std::string> argv{program.string()};
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	// These pointers refer to the strings inside `argv`, so `argv` must be complete before they
	// are taken; growing it later could leave them dangling.
	std::vector<char*> pointers;
	for (auto& a : argv)
		pointers.push_back(a.data());
	pointers.push_back(nullptr);

	pid_t pid = 0;
	// The path is used as given, without a PATH search. On failure `m_pid` stays -1, which makes
	// `started()` false and turns later signals and waits into no-ops.
	if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) == 0)
		m_pid = pid;
	posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess()
{
	if (started() && !m_waited)
	{
		::kill(m_pid, SIGKILL);
		wait();
	}
}

void BackgroundProcess::signal(int number)
{
	// Once the child is reaped, its pid may be reused, so a late signal could hit an unrelated
	// process.
	if (started() && !m_waited)
		::kill(m_pid, number);
}

ProcessResult BackgroundProcess::wait()
{
	ProcessResult result;
	if (started() && !m_waited)
	{
		int status = 0;
		if (waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status))
			result.exitCode = WEXITSTATUS(status);
		m_waited = true;
	}
	result.out = readFile(*m_folder / "out");
	result.err = readFile(*m_folder / "err");
	return result;
}

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
	return BackgroundProcess(program, arguments).wait();
}

ProcessResult runHost(const std::vector<std::string>& arguments)
{
	return runProcess(TALVOREN_HOST_EXECUTABLE, arguments);
}

ProcessResult runHere(const std::function<int()>& run)
{
	ProcessResult r;
	std::string escaped;
	TemporaryDirectory folder;
	const std::filesystem::path outPath = folder / "out";
	const std::filesystem::path errPath = folder / "err";
	// Text buffered before the call must leave through the original descriptors, or it would land
	// in the captured files.
	std::cout.flush();
	std::cerr.flush();
	std::fflush(stdout);
	std::fflush(stderr);
	const int savedOut = ::dup(1);
	const int savedErr = ::dup(2);
	const int outFile = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (savedOut >= 0 && savedErr >= 0 && outFile >= 0 && errFile >= 0 && ::dup2(outFile, 1) == 1 && ::dup2(errFile, 2) == 2)
	{
		try
		{
			r.exitCode = run();
		}
		catch (const std::exception& e)
		{
			escaped = e.what();
		}
		catch (...)
		{
			escaped = "an exception of unknown type";
		}
		// Flushed while 1 and 2 still point at the files, including after an exception; otherwise
		// buffered output would miss the capture.
		std::cout.flush();
		std::cerr.flush();
		std::fflush(stdout);
		std::fflush(stderr);
	}
	for (const int fd : {outFile, errFile})
		if (fd >= 0)
			::close(fd);
	if (savedOut >= 0)
	{
		::dup2(savedOut, 1);
		::close(savedOut);
	}
	if (savedErr >= 0)
	{
		::dup2(savedErr, 2);
		::close(savedErr);
	}
	r.out = readFile(outPath);
	r.err = readFile(errPath);
	if (!escaped.empty())
	{
		r.exitCode = -1;
		r.err += "runHere: the call ended on an uncaught exception: " + escaped + "\n";
	}
	return r;
}

}    // namespace Talvoren::Test
