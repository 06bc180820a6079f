#pragma once

#include "sdk/core/Progress.h"

#include <QObject>
#include <QPointer>

#include <string>

class QProgressBar;
class QStatusBar;
class QToolButton;

namespace Talvoren::GUI {

/// Progress in a window's status bar: a bar with the running task's title
/// and percentage, and a "Cancel" button beside it (Escape does the same).
///
/// Panels compute on the window's own thread, so nothing would be painted
/// or clicked until the run ends. While a task advances on that thread the
/// reporter therefore lets the event loop run a few times a second, as a
/// modal progress dialog would: the bar and the status line are painted,
/// and the user's input reaches the Cancel button alone (every other click
/// and key could start or close something under the running computation).
/// Views keep their last picture meanwhile instead of drawing on the GPU the
/// computation is using.
///
/// An outermost task that starts clears the status line (the last run's
/// result is no word about this one). When it ends the bar goes and, once
/// the event loop runs again with no task open, the status line says that
/// the task was done or cancelled, unless a panel that knows the result's
/// figures gave its own line meanwhile. A cancellation stays in force until the
/// application is idle again, so that every step of a cancelled run sees it.
/// Tasks may also advance on worker threads; the bar is touched on its own.
class StatusBarProgress : public QObject, public Progress
{
	Q_OBJECT

public:
	explicit StatusBarProgress(QStatusBar* bar);
	~StatusBarProgress() override;

	QProgressBar* bar() const { return m_bar; }
	QToolButton* cancelButton() const { return m_cancel; }

	/// The line shown when the outermost task ended: "<title>: done." or
	/// "<title>: cancelled." (the title without a trailing ellipsis).
	static std::string endLine(const std::string& title, bool canceled);

protected:
	void onTaskStarted(const Task& task) override;
	void onTaskProgress(const Task& task) override;
	void onTaskFinished(const Task& task) override;
	bool eventFilter(QObject* watched, QEvent* event) override;

private:
	void show(int percent, const std::string& title);
	/// Runs the event loop once when a task advanced on the window's thread
	/// and the last run is a moment ago.
	void pump();
	bool onOwnThread() const;

	QPointer<QStatusBar> m_status;
	QProgressBar* m_bar = nullptr;
	QToolButton* m_cancel = nullptr;
	qint64 m_lastPump = 0;
	bool m_pumping = false;
};

}    // namespace Talvoren::GUI
