#include "host/DataListWidget.h"
#include "host/MainWindow.h"
#include "host/ViewCommand.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PointCloud.h"
#include "tests/host/GuiWindowFixture.h"

using namespace Talvoren;
using namespace Talvoren::Test;
using Talvoren::Host::MainWindow;

namespace {

int greenPixels(const QImage& image)
{
	int green = 0;
	for (int y = 0; y < image.height(); ++y)
		for (int x = 0; x < image.width(); ++x)
		{
			const QRgb p = image.pixel(x, y);
			green += qGreen(p) > 100 && qRed(p) < 60 && qBlue(p) < 60;
		}
	return green;
}

}    // namespace

// A point cloud opened from a file joins the data list with its box, is
// drawn in the 3D view as `talvoren view` draws it, and its box hides it.
TEST_F(GuiWindowTest, PointCloudFromAFileIsListedWithItsBoxAndDrawnIn3d)
{
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < 6; ++i)
		for (int j = 0; j < 5; ++j)
			points.emplace_back(8.0 * i, 6.0 * j, 0.5 * i * j);
	PointCloud cloud(points, {}, std::vector<Eigen::Vector3d>(points.size(), Eigen::Vector3d(0, 1, 0)));
	const std::string file = (guiData().folder / "cloud.tvf").string();
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{static_cast<Data*>(&cloud)}, file, &error)) << error;

	MainWindow window;
	ASSERT_TRUE(window.openFile(file));
	ASSERT_EQ(dataCount(window), 1);
	Data* opened = window.dataModel().data().front();
	ASSERT_NE(dynamic_cast<PointCloud*>(opened), nullptr);
	ASSERT_TRUE(window.waitForFirstPaint(60000));

	Host::DataListWidget& list = window.dataList();
	ASSERT_EQ(list.topLevelItemCount(), 1);
	QTreeWidgetItem* row = list.topLevelItem(0);
	EXPECT_EQ(row->text(list.kindColumn()), "point cloud");
	EXPECT_EQ(row->checkState(Host::DataListWidget::groupColumn(0)), Qt::Checked);

	GUI::ImageView3D* view3d = window.display().view3D(0);
	ASSERT_NE(view3d, nullptr);
	EXPECT_EQ(view3d->visibleData(), std::vector<Data*>{opened});
	const QImage shown = widgetOf(window, view3d)->picture().convertToFormat(QImage::Format_RGB888);
	EXPECT_GE(greenPixels(shown), 30) << "thirty points, each a few pixels";
	EXPECT_EQ(shown, rgb(Host::ViewCommand::render3d({}, shown.width(), shown.height(), std::nullopt, std::nullopt, {opened})));

	row->setCheckState(Host::DataListWidget::groupColumn(0), Qt::Unchecked);
	EXPECT_TRUE(window.display().viewGroup(0)->visibleData().empty());
	row->setCheckState(Host::DataListWidget::groupColumn(0), Qt::Checked);
	EXPECT_EQ(window.display().viewGroup(0)->visibleData(), std::vector<Data*>{opened});
}

// A frame-based cloud from a file has lost the frames its points are kept in:
// it is listed, but nothing places it, and the window says why rather than
// leaving an empty 3D view without a word.
TEST_F(GuiWindowTest, FrameBasedCloudFromAFileIsListedWithAWarningThatNothingPlacesIt)
{
	const std::vector<Eigen::Vector3d> points{{1, 2, 0}, {3, 4, 0}, {5, 6, 0}};
	FrameBasedPointCloud cloud({}, {0, 0, 1}, points, {}, {});
	const std::string file = (guiData().folder / "frame-cloud.tvf").string();
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{static_cast<Data*>(&cloud)}, file, &error)) << error;

	MainWindow window;
	const size_t before = window.messages().size();
	ASSERT_TRUE(window.openFile(file));
	ASSERT_EQ(dataCount(window), 1);
	ASSERT_EQ(window.messages().size(), before + 1);
	const std::string& warning = window.messages().back();
	EXPECT_NE(warning.find("frame-cloud"), std::string::npos) << warning;
	EXPECT_NE(warning.find("frame-based"), std::string::npos) << warning;

	// Given on the command line, as a user opens it.
	const ProcessResult r = runHost({"gui", file, "--screenshot", (guiData().folder / "frame-cloud.png").string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.err.find("frame-cloud.tvf holds a point cloud in the coordinates of frames"), std::string::npos) << r.err;
}
