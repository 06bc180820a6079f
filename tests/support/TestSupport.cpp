/*
 * Finds the sample files and the checkout for the tests, makes temporary folders, and reads from
 * the environment which resources a run must have. missingSamples and sampleFile both rest on
 * findSampleFile, which reports a missing file as an empty path and leaves it to them to record a
 * failure or return a message.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace fs = std::filesystem;

namespace Talvoren::Test {

fs::path sourcePath()
{
	if (const char* env = std::getenv("TALVOREN_SOURCE_DIR"))
		return env;
	// Without the variable, tests must be started in the checkout's root for the paths built on
	// this to hold.
	return fs::current_path();
}

fs::path findSampleFile(const std::string& relative)
{
	std::vector<fs::path> folders;
	if (const char* env = std::getenv("TALVOREN_SAMPLE_DATA"); env && *env)
		folders.emplace_back(env);
	folders.push_back(sourcePath() / ".." / "shared" / "data");
	// The first folder holding the file wins, so the one from the environment goes before the
	// shared one.
	for (const fs::path& folder : folders)
	{
		// With an error code, a folder that cannot be read counts as not holding the file instead
		// of throwing.
		std::error_code error;
		const fs::path candidate = folder / relative;
		if (fs::is_regular_file(candidate, error))
			return candidate.lexically_normal();
	}
	return {};
}

std::string missingSampleLine(const std::string& relative)
{
	return "Sample file " + relative + " not found in TALVOREN_SAMPLE_DATA or ../shared/data/ (README: Sample data).";
}

bool sampleDataRequired()
{
	const char* required = std::getenv("TALVOREN_REQUIRE_SAMPLE_DATA");
	return required && std::string(required) == "1";
}

std::string missingSamples(const std::vector<std::string>& relatives)
{
	// Outside a running test there is no test info, and the name check is skipped.
	if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info())
	{
		const std::string suite = test->test_suite_name();
		const std::string suffix = "SampleData";
		// The length is compared first because the sizes are unsigned: a suite name of 3 letters
		// minus 10 would wrap to a huge position.
		if (suite.size() < suffix.size() || suite.compare(suite.size() - suffix.size(), suffix.size(), suffix) != 0)
			ADD_FAILURE() << "Test suite " << suite << " reads sample files, so its name must end in " << suffix
			              << " (ctest runs those tests one by one and counts their skips).";
	}
	for (const std::string& relative : relatives)
		if (findSampleFile(relative).empty())
			return missingSampleLine(relative);
	return {};
}

fs::path sampleFile(const std::string& relative)
{
	fs::path found = findSampleFile(relative);
	// ADD_FAILURE does not end the test, so the caller still receives the empty path.
	if (found.empty())
		ADD_FAILURE() << missingSampleLine(relative);
	return found;
}

TemporaryDirectory::TemporaryDirectory()
{
	// The counter keeps folders of one process apart even if the random numbers repeat, and is
	// atomic so that threads may create them at once.
	static std::atomic<int> counter{0};
	std::random_device rd;
	m_path = fs::temp_directory_path() / ("talvoren-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
	fs::create_directories(m_path);
}

TemporaryDirectory::~TemporaryDirectory()
{
	std::error_code ec;
	// The error code keeps a failed removal from throwing out of the destructor, which would end
	// the process.
	fs::remove_all(m_path, ec);
}

bool contextRequired()
{
	const char* req = std::getenv("TALVOREN_REQUIRE_GL");
	const char* ci = std::getenv("CI");
	return (req && std::string(req) == "1") || (ci && std::string(ci) == "true");
}

bool openClRequired()
{
	const char* req = std::getenv("TALVOREN_REQUIRE_OPENCL");
	return (req && std::string(req) == "1") || contextRequired();
}

}    // namespace Talvoren::Test
