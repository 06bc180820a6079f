#include "sdk/core/ThreadPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <numeric>
#include <stdexcept>

using namespace Talvoren;
using Threading::ThreadPool;

TEST(ThreadPool, SubmitDeliversResultsAndExceptionsThroughFutures)
{
	ThreadPool pool(4);
	EXPECT_EQ(pool.numThreads(), 4u);
	std::vector<std::future<int>> results;
	for (int i = 0; i < 100; ++i)
		results.push_back(pool.submit([](int x) { return x * x; }, i));
	for (int i = 0; i < 100; ++i)
		EXPECT_EQ(results[i].get(), i * i);

	auto onPool = pool.submit([] { return ThreadPool::isPoolThread(); });
	EXPECT_TRUE(onPool.get());
	EXPECT_FALSE(ThreadPool::isPoolThread());

	auto failing = pool.submit([]() -> int { throw std::runtime_error("bad frame"); });
	EXPECT_THROW(failing.get(), std::runtime_error);

	std::atomic<int> ran{0};
	for (int i = 0; i < 50; ++i)
		pool.submit([&] { ran++; });
	pool.waitForAll();
	EXPECT_EQ(ran, 50);

	// Joining runs what is queued; afterwards nothing more is accepted.
	for (int i = 0; i < 20; ++i)
		pool.submit([&] { ran++; });
	pool.join();
	EXPECT_EQ(ran, 70);
	EXPECT_THROW(pool.submit([] {}), std::runtime_error);
	pool.join();
}

TEST(ThreadPool, ParallelForVisitsEveryIndexOnceAndNests)
{
	ThreadPool pool(3);
	std::vector<std::atomic<int>> visits(1000);
	pool.parallelFor(0, 1000, [&](int64_t i) { visits[i]++; }, 7);
	for (auto& v : visits)
		EXPECT_EQ(v, 1);

	pool.parallelFor(5, 5, [&](int64_t) { FAIL(); });

	// Every worker runs an inner loop at once: the callers work their own loops, no deadlock.
	std::atomic<int64_t> total{0};
	pool.parallelFor(0, 6, [&](int64_t outer) {
		pool.parallelFor(0, 100, [&](int64_t inner) { total += outer * 100 + inner; });
	});
	int64_t expected = 0;
	for (int64_t o = 0; o < 6; ++o)
		for (int64_t i = 0; i < 100; ++i)
			expected += o * 100 + i;
	EXPECT_EQ(total, expected);

	// One failing call: the loop stops early and the caller gets the exception.
	// Later indices wait for the failure, so a loaded machine cannot finish
	// them all before index 10 runs.
	std::atomic<int> calls{0};
	std::atomic<bool> thrown{false};
	EXPECT_THROW(pool.parallelFor(0, 100000, [&](int64_t i) {
		calls++;
		if (i == 10)
		{
			thrown = true;
			throw std::invalid_argument("index 10");
		}
		for (int spin = 0; i > 10 && !thrown && spin < 100000; ++spin)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}),
				 std::invalid_argument);
	EXPECT_LT(calls, 100000);

	// A pool of one thread nested in itself must not wait on its own queue.
	ThreadPool single(1);
	auto nested = single.submit([&] {
		int sum = 0;
		single.parallelFor(0, 10, [&](int64_t i) { sum += static_cast<int>(i); });
		return sum;
	});
	EXPECT_EQ(nested.get(), 45);
}
