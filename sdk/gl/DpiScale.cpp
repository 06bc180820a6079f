/*
 * Keeps one process-wide scale in an atomic, so threads read and set it without a lock.
 */
#include "sdk/gl/DpiScale.h"

#include <atomic>
#include <cmath>

namespace Talvoren::GL {

namespace {

std::atomic<double> s_scale{1.0};

}    // namespace

double dpiScale() { return s_scale.load(); }

void setDpiScale(double scale)
{
	if (scale > 0.0 && std::isfinite(scale))
		s_scale.store(scale);
}

}    // namespace Talvoren::GL
