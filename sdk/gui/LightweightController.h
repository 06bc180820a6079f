#pragma once

namespace Talvoren {

namespace GUI {
class DisplayWidgetMulti;
}

/// A panel that works on the application's display (adds views, draws over
/// them) rather than only on data. The application hands its display over
/// before `init`; a host without a main window calls `setDisplay` instead,
/// which panels override to build themselves there and then.
class LightweightController
{
public:
	LightweightController() = default;
	LightweightController(const LightweightController&) = delete;
	LightweightController& operator=(const LightweightController&) = delete;
	virtual ~LightweightController() = default;

	/// The display, or null before one was handed over. Not owned.
	GUI::DisplayWidgetMulti* display() const { return m_display; }
	virtual void setDisplay(GUI::DisplayWidgetMulti* display) { m_display = display; }

private:
	GUI::DisplayWidgetMulti* m_display = nullptr;
};

}    // namespace Talvoren
