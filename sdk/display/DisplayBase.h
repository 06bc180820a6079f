#pragma once

namespace Talvoren::GUI {

/// What holds a set of views (the desktop application's display widget):
/// display-options editors ask it to draw its views again.
class DisplayBase
{
public:
	virtual ~DisplayBase() = default;
	virtual void refresh() = 0;
};

}    // namespace Talvoren::GUI
