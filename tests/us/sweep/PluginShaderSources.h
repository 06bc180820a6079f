/*
 * Registers each regular file of one folder as a shader source on construction and takes the same
 * names out again on destruction, using the list it kept.
 */
#pragma once

#include "sdk/gl/ShaderSources.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Talvoren::Test {

/// Serves the plug-in's GPU program sources from the checkout's us/resources/
/// under "TalvorenUS/" + file name while it lives.
class PluginShaderSources
{
public:
	PluginShaderSources()
	{
		// Throws when the folder does not exist, so construction fails instead of leaving an empty
		// list.
		for (const auto& entry : std::filesystem::directory_iterator(folder()))
		{
			if (!entry.is_regular_file())
				continue;
			std::ifstream in(entry.path(), std::ios::binary);
			std::ostringstream text;
			text << in.rdbuf();
			const std::string name = "TalvorenUS/" + entry.path().filename().string();
			GL::ShaderSources::add(name, text.str());
			m_names.push_back(name);
		}
	}
	~PluginShaderSources()
	{
		for (const auto& name : m_names)
			GL::ShaderSources::remove(name);
	}
	// A copy would remove the names in its own destructor while the first object still serves
	// them.
	PluginShaderSources(const PluginShaderSources&) = delete;
	PluginShaderSources& operator=(const PluginShaderSources&) = delete;

	static std::filesystem::path folder() { return sourcePath() / "us" / "resources"; }
	const std::vector<std::string>& names() const { return m_names; }

private:
	std::vector<std::string> m_names;
};

}    // namespace Talvoren::Test
