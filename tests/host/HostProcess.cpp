#include "tests/host/HostProcess.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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

ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
{
	TemporaryDirectory folder;
	const std::string outPath = (folder / "out").string();
	const std::string errPath = (folder / "err").string();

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

	ProcessResult result;
	pid_t pid = 0;
	if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) == 0)
	{
		int status = 0;
		if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
			result.exitCode = WEXITSTATUS(status);
	}
	posix_spawn_file_actions_destroy(&actions);
	result.out = readFile(outPath);
	result.err = readFile(errPath);
	return result;
}

ProcessResult runHost(const std::vector<std::string>& arguments)
{
	return runProcess(TALVOREN_HOST_EXECUTABLE, arguments);
}

}    // namespace Talvoren::Test
