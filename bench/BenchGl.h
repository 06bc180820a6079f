#pragma once

// Benchmarks that draw make the shared headless context current first and
// serve the plug-in's GPU programs from the checkout; without a context they
// end with the driver's reason instead of measuring nothing.

#include "bench/BenchShaderSources.h"
#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"

#include <benchmark/benchmark.h>

#include <string>

namespace Talvoren::Bench {

inline bool glReady(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError(("No OpenGL context: " + GL::ContextManager::get().lastError()).c_str());
		return false;
	}
	addPluginShaderSources();
	return true;
}

/// As glReady, with the console showing warnings and errors only: for
/// benchmarks whose algorithms report every step.
inline bool glReadyQuietly(benchmark::State& state)
{
	if (!glReady(state))
		return false;
	Log::setConsoleLevel(Log::Warning);
	return true;
}

}    // namespace Talvoren::Bench
