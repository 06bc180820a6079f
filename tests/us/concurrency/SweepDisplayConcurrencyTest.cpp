// A live sweep filled from another thread while the "Sweep Display" panel
// links the MPR views to it: the views follow on the GUI thread only, a burst
// of frames comes over as one call, and the panel's connections stay bounded.
#include "tests/us/display/SweepPanelFixture.h"

#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

class SweepDisplayConcurrency : public SweepPanelTest
{
protected:
	void SetUp() override
	{
		SweepPanelTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		source = convexSweep(105);
		ring = add(liveSweep(*source, 12, 5));
	}

	std::unique_ptr<UltrasoundSweep> source;
	UltrasoundSweepRingBuffer* ring = nullptr;
};

TEST_F(SweepDisplayConcurrency, LinkedViewsFollowFramesInsertedOnAnotherThreadOnTheGuiThreadOnly)
{
	open({ring});
	panel->linkButton()->setChecked(true);
	ASSERT_TRUE(sameMatrix(matrixOf(0), SweepDisplayDataController::getLinkedMprViewMatrix(*ring, 1, false)));

	const std::thread::id gui = std::this_thread::get_id();
	std::atomic<int> foreignMoves{0};
	int moves = 0;
	SignalReceiver watcher;
	for (GUI::ImageView2D* view : mpr())
		view->sliceView().slice().changed.connect(&watcher, [&, view] {
			if (std::this_thread::get_id() != gui)
				++foreignMoves;
			else if (view == mpr()[0])
				++moves;
		});

	// The producer inserts ten frames at a time while the GUI thread waits,
	// so that the two never touch the sweep at once.
	std::binary_semaphore go(0), done(0);
	std::thread producer([&] {
		for (int batch = 0; batch < 10; ++batch)
		{
			go.acquire();
			for (int i = 0; i < 10; ++i)
			{
				const int f = 5 + batch * 10 + i;
				ring->insert(source->getShared(f), source->matrix(f));
			}
			done.release();
		}
	});
	Eigen::Matrix4d previous = matrixOf(0);
	for (int batch = 0; batch < 10; ++batch)
	{
		go.release();
		done.acquire();
		EXPECT_EQ(matrixOf(0), previous) << "nothing moved on the inserting thread";
		moves = 0;
		QCoreApplication::processEvents();
		EXPECT_EQ(moves, 1) << "ten frames, one hand-over";
		EXPECT_TRUE(sameMatrix(matrixOf(0), SweepDisplayDataController::getLinkedMprViewMatrix(*ring, 1, false)));
		EXPECT_FALSE(sameMatrix(matrixOf(0), previous, 1e-6)) << "the focus frame's pose changed as the buffer rolled";
		previous = matrixOf(0);
	}
	producer.join();
	EXPECT_EQ(foreignMoves.load(), 0);
	EXPECT_EQ(ring->size(), 12);
}

TEST_F(SweepDisplayConcurrency, VisibleDataChangesDoNotPileUpConnections)
{
	open({ring});
	panel->linkButton()->setChecked(true);
	auto counts = [&] {
		return std::vector<size_t>{panel->numConnections(), ring->frameInserted.numConnections(), ring->selectionChanged.numConnections(),
		                           ring->matrixChanged.numConnections(), mpr()[0]->sliceView().slice().changed.numConnections()};
	};
	const std::vector<size_t> before = counts();
	for (int i = 0; i < 50; ++i)
		window->selectData(i % 2 ? DataList{ring} : DataList{});
	window->selectData({ring});
	EXPECT_EQ(counts(), before);
}

TEST_F(SweepDisplayConcurrency, AHandOverPendingWhenThePanelCloses)
{
	open({ring});
	panel->linkButton()->setChecked(true);
	std::thread producer([&] { ring->insert(source->getShared(50), source->matrix(50)); });
	producer.join();
	EXPECT_TRUE(window->removeController(panel));
	panel = nullptr;
	QCoreApplication::processEvents();
	SUCCEED() << "the pending call went with the panel";
}

}    // namespace
