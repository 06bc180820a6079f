#pragma once

// The benchmarks run the plug-in's GPU programs without loading the plug-in,
// so they serve its sources straight from the checkout.

#include "sdk/gl/ShaderSources.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Talvoren::Bench {

/// Serves every file of us/resources/ as "TalvorenUS/" + its file name.
inline void addPluginShaderSources()
{
	const std::filesystem::path folder = std::filesystem::path(TALVOREN_SOURCE_DIR) / "us" / "resources";
	for (const auto& entry : std::filesystem::directory_iterator(folder))
	{
		if (!entry.is_regular_file())
			continue;
		std::ifstream in(entry.path(), std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		GL::ShaderSources::add("TalvorenUS/" + entry.path().filename().string(), text.str());
	}
}

}    // namespace Talvoren::Bench
