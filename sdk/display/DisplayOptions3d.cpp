/*
 * Holds the window, level, inversion, opacity and transfer function for 3D display, and keeps the
 * window positive and finite on both ways in. Setters refuse a bad window silently, while
 * configure writes the parameters first and then restores the old window with a warning. A new
 * parameter must also be added to the copy constructor, the assignment and the comparison.
 */
#include "sdk/display/DisplayOptions3d.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/display/DisplayOptions2d.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvoren {

DisplayOptions3d::DisplayOptions3d() = default;

DisplayOptions3d::DisplayOptions3d(const Data& data)
{
	// The pair is (window, level): an 8-bit picture that is neither a label map nor a CT volume
	// gives (255, 127.5) if its stored values equal the original ones.
	const Eigen::Vector2d wl = initialWindowLevel(data);
	setWindow(wl[0]);
	setLevel(wl[1]);
}

DisplayOptions3d::DisplayOptions3d(const DisplayOptions3d& other)
    : DataComponent<DisplayOptions3d>(other)
    , m_window(other.m_window)
    , m_level(other.m_level)
    , m_invert(other.m_invert)
    , m_alpha(other.m_alpha)
    , m_transferFunction(other.m_transferFunction)
{
}

DisplayOptions3d& DisplayOptions3d::operator=(const DisplayOptions3d& other)
{
	DataComponent<DisplayOptions3d>::operator=(other);
	m_window = other.m_window.value();
	m_level = other.m_level.value();
	m_invert = other.m_invert.value();
	m_alpha = other.m_alpha.value();
	m_transferFunction = other.m_transferFunction.value();
	return *this;
}

void DisplayOptions3d::setWindow(double window)
{
	// NaN fails the first test, infinity the second.
	if (window > 0.0 && std::isfinite(window))
		m_window = window;
}

void DisplayOptions3d::configure(const Properties* properties)
{
	// Saved before the base class overwrites it, as the fallback below.
	const double window = m_window;
	Configurable::configure(properties);
	// A preset may be named in place of the points: "transferFunction" = "bone".
	std::string preset;
	if (properties && properties->param("transferFunction", preset))
	{
		if (!transferFunction().setPreset(preset))
			Log::logf(Log::Warning, "DisplayOptions3d", "There is no transfer function preset \"{}\"; the presets are {}.", preset,
			          fmt::join(TransferFunction::presets(), ", "));
	}
	// The negated comparison also catches NaN, which a test for <= 0 would let through.
	if (!(m_window.value() > 0.0) || !std::isfinite(m_window.value()))
	{
		Log::logf(Log::Warning, "DisplayOptions3d", "A display window of {} cannot be used; the window stays {}.", m_window.value(), window);
		m_window = window;
	}
}

bool DisplayOptions3d::operator==(const DisplayOptions3d& other) const
{
	// Values are compared exactly, without a tolerance.
	return m_window.value() == other.m_window.value() && m_level.value() == other.m_level.value() && m_invert.value() == other.m_invert.value() &&
	       m_alpha.value() == other.m_alpha.value() && transferFunction() == other.transferFunction();
}

}    // namespace Talvoren
