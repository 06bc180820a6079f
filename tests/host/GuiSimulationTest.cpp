// The simulation panel as a user works it: the splines of the sweep drawn
// point by point in a view, then "Simulate Sweep".
#include "host/DataListWidget.h"
#include "host/MainWindow.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/GuiWindowFixture.h"

#include <QApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <fmt/format.h>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

void simulationSpin(int ms)
{
	QElapsedTimer clock;
	clock.start();
	while (clock.elapsed() < ms)
		QApplication::processEvents(QEventLoop::AllEvents, 10);
}

QPushButton* simulationButton(QWidget& column, const QString& text)
{
	for (QPushButton* button : column.findChildren<QPushButton*>())
		if (button->text() == text && button->isVisible())
			return button;
	return nullptr;
}

}    // namespace

// Each point placed for a spline shows in the view at once; "Simulate
// Sweep" says why it cannot run without splines, and with them adds the
// sweep under its name, selected and shown, and says so in the panel and
// the status bar (the earlier failure's line gone).
TEST_F(GuiWindowTest, TheSimulationPanelDrawsEachPointAtOnceAndNamesTheSweepItAdds)
{
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().phantom));
	Data* volume = window.dataModel().data().front();
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	ASSERT_NE(window.openAlgorithm("US.UltrasoundSimulation", window.selectedData()), nullptr);
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	QWidget& column = *window.findChild<QDockWidget*>("algorithmDock");
	QPushButton* simulate = column.findChild<QPushButton*>("pushButtonSweep");
	auto* line = column.findChild<QLabel*>("labelSweepStatus");
	ASSERT_NE(simulate, nullptr);
	ASSERT_NE(line, nullptr);

	// Without splines: the reason, in the panel and the status bar.
	QTest::mouseClick(simulate, Qt::LeftButton);
	const std::string refused = "Sweep simulation failed: Splines are not defined correctly. Transducer center spline is not defined yet.";
	EXPECT_EQ(line->text().toStdString(), refused);
	EXPECT_TRUE(line->isVisible());
	EXPECT_EQ(window.statusBar()->currentMessage().toStdString(), refused);
	EXPECT_EQ(dataCount(window), 1);

	// The splines, two points each, clicked into the axial view; each point shows at once.
	GUI::ViewGroup& group = *window.display().viewGroup(0);
	GUI::ViewWidget& axial = *group.viewWidget(group.mprViews().front());
	const auto place = [&](const QString& button, double down) {
		QPushButton* add = simulationButton(column, button);
		ASSERT_NE(add, nullptr) << button.toStdString();
		QTest::mouseClick(add, Qt::LeftButton);
		simulationSpin(50);
		for (const double across : {0.35, 0.65})
		{
			const QImage before = axial.grab().toImage();
			const int draws = axial.renderCount();
			QTest::mouseClick(&axial, Qt::LeftButton, Qt::NoModifier, QPoint(int(across * axial.width()), int(down * axial.height())));
			// One pass of the event loop, as after a click on the desktop: no button pressed since.
			QApplication::processEvents();
			EXPECT_GT(axial.renderCount(), draws) << button.toStdString() << ": the view was not drawn again after the click";
			EXPECT_NE(axial.grab().toImage(), before) << button.toStdString() << ": the point at " << across << " is not drawn";
		}
		QTest::keyClick(&axial, Qt::Key_Escape);
	};
	place("Add center spline", 0.35);
	place("Add direction spline", 0.6);

	QTest::mouseClick(simulate, Qt::LeftButton);
	ASSERT_EQ(dataCount(window), 2) << line->text().toStdString();
	auto* simulated = dynamic_cast<SharedImageSet*>(window.dataModel().data().back());
	ASSERT_NE(simulated, nullptr);
	EXPECT_EQ(simulated->name(), volume->name() + " simulated sweep");
	EXPECT_GE(simulated->size(), 2);
	const std::string done = fmt::format("Sweep simulated: {} frames, added as \"{}\".", simulated->size(), simulated->name());
	EXPECT_EQ(line->text().toStdString(), done);
	EXPECT_EQ(window.statusBar()->currentMessage().toStdString(), done);
	// Listed under its name, selected, and shown in the views.
	Host::DataListWidget& list = window.dataList();
	EXPECT_EQ(list.topLevelItem(list.row(simulated))->text(0).toStdString(), simulated->name());
	EXPECT_EQ(window.selectedData().items(), std::vector<Data*>{simulated});
	const std::vector<Data*> shown = group.visibleData();
	EXPECT_NE(std::find(shown.begin(), shown.end(), simulated), shown.end()) << "the simulated sweep is not shown";
}
