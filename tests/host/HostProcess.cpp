#include "tests/host/HostProcess.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>

#include <fstream>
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
	std::vector<char*> pointers;
	for (auto& a : argv)
		pointers.push_back(a.data());
	pointers.push_back(nullptr);

	pid_t pid = 0;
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

}    // namespace Talvoren::Test
