/*
 * Gives the raw-data tests two independent helpers: a recorder that stores log entries for later
 * queries, and a similarity measure for comparing two frames.
 */
#pragma once

#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::US::Test {

/// Records every log line while it lives.
struct LogCapture
{
	LogCapture()
	{
		handle = Log::addSink([this](const Log::Entry& e) { entries.push_back(e); }, Log::Diagnostic);
	}
	~LogCapture() { Log::removeSink(handle); }
	// The registered sink holds `this`. A copy would receive no entries itself and would remove
	// the same handle a second time.
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

	bool has(int level, const std::string& message) const
	{
		return std::any_of(entries.begin(), entries.end(), [&](const Log::Entry& e) { return e.level == level && e.message == message; });
	}
	// Finds a part of a message, for texts that carry numbers or paths; `has` wants the whole
	// message. Both want the exact level.
	bool contains(int level, const std::string& part) const
	{
		return std::any_of(entries.begin(), entries.end(),
		                   [&](const Log::Entry& e) { return e.level == level && e.message.find(part) != std::string::npos; });
	}

	int handle;
	std::vector<Log::Entry> entries;
};

/// The Pearson correlation of two frames over the pixels `use` accepts and
/// where both values are finite.
inline double correlation(const MemImage& a, const MemImage& b, const std::function<bool(int, int)>& use)
{
	Math::Correlation correlation;
	// Frames of different size are compared over their common top left area.
	for (int y = 0; y < std::min(a.height(), b.height()); ++y)
		for (int x = 0; x < std::min(a.width(), b.width()); ++x)
		{
			const double u = a.valueAsDouble(x, y), v = b.valueAsDouble(x, y);
			// A single NaN would otherwise spoil the whole sum.
			if (use(x, y) && std::isfinite(u) && std::isfinite(v))
				correlation.add(u, v);
		}
	return correlation.value();
}

}    // namespace Talvoren::US::Test
