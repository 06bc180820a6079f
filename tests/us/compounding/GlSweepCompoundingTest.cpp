#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/support/TestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepReconBackward.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <Eigen/Dense>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

namespace Talvoren::US {
namespace {

constexpr int kGlSweepCompoundingSize = 64;
constexpr double kGlSweepCompoundingPixel = 0.5;

// A smooth ramp that linear interpolation reproduces exactly.
double pattern(double px, double py) { return 30.0 + 2.0 * px + py; }

// A frame of 64 x 64 pixels of 0.5 mm carrying the ramp.
std::shared_ptr<SharedImage> rampFrame()
{
	ImageDescriptor desc(5121, kGlSweepCompoundingSize, kGlSweepCompoundingSize, 1, 1);
	desc.setSpacing(Eigen::Vector3d(kGlSweepCompoundingPixel, kGlSweepCompoundingPixel, 1.0), true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	for (int y = 0; y < kGlSweepCompoundingSize; ++y)
		for (int x = 0; x < kGlSweepCompoundingSize; ++x)
			image->pointer()[y * kGlSweepCompoundingSize + x] = static_cast<uint8_t>(pattern(x, y));
	return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
}

// A linear fan over the whole frame, in pixels.
std::unique_ptr<FrameGeometry> wholeFrameFan()
{
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (kGlSweepCompoundingSize - 1), -0.5));
	fan->setWidth(kGlSweepCompoundingSize);
	fan->setDepth(kGlSweepCompoundingSize);
	return fan;
}

// Ramp frames posed by `pose(i)`; the fan covers the whole frame.
template <typename Pose>
std::unique_ptr<UltrasoundSweep> glSweepCompoundingMakeSweep(int frames, Pose pose)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(rampFrame());
		tracking->add(pose(i));
	}
	sweep->addTracking(std::move(tracking));
	sweep->setFrameGeometry(wholeFrameFan());
	return sweep;
}

Eigen::Matrix4d glSweepCompoundingTranslation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

class GlSweepCompoundingTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(GlSweepCompoundingTest, VolumeReproducesThePatternAndKeepsTheBackground)
{
	// 20 frames along a straight oblique path: 1 mm along z, 0.8 mm along x
	// per frame, so the world box holds corners no frame reaches.
	auto sweep = glSweepCompoundingMakeSweep(20, [](int i) { return glSweepCompoundingTranslation(0.8 * i, 0.0, 1.0 * i); });
	for (auto mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST})
	{
		SCOPED_TRACE(mode);
		GlSweepCompounding algorithm(*sweep);
		algorithm.setMode(mode);
		algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
		algorithm.setSpacing(0.5);
		algorithm.setBackgroundIntensity(7.0);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		auto volume = output.extractFirstImage();
		ASSERT_TRUE(volume);
		EXPECT_EQ(volume->modality(), Data::Ultrasound);
		const ImageDescriptor& desc = volume->img(0)->descriptor();
		// Box: x -16 ... 31.2, y -16 ... 16, z 0 ... 19 at 0.5 mm, layers
		// stacked along the frames' width (world x).
		EXPECT_EQ(desc.dimensions(), Eigen::Vector3i(38, 64, 95));
		EXPECT_DOUBLE_EQ(desc.spacing().x(), 0.5);

		std::vector<unsigned char> voxels = volume->get(0)->gl()->download();
		const Eigen::Matrix4d pose = volume->matrix(0);
		const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
		int inside = 0, outside = 0, wrong = 0;
		for (int k = 0; k < desc.slices(); ++k)
			for (int j = 0; j < desc.height(); ++j)
				for (int i = 0; i < desc.width(); ++i)
				{
					const Eigen::Vector3d local = (Eigen::Vector3d(i, j, k) - half) * desc.spacing().x();
					const Eigen::Vector3d world = (pose * local.homogeneous()).head<3>();
					const double frame = world.z();
					const double px = (world.x() - 0.8 * frame) / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1);
					const double py = world.y() / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1);
					const int value = voxels[static_cast<size_t>((k * desc.height() + j) * desc.width() + i)];
					// Away from the frame edges and from the first and last frame.
					const bool covered = frame > 1 && frame < 18 && px > 2 && px < kGlSweepCompoundingSize - 3 && py > 2 && py < kGlSweepCompoundingSize - 3;
					const bool uncovered = px < -2 || px > kGlSweepCompoundingSize + 1;
					if (covered)
					{
						++inside;
						const double tolerance = mode == GlSweepCompounding::GPU ? 2.0 : 3.5;
						if (std::abs(value - pattern(px, py)) > tolerance)
							++wrong;
					}
					else if (uncovered)
					{
						++outside;
						if (value != 7)
							++wrong;
					}
				}
		EXPECT_GT(inside, 50000);
		EXPECT_GT(outside, 10000);
		EXPECT_EQ(wrong, 0);
	}
}

// A live buffer is given its fan before any frame exists, then an acquisition
// thread fills it; the fan takes the frames' size when they arrive, so the
// world box is a box and not a line ("degenerate volume").
TEST_F(GlSweepCompoundingTest, RingBufferWithItsFanSetFirstCompoundsInTheWorldBox)
{
	UltrasoundSweepRingBuffer buffer(20);
	buffer.addTracking(std::make_unique<TrackingSequence>());
	buffer.setFrameGeometry(wholeFrameFan());
	std::thread acquisition([&] {
		for (int i = 0; i < 30; ++i)
			buffer.insert(rampFrame(), glSweepCompoundingTranslation(0.0, 0.0, 1.0 * i));
	});
	acquisition.join();
	ASSERT_EQ(buffer.size(), 20);

	GlSweepCompounding algorithm(buffer);
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto volume = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	const ImageDescriptor& desc = volume->img(0)->descriptor();
	// 32 x 32 mm frames from z = 10 to 29 at 0.5 mm.
	EXPECT_EQ(desc.dimensions().prod(), 64 * 64 * 38);
	const std::vector<unsigned char> voxels = volume->get(0)->gl()->download();
	const Eigen::Vector3d centre = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	const Eigen::Vector3i middle = centre.array().floor().cast<int>();
	const int value = voxels[static_cast<size_t>((middle.z() * desc.height() + middle.y()) * desc.width() + middle.x())];
	const Eigen::Vector3d world = (volume->matrix(0) * ((middle.cast<double>() - centre) * 0.5).homogeneous()).head<3>();
	EXPECT_NEAR(value, pattern(world.x() / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1), world.y() / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1)), 2.0);
}

TEST_F(GlSweepCompoundingTest, TwoSweepsFillOneVolumeWithoutBridgingTheGap)
{
	// Two parallel paths 40 mm apart in y; the 8 mm between the frames is
	// reached by neither sweep and must stay background.
	auto first = glSweepCompoundingMakeSweep(20, [](int i) { return glSweepCompoundingTranslation(0, 0, i); });
	auto second = glSweepCompoundingMakeSweep(20, [](int i) { return glSweepCompoundingTranslation(0, 40, i); });
	GlSweepCompounding algorithm(std::vector<UltrasoundSweep*>{first.get(), second.get()});
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.setBackgroundIntensity(3.0);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto volume = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	const ImageDescriptor& desc = volume->img(0)->descriptor();
	std::vector<unsigned char> voxels = volume->get(0)->gl()->download();
	const Eigen::Matrix4d pose = volume->matrix(0);
	const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	int inFirst = 0, inSecond = 0, inGap = 0, wrong = 0;
	for (int k = 0; k < desc.slices(); ++k)
		for (int j = 0; j < desc.height(); ++j)
			for (int i = 0; i < desc.width(); ++i)
			{
				const Eigen::Vector3d world = (pose * ((Eigen::Vector3d(i, j, k) - half) * 0.5).homogeneous()).head<3>();
				const int value = voxels[static_cast<size_t>((k * desc.height() + j) * desc.width() + i)];
				const double px = world.x() / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1);
				const bool alongPath = world.z() > 1 && world.z() < 18 && px > 2 && px < kGlSweepCompoundingSize - 3;
				if (!alongPath)
					continue;
				const double y = world.y() < 20 ? world.y() : world.y() - 40;
				const double py = y / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1);
				if (world.y() > 17 && world.y() < 23)
				{
					++inGap;
					wrong += value != 3;
				}
				else if (py > 2 && py < kGlSweepCompoundingSize - 3)
				{
					++(world.y() < 20 ? inFirst : inSecond);
					wrong += std::abs(value - pattern(px, py)) > 2.0;
				}
			}
	EXPECT_GT(inFirst, 30000);
	EXPECT_GT(inSecond, 30000);
	EXPECT_GT(inGap, 3000);
	EXPECT_EQ(wrong, 0);
}

TEST_F(GlSweepCompoundingTest, ContainerImageIsFilledInPlace)
{
	auto sweep = glSweepCompoundingMakeSweep(20, [](int i) { return glSweepCompoundingTranslation(0.8 * i, 0.0, 1.0 * i); });
	GlSweepCompounding algorithm(*sweep);
	algorithm.setSpacing(0.5);
	algorithm.setBackgroundIntensity(7.0);
	algorithm.compute();
	auto reference = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(reference);
	const std::vector<unsigned char> expected = reference->get(0)->gl()->download();

	// A zeroed container with the reference's dimensions, spacing and pose:
	// filling it must give the same voxels.
	const ImageDescriptor& desc = reference->img(0)->descriptor();
	auto zeros = std::make_shared<TypedImage<uint8_t>>(desc);
	std::memset(zeros->pointer(), 0, expected.size());
	SharedImageSet container;
	container.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(zeros)));
	container.setMatrix(reference->matrix(0), -1);

	algorithm.setContainerImage(&container);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
	EXPECT_EQ(container.modality(), Data::Ultrasound);
	EXPECT_TRUE(container.matrix(0).isApprox(reference->matrix(0), 1e-9));
	const MemImage* filled = container.get(0)->mem();    // brought up to date from the GPU
	ASSERT_TRUE(filled);
	ASSERT_EQ(filled->byteSize(), expected.size());
	EXPECT_EQ(std::memcmp(filled->data(), expected.data(), expected.size()), 0);
}

TEST_F(GlSweepCompoundingTest, IndividualCompoundingsGiveOneVolumePerSweep)
{
	auto first = glSweepCompoundingMakeSweep(20, [](int i) { return glSweepCompoundingTranslation(0, 0, i); });
	auto lone = glSweepCompoundingMakeSweep(1, [](int i) { return glSweepCompoundingTranslation(0, 0, i); });
	auto third = glSweepCompoundingMakeSweep(10, [](int i) { return glSweepCompoundingTranslation(0, 40, i); });
	GlSweepCompounding algorithm(std::vector<UltrasoundSweep*>{first.get(), lone.get(), third.get()});
	algorithm.setIndividualCompoundings(true);
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(algorithm.sweeps().size(), 3u);
	auto output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 2);    // the one-frame sweep is refused and skipped
	auto a = output.extractFirstImage();
	auto b = output.extractFirstImage();
	// Layers stack along the frames' width; the travel is the first axis.
	EXPECT_EQ(a->img(0)->descriptor().dimensions(), Eigen::Vector3i(38, 64, 64));
	EXPECT_EQ(b->img(0)->descriptor().dimensions(), Eigen::Vector3i(18, 64, 64));
	EXPECT_NEAR(b->matrix(0)(1, 3), 40.0, 1e-9);
}

TEST_F(GlSweepCompoundingTest, PointsOfTheFirstSweepReappearOnTheVolume)
{
	auto sweep = glSweepCompoundingMakeSweep(20, [](int i) { return glSweepCompoundingTranslation(0.8 * i, 0.0, 1.0 * i); });
	auto& storage = sweep->components().getOrCreate<PointsStorageComponent>();
	auto landmarks = storage.getOrCreate<PointsOnImage>(sweep.get(), "landmarks");
	landmarks->addImagePoint(Eigen::Vector3d(1.0, 2.0, 0.0), 3);
	landmarks->addImagePoint(Eigen::Vector3d(-4.0, 0.5, 0.0), 10);
	landmarks->addImagePoint(Eigen::Vector3d(0.0, -7.0, 0.0), 17);
	storage.getOrCreate<PointsOnImage>(sweep.get(), "empty");
	const std::vector<Eigen::Vector3d> expected = landmarks->allPoints();

	GlSweepCompounding algorithm(*sweep);
	algorithm.setSpacing(0.5);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto output = algorithm.takeOutput();
	auto volume = output.extractFirstImage();
	ASSERT_TRUE(volume);
	const auto* onVolume = volume->components().get<PointsStorageComponent>();
	ASSERT_TRUE(onVolume);
	EXPECT_EQ(onVolume->names(), std::vector<std::string>{"landmarks"}) << "an empty set is not carried over";
	auto copied = std::dynamic_pointer_cast<PointsOnImage>(onVolume->get("landmarks"));
	ASSERT_TRUE(copied);
	EXPECT_EQ(copied->data(), volume.get());
	ASSERT_EQ(copied->size(), 3);
	for (int i = 0; i < 3; ++i)
		EXPECT_LT((copied->point(i) - expected[static_cast<size_t>(i)]).norm(), 1e-9) << i;

	// One volume per sweep carries no points.
	GlSweepCompounding individual(std::vector<UltrasoundSweep*>{sweep.get()});
	individual.setIndividualCompoundings(true);
	individual.setSpacing(0.5);
	individual.compute();
	auto individualOutput = individual.takeOutput();
	auto individualVolume = individualOutput.extractFirstImage();
	ASSERT_TRUE(individualVolume);
	EXPECT_FALSE(individualVolume->components().get<PointsStorageComponent>());
}

TEST_F(GlSweepCompoundingTest, RefusalsLeaveNoOutput)
{
	struct Case
	{
		const char* what;
		int frames;
		bool flat;
		int mode;
		int status;
		const char* message;
		double spacing = 0.0;
	};
	const Case cases[] = {
	    {"CPU mode", 20, false, 5, Algorithm::Error, "CPU compounding is not supported anymore."},
	    {"one frame", 1, false, 0, Algorithm::InvalidInput, "less than two frames are selected"},
	    {"flat sweep", 20, true, 0, Algorithm::InvalidInput, "Cannot compound into degenerate volume of size"},
	    {"spacing coarser than the sweep", 20, false, 0, Algorithm::InvalidInput,
	     "Cannot compound into degenerate volume of size 1 x 1 x 1: the spacing of 1e+06 mm leaves fewer than two voxels across the frames' box", 1e6},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweep = glSweepCompoundingMakeSweep(c.frames, [&](int i) { return c.flat ? glSweepCompoundingTranslation(i, 0, 0) : glSweepCompoundingTranslation(0, 0, i); });
		GlSweepCompounding algorithm(*sweep);
		algorithm.setMode(static_cast<GlSweepCompounding::Mode>(c.mode));
		algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
		algorithm.setSpacing(c.spacing);
		Log::CaptureSink capture;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), c.status);
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
		EXPECT_TRUE(capture.contains(Log::Error, c.message));
	}
}

// Frames 1.2 m apart at 0.5 mm would need 2,400 layers, more than llvmpipe's
// largest 3D texture: the spacing is coarsened, and the user is told so.
TEST_F(GlSweepCompoundingTest, ASpacingCoarsenedForTheTextureLimitIsReported)
{
	GLint maxTexture = 0;
	glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxTexture);
	ASSERT_GT(maxTexture, 0);
	const double length = 1.2 * maxTexture / 2048.0 * 1000.0;
	auto sweep = glSweepCompoundingMakeSweep(3, [&](int i) { return glSweepCompoundingTranslation(0, 0, 0.5 * length * i); });
	GlSweepCompounding algorithm(*sweep);
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	Log::CaptureSink capture;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto volume = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	const double spacing = volume->img(0)->descriptor().spacing().x();
	EXPECT_GT(spacing, 0.5);
	EXPECT_LE(volume->img(0)->descriptor().dimensions().maxCoeff(), maxTexture);
	EXPECT_TRUE(capture.contains(Log::Warning, "instead of the requested 0.5 mm"));
}

TEST_F(GlSweepCompoundingTest, TiltedSweepInItsOwnBoxReproducesThePattern)
{
	// Frames turned 30 degrees about y, stepping 1 mm along their normal.
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(30.0 * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
	auto sweep = glSweepCompoundingMakeSweep(20, [&](int i) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = turn;
		m.block<3, 1>(0, 3) = turn * Eigen::Vector3d(0, 0, i);
		return m;
	});
	GlSweepCompounding algorithm(*sweep);
	algorithm.setSpacing(0.5);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto volume = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	const ImageDescriptor& desc = volume->img(0)->descriptor();
	// The sweep's own box hugs it: no room for the tilt.
	Eigen::Vector3i sorted = desc.dimensions();
	std::sort(sorted.begin(), sorted.end());
	// 19 mm of travel; rounding in the fitted box may add one layer.
	EXPECT_GE(sorted[0], 38);
	EXPECT_LE(sorted[0], 39);
	EXPECT_EQ(sorted[1], 64);
	EXPECT_EQ(sorted[2], 64);
	std::vector<unsigned char> voxels = volume->get(0)->gl()->download();
	const Eigen::Matrix4d toFrames = Eigen::Matrix4d(volume->matrix(0));
	const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	int checked = 0, wrong = 0;
	for (int k = 0; k < desc.slices(); ++k)
		for (int j = 0; j < desc.height(); ++j)
			for (int i = 0; i < desc.width(); ++i)
			{
				const Eigen::Vector3d world =
				    (toFrames * ((Eigen::Vector3d(i, j, k) - half) * 0.5).homogeneous()).head<3>();
				const Eigen::Vector3d inFrames = turn.transpose() * world;
				const double px = inFrames.x() / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1);
				const double py = inFrames.y() / kGlSweepCompoundingPixel + 0.5 * (kGlSweepCompoundingSize - 1);
				if (!(inFrames.z() > 1 && inFrames.z() < 18 && px > 2 && px < kGlSweepCompoundingSize - 3 && py > 2 && py < kGlSweepCompoundingSize - 3))
					continue;
				++checked;
				const int value = voxels[static_cast<size_t>((k * desc.height() + j) * desc.width() + i)];
				if (std::abs(value - pattern(px, py)) > 2.0)
					++wrong;
			}
	EXPECT_GT(checked, 40000);
	EXPECT_EQ(wrong, 0);
}

// The pixels of every frame of a sweep, as its memory sides hold them.
std::vector<std::vector<unsigned char>> glSweepCompoundingFramePixels(UltrasoundSweep& sweep)
{
	std::vector<std::vector<unsigned char>> all;
	for (int i = 0; i < sweep.size(); ++i)
	{
		const auto* bytes = static_cast<const unsigned char*>(sweep.mem(i)->data());
		all.emplace_back(bytes, bytes + sweep.mem(i)->byteSize());
	}
	return all;
}

std::vector<unsigned char> glSweepCompoundingVoxels(UltrasoundSweep& sweep, GlSweepCompounding::Mode mode, bool singleUse)
{
	GlSweepCompounding algorithm(sweep);
	algorithm.setMode(mode);
	algorithm.setSpacing(0.5);
	algorithm.setVerbose(false);
	algorithm.setSingleUseInputs(singleUse);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	auto volume = algorithm.takeOutput().extractFirstImage();
	if (!volume)
		return {};
	// A one-shot run reads each layer back as it is drawn: the volume is
	// held once, in memory, with no GPU volume beside it.
	SharedImage& image = *volume->get(0);
	EXPECT_EQ(image.hasGl(), !singleUse);
	const MemImage* mem = image.mem();
	const auto* bytes = static_cast<const unsigned char*>(mem->data());
	return std::vector<unsigned char>(bytes, bytes + mem->byteSize());
}

// The sweep saved compressed and read back as a one-shot run reads its
// inputs: frames whose pixels are decompressed only when first used.
std::unique_ptr<OwningDataList> glSweepCompoundingReadCompressed(const UltrasoundSweep& sweep, const std::filesystem::path& path)
{
	static const bool known = [] {
		TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
		registerSweepDataComponents(DataComponentFactory::get());
		return true;
	}();
	(void)known;
	TalvorenFile out(path);
	out.setCompressionOptions(TalvorenFile::Zstd | TalvorenFile::CompressBlocks, 1);
	EXPECT_TRUE(out.save(sweep)) << out.error();
	const bool before = TalvorenFile::mapsPixelData();
	TalvorenFile::setMapsPixelData(true, 1);
	TalvorenFile in(path);
	auto list = in.load();
	TalvorenFile::setMapsPixelData(before);
	EXPECT_TRUE(list) << in.error();
	return list;
}

TEST_F(GlSweepCompoundingTest, SingleUseInputsAreHeldOnceOnTheGpuAndTheSweepStaysWhole)
{
	// As in a one-shot run, the frames give up their memory copies once in
	// the GPU's frame array; the volume is the same, the sweep still reads
	// its pixels (back from the GPU) and compounds again as before. By
	// default (an application) the frames keep their memory. Frames read
	// from a compressed file give the same volume, decompressed one by one
	// on their way to the GPU and then held there only.
	Talvoren::Test::TemporaryDirectory folder;
	auto path = [](int i) { return glSweepCompoundingTranslation(0.8 * i, 0.1 * i, 1.0 * i); };
	for (auto mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST, GlSweepCompounding::GPU_BACKWARD})
	{
		SCOPED_TRACE(mode);
		auto kept = glSweepCompoundingMakeSweep(20, path);
		auto oneShot = glSweepCompoundingMakeSweep(20, path);
		const auto pixels = glSweepCompoundingFramePixels(*oneShot);
		const std::vector<unsigned char> reference = glSweepCompoundingVoxels(*kept, mode, false);
		ASSERT_FALSE(reference.empty());
		for (int i = 0; i < kept->size(); ++i)
			EXPECT_TRUE(kept->get(i)->isMemValid()) << "frame " << i;

		EXPECT_EQ(glSweepCompoundingVoxels(*oneShot, mode, true), reference);
		int held = 0;
		for (int i = 0; i < oneShot->size(); ++i)
			held += oneShot->get(i)->hasMem();
		EXPECT_EQ(held, 0);
		EXPECT_EQ(glSweepCompoundingFramePixels(*oneShot), pixels);
		EXPECT_EQ(glSweepCompoundingVoxels(*oneShot, mode, false), reference);

		auto read = glSweepCompoundingReadCompressed(*kept, folder / fmt::format("sweep-{}.tvf", static_cast<int>(mode)));
		auto* compressed = read ? dynamic_cast<UltrasoundSweep*>(read->at(0)) : nullptr;
		ASSERT_TRUE(compressed);
		EXPECT_EQ(glSweepCompoundingVoxels(*compressed, mode, true), reference);
		held = 0;
		for (int i = 0; i < compressed->size(); ++i)
			held += compressed->get(i)->hasMem();
		EXPECT_EQ(held, 0);
		EXPECT_EQ(glSweepCompoundingFramePixels(*compressed), pixels);
	}
}

TEST_F(GlSweepCompoundingTest, ASweepPassingAgainOverItsPosesShowsItsFirstPassInBackwardMode)
{
	// 20 poses passed twice, the second pass with other pixels: the backward
	// pass takes the earlier of equally near frames, so the volume is the
	// first pass's alone (at the same frame thickness), and the grid lists
	// each pose once.
	auto path = [](int i) { return glSweepCompoundingTranslation(0.8 * (i % 20), 0.0, 1.0 * (i % 20)); };
	auto twice = glSweepCompoundingMakeSweep(40, path);
	for (int i = 20; i < 40; ++i)
	{
		auto* frame = static_cast<TypedImage<uint8_t>*>(twice->mem(i));
		for (uint8_t& value : *frame)
			value = static_cast<uint8_t>(255 - value);
		twice->get(i)->setDirtyMem();
	}
	auto once = glSweepCompoundingMakeSweep(20, path);
	auto voxels = [](UltrasoundSweep& sweep) {
		GlSweepCompounding algorithm(sweep);
		algorithm.setMode(GlSweepCompounding::GPU_BACKWARD);
		algorithm.setFrameThickness(1.75);
		algorithm.setSpacing(0.5);
		algorithm.setVerbose(false);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		auto volume = algorithm.takeOutput().extractFirstImage();
		return volume ? volume->get(0)->gl()->download() : std::vector<unsigned char>();
	};
	const std::vector<unsigned char> first = voxels(*once);
	ASSERT_FALSE(first.empty());
	EXPECT_EQ(voxels(*twice), first);

	const auto* cache = twice->components().get<GlSweepReconBackward>();
	ASSERT_NE(cache, nullptr);
	const GlSweepReconBackward::Partition& grid = cache->partition();
	int listedLater = 0, listed = 0;
	for (int cell = 0; cell < grid.cellCount(); ++cell)
		for (unsigned f : grid.framesOf(cell))
		{
			++listed;
			listedLater += f >= 20;
		}
	EXPECT_GT(listed, 0);
	EXPECT_EQ(listedLater, 0);
}

TEST_F(GlSweepCompoundingTest, BackwardModeReadsRunsOfFramesAndFramesAloneAsEveryFrameListedOnItsOwn)
{
	// The grid lists consecutive frames as runs. A first pass of 20 frames
	// 1 mm apart lists runs; a second pass steps between them every other
	// frame (frames alone beside the first pass's runs) and 30 mm on in
	// between (frames 2 mm apart: alone again). Each frame is brightened by
	// its own step, so that a frame missed or taken for another shows. The
	// volume must be the one read from every frame listed on its own, byte
	// for byte.
	struct EveryFrameAlone
	{
		explicit EveryFrameAlone(bool alone) { GlSweepReconBackward::setFrameRuns(!alone); }
		~EveryFrameAlone() { GlSweepReconBackward::setFrameRuns(true); }
	};
	auto path = [](int i) {
		if (i < 20)
			return glSweepCompoundingTranslation(0.0, 0.0, 1.0 * i);
		const double z = i % 2 == 0 ? 0.5 + 1.0 * (i - 20) : 30.0 + 1.0 * (i - 20);
		return glSweepCompoundingTranslation(0.0, 0.0, z);
	};
	auto voxels = [&](bool alone, bool* runsAndAlone) {
		EveryFrameAlone listing(alone);
		auto sweep = glSweepCompoundingMakeSweep(40, path);
		for (int i = 0; i < 40; ++i)
		{
			for (uint8_t& value : *static_cast<TypedImage<uint8_t>*>(sweep->mem(i)))
				value = static_cast<uint8_t>(value + (7 * i) % 31);
			sweep->get(i)->setDirtyMem();
		}
		GlSweepCompounding algorithm(*sweep);
		algorithm.setMode(GlSweepCompounding::GPU_BACKWARD);
		algorithm.setFrameThickness(1.75);
		algorithm.setSpacing(0.5);
		algorithm.setVerbose(false);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		const auto* cache = sweep->components().get<GlSweepReconBackward>();
		if (runsAndAlone && cache)
		{
			const auto& index = cache->partition().index;
			const auto header = static_cast<std::ptrdiff_t>(cache->partition().cellCount()) + 1;
			const auto runs =
			    std::count_if(index.begin() + header, index.end(), [](unsigned e) { return (e >> GlSweepReconBackward::kRunFrameBits) > 0; });
			*runsAndAlone = runs > 0 && static_cast<std::ptrdiff_t>(index.size()) - header > runs;
		}
		auto volume = algorithm.takeOutput().extractFirstImage();
		return volume ? volume->get(0)->gl()->download() : std::vector<unsigned char>();
	};
	bool runsAndAlone = false;
	const std::vector<unsigned char> runs = voxels(false, &runsAndAlone);
	EXPECT_TRUE(runsAndAlone) << "the grid should list both runs and frames alone";
	const std::vector<unsigned char> alone = voxels(true, nullptr);
	ASSERT_FALSE(alone.empty());
	EXPECT_GT(std::count_if(alone.begin(), alone.end(), [](unsigned char v) { return v != 0; }), 0);
	EXPECT_EQ(runs, alone);
}

TEST_F(GlSweepCompoundingTest, ARecordingLongerThanOneFrameArrayFillsSeveralAndGivesTheSameVolume)
{
	// A real recording runs past the GPU's layers per texture array (2,048
	// here): its frames go into several arrays. The limit held to 6 layers,
	// 20 frames fill four, and every mode gives the volume of one array, kept
	// or held once on the GPU. Past what the arrays hold (2 layers: ten
	// arrays) the direct modes draw band by band, the same volume again, and
	// the backward mode refuses with a message.
	struct LayerLimit
	{
		explicit LayerLimit(int limit) { GlSweepReconBackward::setLayerLimit(limit); }
		~LayerLimit() { GlSweepReconBackward::setLayerLimit(0); }
	};
	auto path = [](int i) { return glSweepCompoundingTranslation(0.8 * i, 0.1 * i, 1.0 * i); };
	for (auto mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST, GlSweepCompounding::GPU_BACKWARD})
	{
		SCOPED_TRACE(mode);
		auto whole = glSweepCompoundingMakeSweep(20, path);
		const std::vector<unsigned char> reference = glSweepCompoundingVoxels(*whole, mode, false);
		ASSERT_FALSE(reference.empty());
		ASSERT_EQ(whole->components().get<GlSweepReconBackward>()->arrayCount(), 1);
		{
			LayerLimit limit(6);
			for (bool singleUse : {false, true})
			{
				auto split = glSweepCompoundingMakeSweep(20, path);
				EXPECT_EQ(glSweepCompoundingVoxels(*split, mode, singleUse), reference) << "single use " << singleUse;
				const auto* cache = split->components().get<GlSweepReconBackward>();
				ASSERT_NE(cache, nullptr);
				EXPECT_EQ(cache->arrayCount(), 4);
				EXPECT_EQ(cache->layersPerArray(), 6);
			}
		}
		LayerLimit limit(2);
		auto tooLong = glSweepCompoundingMakeSweep(20, path);
		if (mode != GlSweepCompounding::GPU_BACKWARD)
		{
			EXPECT_EQ(glSweepCompoundingVoxels(*tooLong, mode, true), reference);
			continue;
		}
		Log::CaptureSink capture;
		GlSweepCompounding algorithm(*tooLong);
		algorithm.setMode(mode);
		algorithm.setSpacing(0.5);
		algorithm.setVerbose(false);
		algorithm.compute();
		EXPECT_NE(algorithm.status(), Algorithm::Success);
		EXPECT_TRUE(algorithm.takeOutput().empty());
		EXPECT_TRUE(capture.contains(Log::Error, "exceeds what 8 texture arrays of 2 layers hold (16)"));
	}
}

}    // namespace
}    // namespace Talvoren::US
