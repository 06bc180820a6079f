/*
 * Tests a stretch that adds a margin above and below the frames of a sweep and pushes the image
 * along its beams, driven by one record for each frame. The first tests cover the height
 * bookkeeping, the parameters and cloning without any GL object. The GPU tests run a shader pass,
 * which is what creates the buffers, and compare the buffer contents or the returned displacements
 * with the same rule computed on the CPU. A record is four floats describing a circle or, with a
 * distance volume, a matrix into that volume. The last test lets the stretch outlive its sweep.
 */
#include "us/deformation/GlSweepStretchDeformation.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/deformation/DeformationGpuPass.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// `frames` frames of 64 × 64 pixels, 40 mm wide and 80 mm deep, each row of
/// pixels a horizontal line whose value is its row number; tracked along z.
std::unique_ptr<UltrasoundSweep> sweepOfLines(int frames, bool convex)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	ImageDescriptor desc(5121, 64, 64, 1, 1);
	// The spacing follows from the size: 40 mm / 64 = 0.625 mm across and 80 mm / 64 = 1.25 mm
	// down, so pixels are not square and a mix-up of the axes shows.
	desc.setSpacing(Eigen::Vector3d(40.0 / 64, 80.0 / 64, 1.0), true);
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		auto image = std::make_shared<TypedImage<unsigned char>>(desc);
		for (int y = 0; y < 64; ++y)
			std::memset(image->pointer() + y * 64, y, 64);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(2, 3) = 2.0 * i;
		tracking->add(pose);
	}
	sweep->addTracking(std::move(tracking));
	sweep->setUseTracking(0);
	if (convex)
	{
		auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
		// All lengths are in pixels. The arc starts at y = 2 with a radius of 16, which puts the
		// apex at y = 2 - 16 = -14, above the image; the buffer test expects exactly this value
		// divided by 64.
		fan->setOffset(Eigen::Vector2d(32.0, 2.0));
		fan->setShortRadius(16.0);
		fan->setLongRadius(76.0);
		fan->setOpeningAngle(30.0);
		fan->setImgDesc(desc);
		sweep->setFrameGeometry(std::move(fan));
	}
	else
	{
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		linear->setImgDesc(desc);
		sweep->setFrameGeometry(std::move(linear));
	}
	return sweep;
}

float word(const std::vector<float>& words, int i) { return words.at(static_cast<size_t>(i)); }

// Buffers are read back as floats even where a word holds an integer, so the bits are copied
// rather than the value converted. An index past the end throws through at().
int intWord(const std::vector<float>& words, int i)
{
	int value;
	std::memcpy(&value, &words.at(static_cast<size_t>(i)), sizeof(value));
	return value;
}

}    // namespace

TEST(SweepStretchDeformation, CreateApplyAndRemoveRestoreTheHeight)
{
	auto sweep = sweepOfLines(5, true);
	ASSERT_DOUBLE_EQ(sweep->sizeY(), 80.0);
	auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 40.0, nullptr);
	// The margin is added at both ends: 80 + 2 × 40 = 160 mm, and the scale is the new height over
	// the old, 160 / 80 = 2.
	EXPECT_DOUBLE_EQ(sweep->sizeY(), 160.0);
	EXPECT_DOUBLE_EQ(stretch->scaleY(), 2.0);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->deformation(i).get(), stretch.get()) << i;
	std::vector<double> p;
	stretch->parameters(p);
	EXPECT_EQ(p, (std::vector<double>{0.25, 0.5}));

	// A second stretch replaces the first without adding its margin again.
	auto again = GlSweepStretchDeformation::createAndApply(*sweep, 10.0, nullptr);
	// The margin counts from the original height, 80 + 2 × 10 = 100. Adding it to the stretched
	// height would give 180 and a wrong scale.
	EXPECT_DOUBLE_EQ(sweep->sizeY(), 100.0);
	EXPECT_DOUBLE_EQ(again->scaleY(), 1.25);
	GlSweepStretchDeformation::remove(*sweep);
	EXPECT_DOUBLE_EQ(sweep->sizeY(), 80.0);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_FALSE(sweep->deformation(i)) << i;

	UltrasoundSweep empty;
	EXPECT_THROW(GlSweepStretchDeformation::createAndApply(empty, 40.0, nullptr), std::invalid_argument);
}

TEST(SweepStretchDeformation, ParametersPlaceOneCircleOnEveryFrame)
{
	auto sweep = sweepOfLines(3, true);
	auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 40.0, nullptr);
	int kinds[2] = {0, 0};
	// The counts are captured by reference, so they are declared before the connection and outlive
	// it.
	auto listener = stretch->notifyListeners.connect([&](DeformationEvent e) { ++kinds[e.kind]; });

	// One or three values change nothing and notify nobody.
	const auto before = stretch->frameParameters(sweep->get(1));
	stretch->setParameters({1.0});
	stretch->setParameters({1.0, 2.0, 3.0});
	EXPECT_EQ(stretch->frameParameters(sweep->get(1)), before);
	EXPECT_EQ(kinds[0] + kinds[1], 0);

	// (100, 0): centre at y = 40 − 1000 − 40 = −1000 mm before normalisation.
	stretch->setParameters({100.0, 0.0});
	EXPECT_EQ(kinds[0], 1);
	const Eigen::Vector3d e = sweep->get(1)->descriptor().extent();
	const auto record = stretch->frameParameters(sweep->get(1));
	// A record holds the circle's centre x and y, its squared radius and the strength. Lengths are
	// relative to the frame, so a radius of 1000 mm on a frame 40 mm wide is stored as 25² = 625.
	// The second parameter, 0, still leaves a strength of 0.001.
	EXPECT_FLOAT_EQ(record[0], 0.5f);
	EXPECT_FLOAT_EQ(record[1], float(2.0 * -1000.0 / e.y() - 0.5));
	EXPECT_FLOAT_EQ(record[2], float((1000.0 / e.x()) * (1000.0 / e.x())));
	EXPECT_FLOAT_EQ(record[3], 0.001f);

	// A clone keeps the parameters and the records.
	auto copy = stretch->clone();
	std::vector<double> p;
	static_cast<GlSweepStretchDeformation&>(*copy).parameters(p);
	EXPECT_EQ(p, (std::vector<double>{100.0, 0.0}));
	// The clone is asked with a frame of the original sweep, so its records must stay tied to the
	// same frames.
	EXPECT_EQ(static_cast<GlSweepStretchDeformation&>(*copy).frameParameters(sweep->get(1)), record);
	EXPECT_EQ(copy->dimension(), 2);
	EXPECT_EQ(copy->id(), "GlSweepStretchDeformation");
	EXPECT_EQ(copy->displacement(Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d::Zero());
	// The CPU displacement is zero at this point although the stretch is not an identity: the
	// shader does the pushing, so a zero displacement here must not be taken to mean that nothing
	// is deformed.
	EXPECT_FALSE(copy->isIdentity());
	EXPECT_EQ(stretch->infoBuffer(), nullptr) << "no GL object before the first binding";
}

class SweepStretchDeformationGpu : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(SweepStretchDeformationGpu, BuffersHoldTheInfoWordsAndPerFrameRecords)
{
	for (const bool convex : {true, false})
	{
		SCOPED_TRACE(convex ? "convex" : "linear");
		auto sweep = sweepOfLines(4, convex);
		auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 40.0, nullptr);
		stretch->setParameters({100.0, 0.0});
		GL::Program program({{GL::Program::Stage::Compute, "TestUS/Unused.comp"}}, "", GL::NoCompilation);
		// Without a frame there is nothing to describe, so the call returns 0 and creates no
		// buffer. The program is never compiled and serves only as an argument.
		EXPECT_EQ(stretch->setIncludeArguments(program, nullptr, "deform"), 0);
		EXPECT_EQ(stretch->infoBuffer(), nullptr);
		Talvoren::US::Test::deformationPass(*stretch, *sweep->get(2), {Eigen::Vector3d::Zero()});
		ASSERT_NE(stretch->infoBuffer(), nullptr);
		const auto info = stretch->infoBuffer()->read<float>();
		ASSERT_EQ(info.size(), 8u);
		const Eigen::Vector3d e = sweep->get(-1)->descriptor().extent();
		// The first word is the width-to-height ratio with the scale applied, which the shader
		// rule needs to measure distances in frame widths.
		EXPECT_FLOAT_EQ(word(info, 0), float(e.x() * 2.0 / e.y()));
		EXPECT_FLOAT_EQ(word(info, 1), 2.0f);
		EXPECT_EQ(intWord(info, 2), convex ? 1 : 0);
		if (convex)
		{
			// The fan in units of the image size: apex x = 32 / 64, apex y = -14 / 64, short
			// radius = 16 / 64, and the opening angle in radians.
			EXPECT_FLOAT_EQ(word(info, 3), 0.5f);
			EXPECT_FLOAT_EQ(word(info, 4), float(-14.0 / 64));
			EXPECT_FLOAT_EQ(word(info, 5), 0.25f);
			EXPECT_FLOAT_EQ(word(info, 6), float(30.0 * std::numbers::pi / 180.0));
		}
		else
			for (int w = 2; w <= 6; ++w)
				EXPECT_EQ(word(info, w), 0.0f) << w;
		EXPECT_FLOAT_EQ(word(info, 7), 0.001f);
		const auto records = stretch->perFrameBuffer()->read<float>();
		// Four frames of four floats, in the order of the frame index.
		ASSERT_EQ(records.size() * sizeof(float), 4u * 16u);
		for (int i = 0; i < 4; ++i)
			for (int k = 0; k < 4; ++k)
				EXPECT_EQ(records[size_t(i * 4 + k)], stretch->frameParameters(sweep->get(i))[size_t(k)]);
	}
}

TEST_F(SweepStretchDeformationGpu, DistanceVolumeRecordsMapFrameCoordinatesAndADeletedVolumeLogsOnce)
{
	auto sweep = sweepOfLines(3, false);
	auto volume = std::make_unique<SharedImageSet>();
	ImageDescriptor desc(5126, 16, 16, 16, 1);
	desc.setSpacing(Eigen::Vector3d(5, 10, 5), true);
	volume->add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<float>>(desc)));
	auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 10.0, volume.get());
	Talvoren::US::Test::deformationPass(*stretch, *sweep->get(0), {Eigen::Vector3d::Zero()});
	const auto records = stretch->perFrameBuffer()->read<float>();
	// With a distance volume each record is a 4 × 4 float matrix of 64 bytes instead of a circle
	// of 16.
	ASSERT_EQ(records.size() * sizeof(float), 3u * 64u);
	// The record of frame 1 takes the frame's normalised corner (1, 1) to the
	// texture coordinates of its world position.
	const Eigen::Vector3d e = sweep->get(1)->descriptor().extent();
	// Frame 1 starts after the 16 floats of frame 0, and Eigen maps them column by column.
	// Normalised frame coordinates run from -1 to 1, so (1, 1) stands for half the extent in each
	// direction.
	const Eigen::Map<const Eigen::Matrix4f> M(records.data() + 16);
	const Eigen::Vector4d corner = sweep->matrixToWorld(1) * Eigen::Vector4d(e.x() / 2, e.y() / 2, 0, 1);
	const Eigen::Vector4d expected = volume->get(-1)->worldToTextureMatrix() * corner;
	EXPECT_LT(((M * Eigen::Vector4f(1, 1, 0, 1)).cast<double>() - expected).norm(), 1e-4);

	// The capture must begin before the volume is destroyed, because the destruction itself
	// triggers the message.
	Log::CaptureSink log;
	volume.reset();
	EXPECT_EQ(log.entries(Log::Error, "GlSweepStretchDeformation").size(), 1u);
	EXPECT_TRUE(log.contains(Log::Error, "Input distance volume has been deleted. Deformation will no longer be valid."));
	stretch->setParameters({0.25, 0.5});
	Talvoren::US::Test::deformationPass(*stretch, *sweep->get(0), {Eigen::Vector3d::Zero()});
	// With the volume gone the buffer falls back to circle records of 16 bytes, and the later pass
	// does not repeat the error.
	EXPECT_EQ(stretch->perFrameBuffer()->size(), 3u * 16u);
	EXPECT_EQ(log.entries(Log::Error, "GlSweepStretchDeformation").size(), 1u);
}

// A pass through the plain include, on frames of horizontal lines: inside the
// frame's circle each point is sampled closer to the probe along its beam, by
// strength · (radius − distance) · frame width.
TEST_F(SweepStretchDeformationGpu, PlainIncludeFollowsTheCircleRule)
{
	for (const bool convex : {false, true})
	{
		SCOPED_TRACE(convex ? "convex" : "linear");
		auto sweep = sweepOfLines(3, convex);
		auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 20.0, nullptr);
		const SharedImage* frame = sweep->get(1);
		const Eigen::Vector3d e = frame->descriptor().extent();
		// A circle of 30 mm about a point 10 mm above the frame centre, strength 0.2.
		stretch->setFrameParameters(frame, Eigen::Vector2d(0.0, -10.0), 30.0, 0.2);
		std::vector<Eigen::Vector3d> points;
		for (int y = 0; y < 64; y += 3)
			for (int x = 0; x < 64; x += 5)
				points.emplace_back((x - 31.5) * e.x() / 64, (y - 31.5) * e.y() / 64, 0.0);
		const auto gpu = Talvoren::US::Test::deformationPass(*stretch, *frame, points);
		ASSERT_EQ(gpu.size(), points.size());

		const auto c = stretch->frameParameters(frame);
		const double aspect = e.x() * stretch->scaleY() / e.y();
		// The apex in millimetres from the frame centre. A linear frame has parallel beams, so its
		// value is not used.
		const Eigen::Vector2d apex = convex ? Eigen::Vector2d((0.5 - 0.5) * e.x(), (-14.0 / 64 - 0.5) * e.y()) : Eigen::Vector2d::Zero();
		int pushed = 0;
		for (size_t n = 0; n < points.size(); ++n)
		{
			const Eigen::Vector3d& p = points[n];
			const double x = p.x() / e.x() + 0.5;
			const double y = stretch->scaleY() * p.y() / e.y() - 0.5;
			// Dividing by the aspect turns the y difference into frame widths, the unit of x and
			// of the stored radius, so the circle stays round.
			const double d = Eigen::Vector2d(x - c[0], (y - c[1]) / aspect).norm();
			// At 20 mm from the centre of the 30 mm circle the push is 0.2 × (30 - 20) = 2 mm;
			// beyond the radius the maximum holds it at zero.
			const double push = c[3] * std::max(0.0, std::sqrt(double(c[2])) - d) * e.x();
			const Eigen::Vector2d beam = convex ? Eigen::Vector2d(p.head<2>() - apex).normalized() : Eigen::Vector2d(0, 1);
			const Eigen::Vector3d expected(-push * beam.x(), -push * beam.y(), 0.0);
			EXPECT_LT((gpu[n] - expected).norm(), 1e-3) << p.transpose();
			pushed += push > 0.5;
		}
		// Without this count the comparison could pass on points that all lie outside the circle,
		// where both sides are zero.
		EXPECT_GT(pushed, 10);
	}
}

// Through the distance-volume include: a uniform compression below the skin.
TEST_F(SweepStretchDeformationGpu, DistanceVolumeIncludeCompressesBelowTheSkin)
{
	auto sweep = sweepOfLines(3, false);
	// Skin depth grows with world y: 0 at y = −40, one mm per mm below.
	ImageDescriptor desc(5126, 8, 64, 8, 1);
	desc.setSpacing(Eigen::Vector3d(10, 2, 10), true);
	auto depth = std::make_shared<TypedImage<float>>(desc);
	for (int z = 0; z < 8; ++z)
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 8; ++x)
				depth->pointer()[(size_t(z) * 64 + y) * 8 + x] = float((y - 31.5) * 2 + 40.0);
	// The first voxel centre lies at y = -63 and the last at 63, so the stored depths run from -23
	// to 103.
	SharedImageSet volume;
	volume.add(std::shared_ptr<MemImage>(depth));
	auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 20.0, &volume);
	// The strength is 0.101 where a second parameter of 0 gave 0.001, so the displacements are
	// large enough to compare.
	stretch->setParameters({0.0, 5.0});    // strength 0.101
	const SharedImage* frame = sweep->get(1);
	std::vector<Eigen::Vector3d> points;
	// The first three points, at -55, -50 and -45, lie above the skin and must not move.
	for (double y = -55.0; y <= 55.0; y += 5.0)
		points.emplace_back(3.0, y, 0.0);
	const auto gpu = Talvoren::US::Test::deformationPass(*stretch, *frame, points);
	ASSERT_EQ(gpu.size(), points.size());
	for (size_t n = 0; n < points.size(); ++n)
	{
		const Eigen::Vector3d world = (sweep->matrixToWorld(1) * points[n].homogeneous()).head<3>();
		// The clamp repeats the edge values of the volume for points outside its voxel centres.
		const double skinDepth = std::clamp(world.y() + 40.0, -23.0, 103.0);
		// The shift grows in proportion to the depth: at y = 0 the depth is 40 mm, so the sample
		// moves up by 0.101 × 40 = 4.04 mm.
		const Eigen::Vector3d expected(0.0, -0.101 * std::max(0.0, skinDepth), 0.0);
		EXPECT_LT((gpu[n] - expected).norm(), 2e-3) << points[n].transpose();
	}
}

// The frames own the stretch jointly with whoever else holds it; once the
// sweep is gone it has nothing to describe and binds nothing.
TEST_F(SweepStretchDeformationGpu, AStretchThatOutlivesItsSweepBindsNothing)
{
	auto sweep = sweepOfLines(2, false);
	// Holding the frame on its own keeps it valid after the sweep is destroyed, so the calls below
	// get a live frame whose sweep is gone.
	std::shared_ptr<SharedImage> frame = sweep->getShared(0);
	auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 10.0, nullptr);
	sweep.reset();
	EXPECT_EQ(stretch->sweep(), nullptr);
	GL::Program program({{GL::Program::Stage::Compute, "TestUS/Unused.comp"}}, "", GL::NoCompilation);
	EXPECT_EQ(stretch->setIncludeArguments(program, frame.get(), "deform"), 0);
	EXPECT_EQ(stretch->infoBuffer(), nullptr);
	stretch->setParameters({1.0, 1.0});
	// Setting parameters must still work without a sweep. It makes no record for the frame, so the
	// lookup returns four zeros.
	EXPECT_EQ(stretch->frameParameters(frame.get()), (std::array<float, 4>{}));
}
