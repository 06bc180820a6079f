#pragma once

#include "host/CommandLine.h"

#include <iosfwd>

namespace Talvoren::Host {

/// `talvoren gui [FILE]...`: the desktop application (see MainWindow). The
/// files are loaded, changed by the --set settings (as in `view`), added to
/// the data list and selected, so that the view group shows them; then the
/// panels of the --open algorithms open on all of them, and the --data-panel
/// panels are looked for. With --screenshot the window's own picture is
/// written after its first complete paint and the program ends: with a
/// non-zero status when a file, algorithm or panel asked for failed.
///
/// Without a display (no DISPLAY or WAYLAND_DISPLAY, no QT_QPA_PLATFORM) a
/// screenshot is drawn offscreen; a window is refused with a message.
class GuiCommand
{
public:
	GuiCommand(const CommandLine& line, std::ostream& err);

	int execute();

private:
	const CommandLine& m_line;
	std::ostream& m_err;
};

}    // namespace Talvoren::Host
