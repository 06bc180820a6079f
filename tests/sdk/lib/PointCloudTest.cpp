/*
 * Builds small point clouds by hand and checks how they are saved, exported, refused and
 * constructed, and how scalars become colours. Three tests share pointCloudTestCloud, and the byte
 * offsets and the PLY text below depend on its exact values, so a change to it has to be carried
 * into both. Clouds reach DataIO::save through a DataList of plain pointers: the local objects
 * keep ownership and must live until the save is over.
 */
#include "sdk/core/Pose.h"
#include "sdk/core/ScalarColors.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace Talvoren;

namespace {

// Gives three points with unit normals, colours and the name "bone", either as a plain cloud or as
// one that refers to frames. The caller owns the result.
std::unique_ptr<PointCloud> pointCloudTestCloud(bool frameBased)
{
	std::vector<Eigen::Vector3d> points{{1.0, 2.0, 3.0}, {-4.5, 0.25, 10.0}, {7.0, -8.0, 0.5}};
	std::vector<Eigen::Vector3d> normals{{0.0, 0.0, 1.0}, {1.0, 0.0, 0.0}, {0.0, -1.0, 0.0}};
	std::vector<Eigen::Vector3d> colors{{1.0, 1.0, 0.0}, {0.2, 0.4, 0.6}, {0.0, 0.0, 1.0}};
	std::unique_ptr<PointCloud> cloud;
	// No image sets are passed, so the references are bare numbers here. The last is 2^24 + 3 =
	// 16777219, which a 32-bit float cannot hold exactly, so a detour through that type would
	// show.
	if (frameBased)
		cloud = std::make_unique<FrameBasedPointCloud>(std::vector<const TrackedSharedImageSet*>{}, std::vector<std::uint64_t>{0, 5, (std::uint64_t(1) << 24) + 3},
			points, normals, colors, "bone");
	else
		cloud = std::make_unique<PointCloud>(points, normals, colors, 0, 0, "bone");
	// A turned and shifted pose: with the identity, a file that lost the pose could still compare
	// equal.
	cloud->setMatrixToWorld(Pose::eulerToMat(std::vector<double>{10.0, -20.0, 35.0, 12.0, -7.0, 30.0}));
	return cloud;
}

}    // namespace

// Both kinds of cloud come back from the native file as they were written,
// beside an image set in the same file.
TEST(PointCloud, TheNativeFileKeepsPointsNormalsColoursPoseAndFrameReferences)
{
	for (bool frameBased : {false, true})
	{
		SCOPED_TRACE(frameBased ? "frame-based" : "plain");
		Talvoren::Test::TemporaryDirectory folder;
		const auto path = folder / "cloud.tvf";
		auto cloud = pointCloudTestCloud(frameBased);
		SharedImageSet images;
		images.add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 3))));
		DataList list;
		// The image set goes in first, which puts the cloud at index 1 of the loaded list.
		list.add(&images);
		list.add(cloud.get());
		std::string error;
		ASSERT_TRUE(DataIO::save(list, path, &error)) << error;
		auto loaded = DataIO::load(path, &error);
		ASSERT_TRUE(loaded) << error;
		ASSERT_EQ(loaded->size(), 2);
		// This cast succeeds for both kinds. The cast to the frame-based class below tells them
		// apart and has to fail for the plain cloud.
		const auto* back = dynamic_cast<const PointCloud*>(loaded->at(1));
		ASSERT_TRUE(back);
		EXPECT_EQ(back->kind(), Data::PointSet);
		EXPECT_TRUE(*back == *cloud);
		const auto* backFrames = dynamic_cast<const FrameBasedPointCloud*>(back);
		EXPECT_EQ(backFrames != nullptr, frameBased);
		if (backFrames)
		{
			EXPECT_EQ(backFrames->frameReferences(), static_cast<const FrameBasedPointCloud&>(*cloud).frameReferences());
		}
	}
}

// A block whose counts disagree (normals for fewer points) or that ends early is refused as a whole.
TEST(PointCloud, ADamagedBlockIsRefusedWithAMessage)
{
	auto cloud = pointCloudTestCloud(false);
	ByteBuffer bytes;
	{
		// The file object writes into `bytes`, and the inner block ends its life before those
		// bytes are copied and altered.
		TalvorenFile file(bytes);
		ASSERT_TRUE(file.save(*cloud)) << file.error();
	}
	// Header (24) + block header (24) + version, name, modality, pose: the
	// point count follows; the normal count lies 3 points later.
	const size_t pointCount = 24 + 24 + 4 + 4 + 4 + 4 + 128;
	// pointCount comes to 192, the pose taking 16 doubles of 8 bytes. Behind the 8-byte count lie
	// 3 points of 3 doubles, 72 bytes, so the normal count is at 192 + 8 + 72 = 272. Another
	// number of points, or anything resized before them, moves these offsets.
	const size_t normalCount = pointCount + 8 + 3 * 24;
	struct Case
	{
		const char* name;
		size_t offset;
		std::uint64_t value;
		const char* message;
	};
	// Writing 2 where 3 normals were counted makes the lists disagree. 2^40 points would need 24
	// times as many bytes, far beyond the block. The last column is a word the error has to
	// contain, naming the list at fault.
	const Case cases[] = {{"fewer normals than points", normalCount, 2, "normals"}, {"a huge point count", pointCount, std::uint64_t(1) << 40, "points"}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A fresh copy for each case, so that the one changed count is the only damage.
		ByteBuffer damaged = bytes;
		std::memcpy(damaged.data() + c.offset, &c.value, sizeof c.value);
		TalvorenFile file(damaged);
		EXPECT_FALSE(file.load());
		EXPECT_NE(file.error().find(c.message), std::string::npos) << file.error();
	}
}

// The PLY text of a cloud at the identity: positions, unit normals and 8-bit colours.
TEST(PointCloud, PlyFileIsTheExpectedText)
{
	auto cloud = pointCloudTestCloud(false);
	cloud->setMatrixToWorld(Eigen::Matrix4d::Identity());
	Talvoren::Test::TemporaryDirectory folder;
	DataList list;
	list.add(cloud.get());
	std::string error;
	ASSERT_TRUE(DataIO::save(list, folder / "bone.ply", &error)) << error;
	// Opened as binary so that line ends are compared as they were written.
	std::ifstream in(folder / "bone.ply", std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	// The colour 0.2 becomes 0.2 * 255 = 51, and 0.4 and 0.6 become 102 and 153. Whole numbers
	// carry no decimal point: 10.0 is written as 10.
	EXPECT_EQ(text.str(), "ply\nformat ascii 1.0\ncomment talvoren point cloud\nelement vertex 3\n"
	                      "property double x\nproperty double y\nproperty double z\n"
	                      "property double nx\nproperty double ny\nproperty double nz\n"
	                      "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
	                      "1 2 3 0 0 1 255 255 0\n"
	                      "-4.5 0.25 10 1 0 0 51 102 153\n"
	                      "7 -8 0.5 0 -1 0 0 0 255\n");

	// A posed cloud is written in world coordinates.
	cloud->setMatrixToWorld(Pose::eulerToMat(std::vector<double>{10.0, 0.0, 0.0, 0.0, 0.0, 90.0}));
	// The list still points to the same cloud, so the new pose counts without adding it again.
	ASSERT_TRUE(DataIO::save(list, folder / "posed.ply", &error)) << error;
	std::ifstream posed(folder / "posed.ply");
	std::string line;
	// The header has 14 lines: 4 up to the vertex count, 9 properties and end_header. The read
	// after the loop gets the first vertex.
	for (int i = 0; i < 14; ++i)
		std::getline(posed, line);
	std::getline(posed, line);
	double x = 0, y = 0, z = 0;
	std::istringstream(line) >> x >> y >> z;
	const Eigen::Vector3d expected = (cloud->matrixToWorld() * Eigen::Vector4d(1.0, 2.0, 3.0, 1.0)).head<3>();
	EXPECT_NEAR(x, expected.x(), 1e-6);
	EXPECT_NEAR(y, expected.y(), 1e-6);
	EXPECT_NEAR(z, expected.z(), 1e-6);

	// Anything but one cloud is refused, and no file is left.
	SharedImageSet images;
	DataList wrong;
	wrong.add(&images);
	EXPECT_FALSE(DataIO::save(wrong, folder / "wrong.ply", &error));
	EXPECT_NE(error.find("one point cloud, but the one data object given is no point cloud."), std::string::npos) << error;
	EXPECT_FALSE(std::filesystem::exists(folder / "wrong.ply"));
}

// A frame-based cloud written as PLY turns each normal with its frame's pose,
// as it places each point: normals stay perpendicular to the surface in world
// coordinates.
TEST(PointCloud, PlyOfAFrameBasedCloudTurnsNormalsWithTheirFrames)
{
	TrackedSharedImageSet frames;
	const std::vector<std::vector<double>> poses{{10.0, -5.0, 40.0, 0.0, 0.0, 90.0}, {-3.0, 8.0, 60.0, 30.0, -20.0, 10.0}};
	for (size_t f = 0; f < poses.size(); ++f)
	{
		frames.add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 3))));
		frames.setMatrix(Pose::eulerToMat(poses[f]), static_cast<int>(f));
	}
	// Points 0 and 1 share frame 0 and point 2 lies on frame 1, so one pose used for the whole
	// cloud would put a row wrong. Each normal has length 1, the last by 0.36 + 0.64 = 1.
	const std::vector<Eigen::Vector3d> points{{1.0, 2.0, 0.0}, {3.0, 2.0, 0.0}, {1.0, -1.0, 0.0}};
	const std::vector<Eigen::Vector3d> normals{{0.0, -1.0, 0.0}, {0.0, -1.0, 0.0}, {0.6, -0.8, 0.0}};
	const std::vector<std::uint64_t> references{0, 0, 1};
	// The cloud is given a pointer to `frames`, which is declared earlier and so outlives it. The
	// empty last list means no colours.
	FrameBasedPointCloud cloud({&frames}, references, points, normals, {});
	Talvoren::Test::TemporaryDirectory folder;
	DataList list;
	list.add(&cloud);
	std::string error;
	ASSERT_TRUE(DataIO::save(list, folder / "frames.ply", &error)) << error;
	std::ifstream in(folder / "frames.ply");
	std::string line;
	while (std::getline(in, line) && line != "end_header")
		;
	for (size_t i = 0; i < points.size(); ++i)
	{
		SCOPED_TRACE(i);
		ASSERT_TRUE(std::getline(in, line));
		Eigen::Vector3d p, n;
		std::istringstream(line) >> p.x() >> p.y() >> p.z() >> n.x() >> n.y() >> n.z();
		const Eigen::Matrix4d pose = frames.matrix(static_cast<int>(references[i]));
		EXPECT_TRUE(p.isApprox((pose * points[i].homogeneous()).head<3>(), 1e-6)) << p.transpose();
		// Only the 3x3 turn applies to a normal. Adding the translation, as for a point, would
		// change its direction.
		EXPECT_TRUE(n.isApprox(pose.topLeftCorner<3, 3>() * normals[i], 1e-6)) << n.transpose();
	}
}

// Normals, colours or references whose number differs from that of the points throw, such as two
// colours for one point. A cloud with no points at all is valid.
TEST(PointCloud, ConstructionRefusesMismatchedLists)
{
	EXPECT_THROW(PointCloud({{0, 0, 0}, {1, 1, 1}}, {{0, 0, 1}}), std::invalid_argument);
	EXPECT_THROW(PointCloud({{0, 0, 0}}, {}, {{1, 0, 0}, {0, 1, 0}}), std::invalid_argument);
	EXPECT_THROW(FrameBasedPointCloud({}, {1, 2}, {{0, 0, 0}}, {}, {}), std::invalid_argument);
	EXPECT_NO_THROW(PointCloud({}, {}));
}

// The colour ramp from the lowest to the highest value, or over a given range.
TEST(PointCloud, ScalarsBecomeColoursOnARamp)
{
	const std::vector<double> values{0.0, 1.0, 2.0, 3.0, 4.0};
	// Limits of 0 and 0 take the range from the values, here 0 to 4. Value 1 lies a quarter of the
	// way up and is cyan, 2 is green, 3 is yellow.
	const auto automatic = Math::convertScalarsToColors(values, 0.0, 0.0);
	const std::vector<Eigen::Vector3d> expected{{0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
	ASSERT_EQ(automatic.size(), expected.size());
	for (size_t i = 0; i < expected.size(); ++i)
		EXPECT_TRUE(automatic[i].isApprox(expected[i])) << i;
	// Values beyond the given limits take the end colours: -5 lies below 0 and is blue, 8 lies
	// above 2 and is red.
	const auto ranged = Math::convertScalarsToColors({-5.0, 8.0}, 0.0, 2.0);
	EXPECT_TRUE(ranged[0].isApprox(Eigen::Vector3d(0, 0, 1)));
	EXPECT_TRUE(ranged[1].isApprox(Eigen::Vector3d(1, 0, 0)));
	// Equal values leave a range of width 3 - 3 = 0, which cannot be divided by; they get the
	// lowest colour.
	EXPECT_TRUE(Math::convertScalarsToColors({3.0, 3.0}, 0.0, 0.0)[1].isApprox(Eigen::Vector3d(0, 0, 1)));
}
