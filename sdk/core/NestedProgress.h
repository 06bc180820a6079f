#pragma once

#include "sdk/core/Progress.h"
#include "sdk/core/Signal.h"

#include <map>
#include <memory>

namespace Talvoren {

/// A reporter that passes its tasks on to another one (the application's
/// progress display) and tells its own listeners of every step, so that a
/// panel can follow a long computation as it goes (redraw a preview after
/// each step of an optimiser, for example). Cancelling the outer reporter
/// cancels the tasks of this one.
///
/// The outer reporter is not owned, may be null and must outlive the tasks.
class NestedProgress : public Progress
{
public:
	explicit NestedProgress(Progress* outer);
	~NestedProgress() override;

	Progress* outer() const { return m_outer; }

	/// Emitted on the advancing thread after a task of this reporter moved.
	SignalImpl<const Task*> progressChanged;

protected:
	void onTaskStarted(const Task& task) override;
	void onTaskProgress(const Task& task) override;
	void onTaskFinished(const Task& task) override;

private:
	Progress* m_outer;
	std::map<const Task*, std::unique_ptr<Task>> m_mirrors;
};

}    // namespace Talvoren
