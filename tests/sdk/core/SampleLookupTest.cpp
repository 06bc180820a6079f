// How tests find the real sample files that a clone may not have beside it.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace Talvoren::Test;

namespace {

/// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable
{
public:
	// The old value is copied before setenv runs, because the pointer from getenv may not survive
	// the change.
	ScopedVariable(const char* name, const std::string& value) : m_name(name)
	{
		if (const char* old = std::getenv(name))
			m_old = old;
		::setenv(name, value.c_str(), 1);
	}
	~ScopedVariable()
	{
		// A variable that was unset is removed again rather than set to an empty string, since the
		// two can mean different things to a reader.
		if (m_old)
			::setenv(m_name, m_old->c_str(), 1);
		else
			::unsetenv(m_name);
	}

private:
	// Only the pointer is kept, so the name must outlive this object; the tests pass literals.
	const char* m_name;
	std::optional<std::string> m_old;
};

}    // namespace

TEST(SampleLookup, NamedFolderFirstThenTheSharedFolderBesideTheCheckout)
{
	TemporaryDirectory dir;
	fs::create_directories(dir / "named/tracked-us");
	fs::create_directories(dir / "shared/data/tracked-us");
	fs::create_directories(dir / "checkout");
	// The temporary stream closes at the end of its statement, so the file is on disk before any
	// lookup.
	std::ofstream(dir / "named/tracked-us/both.mha") << "x";
	std::ofstream(dir / "shared/data/tracked-us/both.mha") << "x";
	std::ofstream(dir / "shared/data/tracked-us/shared-only.mha") << "x";
	// A folder with a sample's name shows that existence alone is not enough for a match.
	fs::create_directories(dir / "named/tracked-us/folder.mha");

	// The shared folder is found beside this one, as ../shared/data, and the setting holds for the
	// whole test.
	const ScopedVariable source("TALVOREN_SOURCE_DIR", (dir / "checkout").string());
	{
		const ScopedVariable named("TALVOREN_SAMPLE_DATA", (dir / "named").string());
		EXPECT_EQ(findSampleFile("tracked-us/both.mha"), dir / "named/tracked-us/both.mha");
		// The fallback works file by file: a named folder that lacks one sample does not hide the
		// shared copy.
		EXPECT_EQ(findSampleFile("tracked-us/shared-only.mha"), dir / "shared/data/tracked-us/shared-only.mha");
		EXPECT_EQ(findSampleFile("tracked-us/absent.mha"), fs::path());
		EXPECT_EQ(findSampleFile("tracked-us/folder.mha"), fs::path()) << "a folder is no sample file";
	}
	{
		// An empty value counts as no named folder, so the shared copy is found.
		const ScopedVariable empty("TALVOREN_SAMPLE_DATA", "");
		EXPECT_EQ(findSampleFile("tracked-us/both.mha"), dir / "shared/data/tracked-us/both.mha");
	}
	EXPECT_EQ(missingSampleLine("tracked-us/absent.mha"),
	          "Sample file tracked-us/absent.mha not found in TALVOREN_SAMPLE_DATA or ../shared/data/ (README: Sample data).");
	{
		const ScopedVariable required("TALVOREN_REQUIRE_SAMPLE_DATA", "1");
		EXPECT_TRUE(sampleDataRequired());
	}
	{
		// The value matters, not just the variable's presence: 0 switches the requirement off.
		const ScopedVariable notRequired("TALVOREN_REQUIRE_SAMPLE_DATA", "0");
		EXPECT_FALSE(sampleDataRequired());
	}
}
