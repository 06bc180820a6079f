#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace Talvoren::Threading {

/// A fixed set of worker threads running submitted tasks in order of submission.
///
/// `parallelFor` lets the calling thread work along, so it finishes even when
/// every worker is busy, and it may be nested inside a pool task without
/// deadlocking. Pool threads hold no OpenGL context; code that needs one
/// checks `isPoolThread`.
class ThreadPool
{
public:
	/// `numThreads` workers; 0 means one per hardware thread.
	explicit ThreadPool(size_t numThreads = 0);
	/// Runs the tasks still queued, then stops the workers (as `join`).
	~ThreadPool();
	ThreadPool(const ThreadPool&) = delete;
	ThreadPool& operator=(const ThreadPool&) = delete;

	size_t numThreads() const { return m_workers.size(); }

	/// Queues a call; its result or exception arrives through the future.
	/// Throws std::runtime_error after `join`.
	template <typename F, typename... Args>
	auto submit(F&& function, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>
	{
		using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
		auto task = std::make_shared<std::packaged_task<R()>>(
			[f = std::forward<F>(function), ... a = std::forward<Args>(args)]() mutable { return std::invoke(std::move(f), std::move(a)...); });
		std::future<R> future = task->get_future();
		enqueue([task] { (*task)(); });
		return future;
	}

	/// Calls body(i) for every i in [begin, end), spread over the workers and
	/// the calling thread in chunks of `grain` indices; returns when all calls
	/// have ended. The first exception thrown by a call stops the remaining
	/// chunks and is rethrown here.
	void parallelFor(int64_t begin, int64_t end, const std::function<void(int64_t)>& body, int64_t grain = 1);

	/// Waits until the queue is empty and every worker is idle.
	void waitForAll();

	/// Runs the tasks still queued, then stops and joins the workers. Further
	/// submissions throw. Calling it again does nothing.
	void join();

	/// True on a worker thread of any pool.
	static bool isPoolThread();

	/// The process-wide pool with one worker per hardware thread, created on first use.
	static ThreadPool& global();

private:
	void enqueue(std::function<void()> task);
	void work();

	std::vector<std::thread> m_workers;
	std::deque<std::function<void()>> m_queue;
	std::mutex m_mutex;
	std::condition_variable m_wake;
	std::condition_variable m_idle;
	size_t m_busy = 0;
	bool m_stopping = false;
};

}    // namespace Talvoren::Threading
