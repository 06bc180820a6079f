#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Talvoren::Test {

/// A real sample file (`tracked-us/SpinePhantomFreehand.igs.mha`), looked for
/// in the folder named by TALVOREN_SAMPLE_DATA, then in `../shared/data/`
/// beside the checkout. Empty when neither holds it.
std::filesystem::path findSampleFile(const std::string& relative);

/// The one line a test prints when it skips (or, when sample data is required,
/// fails) for want of a sample file.
std::string missingSampleLine(const std::string& relative);

/// True under TALVOREN_REQUIRE_SAMPLE_DATA=1 (CI): a missing file fails the test.
bool sampleDataRequired();

/// The line for the first of the files that cannot be found, or empty when
/// all are there. Adds a failure when the calling test's suite name does not
/// end in "SampleData": only those suites run as tests of their own in ctest,
/// which is what makes a skip show up in its summary.
std::string missingSamples(const std::vector<std::string>& relatives);

/// The path of a sample file that TALVOREN_NEEDS_SAMPLES found; adds a failure
/// when it is missing after all.
std::filesystem::path sampleFile(const std::string& relative);

/// The checkout's root folder.
std::filesystem::path sourcePath();

/// A fresh, empty temporary folder removed when the object dies.
class TemporaryDirectory
{
public:
	TemporaryDirectory();
	~TemporaryDirectory();
	TemporaryDirectory(const TemporaryDirectory&) = delete;
	TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

	const std::filesystem::path& path() const { return m_path; }
	std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
	std::filesystem::path m_path;
};

/// True when CI demands that GPU, OpenCL and Qt tests find their context.
bool contextRequired();

/// True when a missing OpenCL platform must fail the tests that need one:
/// under TALVOREN_REQUIRE_OPENCL=1, and wherever a GPU context is required.
bool openClRequired();

}    // namespace Talvoren::Test

/// First statement of a test that reads sample files: skips the test with one
/// line naming the missing file (fails it instead under
/// TALVOREN_REQUIRE_SAMPLE_DATA=1). Takes the files' relative paths, or one
/// std::vector<std::string> of them.
#define TALVOREN_NEEDS_SAMPLES(...)                                                                         \
	do                                                                                                      \
	{                                                                                                       \
		const std::string talvorenMissingSample = ::Talvoren::Test::missingSamples(std::vector<std::string>{__VA_ARGS__}); \
		if (!talvorenMissingSample.empty())                                                                  \
		{                                                                                                   \
			if (::Talvoren::Test::sampleDataRequired())                                                      \
				FAIL() << talvorenMissingSample;                                                             \
			GTEST_SKIP() << talvorenMissingSample;                                                           \
		}                                                                                                   \
	} while (false)
