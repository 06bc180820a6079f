/*
 * Draws progress as one terminal line rewritten in place, and replaces it with a result line when
 * an outermost task finishes. Task starts and progress both go through show, which skips a redraw
 * that would look the same unless it is forced. The last drawn state is shared under the output
 * mutex.
 */
#include "sdk/core/ConsoleProgress.h"

#include <cmath>
#include <unistd.h>

namespace Talvoren {

ConsoleProgress::ConsoleProgress()
	: ConsoleProgress(stderr, ::isatty(STDERR_FILENO) == 1)
{
}

ConsoleProgress::ConsoleProgress(std::FILE* stream, bool enabled)
	: m_stream(stream)
	, m_enabled(enabled && stream != nullptr)
{
}

ConsoleProgress::~ConsoleProgress()
{
	std::lock_guard lock(m_outputMutex);
	if (m_enabled && m_lineOpen)
		std::fputc('\n', m_stream);
}

void ConsoleProgress::onTaskStarted(const Task& task)
{
	show(task.title(), true);
}

void ConsoleProgress::onTaskProgress(const Task& task)
{
	const Task* current = currentTask();
	show(current ? current->title() : task.title(), false);
}

void ConsoleProgress::onTaskFinished(const Task& task)
{
	if (!m_enabled)
		return;
	if (task.parent())
		return;    // the outer task's line goes on
	std::lock_guard lock(m_outputMutex);
	std::fprintf(m_stream, "\r\033[K%s: %s\n", task.title().c_str(), task.wasCanceled() ? "canceled" : "done");
	std::fflush(m_stream);
	m_lineOpen = false;
	m_lastPercent = -1;
	m_lastTitle.clear();
}

void ConsoleProgress::show(const std::string& title, bool force)
{
	if (!m_enabled)
		return;
	// Rounding down shows a fraction of 0.999 as 99%, so 100% does not appear early.
	int percent = static_cast<int>(std::floor(overallFraction() * 100.0));
	std::lock_guard lock(m_outputMutex);
	// Redraw only when something visible changed: loops advance far more often than a terminal can show.
	if (!force && percent == m_lastPercent && title == m_lastTitle)
		return;
	// The carriage return and the erase sequence remove the old text, so a shorter title leaves no
	// remains.
	std::fprintf(m_stream, "\r\033[K%s: %d%%", title.c_str(), percent);
	std::fflush(m_stream);
	m_lastPercent = percent;
	m_lastTitle = title;
	m_lineOpen = true;
}

}    // namespace Talvoren
