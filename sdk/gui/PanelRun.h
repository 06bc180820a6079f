#pragma once

#include <string>

class QWidget;

namespace Talvoren {

class Algorithm;
class AlgorithmPanelHost;

/// What a panel's run of its algorithm came to.
struct PanelRun
{
	int status = 0;
	/// Why the run failed, as sentences ending in '.': the algorithm's own
	/// words for its status, else the errors it logged on the way, else the
	/// status's name. Empty after a success.
	std::string reason;
	bool failed() const { return !reason.empty(); }
};

/// Computes `algorithm` as a panel's button does: what it throws is logged
/// rather than ending the application, and what it logs while failing is
/// kept as the reason to show where the user looks.
PanelRun computeFromPanel(Algorithm& algorithm);

/// The reason a failed `algorithm` gives, from what was `logged` during its
/// run (see `PanelRun::reason`); `status` is the run's.
std::string failureReason(const Algorithm& algorithm, int status, const std::string& logged);

/// Shows `line` in the panel's failure line (made at the foot of its layout
/// on first use) and on the host's status bar; either may be missing.
void showPanelFailure(QWidget* panel, AlgorithmPanelHost* host, const std::string& line);
/// Hides the panel's failure line, at the start of a run or after a success.
void clearPanelFailure(QWidget* panel);
/// The panel's failure line as shown; empty when hidden or never made.
std::string panelFailureText(const QWidget* panel);

}    // namespace Talvoren
