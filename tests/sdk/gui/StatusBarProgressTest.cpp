#include "sdk/gui/StatusBarProgress.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <thread>

using namespace Talvoren;

// A run on the window's thread lets the event loop turn a few times a second;
// a click on Cancel arrives, as the windowing system sends it, at the
// window's native window and reaches the button through it. Escape and a
// click elsewhere in the window are the other two paths: the first cancels,
// the second is held back until the run ends.
TEST(StatusBarProgressTest, CancelClickedThroughTheWindowStopsTheRunAndOtherClicksWait)
{
	Talvoren::Test::guiApplication();
	enum class Input { CancelClicked, Escape, ClickElsewhere };
	for (Input input : {Input::CancelClicked, Input::Escape, Input::ClickElsewhere})
	{
		SCOPED_TRACE(int(input));
		QMainWindow window;
		window.resize(640, 240);
		auto* elsewhere = new QToolButton(&window);
		elsewhere->setText("Other");
		window.setCentralWidget(elsewhere);
		int otherClicks = 0;
		QObject::connect(elsewhere, &QToolButton::clicked, [&otherClicks] { ++otherClicks; });
		GUI::StatusBarProgress progress(window.statusBar());
		window.show();
		ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

		bool sent = false;
		const auto task = progress.addTask(400, "Working...");
		for (int step = 0; step < 400 && !task->wasCanceled(); ++step)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			task->incrementStep();
			QToolButton* cancel = progress.cancelButton();
			if (!sent && step >= 100 && cancel->isVisible())
			{
				sent = true;
				// Queued, so that the next turn of the loop delivers it.
				QTimer::singleShot(0, [&window, cancel, elsewhere, input] {
					QWindow* native = window.windowHandle();
					if (input == Input::Escape)
						QTest::keyClick(native, Qt::Key_Escape);
					else
					{
						QWidget* target = input == Input::CancelClicked ? static_cast<QWidget*>(cancel) : elsewhere;
						QTest::mouseClick(native, Qt::LeftButton, {}, target->mapTo(&window, target->rect().center()));
					}
				});
			}
		}
		EXPECT_TRUE(sent) << "the bar never showed";
		EXPECT_EQ(task->wasCanceled(), input != Input::ClickElsewhere);
		EXPECT_EQ(otherClicks, 0) << "input for the window went through during the run";
	}
}
