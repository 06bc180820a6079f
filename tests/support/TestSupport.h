#pragma once

#include <filesystem>
#include <string>

namespace Talvoren::Test {

/// The folder of real sample files (`../shared/data` beside the checkout).
/// Fails the calling test with a clear message when it is missing.
std::filesystem::path sharedDataPath();

/// A path below sharedDataPath(); the test fails when the file does not exist.
std::filesystem::path sharedDataFile(const std::string& relative);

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

}    // namespace Talvoren::Test
