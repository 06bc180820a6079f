// The application's window on the screens users have: it opens within the
// screen's free area, a panel opened below others comes into view, and the
// wide panels fit their column at 1280 x 800.
#include "host/MainWindow.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "tests/host/GuiWindowFixture.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

void screenSpin(int ms)
{
	QElapsedTimer clock;
	clock.start();
	while (clock.elapsed() < ms)
		QApplication::processEvents(QEventLoop::AllEvents, 10);
}

QScrollArea* screenColumn(MainWindow& window, const char* dock)
{
	auto* found = window.findChild<QDockWidget*>(dock);
	return found ? qobject_cast<QScrollArea*>(found->widget()) : nullptr;
}

/// Where a widget lies in the column's view.
QRect screenShown(QScrollArea& column, QWidget& widget) { return {widget.mapTo(column.viewport(), QPoint(0, 0)), widget.size()}; }

}    // namespace

// On a 1366 x 768 screen (less a task bar) the window opens within the free
// area, status bar and all, also with a tall panel open; a window moved
// partly off the area comes back in.
TEST_F(GuiWindowTest, TheWindowOpensWithinTheScreensFreeArea)
{
	for (const QRect available : {QRect(0, 0, 1366, 768), QRect(0, 0, 1366, 728), QRect(0, 32, 1280, 768), QRect(0, 0, 1920, 1050)})
	{
		SCOPED_TRACE(std::to_string(available.width()) + " x " + std::to_string(available.height()) + " at " + std::to_string(available.top()));
		MainWindow window;
		ASSERT_TRUE(window.openFile(guiData().sweep));
		ASSERT_TRUE(window.openFile(guiData().sweep));
		window.selectData(DataList(window.dataModel().data()));
		window.move(200, 150);
		window.fitInto(available);
		window.show();
		ASSERT_TRUE(window.waitForLayout(10000));
		// A tall panel: the calibration with its optimisation window.
		ASSERT_NE(window.openAlgorithm("US.UltrasoundCalibration", window.selectedData()), nullptr);
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		window.fitInto(available);
		screenSpin(100);
		EXPECT_TRUE(available.contains(window.frameGeometry())) << "the window lies at " << window.frameGeometry().x() << ", "
		                                                        << window.frameGeometry().y() << ", " << window.width() << " x "
		                                                        << window.height();
		// As large as the default where that fits, frame and all.
		const QMargins frame(window.geometry().left() - window.frameGeometry().left(), window.geometry().top() - window.frameGeometry().top(),
		                     window.frameGeometry().right() - window.geometry().right(), window.frameGeometry().bottom() - window.geometry().bottom());
		EXPECT_EQ(window.size(), QSize(1280, 800).boundedTo(available.size().shrunkBy(frame))) << "the window does not use the room it has";
		QStatusBar* bar = window.statusBar();
		ASSERT_TRUE(bar->isVisible());
		const QRect barShown(bar->mapTo(&window, QPoint(0, 0)) + window.geometry().topLeft(), bar->size());
		EXPECT_TRUE(available.contains(barShown)) << "the status bar is cut at " << barShown.bottom();
		window.statusBar()->showMessage("seen");
		const QImage shot = window.grab().toImage();
		EXPECT_EQ(shot.size(), window.size());
	}
}

// A panel opened while another fills the column is scrolled into view, in
// the algorithm column and in the data panels' column.
TEST_F(GuiWindowTest, APanelOpenedBelowAnotherComesIntoView)
{
	MainWindow window;
	window.resize(1280, 800);
	ASSERT_TRUE(window.openFile(guiData().sweep));
	ASSERT_TRUE(window.openFile((std::filesystem::path(guiData().sweep).parent_path() / "scan" / "ct.mha").string()));
	const std::vector<Data*> items = window.dataModel().data();
	window.show();
	ASSERT_TRUE(window.waitForFirstPaint(60000));
	QScrollArea* column = screenColumn(window, "algorithmDock");
	ASSERT_NE(column, nullptr);

	// Panels opened one after the other, the column looked at from its top
	// each time; once they overflow it, each new one is scrolled into view.
	const std::pair<const char*, DataList> panels[] = {{"US.UltrasoundRegistration", DataList(items)},
		{"US.GlSweepCompounding", DataList({items[0]})}, {"US.FrameGeometryProperties", DataList({items[0]})},
		{"US.SweepCropping", DataList({items[0]})}};
	bool overflowed = false;
	for (const auto& [id, data] : panels)
	{
		SCOPED_TRACE(id);
		column->verticalScrollBar()->setValue(0);
		window.selectData(data);
		auto* panel = dynamic_cast<QWidget*>(window.openAlgorithm(id, data));
		ASSERT_NE(panel, nullptr);
		screenSpin(150);
		const QRect shown = screenShown(*column, *panel);
		const int height = column->viewport()->height();
		EXPECT_GE(shown.top(), -8) << "the new panel starts above the column's view";
		EXPECT_LT(shown.top(), height) << "the new panel lies below the column's view";
		if (shown.height() <= height)
			EXPECT_LE(shown.bottom(), height + 8) << "the new panel is cut at the bottom";
		overflowed = overflowed || column->widget()->height() > height;
	}
	EXPECT_TRUE(overflowed) << "the panels never filled the column: nothing was scrolled";
	EXPECT_GT(column->verticalScrollBar()->value(), 0);
}

// At 1280 x 800 the fan's panel and the older sweep properties fit their
// column: nothing scrolls sideways and every button, Cancel too, lies
// across the column's view.
TEST_F(GuiWindowTest, TheFanAndSweepPropertiesPanelsFitTheirColumnAt1280)
{
	for (const char* id : {"US.FrameGeometryProperties", "US.SweepProperties"})
	{
		SCOPED_TRACE(id);
		MainWindow window;
		window.resize(1280, 800);
		ASSERT_TRUE(window.openFile(guiData().sweep));
		window.show();
		ASSERT_TRUE(window.waitForLayout(10000));
		ASSERT_NE(window.openAlgorithm(id, window.selectedData()), nullptr);
		ASSERT_TRUE(window.waitForFirstPaint(60000));
		screenSpin(200);
		QScrollArea* column = screenColumn(window, "algorithmDock");
		ASSERT_NE(column, nullptr);
		EXPECT_FALSE(column->horizontalScrollBar()->isVisible()) << "the column scrolls sideways";
		int buttons = 0;
		for (QWidget* field : column->widget()->findChildren<QWidget*>())
		{
			const bool text = qobject_cast<QAbstractButton*>(field) || qobject_cast<QComboBox*>(field) || qobject_cast<QAbstractSpinBox*>(field) ||
			                  qobject_cast<QLineEdit*>(field);
			if (!text || !field->isVisible() || qobject_cast<QAbstractSpinBox*>(field->parentWidget()) ||
			    qobject_cast<QComboBox*>(field->parentWidget()))
				continue;
			const QRect shown = screenShown(*column, *field);
			const std::string what = field->objectName().isEmpty() ? std::string(field->metaObject()->className()) : field->objectName().toStdString();
			const std::string label = qobject_cast<QAbstractButton*>(field) ? qobject_cast<QAbstractButton*>(field)->text().toStdString() : "";
			EXPECT_GE(shown.left(), 0) << what << " " << label << " starts left of the column";
			EXPECT_LE(shown.right(), column->viewport()->width()) << what << " " << label << " is cut on the right";
			buttons += qobject_cast<QPushButton*>(field) != nullptr;
		}
		EXPECT_GT(buttons, 0);
		const QImage shot = window.grab().toImage();
		if (const char* folder = std::getenv("TALVOREN_TEST_PICTURES"); folder && *folder)
			shot.save(QString::fromStdString((std::filesystem::path(folder) / (std::string(id) + ".png")).string()), "PNG");
	}
}
