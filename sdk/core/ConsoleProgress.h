#pragma once

#include "sdk/core/Progress.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace Talvoren {

/// Shows the progress of long operations as one self-overwriting line on
/// standard error: the innermost task's title and the outermost task's
/// percentage. Quiet when standard error is not a terminal (pipes, log files,
/// CI), so that captured output holds only messages.
class ConsoleProgress : public Progress
{
public:
	/// Reports to standard error when it is a terminal.
	ConsoleProgress();
	/// Reports to `stream` when `enabled`.
	ConsoleProgress(std::FILE* stream, bool enabled);
	~ConsoleProgress() override;

	bool isEnabled() const { return m_enabled; }

protected:
	void onTaskStarted(const Task& task) override;
	void onTaskProgress(const Task& task) override;
	void onTaskFinished(const Task& task) override;

private:
	void show(const std::string& title, bool force);

	std::FILE* m_stream;
	bool m_enabled;
	std::mutex m_outputMutex;
	int m_lastPercent = -1;
	std::string m_lastTitle;
	bool m_lineOpen = false;
};

}    // namespace Talvoren
