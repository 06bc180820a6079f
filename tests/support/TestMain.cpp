#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

/// Tests never read or write the user's own settings: each test process gets
/// an empty settings folder of its own, removed when it ends.
class IsolatedSettings
{
public:
	IsolatedSettings()
	{
		if (std::getenv("TALVOREN_SETTINGS_DIR"))
			return;
		m_folder = std::filesystem::temp_directory_path() / ("talvoren-test-settings-" + std::to_string(::getpid()));
		std::filesystem::create_directories(m_folder);
		::setenv("TALVOREN_SETTINGS_DIR", m_folder.c_str(), 1);
		if (!std::getenv("TALVOREN_QT_SETTINGS_FILE"))
			::setenv("TALVOREN_QT_SETTINGS_FILE", (m_folder / "qt" / "Talvoren.conf").c_str(), 1);
	}
	~IsolatedSettings()
	{
		std::error_code error;
		if (!m_folder.empty())
			std::filesystem::remove_all(m_folder, error);
	}

private:
	std::filesystem::path m_folder;
};

}    // namespace

int main(int argc, char** argv)
{
	// OpenMP's threads sleep while they wait, as in the programs
	// (sdk/core/OpenMpStart.h): a test that runs several threads on a
	// machine busy with other tests would otherwise spin against them. The
	// LLVM runtime of the sanitizer build reads this at its first parallel
	// region.
	::setenv("OMP_WAIT_POLICY", "passive", 0);
	IsolatedSettings settings;
	::testing::InitGoogleTest(&argc, argv);
	const int status = RUN_ALL_TESTS();
	// A run that names the tests to run fails when the names match none (a
	// renamed test under a ctest entry of its own), instead of passing with
	// nothing run. Filters that only leave tests out, listing and a shard of a
	// sharded run may select none.
	const std::string filter = GTEST_FLAG_GET(filter);
	if (!GTEST_FLAG_GET(list_tests) && !std::getenv("GTEST_TOTAL_SHARDS") && !filter.empty() && filter != "*" && filter.front() != '-' &&
	    ::testing::UnitTest::GetInstance()->test_to_run_count() == 0)
	{
		std::fprintf(stderr, "No test matches the filter %s\n", filter.c_str());
		return 1;
	}
	return status;
}
