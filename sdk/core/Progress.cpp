#include "sdk/core/Progress.h"

#include <algorithm>

namespace Talvoren {

Progress::~Progress()
{
	// A task that outlives its reporter (kept by an object that lives on
	// after the run it reported) closes on its own: it forgets the reporter
	// instead of reaching into it once it is gone.
	// The links between them go too: the tasks may close in any order now.
	std::lock_guard lock(m_mutex);
	for (Task* task : m_open)
	{
		task->m_progress = nullptr;
		task->m_parent = task->m_child = nullptr;
	}
}

std::unique_ptr<Progress::Task> Progress::addTask(int steps, std::string title)
{
	return std::make_unique<Task>(this, steps, std::move(title));
}

const Progress::Task* Progress::currentTask() const
{
	std::lock_guard lock(m_mutex);
	return m_open.empty() ? nullptr : m_open.back();
}

double Progress::overallFraction() const
{
	std::lock_guard lock(m_mutex);
	return m_open.empty() ? 0.0 : m_open.front()->fractionLocked();
}

void Progress::add(Task* task)
{
	{
		std::lock_guard lock(m_mutex);
		if (!m_open.empty())
		{
			task->m_parent = m_open.back();
			m_open.back()->m_child = task;
		}
		m_open.push_back(task);
	}
	onTaskStarted(*task);
}

void Progress::remove(Task* task)
{
	onTaskFinished(*task);
	std::lock_guard lock(m_mutex);
	// Tasks normally close innermost first; one closed out of order takes its
	// children's links with it.
	auto it = std::find(m_open.begin(), m_open.end(), task);
	if (it == m_open.end())
		return;
	for (auto child = it + 1; child != m_open.end(); ++child)
		(*child)->m_parent = nullptr;
	m_open.erase(it, m_open.end());
	if (task->m_parent)
		task->m_parent->m_child = nullptr;
}

Progress::Task::Task(Progress* progress, int steps, std::string title)
	: m_progress(progress)
	, m_title(std::move(title))
	, m_steps(std::max(1, steps))
{
	if (m_progress)
		m_progress->add(this);
}

Progress::Task::~Task()
{
	if (m_progress)
		m_progress->remove(this);
}

void Progress::Task::setCurrentStep(int step)
{
	m_current = std::clamp(step, 0, m_steps);
	if (m_progress)
		m_progress->onTaskProgress(*this);
}

void Progress::Task::incrementStep(int count)
{
	int current = m_current.load();
	while (!m_current.compare_exchange_weak(current, std::clamp(current + count, 0, m_steps)))
		;
	if (m_progress)
		m_progress->onTaskProgress(*this);
}

double Progress::Task::fraction() const
{
	if (!m_progress)
		return fractionLocked();
	std::lock_guard lock(m_progress->m_mutex);
	return fractionLocked();
}

double Progress::Task::fractionLocked() const
{
	double done = m_current;
	// A running child fills the current step.
	if (m_child && m_current < m_steps)
		done += m_child->fractionLocked();
	return std::min(1.0, done / m_steps);
}

bool Progress::Task::wasCanceled() const
{
	if (m_canceled)
		return true;
	if (m_progress && m_progress->wasCanceled())
		return true;
	return m_parent && m_parent->wasCanceled();
}

}    // namespace Talvoren
