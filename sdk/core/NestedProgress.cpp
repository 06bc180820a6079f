/*
 * Keeps a mirror task in the outer reporter for each running task, forwards its steps and carries
 * cancellation back.
 */
#include "sdk/core/NestedProgress.h"

namespace Talvoren {

NestedProgress::NestedProgress(Progress* outer)
	: m_outer(outer)
{
}

NestedProgress::~NestedProgress() = default;

void NestedProgress::onTaskStarted(const Task& task)
{
	if (m_outer)
		m_mirrors[&task] = m_outer->addTask(task.steps(), task.title());
}

void NestedProgress::onTaskProgress(const Task& task)
{
	// Without an outer reporter the map stays empty and only the signal below is sent.
	if (auto it = m_mirrors.find(&task); it != m_mirrors.end())
	{
		it->second->setCurrentStep(task.currentStep());
		if (it->second->wasCanceled())
			cancel();
	}
	progressChanged.emitSignal(&task);
}

void NestedProgress::onTaskFinished(const Task& task) { m_mirrors.erase(&task); }

}    // namespace Talvoren
