/*
 * Runs queued calls on a fixed set of threads that share one queue, one mutex and two condition
 * variables. A task enters m_queue through enqueue; a worker takes it from the front, runs it
 * unlocked and signals waitForAll once nothing is left. parallelFor queues helpers the same way,
 * but its caller claims chunks too, so the loop completes even if no worker picks up a helper.
 */
#include "sdk/core/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace Talvoren::Threading {

namespace {
thread_local bool onPoolThread = false;
}

ThreadPool::ThreadPool(size_t numThreads)
{
	if (numThreads == 0)
		numThreads = std::max(1u, std::thread::hardware_concurrency());
	m_workers.reserve(numThreads);
	for (size_t i = 0; i < numThreads; ++i)
		m_workers.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool()
{
	join();
}

void ThreadPool::enqueue(std::function<void()> task)
{
	{
		std::lock_guard lock(m_mutex);
		if (m_stopping)
			throw std::runtime_error("A task was submitted to a thread pool that has been joined.");
		m_queue.push_back(std::move(task));
	}
	m_wake.notify_one();
}

void ThreadPool::work()
{
	onPoolThread = true;
	std::unique_lock lock(m_mutex);
	while (true)
	{
		m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
		// An empty queue after the wait means m_stopping is set. Testing the queue and not the
		// flag lets tasks queued before join still run.
		if (m_queue.empty())
			return;    // stopping and nothing left
		std::function<void()> task = std::move(m_queue.front());
		m_queue.pop_front();
		// Counted before the lock is released, so waitForAll cannot see an empty queue and no busy
		// worker while this task has yet to run.
		++m_busy;
		lock.unlock();
		task();    // packaged tasks keep their exceptions for the future
		lock.lock();
		--m_busy;
		if (m_busy == 0 && m_queue.empty())
			m_idle.notify_all();
	}
}

void ThreadPool::waitForAll()
{
	std::unique_lock lock(m_mutex);
	m_idle.wait(lock, [this] { return m_busy == 0 && m_queue.empty(); });
}

void ThreadPool::join()
{
	{
		std::lock_guard lock(m_mutex);
		if (m_stopping && m_workers.empty())
			return;
		m_stopping = true;
	}
	m_wake.notify_all();
	for (std::thread& worker : m_workers)
		if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
			worker.join();
	m_workers.clear();
}

bool ThreadPool::isPoolThread()
{
	return onPoolThread;
}

ThreadPool& ThreadPool::global()
{
	static ThreadPool pool;
	return pool;
}

namespace {

/// What the caller and its helpers share during one parallelFor.
struct LoopState
{
	std::atomic<int64_t> next;
	int64_t end;
	int64_t grain;
	// Points at the caller's function, so a helper may use it only after it has registered in
	// active.
	const std::function<void(int64_t)>* body;
	std::mutex mutex;
	std::condition_variable done;
	int active = 0;
	bool closed = false;
	std::exception_ptr error;

	void runChunks()
	{
		while (true)
		{
			int64_t start = next.fetch_add(grain);
			if (start >= end)
				return;
			int64_t stop = std::min(end, start + grain);
			try
			{
				for (int64_t i = start; i < stop; ++i)
					(*body)(i);
			}
			catch (...)
			{
				std::lock_guard lock(mutex);
				if (!error)
					error = std::current_exception();
				// Leaves no chunk to claim; chunks already running on other threads carry on.
				next = end;
				return;
			}
		}
	}
};

}    // namespace

void ThreadPool::parallelFor(int64_t begin, int64_t end, const std::function<void(int64_t)>& body, int64_t grain)
{
	if (end <= begin)
		return;
	grain = std::max<int64_t>(1, grain);
	auto state = std::make_shared<LoopState>();
	state->next = begin;
	state->end = end;
	state->grain = grain;
	state->body = &body;

	// Rounds up: 10 indices with a grain of 4 give (10 + 3) / 4 = 3 chunks. The caller works too,
	// so at most 2 helpers are queued.
	int64_t chunks = (end - begin + grain - 1) / grain;
	size_t helpers = static_cast<size_t>(std::min<int64_t>(chunks - 1, static_cast<int64_t>(m_workers.size())));
	for (size_t h = 0; h < helpers; ++h)
	{
		// A helper that starts after the loop has closed does nothing: the caller
		// never waits for helpers stuck in the queue, so nesting cannot deadlock.
		enqueue([state] {
			{
				std::lock_guard lock(state->mutex);
				if (state->closed)
					return;
				++state->active;
			}
			state->runChunks();
			std::lock_guard lock(state->mutex);
			if (--state->active == 0)
				state->done.notify_all();
		});
	}
	state->runChunks();
	std::unique_lock lock(state->mutex);
	// Set under the mutex, so a late helper has either raised active already and is waited for, or
	// sees closed and never touches body.
	state->closed = true;
	state->done.wait(lock, [&] { return state->active == 0; });
	if (state->error)
		std::rethrow_exception(state->error);
}

}    // namespace Talvoren::Threading
