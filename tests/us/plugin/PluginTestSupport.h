#pragma once

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::Test {

/// Points the settings store and the older Qt settings file at a fresh
/// folder for the life of a test.
class SettingsFolderTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		for (const char* name : {"TALVOREN_SETTINGS_DIR", "TALVOREN_QT_SETTINGS_FILE"})
		{
			const char* value = std::getenv(name);
			m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
		}
		::setenv("TALVOREN_SETTINGS_DIR", (m_dir.path() / "settings").c_str(), 1);
		::setenv("TALVOREN_QT_SETTINGS_FILE", (m_dir.path() / "Talvoren.conf").c_str(), 1);
	}
	void TearDown() override
	{
		for (const auto& [name, value] : m_saved)
			value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
	}
	std::filesystem::path qtSettingsFile() const { return m_dir.path() / "Talvoren.conf"; }

	TemporaryDirectory m_dir;
	std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}    // namespace Talvoren::Test
