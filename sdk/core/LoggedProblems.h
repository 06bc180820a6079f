#pragma once

#include "sdk/core/SettingRefusals.h"

#include <string>

namespace Talvoren {

/// While it lives, keeps the warnings and errors logged on the calling
/// thread (nesting as `SettingRefusals::Collector` does), so that whoever
/// ran a computation can say why it failed where the user looks (a panel's
/// status line, the status bar), not only in the log.
class LoggedProblems
{
public:
	/// The errors logged (else the warnings), each once, as sentences on one
	/// line; empty when nothing was logged.
	std::string reason() const;

private:
	SettingRefusals::Collector m_collector;
};

}    // namespace Talvoren
