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
	return fs::current_path();
}

fs::path sharedDataPath()
{
	fs::path p;
	if (const char* env = std::getenv("TALVOREN_SHARED_DATA"))
		p = env;
	else
		p = sourcePath() / ".." / "shared" / "data";
	if (!fs::is_directory(p))
		ADD_FAILURE() << "The sample data folder " << p << " is missing; tests need ../shared/data beside the checkout.";
	return p;
}

fs::path sharedDataFile(const std::string& relative)
{
	fs::path p = sharedDataPath() / relative;
	if (!fs::exists(p))
		ADD_FAILURE() << "Sample file " << p << " is missing.";
	return p;
}

TemporaryDirectory::TemporaryDirectory()
{
	static std::atomic<int> counter{0};
	std::random_device rd;
	m_path = fs::temp_directory_path() / ("talvoren-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
	fs::create_directories(m_path);
}

TemporaryDirectory::~TemporaryDirectory()
{
	std::error_code ec;
	fs::remove_all(m_path, ec);
}

bool contextRequired()
{
	const char* req = std::getenv("TALVOREN_REQUIRE_GL");
	const char* ci = std::getenv("CI");
	return (req && std::string(req) == "1") || (ci && std::string(ci) == "true");
}

}    // namespace Talvoren::Test
