#include "sdk/lib/MetaImage.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/SharedImageSet.h"

#include "tests/support/TestSupport.h"

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

using namespace Talvoren;
namespace fs = std::filesystem;

TEST(MetaImageSampleData, LoadsSequencesAsFramesAndReconstructionsAsVolumes)
{
	struct Case
	{
		const char* name;
		int frames;
		Eigen::Vector3i size;
		double spacing;
		bool timestamps;
	};
	const std::vector<Case> cases = {
		{"SpinePhantomFreehand.igs.mha", 21, {820, 616, 1}, 1.0, true},
		{"NwirePhantomFreehand.igs.mha", 97, {820, 616, 1}, 1.0, true},
		// Frame 2 has no fields at all, so the set gets no timestamps.
		{"Prostate10_video.igs.mhd", 10, {640, 480, 1}, 0.3, false},
		{"TransformInterpolationTest.igs.mha", 500, {1, 1, 1}, 1.0, true},
		{"UltrasonixCurvilinearBrightnessData.igs.mha", 5, {3640, 96, 1}, 1.0, true},
		{"SpinePhantomFreehandReconstructed.mha", 1, {147, 106, 104}, 0.5, false},
		{"NwirePhantomFreehandReconstructed.mha", 1, {101, 104, 74}, 0.5, false},
	};
	std::vector<std::string> names;
	for (const auto& c : cases)
		names.push_back(std::string("tracked-us/") + c.name);
	names.push_back("tracked-us/Prostate10_video.raw");
	TALVOREN_NEEDS_SAMPLES(names);
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string error;
		auto set = MetaImage::load(Talvoren::Test::sampleFile(std::string("tracked-us/") + c.name), &error);
		ASSERT_TRUE(set) << error;
		ASSERT_EQ(set->size(), c.frames);
		const auto& d = set->mem(0)->descriptor();
		EXPECT_EQ(d.dimensions(), c.size);
		EXPECT_EQ(d.pixelType(), PixelType::UByte);
		EXPECT_EQ(d.channels(), 1);
		EXPECT_DOUBLE_EQ(d.spacing()[0], c.spacing);
		EXPECT_DOUBLE_EQ(d.spacing()[1], c.spacing);
		EXPECT_EQ(set->hasTimestamps(), c.timestamps);
	}
}

TEST(MetaImageSampleData, PutsTheOffsetAtTheCentreOfTheFirstVoxelAndReadsTimestamps)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehandReconstructed.mha", "tracked-us/SpinePhantomFreehand.igs.mha");
	std::string error;
	auto volume = MetaImage::load(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehandReconstructed.mha"), &error);
	ASSERT_TRUE(volume) << error;
	// The reference reconstruction's Offset is the centre of voxel (0, 0, 0).
	const auto& d = volume->mem(0)->descriptor();
	const Eigen::Vector3d firstVoxel = d.pixelToImage(Eigen::Vector3d::Zero());
	const Eigen::Vector4d world = volume->matrix(0) * firstVoxel.homogeneous();
	EXPECT_NEAR(world[0], -74.5217, 1e-9);
	EXPECT_NEAR(world[1], 165.573, 1e-9);
	EXPECT_NEAR(world[2], 29.072, 1e-9);

	auto sweep = MetaImage::load(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"), &error);
	ASSERT_TRUE(sweep) << error;
	EXPECT_DOUBLE_EQ(sweep->timestamp(0), 215.102186);
	EXPECT_DOUBLE_EQ(sweep->timestamp(2), 215.276486);
	EXPECT_EQ(sweep->name(), "SpinePhantomFreehand");
}

TEST(MetaImage, SavesAndLoadsBackEveryLayout)
{
	struct Case
	{
		const char* file;
		int pixelType;
		Eigen::Vector3i size;
		int channels;
		int frames;
		bool timestamps;
		int compression;
	};
	const std::vector<Case> cases = {
		{"single.mha", PixelType::UByte, {9, 7, 1}, 3, 1, false, 0},
		{"volume.mhd", PixelType::Float, {6, 5, 4}, 1, 1, false, 6},
		{"frames.mha", PixelType::UShort, {8, 6, 1}, 1, 4, true, 1},
		{"volumes.mhd", PixelType::Short, {3, 4, 5}, 1, 2, false, 0},
		{"doubles.mha", PixelType::Double, {4, 4, 1}, 2, 1, false, 0},
	};
	Talvoren::Test::TemporaryDirectory dir;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.file);
		SharedImageSet set;
		ImageDescriptor d(c.pixelType, c.size, c.channels);
		d.setSpacing({0.25, 0.5, 2.0}, true);
		for (int f = 0; f < c.frames; ++f)
		{
			auto mem = MemImage::create(d);
			auto* bytes = static_cast<std::uint8_t*>(mem->data());
			for (std::uint64_t i = 0; i < mem->byteSize(); ++i)
				bytes[i] = static_cast<std::uint8_t>((i * 5 + static_cast<std::uint64_t>(f) * 3) & 0x3f);
			const int index = c.timestamps ? set.add(std::make_shared<SharedImage>(std::move(mem)), 100.0 + f * 0.125) : set.add(std::move(mem));
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
			pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, -20, 5);
			set.setMatrix(pose, index);
		}
		std::string error;
		ASSERT_TRUE(MetaImage::save(dir / c.file, set, c.compression, &error)) << error;
		auto back = MetaImage::load(dir / c.file, &error);
		ASSERT_TRUE(back) << error;
		ASSERT_EQ(back->size(), c.frames);
		EXPECT_EQ(back->hasTimestamps(), c.timestamps);
		for (int f = 0; f < c.frames; ++f)
		{
			const auto& bd = back->mem(f)->descriptor();
			EXPECT_TRUE(bd.isApprox(d, ImageDescriptor::CompareSize | ImageDescriptor::CompareSlices | ImageDescriptor::CompareChannels | ImageDescriptor::ComparePixelType));
			EXPECT_DOUBLE_EQ(bd.spacing()[0], 0.25);
			EXPECT_DOUBLE_EQ(bd.spacing()[1], 0.5);
			if (c.size[2] > 1)
			{
				EXPECT_DOUBLE_EQ(bd.spacing()[2], 2.0);
			}
			EXPECT_EQ(std::memcmp(back->mem(f)->data(), set.mem(f)->data(), set.mem(f)->byteSize()), 0);
			// A single 2D image holds only its in-plane pose.
			const bool planar = c.frames == 1 && c.size[2] == 1;
			const Eigen::Matrix4d expected = set.matrix(f);
			const Eigen::Matrix4d got = back->matrix(f);
			const bool samePose = planar ? got.topLeftCorner(2, 2).isApprox(expected.topLeftCorner(2, 2), 1e-9) && std::abs(got(0, 3) - expected(0, 3)) < 1e-9 &&
			                                   std::abs(got(1, 3) - expected(1, 3)) < 1e-9
			                             : got.isApprox(expected, 1e-9);
			EXPECT_TRUE(samePose) << got;
			if (c.timestamps)
			{
				EXPECT_DOUBLE_EQ(back->timestamp(f), set.timestamp(f));
			}
		}
	}

	// Frames of different layouts do not fit in one MetaImage.
	SharedImageSet mixed;
	mixed.add(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 4)));
	mixed.add(MemImage::create(ImageDescriptor(PixelType::UByte, 5, 4)));
	std::string error;
	EXPECT_FALSE(MetaImage::save(dir / "mixed.mha", mixed, 0, &error));
	EXPECT_NE(error.find("frame 1 differs"), std::string::npos) << error;
	EXPECT_FALSE(fs::exists(dir / "mixed.mha"));
}

// TransformMatrix lists the direction of each image axis in turn: the
// direction matrix column by column, as every other program reads it. The
// expected header is written by hand from that rule; an axis-aligned pose
// cannot tell rows from columns, so the volume is turned a quarter about z
// (image x along world +y, image y along world -x).
TEST(MetaImage, TransformMatrixListsEachAxisDirectionInTurn)
{
	Talvoren::Test::TemporaryDirectory dir;
	Eigen::Matrix3d D;
	D << 0, -1, 0, 1, 0, 0, 0, 0, 1;
	const std::string header = "ObjectType = Image\n"
	                           "NDims = 3\n"
	                           "BinaryData = True\n"
	                           "BinaryDataByteOrderMSB = False\n"
	                           "CompressedData = False\n"
	                           "TransformMatrix = 0 1 0 -1 0 0 0 0 1\n"
	                           "Offset = 12 18.5 28.5\n"
	                           "ElementSpacing = 1 2 3\n"
	                           "DimSize = 4 3 2\n"
	                           "ElementNumberOfChannels = 1\n"
	                           "ElementType = MET_UCHAR\n"
	                           "ElementDataFile = LOCAL\n";

	// Writing: the centre of the box at (10, 20, 30); the first voxel's
	// centre, Offset, lies at centre - D · (1.5, 2, 1.5).
	SharedImageSet set;
	ImageDescriptor d(PixelType::UByte, Eigen::Vector3i(4, 3, 2), 1);
	d.setSpacing({1, 2, 3}, true);
	set.add(MemImage::create(d));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = D;
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 30);
	set.setMatrix(pose, 0);
	std::string error;
	ASSERT_TRUE(MetaImage::save(dir / "turned.mha", set, 0, &error)) << error;
	std::ifstream written(dir / "turned.mha", std::ios::binary);
	std::string text(header.size(), '\0');
	written.read(text.data(), static_cast<std::streamsize>(text.size()));
	EXPECT_EQ(text, header);

	// Reading the hand-written header: voxel (1, 0, 0) lies one millimetre
	// from Offset along world +y.
	{
		std::ofstream file(dir / "hand.mha", std::ios::binary);
		file << header << std::string(24, '\0');
	}
	auto back = MetaImage::load(dir / "hand.mha", &error);
	ASSERT_TRUE(back) << error;
	const Eigen::Matrix4d got = back->matrix(0);
	const Eigen::Matrix3d rotation = got.topLeftCorner(3, 3);
	EXPECT_TRUE(rotation.isApprox(D)) << got;
	const Eigen::Vector3d voxel = (Eigen::Vector3d(1, 0, 0) - Eigen::Vector3d(1.5, 1, 0.5)).cwiseProduct(Eigen::Vector3d(1, 2, 3));
	const Eigen::Vector3d world = rotation * voxel + got.topRightCorner(3, 1);
	EXPECT_TRUE(world.isApprox(Eigen::Vector3d(12, 19.5, 28.5))) << world.transpose();
}

TEST(MetaImage, FramesNotReadNowAreReadFromTheFileOnlyWhenAskedFor)
{
	// Six frames, every third read at once, raw and compressed: the others
	// come back with the same pixels, pose and time, read only when asked
	// for. Raw frames passed over are read from the file at that moment: a
	// frame rewritten on disk in between comes back as rewritten, one read
	// at once as it was.
	Talvoren::Test::TemporaryDirectory dir;
	const ImageDescriptor d(PixelType::UShort, Eigen::Vector3i(8, 5, 1), 1);
	SharedImageSet set;
	for (int f = 0; f < 6; ++f)
	{
		auto mem = MemImage::create(d);
		auto* values = static_cast<std::uint16_t*>(mem->data());
		for (int i = 0; i < 40; ++i)
			values[i] = static_cast<std::uint16_t>(1000 * f + i);
		set.setMatrix(Eigen::Matrix4d::Identity(), set.add(std::make_shared<SharedImage>(std::move(mem)), 2.0 + 0.5 * f));
	}
	for (const int compression : {0, 6})
	{
		SCOPED_TRACE(compression);
		const fs::path file = dir / fmt::format("frames-{}.mha", compression);
		std::string error;
		ASSERT_TRUE(MetaImage::save(file, set, compression, &error)) << error;
		std::vector<std::int64_t> asked;
		auto back = MetaImage::load(file, &error, [&](std::int64_t frame) {
			asked.push_back(frame);
			return frame % 3 == 0;
		});
		ASSERT_TRUE(back) << error;
		EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
		ASSERT_EQ(back->size(), 6);
		if (compression == 0)
		{
			// Frames 0 and 1 rewritten on disk: the header's size plus two
			// frames of 80 bytes from the end of the file.
			std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
			io.seekp(-6 * 80, std::ios::end);
			const std::vector<char> ones(160, 1);
			io.write(ones.data(), 160);
		}
		for (int f = 0; f < 6; ++f)
		{
			const bool rewritten = compression == 0 && f == 1;
			const auto* values = static_cast<const std::uint16_t*>(back->mem(f)->data());
			EXPECT_EQ(values[7], rewritten ? 0x0101 : 1000 * f + 7) << f;
			EXPECT_DOUBLE_EQ(back->timestamp(f), 2.0 + 0.5 * f);
		}
	}
}

// Directions that cannot be one: a singular transform matrix leaves the
// voxels without a place, and orthogonal axes meeting at another angle shear
// the image; both are refused naming the file and the matrix, and the bytes
// stay as they were. Directions longer or shorter than 1 would scale the
// image over its spacing: they are taken as unit directions with a warning.
// Matrices rounded to a few digits pass as they are.
TEST(MetaImage, ATransformMatrixThatCannotGiveDirectionsIsRefusedAndOneOfOtherLengthsIsNormalised)
{
	Talvoren::Test::TemporaryDirectory dir;
	struct Case
	{
		const char* name;
		const char* matrix;
		const char* refusal;    // empty: loads
		bool warned;
		Eigen::Matrix3d expected;    // the pose's rotation when it loads
	};
	Eigen::Matrix3d quarter;
	quarter << 0, -1, 0, 1, 0, 0, 0, 0, 1;
	Eigen::Matrix3d eighth;
	eighth << 0.707107, -0.707107, 0, 0.707107, 0.707107, 0, 0, 0, 1;
	Eigen::Matrix3d mirrored = Eigen::Matrix3d::Identity();
	mirrored(0, 0) = -1.0;
	const std::vector<Case> cases = {
		{"nine zeros", "0 0 0 0 0 0 0 0 0", "is singular", false, {}},
		{"a flat image", "1 0 0 0 1 0 0 0 0", "is singular", false, {}},
		{"two axes along one line", "1 0 0 1 0 0 0 0 1", "is singular", false, {}},
		{"a sheared image", "1 0 0 0.5 1 0 0 0 1", "does not hold orthogonal directions: the directions of image axes 0 and 1", false, {}},
		{"directions twice as long", "2 0 0 0 2 0 0 0 2", "", true, Eigen::Matrix3d::Identity()},
		{"a quarter turn of other lengths", "0 3 0 -0.5 0 0 0 0 1", "", true, quarter},
		{"an eighth turn to six digits", "0.707107 0.707107 0 -0.707107 0.707107 0 0 0 1", "", false, eighth},
		{"a mirror image", "-1 0 0 0 1 0 0 0 1", "", false, mirrored},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const fs::path file = dir / "directions.mha";
		const std::string bytes = std::string("ObjectType = Image\nNDims = 3\nTransformMatrix = ") + c.matrix +
		                          "\nOffset = 1 2 3\nElementSpacing = 1 2 3\nDimSize = 4 3 2\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n" +
		                          std::string(24, '\7');
		std::ofstream(file, std::ios::binary) << bytes;
		Log::CaptureSink log(Log::Warning);
		std::string error;
		const std::unique_ptr<SharedImageSet> set = MetaImage::load(file, &error);
		std::ifstream in(file, std::ios::binary);
		EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
		if (*c.refusal)
		{
			EXPECT_FALSE(set);
			EXPECT_NE(error.find(file.string()), std::string::npos) << error;
			EXPECT_NE(error.find(std::string("transform matrix '") + c.matrix + "'"), std::string::npos) << error;
			EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
			continue;
		}
		ASSERT_TRUE(set) << error;
		const Eigen::Matrix3d rotation = set->matrix(0).topLeftCorner(3, 3);
		EXPECT_TRUE(rotation.isApprox(c.expected, 1e-5)) << rotation;
		EXPECT_EQ(log.contains(Log::Warning, "were taken as unit directions"), c.warned);
		if (c.warned)
			EXPECT_TRUE(log.contains(Log::Warning, file.string())) << "the warning names the file";
	}
}
