#pragma once

#include <string>

namespace Talvoren::GL {

/// What the current context says about itself.
struct VersionInfo
{
	int major = 0;
	int minor = 0;
	int release = 0;
	std::string version;        ///< GL_VERSION as the driver writes it
	std::string vendor;         ///< GL_VENDOR
	std::string renderer;       ///< GL_RENDERER
	std::string glslVersion;    ///< GL_SHADING_LANGUAGE_VERSION

	/// True when the version is at least major.minor.release.
	bool isAtLeast(int major, int minor, int release = 0) const;
	/// "4.5.0".
	std::string number() const;
};

/// The version of the context current on the calling thread (all zero and
/// empty texts without one).
VersionInfo versionInfo();

/// Memory available to the GPU, in bytes. A renderer that reports no memory
/// of its own (a software renderer draws in system memory) gets the system's.
struct MemoryInfo
{
	unsigned long long available = 0;
	unsigned long long total = 0;
	bool fromSystem = false;    ///< the figures are the system's memory
};

/// The memory of the context current on the calling thread.
MemoryInfo memoryInfo();

}    // namespace Talvoren::GL
