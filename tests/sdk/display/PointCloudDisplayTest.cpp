#include "tests/sdk/gl/GlTest.h"

#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/GlPointCloud.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/display/PointCloudDisplayHandler.h"
#include "sdk/lib/PointCloud.h"

#include <Eigen/Geometry>

#include <QImage>

using namespace Talvoren;

namespace {

/// Where a world point lands in the view's picture (pixel column, row; rows down).
Eigen::Vector2d projected(const GlVolumeView& view, const Eigen::Vector3d& p)
{
	const GL::ViewState state = view.viewState();
	const Eigen::Vector4d clip = state.projection * state.modelView * p.homogeneous();
	return {(clip.x() / clip.w() + 1.0) * 0.5 * state.viewport[2] - 0.5, state.viewport[3] - (clip.y() / clip.w() + 1.0) * 0.5 * state.viewport[3] - 0.5};
}

/// The colour's strongest channel clearly above the others: lighting scales
/// a colour, it does not turn it into another.
bool looksLike(QRgb pixel, int channel)
{
	const int c[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
	for (int k = 0; k < 3; ++k)
		if (k != channel && c[channel] < c[k] + 60)
			return false;
	return c[channel] > 80;
}

}    // namespace

using PointCloudDisplayTest = Test::GlTest;

// A cloud read from a file is data like any other: the platform's handler
// puts it into 3D views, each point where the view projects it, in its own
// colour; hidden or deleted it leaves the view; 2D views do not take it.
TEST_F(PointCloudDisplayTest, PointsAreDrawnWhereTheViewProjectsThemInTheirColours)
{
	// Three red points and a blue one, moved and turned by the cloud's pose.
	std::vector<Eigen::Vector3d> points = {{-20, -10, 0}, {15, -5, 5}, {0, 12, -8}, {10, 10, 10}};
	std::vector<Eigen::Vector3d> colours = {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}};
	auto cloud = std::make_unique<PointCloud>(points, std::vector<Eigen::Vector3d>{}, colours);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 0, 1)).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(40, -25, 300);
	cloud->setMatrixToWorld(pose);

	auto& handlers = DataDisplayHandlerFactory::get();
	auto* handler = dynamic_cast<PointCloudDisplayHandler*>(handlers.handlerFor(cloud.get()));
	ASSERT_NE(handler, nullptr) << "no display handler takes point clouds";

	GUI::ImageView3D view;
	view.volumeView().setViewport(Eigen::Vector4i(0, 0, 160, 120));
	view.setVisibleData({cloud.get()});
	ASSERT_NE(handler->object(cloud.get()), nullptr);
	view.frame({cloud.get()});
	const QImage picture = view.render(QSize(160, 120));
	const std::vector<Eigen::Vector3d> world = cloud->worldPoints();
	for (size_t i = 0; i < world.size(); ++i)
	{
		const Eigen::Vector2d at = projected(view.volumeView(), world[i]);
		ASSERT_TRUE(at.x() >= 1 && at.y() >= 1 && at.x() < 159 && at.y() < 119) << "point " << i << " framed outside the picture";
		const QRgb pixel = picture.pixel(int(std::lround(at.x())), int(std::lround(at.y())));
		EXPECT_TRUE(looksLike(pixel, i < 3 ? 0 : 2)) << "point " << i << " at " << at.transpose() << ": " << qRed(pixel) << " " << qGreen(pixel) << " "
		                                             << qBlue(pixel);
	}
	// Away from the points the background stays.
	int coloured = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			coloured += looksLike(picture.pixel(x, y), 0) || looksLike(picture.pixel(x, y), 2);
	EXPECT_GT(coloured, 4);
	EXPECT_LT(coloured, 4 * 60) << "a point is drawn a few pixels wide, not as a blot";

	view.setVisibleData({});
	EXPECT_EQ(handler->object(cloud.get()), nullptr);
	const QImage empty = view.render(QSize(160, 120));
	EXPECT_EQ(empty.pixel(int(std::lround(projected(view.volumeView(), world[0]).x())), int(std::lround(projected(view.volumeView(), world[0]).y()))),
	          empty.pixel(0, 0));

	// Deleting the cloud takes it out of the view that shows it.
	view.setVisibleData({cloud.get()});
	ASSERT_NE(handler->object(cloud.get()), nullptr);
	const PointCloud* gone = cloud.get();
	cloud.reset();
	EXPECT_EQ(handler->object(gone), nullptr);
	view.render(QSize(16, 16));

	// 2D views do not take clouds; an empty cloud or a frame-based one whose
	// frames are not at hand (as read from a file) is not handled at all.
	PointCloud other(points, {});
	EXPECT_FALSE(handler->canBeShownInView(&other, GUI::ImageView2D()));
	PointCloud none;
	EXPECT_FALSE(handler->handlesType(&none));
	FrameBasedPointCloud unplaced({}, {0, 1, 1, 2}, points, {}, {});
	EXPECT_FALSE(handler->handlesType(&unplaced));
	EXPECT_FALSE(PointCloudDisplayHandler::placeable(unplaced));
	EXPECT_TRUE(PointCloudDisplayHandler::placeable(other));
}
