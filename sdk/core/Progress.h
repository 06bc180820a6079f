#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvoren {

/// Receives the progress of long operations and carries the user's request to
/// cancel them.
///
/// An operation opens a `Progress::Task` with a number of steps and advances
/// it; a task opened while another task of the same reporter is open becomes
/// its child, and the child's progress fills the parent's current step. This
/// base class reports nothing; subclasses (the console reporter, a dialog)
/// override the `on...` hooks. Tasks may be advanced from any thread; the
/// hooks run on the thread that advanced the task. A reporter should outlive
/// the tasks opened on it; one destroyed first detaches the tasks still
/// open, which then count on without a reporter.
class Progress
{
public:
	class Task;

	Progress() = default;
	Progress(const Progress&) = delete;
	Progress& operator=(const Progress&) = delete;
	virtual ~Progress();

	/// Opens a task on this reporter.
	std::unique_ptr<Task> addTask(int steps, std::string title);

	/// Asks every open and future task of this reporter to stop.
	void cancel() { m_canceled = true; }
	bool wasCanceled() const { return m_canceled; }
	/// Clears a cancellation, before the next operation starts.
	void resetCancel() { m_canceled = false; }

	/// The innermost open task, or null.
	const Task* currentTask() const;
	/// Progress of the outermost open task in [0, 1], nested tasks included; 0 without tasks.
	double overallFraction() const;

protected:
	virtual void onTaskStarted(const Task& task) {}
	virtual void onTaskProgress(const Task& task) {}
	virtual void onTaskFinished(const Task& task) {}

private:
	friend class Task;
	void add(Task* task);
	void remove(Task* task);

	mutable std::mutex m_mutex;
	std::vector<Task*> m_open;    // outermost first
	std::atomic<bool> m_canceled{false};
};

/// One operation of a known number of steps. Closing the task (its
/// destruction) ends it. A task without a reporter still counts steps and can
/// be cancelled on its own.
class Progress::Task
{
public:
	/// `progress` may be null. Fewer than one step counts as one.
	Task(Progress* progress, int steps, std::string title);
	~Task();
	Task(const Task&) = delete;
	Task& operator=(const Task&) = delete;

	const std::string& title() const { return m_title; }
	int steps() const { return m_steps; }
	int currentStep() const { return m_current; }

	/// Moves to a step (clamped to [0, steps]).
	void setCurrentStep(int step);
	void incrementStep(int count = 1);

	/// Own progress in [0, 1], a running child task's progress included.
	double fraction() const;

	/// Stops this task and its children; also true when the reporter or a parent task was cancelled.
	void cancel() { m_canceled = true; }
	bool wasCanceled() const;

	/// The task this one was opened within, or null.
	const Task* parent() const { return m_parent; }

private:
	friend class Progress;
	/// fraction() with the reporter's lock already held (children are linked under it).
	double fractionLocked() const;

	Progress* m_progress;
	Task* m_parent = nullptr;
	Task* m_child = nullptr;
	std::string m_title;
	int m_steps;
	std::atomic<int> m_current{0};
	std::atomic<bool> m_canceled{false};
};

}    // namespace Talvoren
