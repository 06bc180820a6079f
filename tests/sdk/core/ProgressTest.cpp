/*
 * Checks progress reporting: nested tasks and their fractions, cancellation, a console line, a
 * reporter that passes tasks on to another, and a timer. A task announces itself to its reporter
 * when created and signs off when destroyed, so the scopes in these tests decide the nesting and
 * the order of events. A reporter takes the newest open task as current, and a nested task fills
 * one step of its parent. Cancelling spreads inwards, from reporter to task and from parent to
 * child.
 */
#include "sdk/core/ConsoleProgress.h"
#include "sdk/core/NestedProgress.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Timer.h"

#include "sdk/core/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace Talvoren;

namespace {

// Writes the callbacks down as text in order of arrival, so a test can compare the whole sequence
// at once.
struct Recorder : Progress
{
	std::vector<std::string> events;
	void onTaskStarted(const Task& t) override { events.push_back("start " + t.title()); }
	void onTaskProgress(const Task& t) override { events.push_back(t.title() + " " + std::to_string(t.currentStep())); }
	void onTaskFinished(const Task& t) override { events.push_back("end " + t.title()); }
};

std::string readAll(std::FILE* file)
{
	// C streams need a reposition or flush between writing and reading; this one also goes back to
	// the start.
	std::rewind(file);
	std::string text;
	char buffer[256];
	size_t n;
	while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
		text.append(buffer, n);
	return text;
}

}    // namespace

TEST(Progress, StepsNestingAndFractions)
{
	Recorder progress;
	{
		Progress::Task outer(&progress, 4, "Loading...");
		outer.setCurrentStep(1);
		EXPECT_DOUBLE_EQ(progress.overallFraction(), 0.25);
		{
			auto inner = progress.addTask(10, "Frames");
			EXPECT_EQ(inner->parent(), &outer);
			EXPECT_EQ(progress.currentTask(), inner.get());
			// Five of ten inner steps fill half of an outer step: (1 + 0.5) / 4 = 0.375.
			inner->incrementStep(5);
			// Half of the second of four steps.
			EXPECT_DOUBLE_EQ(progress.overallFraction(), 0.375);
			// Going past the end stops at the last step, and negative steps stop at 0 further
			// down.
			inner->incrementStep(100);
			EXPECT_EQ(inner->currentStep(), 10);
		}
		EXPECT_EQ(progress.currentTask(), &outer);
		outer.setCurrentStep(-3);
		EXPECT_EQ(outer.currentStep(), 0);
		outer.setCurrentStep(4);
		EXPECT_DOUBLE_EQ(outer.fraction(), 1.0);
	}
	EXPECT_EQ(progress.currentTask(), nullptr);
	EXPECT_EQ(progress.events, (std::vector<std::string>{"start Loading...", "Loading... 1", "start Frames", "Frames 5", "Frames 10", "end Frames",
														 "Loading... 0", "Loading... 4", "end Loading..."}));

	// A task without a reporter still counts.
	Progress::Task alone(nullptr, 0, "no reporter");
	// A step count of 0 is raised to 1, which keeps the fraction from dividing by zero.
	EXPECT_EQ(alone.steps(), 1);
	alone.incrementStep();
	EXPECT_DOUBLE_EQ(alone.fraction(), 1.0);
}

// A task kept by an object that outlives the run's reporter closes on its
// own once the reporter is gone, without reaching into it.
TEST(Progress, ATaskThatOutlivesItsReporterClosesWithoutIt)
{
	std::unique_ptr<Progress::Task> outer, inner;
	{
		Recorder progress;
		outer = progress.addTask(4, "outer");
		inner = progress.addTask(2, "inner");
		inner->incrementStep();
		EXPECT_EQ(progress.events, (std::vector<std::string>{"start outer", "start inner", "inner 1"}));
	}
	// Each counts on alone, and they may close in any order.
	inner->incrementStep();
	EXPECT_EQ(inner->currentStep(), 2);
	// The link to the parent is cut along with the reporter, so closing the outer task first
	// leaves no dangling pointer in the inner one.
	EXPECT_EQ(inner->parent(), nullptr);
	outer->incrementStep();
	EXPECT_FALSE(outer->wasCanceled());
	outer.reset();
	EXPECT_DOUBLE_EQ(inner->fraction(), 1.0);
	inner.reset();
}

TEST(Progress, CancellationReachesNestedTasks)
{
	Progress progress;
	Progress::Task outer(&progress, 3, "outer");
	{
		Progress::Task inner(&progress, 3, "inner");
		EXPECT_FALSE(inner.wasCanceled());
		outer.cancel();
		EXPECT_TRUE(inner.wasCanceled());    // a cancelled parent stops its children
	}
	Progress other;
	Progress::Task a(&other, 2, "a");
	// Created while the first task is open on the same reporter, so it becomes that task's child.
	Progress::Task b(&other, 2, "b");
	b.cancel();
	EXPECT_FALSE(a.wasCanceled());    // but not the other way round
	other.cancel();
	EXPECT_TRUE(a.wasCanceled());
	other.resetCancel();
	EXPECT_FALSE(a.wasCanceled());
}

TEST(ConsoleProgress, DrawsOneLineAndStaysQuietWhenDisabled)
{
	std::FILE* file = std::tmpfile();
	ASSERT_NE(file, nullptr);
	{
		ConsoleProgress console(file, true);
		// Declared after the console and so destroyed before it, which lets the closing "done"
		// line still be drawn.
		Progress::Task task(&console, 200, "Compounding");
		for (int i = 0; i < 200; ++i)
			task.incrementStep();
	}
	std::string text = readAll(file);
	EXPECT_NE(text.find("Compounding: 0%"), std::string::npos);
	EXPECT_NE(text.find("Compounding: 50%"), std::string::npos);
	EXPECT_NE(text.find("Compounding: done\n"), std::string::npos);
	// Redrawn once per visible change, not once per step.
	size_t draws = 0;
	for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
		++draws;
	// 200 steps make two per percent, and 0% to 100% are 101 different texts, so the bound leaves
	// two draws to spare.
	EXPECT_LE(draws, 103u);
	std::fclose(file);

	std::FILE* quiet = std::tmpfile();
	{
		ConsoleProgress console(quiet, false);
		Progress::Task task(&console, 10, "Hidden");
		task.incrementStep(10);
	}
	EXPECT_EQ(readAll(quiet), "");
	std::fclose(quiet);
}

TEST(Timer, FormatsDurationsAndLogsWhenAsked)
{
	EXPECT_EQ(Timer::format(850.24), "850.2 ms");
	EXPECT_EQ(Timer::format(12345.0), "12.35 s");
	// 184100 ms is 184.1 s, that is 3 · 60 + 4.1.
	EXPECT_EQ(Timer::format(184100.0), "3 min 4.1 s");

	Timer timer;
	EXPECT_GE(timer.passedMs(), 0.0);
	double first = timer.getPassedMsAndReset();
	EXPECT_GE(first, 0.0);

	Log::CaptureSink capture;
	{
		// The message is logged when the timer is destroyed, hence the scope of its own.
		Timer logged(true, "Ransac");
	}
	auto entries = capture.entries(Log::Diagnostic, "Core.Timer");
	ASSERT_EQ(entries.size(), 1u);
	// Searching backwards from position 0 can match only at the start, so this tests the prefix
	// and leaves the measured time open.
	EXPECT_EQ(entries[0].message.rfind("Ransac: ", 0), 0u);
}

TEST(NestedProgress, PassesTasksOnTellsOfEveryStepAndHearsTheOuterCancel)
{
	Progress outer;
	NestedProgress nested(&outer);
	std::vector<int> heard;
	nested.progressChanged.connect([&](const Progress::Task* task) { heard.push_back(task->currentStep()); });
	{
		auto task = nested.addTask(4, "Computing calibration...");
		ASSERT_NE(outer.currentTask(), nullptr);
		EXPECT_EQ(outer.currentTask()->title(), "Computing calibration...");
		task->incrementStep();
		task->setCurrentStep(3);
		// The nested task stands at step 3 of 4, and the outer reporter shows the same fraction.
		EXPECT_DOUBLE_EQ(outer.overallFraction(), 0.75);
		EXPECT_FALSE(task->wasCanceled());
		outer.cancel();
		// Cancelling does not stop the counting: the step still goes to 4 and is heard, and it is
		// up to the worker to ask wasCanceled().
		task->incrementStep();
		EXPECT_TRUE(task->wasCanceled()) << "the user stopped it in the application";
	}
	EXPECT_EQ(outer.currentTask(), nullptr);
	EXPECT_EQ(heard, std::vector<int>({1, 3, 4}));

	// Without an outer reporter it still tells its listeners.
	NestedProgress alone(nullptr);
	int steps = 0;
	alone.progressChanged.connect([&](const Progress::Task*) { ++steps; });
	// The returned task dies at the end of this statement. One signal in total means that starting
	// and finishing do not raise it.
	alone.addTask(2, "")->incrementStep();
	EXPECT_EQ(steps, 1);
}
