/*
 * Pins down how signals deliver and how connections end. An emission calls its slots directly on
 * the emitting thread, in order of connection. A connection ends when it is disconnected, or when
 * its receiver or signal is destroyed, whichever comes first, and handles remain usable after
 * that. The threaded tests show that several threads may emit, connect and disconnect on one
 * signal at once. Slots run without a lock held, so a slot may change the signal that is calling
 * it.
 */
#include "sdk/core/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Talvoren;

namespace {

// Deriving from SignalReceiver ties its connections to its lifetime: destroying the listener ends
// them.
struct Listener : SignalReceiver
{
	std::vector<int> received;
	void onValue(int v) { received.push_back(v); }
};

}    // namespace

TEST(Signal, DeliversSynchronouslyInConnectionOrder)
{
	SignalImpl<int> signal;
	std::vector<std::string> calls;
	signal.connect([&](int v) { calls.push_back("a" + std::to_string(v)); });
	signal.connect([&](int v) { calls.push_back("b" + std::to_string(v)); });
	signal.connect([&](int v) { calls.push_back("c" + std::to_string(v)); });
	// The calls are compared right after this returns, without waiting, so a queued delivery would
	// fail the test.
	signal.emitSignal(7);
	EXPECT_EQ(calls, (std::vector<std::string>{"a7", "b7", "c7"}));
}

TEST(Signal, EmptySlotConnectsNothing)
{
	SignalImpl<> signal;
	auto handle = signal.connect(SignalImpl<>::Slot{});
	EXPECT_EQ(handle, nullptr);
	EXPECT_EQ(signal.numConnections(), 0u);
}

TEST(Signal, ConnectionMadeDuringEmissionWaitsForTheNextOne)
{
	SignalImpl<> signal;
	int late = 0;
	bool connected = false;
	signal.connect([&] {
		// Lets only the first emission connect the late slot, so a single one exists when the
		// second emission runs.
		if (!connected)
		{
			connected = true;
			signal.connect([&] { ++late; });
		}
	});
	signal.emitSignal();
	EXPECT_EQ(late, 0) << "a slot connected during an emission must not run in it";
	signal.emitSignal();
	EXPECT_EQ(late, 1);
}

TEST(Signal, EmissionFromOwnSlotIsDropped)
{
	SignalImpl<int> signal;
	int calls = 0;
	signal.connect([&](int depth) {
		++calls;
		// Without the guard in the signal this would recurse without end. The nested emission is
		// dropped, not postponed, so the count stays at one.
		signal.emitSignal(depth + 1);
	});
	signal.emitSignal(0);
	EXPECT_EQ(calls, 1);
	signal.emitSignal(0);    // not stuck in the emitting state afterwards
	EXPECT_EQ(calls, 2);
}

TEST(Signal, BlockedSignalDeliversNothing)
{
	SignalImpl<> signal;
	int calls = 0;
	signal.connect([&] { ++calls; });
	{
		SignalBlocker outer(signal);
		{
			SignalBlocker inner(signal);
			signal.emitSignal();
		}
		// The inner blocker is gone but the outer one still holds: blocks nest, and ending one
		// must not lift the other.
		signal.emitSignal();
	}
	EXPECT_EQ(calls, 0);
	signal.emitSignal();
	// One call, not three: emissions made while blocked are lost rather than delivered later.
	EXPECT_EQ(calls, 1);
	signal.setBlocked(true);
	signal.emitSignal();
	signal.setBlocked(false);
	EXPECT_EQ(calls, 1);
}

TEST(Signal, ReceiverDestructionEndsItsConnections)
{
	SignalImpl<int> signal;
	auto listener = std::make_unique<Listener>();
	auto handle = signal.connect(listener.get(), &Listener::onValue);
	signal.emitSignal(1);
	EXPECT_EQ(listener->received, std::vector<int>{1});
	listener.reset();
	// The test's shared handle keeps the connection object alive after the receiver is gone, so it
	// can still be asked.
	EXPECT_FALSE(handle->isConnected());
	signal.emitSignal(2);    // must not call into the destroyed receiver (ASan would catch it)
	EXPECT_EQ(signal.numConnections(), 0u);
}

TEST(Signal, ReceiverDestroyedBySlotEarlierInTheSameEmissionIsSkipped)
{
	SignalImpl<int> signal;
	auto listener = std::make_unique<Listener>();
	// Destroys the receiver of the next slot while the emission is still on its way there. Each
	// connection must therefore be checked just before its call, not only when the emission
	// starts.
	signal.connect([&](int) { listener.reset(); });
	signal.connect(listener.get(), &Listener::onValue);
	signal.emitSignal(1);
	EXPECT_EQ(listener, nullptr);
	// Only the lambda's connection is left.
	EXPECT_EQ(signal.numConnections(), 1u);
}

TEST(Signal, DisconnectByReceiverAndByHandle)
{
	SignalImpl<int> signal;
	Listener a, b;
	signal.connect(&a, &Listener::onValue);
	// Connecting the same method twice makes two connections, and disconnecting the receiver ends
	// both.
	signal.connect(&a, &Listener::onValue);
	auto hb = signal.connect(&b, &Listener::onValue);
	EXPECT_EQ(signal.disconnect(&a), 2);
	EXPECT_EQ(a.numConnections(), 0u);
	EXPECT_TRUE(hb->disconnect());
	// True is returned only by the call that really ended the connection.
	EXPECT_FALSE(hb->disconnect());
	signal.emitSignal(3);
	EXPECT_TRUE(a.received.empty());
	EXPECT_TRUE(b.received.empty());
}

TEST(Signal, SignalDestroyedBeforeReceiverAndHandle)
{
	Listener listener;
	std::shared_ptr<SignalConnection> handle;
	{
		// The inner scope destroys the signal first, so the receiver and the handle must not keep
		// a way back into it.
		SignalImpl<int> signal;
		handle = signal.connect(&listener, &Listener::onValue);
	}
	EXPECT_FALSE(handle->isConnected());
	EXPECT_EQ(listener.numConnections(), 0u);
	EXPECT_FALSE(handle->disconnect());

	// Disconnected first, then the signal goes: disconnecting again must not reach into it (ASan).
	{
		SignalImpl<int> signal;
		handle = signal.connect([](int) {});
		EXPECT_TRUE(handle->disconnect());
	}
	EXPECT_FALSE(handle->disconnect());
}

TEST(Signal, DebouncerCollapsesBurstIntoLastValue)
{
	SignalImpl<int> signal;
	std::vector<int> got;
	signal.connect([&](int v) { got.push_back(v); });
	SignalDebouncer<int> debouncer(signal);
	{
		// While the hold lives, each value replaces the one before; its end sends the last one, 3.
		SignalDebouncer<int>::Hold hold(debouncer);
		debouncer.emitSignal(1);
		debouncer.emitSignal(2);
		debouncer.emitSignal(3);
		EXPECT_TRUE(got.empty());
	}
	EXPECT_EQ(got, std::vector<int>{3});
	// Without a hold the value passes straight through.
	debouncer.emitSignal(4);
	EXPECT_EQ(got, (std::vector<int>{3, 4}));
}

// Four threads emit 500 times each, which must give 4 * 500 = 2000 calls. The rule that drops an
// emission from a signal's own slot must therefore tell threads apart: overlapping emissions from
// other threads have to be delivered.
TEST(Signal, ConcurrentEmittersAndConnectorsLoseNothing)
{
	SignalImpl<int> signal;
	std::atomic<int> sum{0};
	signal.connect([&](int v) { sum += v; });
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 500; ++i)
			{
				signal.emitSignal(1);
				// Changes the connection list while other threads may be emitting through it.
				auto c = signal.connect([](int) {});
				c->disconnect();
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(sum.load(), 2000);
	EXPECT_EQ(signal.numConnections(), 1u);
}

TEST(Signal, NoLockIsHeldWhileASlotRuns)
{
	// The first slot call waits until a second thread's emission of the same
	// signal has come through: an emission holding a lock over its slots
	// would keep the second out, and the first would wait in vain.
	SignalImpl<int> signal;
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<int> seen;
	bool secondArrived = false;
	signal.connect([&](int who) {
		std::unique_lock lock(mutex);
		seen.push_back(who);
		// Waiting releases the test's mutex, so the second slot call can record itself. The limit
		// of 20 seconds turns a lock held by the signal into a failed check instead of a hang.
		if (who == 1)
			secondArrived = changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() == 2; });
		else
			changed.notify_all();
	});
	std::thread first([&] { signal.emitSignal(1); });
	// Waits until the first slot call has recorded itself before the second thread starts, which
	// fixes the order 1, 2 checked at the end.
	while (true)
	{
		std::lock_guard lock(mutex);
		if (!seen.empty())
			break;
	}
	std::thread second([&] { signal.emitSignal(2); });
	second.join();
	first.join();
	EXPECT_TRUE(secondArrived) << "the second thread's emission waited for the first one's slot";
	EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(Signal, ASlotDisconnectedFromAnotherThreadIsNotCalledAfterwards)
{
	SignalImpl<> signal;
	std::atomic<int> calls{0};
	auto handle = signal.connect([&] { ++calls; });
	std::atomic<bool> stop{false};
	std::atomic<int> emissions{0};
	std::thread emitter([&] {
		while (!stop)
		{
			signal.emitSignal();
			++emissions;
		}
	});
	// Makes sure that emissions are in full flow when the disconnection comes.
	while (calls.load() < 100)
		std::this_thread::yield();
	EXPECT_TRUE(handle->disconnect());
	// Read after disconnect has returned, but a call already under way may still add one. There is
	// a single emitter, so it can be no more than one.
	const int atDisconnect = calls.load();
	// Many emissions later: at most the one that had already come to the slot called it.
	const int emittedBefore = emissions.load();
	// Gives a wrongly surviving connection 200 emissions in which to show itself.
	while (emissions.load() < emittedBefore + 200)
		std::this_thread::yield();
	stop = true;
	emitter.join();
	EXPECT_LE(calls.load(), atDisconnect + 1);
	EXPECT_EQ(signal.numConnections(), 0u);
}
