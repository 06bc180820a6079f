/*
 * Compounds synthetic sweeps on the GPU and checks the downloaded voxels against the known
 * function field(), a chosen background value, the distance maps and the results of other modes.
 * Settings come first, then compute(), then status() and takeOutput(), after which the volume is
 * downloaded into a flat array. The voxel loops turn an array index into a world position through
 * the volume's matrix, so a check depends on where a voxel lies and not on which box was chosen.
 * Voxels close to a border are mostly left unchecked. The sweeps belong to the tests and are
 * declared before the algorithm that refers to them, so they outlive it.
 */
#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/Mask.h"
#include "sdk/gl/GlImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/ReconstructionFixtures.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace Talvoren::US {
namespace {

using Test::field;
using Test::makeFieldSweep;
using Test::tiltedPath;

// The tilt and step go both into tiltedPath and into glSweepCompoundingModesForEachVoxel; a sweep
// built with other values would have its voxels sorted wrongly into covered and outside.
constexpr double kGlSweepCompoundingModesTilt = 25.0;
constexpr double kGlSweepCompoundingModesStep = 0.5;
// With the first frame at 0 the last one lies at (40 - 1) * 0.5 = 19.5 mm along the stack.
constexpr int kGlSweepCompoundingModesFrames = 40;

class GlSweepCompoundingModesTest : public Talvoren::Test::GlTest
{
protected:
	// As a member it is built after the GlTest base and destroyed before it, so it lives through
	// the whole test body.
	Talvoren::Test::PluginShaderSources m_sources;
};

struct Compounded
{
	// Null if the compounding handed out no image; callers assert on it before they touch the
	// voxels.
	std::unique_ptr<SharedImageSet> volume;
	// The first image's data with x running fastest, then y, then slices, the order in which the
	// voxel loops count their index.
	std::vector<unsigned char> voxels;
};

// The background of 7 set here is the value the tests look for outside the frames, and the spacing
// of 0.5 mm is what their voxel counts are based on.
Compounded compound(UltrasoundSweep& sweep, GlSweepCompounding::Mode mode, GlSweepCompounding::BoundingBoxMode box)
{
	GlSweepCompounding algorithm(sweep);
	algorithm.setMode(mode);
	algorithm.setBoundingBoxMode(box);
	algorithm.setSpacing(0.5);
	algorithm.setBackgroundIntensity(7.0);
	algorithm.setVerbose(false);
	algorithm.compute();
	// EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
	// a function that returns one. A failed run therefore goes on to the null check below.
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	Compounded result;
	result.volume = algorithm.takeOutput().extractFirstImage();
	if (result.volume)
		result.voxels = result.volume->get(0)->gl()->download();
	return result;
}

// Every voxel's world position and whether it lies well inside the frames'
// stack (away from the first and last frame and from the frame edges), or
// clearly outside it.
template <typename Visit>
void glSweepCompoundingModesForEachVoxel(const SharedImageSet& volume, Visit visit)
{
	// Holds only for sweeps made of kGlSweepCompoundingModesFrames frames along tiltedPath with
	// the constants above, since the limits below are computed from them and not read from the
	// volume.
	const ImageDescriptor& desc = volume.img(0)->descriptor();
	const Eigen::Matrix4d pose = volume.matrix(0);
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(kGlSweepCompoundingModesTilt * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
	// The volume's matrix refers to the middle of the image. With 64 voxels along an axis half is
	// 31.5, so voxel 0 lies 31.5 spacings before the middle and voxel 63 as far behind it.
	const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	// The x spacing is used for all three axes, so the voxels must be cubes.
	const double s = desc.spacing().x();
	size_t index = 0;
	for (int k = 0; k < desc.slices(); ++k)
		for (int j = 0; j < desc.height(); ++j)
			for (int i = 0; i < desc.width(); ++i, ++index)
			{
				const Eigen::Vector3d world = (pose * ((Eigen::Vector3d(i, j, k) - half) * s).homogeneous()).head<3>();
				// The transpose of a rotation is its inverse. It undoes the tilt, so that the
				// frames lie in planes of constant local z and simple limits per axis are enough.
				const Eigen::Vector3d local = turn.transpose() * world;
				const double last = (kGlSweepCompoundingModesFrames - 1) * kGlSweepCompoundingModesStep;
				const bool covered = local.z() > 1.0 && local.z() < last - 1.0 && std::abs(local.x()) < 14.5 && std::abs(local.y()) < 14.5;
				const bool outside = local.z() < -2.0 || local.z() > last + 2.0 || std::abs(local.x()) > 17.5 || std::abs(local.y()) > 17.5;
				visit(index, world, covered, outside);
			}
}

// A background set through the interface that 8-bit voxels cannot hold was
// clamped by the GPU without a word: it is clamped as before, and said so.
TEST_F(GlSweepCompoundingModesTest, ABackgroundBeyondTheVolumesValuesIsClampedAndSaidSo)
{
	auto sweep = makeFieldSweep(kGlSweepCompoundingModesFrames, tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep));
	struct Case
	{
		double background;
		int stored;
		const char* warning;    // empty: none
	};
	const Case cases[] = {
	    {300.0, 255, "The background intensity 300 lies outside the volume's values (0 to 255); 255 is used instead."},
	    {-20.0, 0, "The background intensity -20 lies outside the volume's values (0 to 255); 0 is used instead."},
	    {255.0, 255, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.background);
		// A new sink for each case, so that a warning from the case before cannot satisfy or spoil
		// this one.
		Log::CaptureSink capture;
		GlSweepCompounding algorithm(*sweep);
		algorithm.setMode(GlSweepCompounding::GPU_BACKWARD);
		algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
		algorithm.setSpacing(1.0);
		algorithm.setBackgroundIntensity(c.background);
		algorithm.setVerbose(false);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto volume = algorithm.takeOutput().extractFirstImage();
		ASSERT_TRUE(volume);
		const std::vector<unsigned char> voxels = volume->get(0)->gl()->download();
		int outside = 0, wrong = 0;
		// Only voxels outside the frames show the background, so these alone tell which value was
		// stored for it.
		glSweepCompoundingModesForEachVoxel(*volume, [&](size_t index, const Eigen::Vector3d&, bool, bool isOutside) {
			if (!isOutside)
				return;
			++outside;
			wrong += voxels[index] != c.stored;
		});
		// Without a minimum count a volume with no outside voxels would pass the next check with
		// nothing compared.
		EXPECT_GT(outside, 1000);
		EXPECT_EQ(wrong, 0);
		// An empty text has the terminating zero as its first character, which selects the branch
		// that demands no such warning. The value 255 is the last one that fits and must stay
		// silent.
		if (*c.warning)
			EXPECT_TRUE(capture.contains(Log::Warning, c.warning));
		else
			EXPECT_FALSE(capture.contains(Log::Warning, "background intensity"));
	}
}

TEST_F(GlSweepCompoundingModesTest, EveryModeReproducesTheKnownVolumeAndTheModesAgree)
{
	auto sweep = makeFieldSweep(kGlSweepCompoundingModesFrames, tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep));
	// Largest allowed difference from field() for a single covered voxel, in grey values; it
	// bounds the worst voxel and not the mean.
	const std::map<GlSweepCompounding::Mode, double> tolerance = {
	    {GlSweepCompounding::GPU, 2.0}, {GlSweepCompounding::GPU_NEAREST, 3.0}, {GlSweepCompounding::GPU_BACKWARD, 2.0}};
	std::map<GlSweepCompounding::Mode, Compounded> results;
	for (const auto& [mode, allowed] : tolerance)
	{
		SCOPED_TRACE(mode);
		Compounded c = compound(*sweep, mode, GlSweepCompounding::WORLD_COORDINATES);
		ASSERT_TRUE(c.volume);
		int covered = 0, outside = 0, wrong = 0, background = 0;
		double worst = 0.0;
		// A structured binding cannot be captured by a lambda before C++20, hence the plain copy.
		const double allowedError = allowed;
		glSweepCompoundingModesForEachVoxel(*c.volume, [&](size_t index, const Eigen::Vector3d& world, bool isCovered, bool isOutside) {
			const int value = c.voxels[index];
			if (isCovered)
			{
				++covered;
				const double error = std::abs(value - field(world));
				worst = std::max(worst, error);
				if (error > allowedError)
					++wrong;
			}
			else if (isOutside)
			{
				++outside;
				// Counts the voxels that are not background; 7 must match the intensity set in
				// compound().
				if (value != 7)
					++background;
			}
		});
		EXPECT_GT(covered, 50000);
		EXPECT_GT(outside, 10000);
		EXPECT_EQ(wrong, 0) << "largest error " << worst;
		EXPECT_EQ(background, 0) << "voxels outside the sweep that are not background";
		// The volumes are kept past the loop for the comparison between modes. c is empty after
		// the move, so nothing may read it below this line.
		results[mode] = std::move(c);
	}

	// The boxes may be stacked differently: compare at the backward voxels'
	// world positions, in the direct volume's nearest voxel.
	const auto& direct = results[GlSweepCompounding::GPU];
	const auto& backward = results[GlSweepCompounding::GPU_BACKWARD];
	const ImageDescriptor& directDesc = direct.volume->img(0)->descriptor();
	const Eigen::Matrix4d toDirect = direct.volume->matrix(0).inverse();
	const Eigen::Vector3d directHalf = 0.5 * (directDesc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	double sum = 0.0;
	int count = 0;
	glSweepCompoundingModesForEachVoxel(*backward.volume, [&](size_t index, const Eigen::Vector3d& world, bool isCovered, bool) {
		if (!isCovered)
			return;
		// The inverse of the step in the voxel loop: world to the direct volume's millimetres,
		// then to a fractional index. A point in the middle of a 64 voxel axis gives 0 / 0.5 +
		// 31.5 = 31.5, which rounds to voxel 32.
		const Eigen::Vector3d voxel = (toDirect * world.homogeneous()).head<3>() / directDesc.spacing().x() + directHalf;
		const Eigen::Vector3i v = voxel.array().round().cast<int>();
		// The two boxes need not cover the same space, so the nearest voxel may not exist; without
		// this test the index below could leave the array.
		if ((v.array() < 0).any() || (v.array() >= directDesc.dimensions().array()).any())
			return;
		// Widened before multiplying, so that the product is not computed in int. The order
		// matches the download: slice, then row, then column.
		const size_t at = (static_cast<size_t>(v.z()) * directDesc.height() + v.y()) * directDesc.width() + v.x();
		sum += std::abs(int(direct.voxels[at]) - int(backward.voxels[index]));
		++count;
	});
	// Fatal, because the mean below divides by count.
	ASSERT_GT(count, 0);
	EXPECT_LT(sum / count, 2.0) << "mean difference between backward and direct reconstruction";
}

// Frames tilted by 25 degrees fill a box along the world axes badly: about 37 x 32 x 31 mm are
// needed for a stack of 32 x 32 x 19.5 mm, nearly twice its volume. Boxes that turn with the
// frames must save that space.
TEST_F(GlSweepCompoundingModesTest, TightBoxesHoldFewerVoxelsThanTheWorldBox)
{
	auto sweep = makeFieldSweep(kGlSweepCompoundingModesFrames, tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep));
	std::map<GlSweepCompounding::BoundingBoxMode, long long> voxels;
	for (auto box : {GlSweepCompounding::WORLD_COORDINATES, GlSweepCompounding::HEURISTIC, GlSweepCompounding::MINIMAL_FIT})
	{
		SCOPED_TRACE(box);
		Compounded c = compound(*sweep, GlSweepCompounding::GPU, box);
		ASSERT_TRUE(c.volume);
		voxels[box] = static_cast<long long>(c.voxels.size());
	}
	EXPECT_LT(voxels[GlSweepCompounding::HEURISTIC], voxels[GlSweepCompounding::WORLD_COORDINATES]);
	EXPECT_LE(voxels[GlSweepCompounding::MINIMAL_FIT], voxels[GlSweepCompounding::HEURISTIC]);
	// 32 x 32 x 19.5 mm of frames at 0.5 mm need at least 64 x 64 x 40 voxels.
	EXPECT_LE(voxels[GlSweepCompounding::MINIMAL_FIT], 66LL * 66 * 42);
}

TEST_F(GlSweepCompoundingModesTest, BlendingLendsFanMasksAndSoftensOnlyNearTheBorder)
{
	auto sweep = makeFieldSweep(kGlSweepCompoundingModesFrames, tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep));
	// The reference without blending, made with the same mode, spacing and box as the first pass
	// of the loop, so that voxels can be compared index by index.
	Compounded plain = compound(*sweep, GlSweepCompounding::GPU, GlSweepCompounding::WORLD_COORDINATES);
	ASSERT_TRUE(plain.volume);

	for (auto mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_BACKWARD})
	{
		SCOPED_TRACE(mode);
		GlSweepCompounding algorithm(*sweep);
		algorithm.setMode(mode);
		algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
		algorithm.setSpacing(0.5);
		algorithm.setBackgroundIntensity(7.0);
		algorithm.setVerbose(false);
		algorithm.setMaximumBlendingDistance(3.0);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		// The sweep had no masks before, so any mask found here was set by compute() and not taken
		// off again.
		for (int i = 0; i < sweep->size(); ++i)
			ASSERT_FALSE(sweep->mask(i)) << "the lent fan mask stayed on frame " << i;
		ASSERT_EQ(algorithm.distanceMaps().size(), 1u);
		const GlImage& distances = *algorithm.distanceMaps().back();
		EXPECT_EQ(distances.pixelType(), 5126u);
		// One float per voxel of the volume, in the same order, so that one index serves the map
		// and the voxels.
		std::vector<float> d(static_cast<size_t>(distances.dimensions().prod()));
		distances.download(d.data());

		auto blended = algorithm.takeOutput().extractFirstImage();
		ASSERT_TRUE(blended);
		const std::vector<unsigned char> voxels = blended->get(0)->gl()->download();
		// The plain volume was made in direct mode, so the comparison byte by byte applies to that
		// mode alone. The backward pass ends after the checks on masks, map and output.
		if (mode != GlSweepCompounding::GPU)
			continue;
		ASSERT_EQ(voxels.size(), plain.voxels.size());
		int outsideZero = 0, outsideCount = 0, deepSame = 0, deepCount = 0;
		glSweepCompoundingModesForEachVoxel(*blended, [&](size_t index, const Eigen::Vector3d&, bool covered, bool outside) {
			if (outside)
			{
				++outsideCount;
				outsideZero += d[index] == 0.f;
				EXPECT_EQ(voxels[index], 7);
			}
			// The blending distance of 3 mm plus one voxel of 0.5 mm, so that voxels right at the
			// limit are not held to exact equality.
			if (covered && d[index] > 3.5f)
			{
				++deepCount;
				deepSame += voxels[index] == plain.voxels[index];
			}
		});
		EXPECT_EQ(outsideZero, outsideCount) << "the distance map is 0 where no frame reached";
		EXPECT_GT(deepCount, 10000);
		EXPECT_EQ(deepSame, deepCount) << "voxels farther than the blending distance from the border are kept";
	}
}

TEST_F(GlSweepCompoundingModesTest, OwnMasksStayAndFailedBlendingHandsOutNothing)
{
	auto sweep = makeFieldSweep(kGlSweepCompoundingModesFrames, tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep));
	ImageDescriptor desc(5121, 64, 64, 1, 1);
	auto maskImage = std::make_shared<TypedImage<uint8_t>>(desc);
	std::fill(maskImage->begin(), maskImage->end(), uint8_t(1));
	// One mask object is shared by all frames, which lets the end of the test check for the very
	// same pointer and not just an equal mask.
	auto own = std::make_shared<ExplicitMask>(maskImage);
	for (int i = 0; i < sweep->size(); ++i)
		sweep->setMask(own, i);

	// A source that cannot compile takes the place of the blending shader, which makes the run
	// fail although the sweep and settings are valid.
	GL::ShaderSources::add("TalvorenLib/GL/GlSweepCompoundingDistanceBlending.frag", "#version 450 core\nthis does not compile\n");
	struct Restore
	{
		// The replacement lies in a registry outside this test, so it has to go on any way out of
		// the scope or later tests would get the broken shader. Declared before the algorithm,
		// restore is destroyed after it.
		~Restore() { GL::ShaderSources::remove("TalvorenLib/GL/GlSweepCompoundingDistanceBlending.frag"); }
	} restore;
	GlSweepCompounding algorithm(*sweep);
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.setVerbose(false);
	algorithm.setMaximumBlendingDistance(2.0);
	Log::CaptureSink capture;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
	EXPECT_TRUE(capture.contains(Log::Error, "Init error: "));
	// Even after a failure the sweep must carry the masks it came with, neither removed nor
	// exchanged.
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), own);
}

TEST_F(GlSweepCompoundingModesTest, EverySweepOfABlendedCompoundingGetsItsFanMaskBackOff)
{
	auto first = makeFieldSweep(20, tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep));
	// Shifted by 20 frames, so the second sweep goes on where the first ends: its frame 0 is step
	// 20 of the path, 10 mm along the stack. Together they follow the path of one sweep of 40
	// frames.
	auto second = makeFieldSweep(20, [](int i) { return tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep)(i + 20); });
	GlSweepCompounding algorithm(std::vector<UltrasoundSweep*>{first.get(), second.get()});
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.setVerbose(false);
	algorithm.setMaximumBlendingDistance(2.0);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	// Both sweeps go into a single volume, yet the masks of both have to be cleared.
	EXPECT_EQ(algorithm.takeOutput().size(), 1);
	for (const auto* sweep : {first.get(), second.get()})
		for (int i = 0; i < sweep->size(); ++i)
			EXPECT_FALSE(sweep->mask(i));
}

TEST_F(GlSweepCompoundingModesTest, EachSweepKeepsToItsOwnFanWhenCompoundedTogether)
{
	// Two parallel sweeps 40 mm apart in y; the second one's fan is only the
	// middle 16 mm of its frames, the first one's the whole frame.
	auto translation = [](double y, double z) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = Eigen::Vector3d(0, y, z);
		return m;
	};
	auto first = makeFieldSweep(20, [&](int i) { return translation(0, i); });
	// With 32 mm of height the first sweep spans y from -16 to 16 and this one from 24 to 56, so
	// no voxel is reached by both and each region shows one sweep's mask alone.
	auto second = makeFieldSweep(20, [&](int i) { return translation(40, i); });
	auto narrow = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	// In pixels: the fan is centred on 31.5, the middle of columns 0 to 63, and 32 columns wide,
	// so it runs from 15.5 to 47.5, or -8 to 8 mm. It starts at the upper edge of row 0 and covers
	// all 64 rows.
	narrow->setOffset(Eigen::Vector2d(31.5, -0.5));
	narrow->setWidth(32);
	narrow->setDepth(64);
	second->setFrameGeometry(std::move(narrow));
	for (UltrasoundSweep* sweep : {first.get(), second.get()})
	{
		// Built from the sweep's geometry at this moment, so the narrow geometry must already have
		// been set above.
		auto mask = std::make_shared<FanMask>(sweep->frameGeometry());
		for (int i = 0; i < sweep->size(); ++i)
			sweep->setMask(mask, i);
	}
	GlSweepCompounding algorithm(std::vector<UltrasoundSweep*>{first.get(), second.get()});
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.setBackgroundIntensity(7.0);
	algorithm.setVerbose(false);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto volume = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	const ImageDescriptor& desc = volume->img(0)->descriptor();
	const std::vector<unsigned char> voxels = volume->get(0)->gl()->download();
	const Eigen::Matrix4d pose = volume->matrix(0);
	const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	int firstOuter = 0, firstWrong = 0, secondOuter = 0, secondWrong = 0, secondInner = 0, secondInnerWrong = 0;
	size_t index = 0;
	for (int k = 0; k < desc.slices(); ++k)
		for (int j = 0; j < desc.height(); ++j)
			for (int i = 0; i < desc.width(); ++i, ++index)
			{
				// The factor 0.5 repeats the spacing set on the algorithm; the two have to change
				// together.
				const Eigen::Vector3d w = (pose * ((Eigen::Vector3d(i, j, k) - half) * 0.5).homogeneous()).head<3>();
				if (w.z() < 1 || w.z() > 18)
					continue;
				const int value = voxels[index];
				const double x = std::abs(w.x());
				// Beyond 10 mm the narrow fan has ended at 8 mm while the whole frame reaches to
				// 16, so the same range of x must show field() in the first sweep and background
				// in the second.
				if (std::abs(w.y()) < 14 && x > 10 && x < 15)
				{
					++firstOuter;
					firstWrong += std::abs(value - field(w)) > 2.0;
				}
				if (std::abs(w.y() - 40) < 14 && x > 10 && x < 15)
				{
					++secondOuter;
					secondWrong += value != 7;
				}
				// Inside the narrow fan with 2 mm to spare, which shows that the second sweep was
				// compounded at all and not masked away entirely.
				if (std::abs(w.y() - 40) < 14 && x < 6)
				{
					++secondInner;
					secondInnerWrong += std::abs(value - field(w)) > 2.0;
				}
			}
	EXPECT_GT(firstOuter, 1000);
	EXPECT_EQ(firstWrong, 0) << "the first sweep's whole frames count";
	EXPECT_GT(secondOuter, 1000);
	EXPECT_EQ(secondWrong, 0) << "outside the second sweep's narrow fan stays background";
	EXPECT_GT(secondInner, 1000);
	EXPECT_EQ(secondInnerWrong, 0);
}


TEST_F(GlSweepCompoundingModesTest, BlendingMeasuresEachSweepInItsOwnFan)
{
	// The first sweep's fan is only the middle 16 mm of its frames, the
	// second one's the whole frame: where only the second sweep reaches, the
	// distance to the border is that of its own fan, never the zero the first
	// sweep's fan would give.
	auto translation = [](double y, double z) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = Eigen::Vector3d(0, y, z);
		return m;
	};
	auto first = makeFieldSweep(20, [&](int i) { return translation(0, i); });
	auto second = makeFieldSweep(20, [&](int i) { return translation(40, i); });
	auto narrow = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	narrow->setOffset(Eigen::Vector2d(31.5, -0.5));
	narrow->setWidth(32);
	narrow->setDepth(64);
	// No masks are set in this test, so the fan can reach the distance map only through the
	// sweep's frame geometry.
	first->setFrameGeometry(std::move(narrow));
	GlSweepCompounding algorithm(std::vector<UltrasoundSweep*>{first.get(), second.get()});
	algorithm.setBoundingBoxMode(GlSweepCompounding::WORLD_COORDINATES);
	algorithm.setSpacing(0.5);
	algorithm.setVerbose(false);
	algorithm.setMaximumBlendingDistance(2.0);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	ASSERT_EQ(algorithm.distanceMaps().size(), 1u);
	const GlImage& distances = *algorithm.distanceMaps().back();
	std::vector<float> d(static_cast<size_t>(distances.dimensions().prod()));
	distances.download(d.data());
	auto volume = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);
	const ImageDescriptor& desc = volume->img(0)->descriptor();
	const Eigen::Matrix4d pose = volume->matrix(0);
	const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	int checked = 0, wrong = 0, firstOutside = 0, firstOutsideReached = 0;
	size_t index = 0;
	for (int k = 0; k < desc.slices(); ++k)
		for (int j = 0; j < desc.height(); ++j)
			for (int i = 0; i < desc.width(); ++i, ++index)
			{
				const Eigen::Vector3d w = (pose * ((Eigen::Vector3d(i, j, k) - half) * 0.5).homogeneous()).head<3>();
				if (w.z() < 1 || w.z() > 18)
					continue;
				const double x = std::abs(w.x());
				// More than 9 mm from the middle lies outside a fan that ends at 8 mm, so
				// measuring with the first sweep's fan would give 0 here.
				if (std::abs(w.y() - 40) < 14 && x > 9 && x < 14)
				{
					++checked;
					// Distance to the nearer edge of a 32 x 32 mm frame: x = 10 and y = 43 give
					// min(6, 13) = 6. The first and last frame do not count as a border, and
					// values go up to 7, so the map is not cut off at the blending distance of 2.
					const double expected = std::min(16.0 - x, 16.0 - std::abs(w.y() - 40));
					wrong += std::abs(d[index] - expected) > 0.6;
				}
				if (std::abs(w.y()) < 14 && x > 10 && x < 15)
				{
					++firstOutside;
					firstOutsideReached += d[index] > 0.f;
				}
			}
	EXPECT_GT(checked, 1000);
	EXPECT_EQ(wrong, 0);
	EXPECT_GT(firstOutside, 1000);
	EXPECT_EQ(firstOutsideReached, 0) << "outside the first sweep's narrow fan nothing was reached";
}

TEST_F(GlSweepCompoundingModesTest, RecordingsAtDifferentDepthsCompoundTogetherInEveryMode)
{
	// Two recordings one after the other along z, the second 20 mm deep
	// instead of 32: frames of two sizes in one compounding.
	auto translationZ = [](double z) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(2, 3) = z;
		return m;
	};
	auto deep = makeFieldSweep(20, [&](int i) { return translationZ(0.5 * i); });
	// 40 rows of 0.5 mm make the 20 mm depth. The frames run from z = 12 to 21.5, behind the deep
	// recording, which ends at 9.5, so the two never overlap.
	auto shallow = makeFieldSweep(20, [&](int i) { return translationZ(12.0 + 0.5 * i); }, 64, 0.5, 40);
	for (const auto mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST, GlSweepCompounding::GPU_BACKWARD})
	{
		SCOPED_TRACE(mode);
		const auto compounded = US::Test::compoundInWorldBox({deep.get(), shallow.get()}, mode);
		ASSERT_TRUE(compounded.volume);
		const double tolerance = mode == GlSweepCompounding::GPU_NEAREST ? 2.6 : 1.6;
		int inDeep = 0, inShallow = 0, wrong = 0;
		compounded.forEachVoxel([&](size_t index, const Eigen::Vector3d& world) {
			if (std::abs(world.x()) > 14.0)
				return;
			const bool deepCovered = world.z() > 1.0 && world.z() < 8.5 && std::abs(world.y()) < 14.0;
			// The shallow frames reach 10 mm to each side in y, so the limit is 8 here and 14 for
			// the deep ones, 2 mm inside the edge in both.
			const bool shallowCovered = world.z() > 13.0 && world.z() < 20.5 && std::abs(world.y()) < 8.0;
			if (!deepCovered && !shallowCovered)
				return;
			// The two z ranges are disjoint, so a voxel that gets here belongs to exactly one
			// recording.
			++(deepCovered ? inDeep : inShallow);
			wrong += std::abs(compounded.voxels[index] - field(world)) > tolerance;
		});
		EXPECT_GT(inDeep, 20000);
		EXPECT_GT(inShallow, 15000);
		EXPECT_EQ(wrong, 0);
	}
}

// The backward pass fills a voxel from the frames within half the thickness
// of it; no voxel of the frames' box lies farther than a diagonal from a
// frame's plane. So any thickness beyond the sweep's size fills what one of
// its size fills, down to the byte, however large (the grid it runs on is
// single precision), and warns of nothing: the volume is the one asked for.
TEST_F(GlSweepCompoundingModesTest, AFrameThicknessBeyondTheSweepFillsWhatAThicknessOfTheSweepsSizeFills)
{
	auto sweep = makeFieldSweep(kGlSweepCompoundingModesFrames, tiltedPath(kGlSweepCompoundingModesTilt, kGlSweepCompoundingModesStep));
	auto compoundAt = [&](double thickness, Log::CaptureSink& log) {
		GlSweepCompounding algorithm(*sweep);
		algorithm.setMode(GlSweepCompounding::GPU_BACKWARD);
		algorithm.setSpacing(0.5);
		algorithm.setBackgroundIntensity(7.0);
		algorithm.setVerbose(false);
		algorithm.setFrameThickness(thickness);
		// Cleared after the setters, so that only what compute() logs is judged, and nothing is
		// left over from the thickness before.
		log.clear();
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		auto volume = algorithm.takeOutput().extractFirstImage();
		return volume ? volume->get(0)->gl()->download() : std::vector<unsigned char>();
	};
	Log::CaptureSink log(Log::Warning);
	// Half of 150 is 75 mm, more than the diagonal of about 58 mm of even the box along the world
	// axes, so all frames are in reach of any voxel.
	const std::vector<unsigned char> reference = compoundAt(150.0, log);
	EXPECT_TRUE(log.entries().empty());
	const auto filled = std::count_if(reference.begin(), reference.end(), [](unsigned char v) { return v != 7; });
	// Guards the comparisons below: a reference that is empty or holds only background would
	// otherwise equal an equally empty result.
	EXPECT_GT(filled, static_cast<long>(reference.size() / 3));
	// The values probe single precision, whose largest number is about 3.4e38: the square of 1e20
	// no longer fits, 3e38 fits but its double does not, and infinity is not finite to begin with.
	for (const double thickness : {1e4, 1e10, 1e20, 3e38, std::numeric_limits<double>::infinity()})
	{
		SCOPED_TRACE(thickness);
		const std::vector<unsigned char> voxels = compoundAt(thickness, log);
		EXPECT_TRUE(voxels == reference) << "the volume differs from that of a 150 mm thickness";
		// The volume is the one asked for: nothing to warn of.
		EXPECT_TRUE(log.entries().empty());
	}
}

}    // namespace
}    // namespace Talvoren::US
