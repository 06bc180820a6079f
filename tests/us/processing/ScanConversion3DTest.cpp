/*
 * Checks the 3D scan conversion on the CPU, from the parameters it derives to the voxels it
 * writes. Synthetic volumes with known values go through either a whole run or a single-frame call
 * with a hand-made parameter record, and the results are compared with positions worked out
 * independently from radius and angles. Other tests follow the parameters: how the box and grid
 * are derived, how memory limits coarsen or refuse them, and how metadata, attached geometry and
 * configuration override one another. A forward and inverse round trip ties both directions
 * together through the geometry attached to the output.
 */
#include "tests/us/processing/ScanConversion3DTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/IntensityMask.h"
#include "us/processing/ScanConversion3D.h"
#include "us/sweep/FrameGeometry3D.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

// The conversion's settings are in degrees, while the angles in ConversionParameters are in
// radians.
constexpr double kDeg = std::numbers::pi / 180.0;

// Every test here converts on the CPU: the capability tests see no GPU.
class ScanConversion3DTest : public ::testing::Test
{
protected:
	// Being a member, it is in force for the whole test. A test that needs another report declares
	// its own override in its body.
	GpuSupportOverride noGpu{0, 0, 0};
};

// Runs the conversion and gives its first image to the caller, or null if there is no output. The
// status is checked without aborting, so callers assert on the pointer before using it.
std::unique_ptr<SharedImageSet> scanConversion3DConvert(ScanConversion3D& conversion, int expectedStatus = Algorithm::Success)
{
	conversion.compute();
	EXPECT_EQ(conversion.status(), expectedStatus);
	return conversion.takeOutput().extractFirstImage();
}

// Where a Cartesian point lies in the scanline volume, worked out from its
// radius and angles as the probe sees them; false outside the open ranges.
bool expectedPosition(const ConversionParameters& p, const Eigen::Vector3d& x, Eigen::Vector3d& position)
{
	const Eigen::Vector3i n = p.scanlineDimensions;
	// The quarter turn makes straight down zero: for y = 0 and z = -100 atan2 gives -pi/2, so the
	// angle is 0. Points towards positive y get positive angles.
	const double thetaE = std::atan2(x.z(), x.y()) + std::numbers::pi / 2;
	double r = x.norm();
	// In pyramid mode the lateral angle is measured in the x-z plane about the origin,
	// independently of the elevational one.
	double thetaL = std::atan2(x.z(), x.x()) + std::numbers::pi / 2;
	if (!p.pyramidMode)
	{
		// The lateral fan of this elevational plane turns about its own apex.
		const Eigen::Vector2d apex(-std::sin(thetaE) * p.zdiff, std::cos(thetaE) * p.zdiff);
		// rho is the distance from the apex within the elevational plane. With zdiff = 30.96, a
		// point 60 straight below the origin has rho = 90.96, and as x is 0 that is also its
		// radius.
		const double rho = (Eigen::Vector2d(x.y(), x.z()) - apex).norm();
		r = std::hypot(x.x(), rho);
		thetaL = std::atan2(-rho, x.x()) + std::numbers::pi / 2;
	}
	// Start depth maps to index 0 and end depth to n - 1, and likewise for the angles. With 60
	// samples from 50 to 140, a radius of 95 gives 45 · 59 / 90 = 29.5.
	position = Eigen::Vector3d((r - p.beamStartDepth) * (n.x() - 1) / (p.beamEndDepth - p.beamStartDepth),
	                           (thetaL - p.steeringLateralMin) * (n.y() - 1) / p.steeringLateralSpan,
	                           (thetaE - p.steeringElevationalMin) * (n.z() - 1) / p.steeringElevationalSpan);
	// The comparison is written in the negative so that a NaN counts as outside too. The bounds
	// themselves are outside, so an axis with a single sample has no inside at all.
	for (int a = 0; a < 3; ++a)
		if (!(position[a] > 0.0 && position[a] < n[a] - 1))
			return false;
	return true;
}

TEST_F(ScanConversion3DTest, DefaultGeometryGivesTheBoxOfTheProbe)
{
	auto input = volumeSet({256, 8, 8}, [](int, int, int) { return 1.0; });
	ScanConversion3D conversion(input.get());
	ConversionParameters p = conversion.conversionParameters(*input->get(0));
	// The apex offset follows from the start depth of 50 and half the lateral span: 50 · cos 35°
	// is 40.96, less 10 is 30.96.
	EXPECT_NEAR(p.zdiff, 50.0 * std::cos(35.0 * kDeg) - 10.0, 1e-9);
	EXPECT_NEAR(p.zdiff, 30.96, 0.005);
	// The 90 mm between start and end depth are divided by the 255 gaps between 256 samples, not
	// by the samples.
	EXPECT_NEAR(p.spacing.x(), 90.0 / 255.0, 1e-12);
	EXPECT_NEAR(p.spacing.x(), 0.353, 0.0005);
	// The box is widened to whole voxels, half on each side.
	const double margin = p.dimensions.z() * p.spacing.z() - (-8.19 + 109.04);
	// The lowest point is on the end surface straight below the apex, 30.96 - 140 = -109.04. The
	// top is -10 · cos 35° = -8.19, where -10 is 30.96 - 50 · cos 35°.
	EXPECT_NEAR(p.volumeBox.lowerCorner().z(), -109.04 - margin / 2, 0.01);
	EXPECT_NEAR(p.volumeBox.upperCorner().z(), -8.19 + margin / 2, 0.01);
	EXPECT_NEAR(p.volumeBox.extent().z(), p.dimensions.z() * p.spacing.z(), 1e-9);

	conversion.pyramidMode = true;
	// The record is a copy made for the mode at the time, so it has to be asked for again after
	// the change.
	p = conversion.conversionParameters(*input->get(0));
	const double pyramidMargin = p.dimensions.z() * p.spacing.z() - (140.0 - 33.55);
	// Without the apex offset the box reaches down to the full end depth of 140. The upper bound
	// of 33.55 is 50 · cos² 35°.
	EXPECT_NEAR(p.volumeBox.lowerCorner().z(), -140.0 - pyramidMargin / 2, 0.01);
	EXPECT_NEAR(p.volumeBox.upperCorner().z(), -33.55 + pyramidMargin / 2, 0.01);
}

// The counts are rounded up after the spacing is coarsened: the grid that
// comes out must still fit the limit (it came out 1 to 2 % over), and is not
// coarsened much beyond it either.
TEST_F(ScanConversion3DTest, ACoarsenedGridFitsTheMemoryLimit)
{
	auto input = volumeSet({256, 64, 48}, [](int, int, int) { return 1.0; });
	for (bool inverse : {false})
	{
		ScanConversion3D conversion(input.get());
		conversion.inverse = inverse;
		const ConversionParameters original = conversion.conversionParameters(*input->get(0));
		const ByteSize needed = conversion.estimateNeededMemory(original);
		// The limits below are whole megabytes, so a small frame would leave no room for the
		// shares to differ.
		ASSERT_GT(needed.numBytes(), 3u << 20) << "a frame of several megabytes, to be coarsened";
		for (double share : {0.5, 0.37, 0.21, 0.13, 0.09})
		{
			SCOPED_TRACE(fmt::format("inverse {}, {} of the frame", inverse, share));
			// The shift turns bytes into megabytes and rounds down: 0.37 of a 10 MB frame gives a
			// limit of 3 MB. The lower bound of 1 avoids a limit of 0, which is refused outright.
			const int limitMB = std::max(1, static_cast<int>(static_cast<double>(needed.numBytes()) * share) >> 20);
			conversion.memoryLimitMB = limitMB;
			// The call changes the record in place, so each share starts from the original one.
			ConversionParameters p = original;
			// The memory said to be available is far above the limit, so the limit alone decides.
			ASSERT_TRUE(conversion.limitMemoryConversionParameters(needed, ByteSize::fromMB(100000), p));
			const ByteSize taken = conversion.estimateNeededMemory(p);
			EXPECT_LE(taken.numBytes(), ByteSize::fromMB(static_cast<uint64_t>(limitMB)).numBytes());
			// The lower bound catches a grid made much coarser than the limit asks for.
			EXPECT_GT(static_cast<double>(taken.numBytes()), 0.8 * static_cast<double>(ByteSize::fromMB(static_cast<uint64_t>(limitMB)).numBytes()));
		}
	}
}

TEST_F(ScanConversion3DTest, MemoryLimitsRefuseOrCoarsen)
{
	auto input = volumeSet({64, 8, 8}, [](int, int, int) { return 1.0; });
	ScanConversion3D conversion(input.get());
	const ConversionParameters original = conversion.conversionParameters(*input->get(0));
	const ByteSize available = ByteSize::fromMB(1000);

	// The default limit of 256 MB: a frame 8 times that gets twice the spacing.
	ConversionParameters p = original;
	ASSERT_TRUE(conversion.limitMemoryConversionParameters(ByteSize::fromMB(2048), available, p));
	// Memory grows with the cube of the resolution: 2048 / 256 = 8, and the cube root of 8 is 2.
	EXPECT_NEAR(p.spacing.x(), 2.0 * original.spacing.x(), 1e-9);
	// The box stays as it was. The counts are derived anew from its extent and the coarser
	// spacing, rounded up so that the voxels still cover it.
	for (int a = 0; a < 3; ++a)
		EXPECT_EQ(p.dimensions[a], static_cast<int>(std::ceil(original.volumeBox.extent()[a] / p.spacing[a])));
	// A limit above what is there is refused; so is a limit of 0 MB.
	p = original;
	// The request of 1 MB would fit. It is the default limit of 256 MB, being more than the 100 MB
	// available, that leads to the refusal.
	EXPECT_FALSE(conversion.limitMemoryConversionParameters(ByteSize::fromMB(1), ByteSize::fromMB(100), p));
	conversion.memoryLimitMB = 0;
	EXPECT_FALSE(conversion.limitMemoryConversionParameters(ByteSize::fromMB(1), available, p));
	// An explicit limit of 0 still refuses when maxMemory is set as well.
	conversion.maxMemory = true;
	EXPECT_FALSE(conversion.limitMemoryConversionParameters(ByteSize::fromMB(1), available, p));
	EXPECT_EQ(scanConversion3DConvert(conversion, Algorithm::OutOfMemoryHost), nullptr);

	// `maxMemory` alone: the limit is what is available.
	conversion.memoryLimitMB = std::nullopt;
	p = original;
	ASSERT_TRUE(conversion.limitMemoryConversionParameters(ByteSize::fromMB(27000), available, p));
	// 27000 MB needed against 1000 MB available is a factor of 27, so the spacing grows by its
	// cube root, 3.
	EXPECT_NEAR(p.spacing.x(), 3.0 * original.spacing.x(), 1e-9);

	// A forced grid is never coarsened: it fits or is refused.
	for (bool forceSpacing : {false, true})
	{
		ScanConversion3D forced(input.get());
		if (forceSpacing)
			forced.outputSpacing = Eigen::Vector3d(1.0, 1.0, 1.0);
		else
			forced.outputDimensions = Eigen::Vector3i(10, 10, 10);
		p = original;
		// For a forced grid the available 1000 MB count and not the default limit of 256 MB: 2000
		// MB are refused, 900 MB are accepted, and the record is left as it was.
		EXPECT_FALSE(forced.limitMemoryConversionParameters(ByteSize::fromMB(2000), available, p));
		EXPECT_TRUE(forced.limitMemoryConversionParameters(ByteSize::fromMB(900), available, p));
		EXPECT_EQ(p.spacing, original.spacing);
		EXPECT_EQ(p.dimensions, original.dimensions);
	}
}

TEST_F(ScanConversion3DTest, AvailableMemoryIsNinetyPercentOfTheReport)
{
	// This override takes the place of the fixture's empty report for the rest of the test: 1000
	// MB reported, 900 MB expected.
	GpuSupportOverride gpu(4, 5, 1000ull << 20);
	auto input = volumeSet({8, 8, 8}, [](int, int, int) { return 1.0; });
	ScanConversion3D conversion(input.get());
	EXPECT_EQ(conversion.getAvailableMemory(true), ByteSize::fromMB(900));
	// The host's memory depends on the machine that runs the test, so no exact value can be
	// expected.
	EXPECT_GT(conversion.getAvailableMemory(false).numBytes(), 0u);
}

// One ramp direction in one probe mode. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct RampCase
{
	const char* name;
	int axis;    // 0 samples, 1 lateral beams, 2 elevational beams
	bool pyramid;
};

class ScanConversion3DRampTest
    : public ScanConversion3DTest
    , public ::testing::WithParamInterface<RampCase>
{
};

// A ramp along one scanline axis predicts every inside voxel from its
// centre's radius and angles alone.
TEST_P(ScanConversion3DRampTest, InsideVoxelsHoldThePredictedValue)
{
	const RampCase c = GetParam();
	const Eigen::Vector3i dims(60, 40, 30);
	// The last index along the ramp gets 250, which fits a byte. With 60 samples the step is 250 /
	// 59, about 4.24 grey levels.
	const double step = 250.0 / (dims[c.axis] - 1);
	auto input = volumeSet(dims, [&](int x, int y, int z) { return Eigen::Vector3d(x, y, z)[c.axis] * step; });
	ScanConversion3D conversion(input.get());
	conversion.pyramidMode = c.pyramid;
	conversion.outputSpacing = Eigen::Vector3d(2.0, 2.0, 2.0);
	auto output = scanConversion3DConvert(conversion);
	ASSERT_NE(output, nullptr);
	// The run does not hand out its record, but asking again with unchanged settings gives the
	// grid it used. The check of the dimensions below confirms this.
	const ConversionParameters p = conversion.conversionParameters(*input->get(0));
	const MemImage& out = *output->mem(0);
	ASSERT_EQ(out.dimensions(), p.dimensions);
	int inside = 0;
	for (int k = 0; k < p.dimensions.z(); ++k)
		for (int j = 0; j < p.dimensions.y(); ++j)
			for (int i = 0; i < p.dimensions.x(); ++i)
			{
				// The conversion is judged at voxel centres, half a spacing in from the lower
				// corner of the voxel.
				const Eigen::Vector3d centre = p.volumeBox.lowerCorner() + (Eigen::Vector3d(i, j, k) + Eigen::Vector3d::Constant(0.5)).cwiseProduct(p.spacing);
				Eigen::Vector3d position;
				const double actual = out.valueAsDouble(i, j, k);
				if (!expectedPosition(p, centre, position))
				{
					// An assertion that aborts stops at the first wrong voxel instead of reporting
					// thousands.
					ASSERT_EQ(actual, 0.0) << i << " " << j << " " << k;
					continue;
				}
				++inside;
				// An inside value below 1 is expected as 1, because 0 is kept for voxels outside
				// the fan. The tolerance of 1 allows for the stored ramp being whole numbers.
				ASSERT_NEAR(actual, std::max(1.0, std::trunc(position[c.axis] * step)), 1.0) << i << " " << j << " " << k;
			}
	// Without this the test would also pass if no voxel were found inside.
	EXPECT_GT(inside, 1000);
}

INSTANTIATE_TEST_SUITE_P(Axes, ScanConversion3DRampTest,
                         ::testing::Values(RampCase{"SamplesConvex", 0, false}, RampCase{"LateralConvex", 1, false},
                                           RampCase{"ElevationalConvex", 2, false}, RampCase{"SamplesPyramid", 0, true},
                                           RampCase{"LateralPyramid", 1, true}, RampCase{"ElevationalPyramid", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One voxel centred on the probe axis at depth `depth`.
ConversionParameters axisVoxel(double depth)
{
	ConversionParameters p;
	// The box is one unit wide around (0, 0, -depth), so the centre of its single voxel has radius
	// depth and both angles zero.
	p.volumeBox = Geometry::AlignedBox(Eigen::Vector3d(-0.5, -0.5, -depth - 0.5), Eigen::Vector3d(0.5, 0.5, -depth + 0.5));
	p.spacing = Eigen::Vector3d::Ones();
	p.dimensions = Eigen::Vector3i::Ones();
	// Eleven samples from 10 to 20 make the sample position simply depth - 10. Three beams each
	// way put the axis exactly on the middle one.
	p.scanlineDimensions = Eigen::Vector3i(11, 3, 3);
	p.steeringLateralMin = p.steeringElevationalMin = -35.0 * kDeg;
	p.steeringLateralSpan = p.steeringElevationalSpan = 70.0 * kDeg;
	p.beamStartDepth = 10.0;
	p.beamEndDepth = 20.0;
	p.pyramidMode = true;
	p.interpolationMode = 0;
	return p;
}

TEST_F(ScanConversion3DTest, SamplingEdgeCases)
{
	// Sample s holds 10 · s, so the value read tells which sample was used.
	auto input = volumeSet({11, 3, 3}, [](int x, int, int) { return 10.0 * x; });
	ScanConversion3D conversion(input.get());
	const MemImage& lines = *input->mem(0);
	// Calls the frame conversion directly and without a mask, so the hand-made record is used as
	// it is and no limits or checks come in between.
	auto at = [&](ConversionParameters p) { return conversion.convertFrameCPUForward(lines, nullptr, p)->valueAsDouble(0, 0, 0); };

	// Nearest rounds half away from zero: s = 2.5 reads sample 3, s = 1.5 sample 2.
	EXPECT_EQ(at(axisVoxel(12.5)), 30.0);
	// A position of 1.5 goes to 2 under round-half-to-even as well. The 2.5 above is the case that
	// tells the two rules apart, since it would then go to 2.
	EXPECT_EQ(at(axisVoxel(11.5)), 20.0);
	// Exactly on the first or last sample lies outside the open range.
	EXPECT_EQ(at(axisVoxel(10.0)), 0.0);
	EXPECT_EQ(at(axisVoxel(20.0)), 0.0);
	// One sample short of the end is inside again: position 9 reads 90.
	EXPECT_EQ(at(axisVoxel(19.0)), 90.0);
	// Pyramid mode ignores zdiff.
	ConversionParameters shifted = axisVoxel(12.5);
	// In convex mode this offset would move the apex up and make the radius 19.5 instead of 12.5,
	// so an unchanged result shows that it is not used.
	shifted.zdiff = 7.0;
	EXPECT_EQ(at(shifted), 30.0);

	// An inside value of 0 is stored as 1, unless the mask rejects it.
	auto zeros = volumeSet({11, 3, 3}, [](int, int, int) { return 0.0; });
	ConversionParameters p = axisVoxel(12.5);
	p.ensureInsideAboveZero = true;
	for (int mode : {0, 1})
	{
		// Both interpolation modes must lift the zero to 1, and both must let the mask win.
		p.interpolationMode = mode;
		EXPECT_EQ(conversion.convertFrameCPUForward(*zeros->mem(0), nullptr, p)->valueAsDouble(0, 0, 0), 1.0);
		// The rejected voxel stays 0, so the raising to 1 must not apply to what the mask has
		// turned away.
		const IntensityMask rejectZero(UByte, 0.0);
		EXPECT_EQ(conversion.convertFrameCPUForward(*zeros->mem(0), &rejectZero, p)->valueAsDouble(0, 0, 0), 0.0);
	}
}

TEST_F(ScanConversion3DTest, SingleBeamOrSampleGivesAnEmptyFrame)
{
	// With one sample on an axis n - 1 is 0, so no position is both above 0 and below n - 1. The
	// run still succeeds and gives a frame of zeros.
	for (const Eigen::Vector3i& dims : {Eigen::Vector3i(1, 20, 20), Eigen::Vector3i(40, 1, 20), Eigen::Vector3i(40, 20, 1)})
	{
		auto input = volumeSet(dims, [](int, int, int) { return 100.0; });
		ScanConversion3D forward(input.get());
		forward.outputDimensions = Eigen::Vector3i(16, 16, 16);
		auto cartesian = scanConversion3DConvert(forward);
		ASSERT_NE(cartesian, nullptr);
		const MemImage& out = *cartesian->mem(0);
		const auto* bytes = static_cast<const uint8_t*>(out.data());
		EXPECT_TRUE(std::all_of(bytes, bytes + out.descriptor().numberOfValues(), [](uint8_t v) { return v == 0; }));

		// The same holds the other way round: the input is full, but a scanline grid with a single
		// count on one axis is left at zero.
		auto full = volumeSet({16, 16, 16}, [](int, int, int) { return 100.0; });
		ScanConversion3D back(full.get());
		back.inverse = true;
		back.outputDimensions = dims;
		auto scanlines = scanConversion3DConvert(back);
		ASSERT_NE(scanlines, nullptr);
		const MemImage& lines = *scanlines->mem(0);
		const auto* lineBytes = static_cast<const uint8_t*>(lines.data());
		EXPECT_TRUE(std::all_of(lineBytes, lineBytes + lines.descriptor().numberOfValues(), [](uint8_t v) { return v == 0; }));
	}
}

TEST_F(ScanConversion3DTest, ConvexWithoutOffsetMatchesPyramidInRadiusAndElevation)
{
	// The lateral axis is left out on purpose. The convex mode measures that angle against the
	// distance in the y-z plane and the pyramid mode against z alone, so the two differ even
	// without an offset.
	for (int axis : {0, 2})
	{
		auto input = volumeSet({50, 30, 30}, [&](int x, int, int z) { return 4.0 * (axis == 0 ? x : z); });
		ScanConversion3D conversion(input.get());
		ConversionParameters pyramid = conversion.conversionParameters(*input->get(0));
		pyramid.pyramidMode = true;
		// With no offset the apex falls on the origin, and the convex radius, built from x and the
		// distance in the y-z plane, equals the plain distance.
		pyramid.zdiff = 0.0;
		pyramid.spacing.setConstant(3.0);
		// The spacing was set by hand, so the counts must be brought in line with it.
		pyramid.dimensions = (pyramid.volumeBox.extent() / 3.0).array().ceil().cast<int>();
		ConversionParameters convex = pyramid;
		convex.pyramidMode = false;
		auto a = conversion.convertFrameCPUForward(*input->mem(0), nullptr, pyramid);
		auto b = conversion.convertFrameCPUForward(*input->mem(0), nullptr, convex);
		// Only the lateral range test differs (measured in the elevational plane).
		int compared = 0;
		for (int k = 0; k < pyramid.dimensions.z(); ++k)
			for (int j = 0; j < pyramid.dimensions.y(); ++j)
				for (int i = 0; i < pyramid.dimensions.x(); ++i)
					if (a->valueAsDouble(i, j, k) != 0.0 && b->valueAsDouble(i, j, k) != 0.0)
					{
						ASSERT_NEAR(a->valueAsDouble(i, j, k), b->valueAsDouble(i, j, k), 1.0);
						++compared;
					}
		// Zeros are skipped above as outside in one of the modes, so the test needs proof that
		// enough voxels were left to compare.
		EXPECT_GT(compared, 100);
	}
}

TEST_F(ScanConversion3DTest, ConstructionRejectsNullAndChecksTheGrid)
{
	EXPECT_THROW(ScanConversion3D(nullptr), std::invalid_argument);

	auto input = volumeSet({32, 16, 16}, [](int, int, int) { return 50.0; });
	// The first spacing is positive but would need about 1e11 voxels along a side of some 100 mm,
	// more than an int can hold. The others are zero, negative and not a number.
	for (const Eigen::Vector3d& spacing : {Eigen::Vector3d(1e-9, 1e-9, 1e-9), Eigen::Vector3d(0.0, 1.0, 1.0), Eigen::Vector3d(-1.0, 1.0, 1.0),
	                                      Eigen::Vector3d(std::nan(""), 1.0, 1.0)})
	{
		Log::CaptureSink log(Log::Error);
		ScanConversion3D conversion(input.get());
		conversion.outputSpacing = spacing;
		EXPECT_EQ(scanConversion3DConvert(conversion, Algorithm::Error), nullptr);
		// One message for each bad spacing; the sink is new in each round.
		EXPECT_EQ(log.count(Log::Error), 1u) << spacing.transpose();
	}
}

TEST_F(ScanConversion3DTest, EmptyInputAndFailedRunsHandOutNothing)
{
	SharedImageSet empty;
	// The sink stays in place for the rest of the test and serves both the empty input and the
	// later refusal.
	Log::CaptureSink log(Log::Warning);
	ScanConversion3D conversion(&empty);
	EXPECT_EQ(scanConversion3DConvert(conversion, Algorithm::IncompleteInput), nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "Input was empty"));

	// A good run, then one refused for memory: the earlier result is gone.
	auto input = volumeSet({32, 16, 16}, [](int, int, int) { return 50.0; });
	ScanConversion3D twice(input.get());
	// The output of this run is deliberately not taken, so that the refused run would hand it out
	// if it were kept.
	twice.compute();
	ASSERT_EQ(twice.status(), Algorithm::Success);
	// The grid has 2 to the power of 50 voxels, a petabyte at one byte each, so the run must be
	// refused before anything is allocated.
	twice.outputDimensions = Eigen::Vector3i(1 << 20, 1 << 20, 1 << 10);
	EXPECT_EQ(scanConversion3DConvert(twice, Algorithm::OutOfMemoryHost), nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "Insufficient system memory"));
}

TEST_F(ScanConversion3DTest, WholeOutputMustFitNotOnlyOneFrame)
{
	// Frames of 8 MB forced onto the grid, with 9 MB of GPU memory: one fits, three do not.
	GpuSupportOverride gpu(2, 1, 10ull << 20);
	auto input = volumeSet({8, 8, 8}, [](int, int, int) { return 50.0; }, 3);
	ScanConversion3D conversion(input.get());
	conversion.outputDimensions = Eigen::Vector3i(256, 256, 128);
	ConversionParameters p = conversion.conversionParameters(*input->get(0));
	// The estimate is made from the record of one frame, 8 MB against 9 MB available, so this
	// check passes without regard to the number of volumes.
	EXPECT_TRUE(conversion.limitMemoryConversionParameters(conversion.estimateNeededMemory(p), conversion.getAvailableMemory(true), p));
	// On the CPU the system's memory counts; a set of 3 x 1 TB frames cannot fit anywhere.
	conversion.outputDimensions = Eigen::Vector3i(1 << 14, 1 << 13, 1 << 13);
	EXPECT_EQ(scanConversion3DConvert(conversion, Algorithm::OutOfMemoryHost), nullptr);
}

TEST_F(ScanConversion3DTest, InverseCountsFromTheRecordWithoutDimensions)
{
	auto input = volumeSet({20, 20, 20}, [](int, int, int) { return 50.0; });
	ScanConversion3D conversion(input.get());
	conversion.inverse = true;
	ConversionParameters p = conversion.conversionParameters(*input->get(0));
	// The 90 mm of depth at steps of 0.2 make 450 gaps, hence 451 samples. The beams fall back to
	// 48 in both directions.
	EXPECT_EQ(p.scanlineDimensions, Eigen::Vector3i(static_cast<int>(std::ceil(90.0 / 0.2)) + 1, 48, 48));
	// For the inverse direction the spacing is a length along the beam and two angles in radians.
	conversion.outputSpacing = Eigen::Vector3d(1.0, 10.0 * kDeg, 7.0 * kDeg);
	p = conversion.conversionParameters(*input->get(0));
	// Gaps plus one on each axis: 90 / 1 + 1 = 91, 70 / 10 + 1 = 8 and 70 / 7 + 1 = 11.
	EXPECT_EQ(p.scanlineDimensions, Eigen::Vector3i(91, 8, 11));
}

TEST_F(ScanConversion3DTest, GeometryFromComponentMetadataAndConfiguration)
{
	auto input = volumeSet({30, 20, 10}, [](int, int, int) { return 50.0; });
	// A "MetaData" block with the span counted from the start depth in force.
	Properties* metadata = input->properties().subProperties("MetaData", true);
	metadata->setParam("beamAxialSpan", 60.0);
	metadata->setParam("beamLateralMin", -20.0);
	metadata->setParam("zLateralSpan", 50.0);
	metadata->setParam("pyramidMode", true);
	{
		ScanConversion3D conversion(input.get());
		EXPECT_EQ(conversion.beamStartDepth.value(), 50.0);
		// No start depth is in the block yet, so the span of 60 is added to the default start of
		// 50.
		EXPECT_EQ(conversion.beamEndDepth.value(), 110.0);
		EXPECT_EQ(conversion.steeringLateralMin.value(), -20.0);
		EXPECT_EQ(conversion.steeringElevationalSpan.value(), 50.0);
		EXPECT_TRUE(conversion.pyramidMode.value());
		metadata->setParam("beamAxialMin", 30.0);
		// The metadata is read during construction, so the added start depth needs a new
		// conversion. The same span now ends at 30 + 60 = 90.
		ScanConversion3D withStart(input.get());
		EXPECT_EQ(withStart.beamEndDepth.value(), 90.0);
	}
	// A component wins over the block; without its convex part the steering stays at the defaults.
	auto& geometry = input->components().getOrCreate<FrameGeometry3D>();
	geometry.beamStartDepth = 20.0;
	geometry.beamEndDepth = 80.0;
	{
		ScanConversion3D conversion(input.get());
		EXPECT_EQ(conversion.beamStartDepth.value(), 20.0);
		EXPECT_EQ(conversion.steeringLateralMin.value(), -35.0);
		// The block still says pyramid and a lateral minimum of -20, yet neither is taken: once a
		// component is there the block is ignored, even for values the component lacks.
		EXPECT_FALSE(conversion.pyramidMode.value());
		EXPECT_FALSE(conversion.outputDimensions.value());
	}
	// With the convex part and the scanline counts filled in, steering, mode and output dimensions
	// come from the component as well.
	geometry.convex.emplace();
	geometry.convex->steeringLateralSpan = 40.0;
	geometry.convex->pyramidMode = true;
	geometry.scanlineDimensions.emplace();
	geometry.scanlineDimensions->numSamples = 100;
	geometry.scanlineDimensions->numBeamsLateral = 30;
	geometry.scanlineDimensions->numBeamsElevational = 20;
	ScanConversion3D conversion(input.get());
	EXPECT_EQ(conversion.steeringLateralSpan.value(), 40.0);
	EXPECT_TRUE(conversion.pyramidMode.value());
	EXPECT_EQ(conversion.outputDimensions.value(), Eigen::Vector3i(100, 30, 20));

	// configure: registered keys, then vendor keys at the top level, then the older key.
	Properties p;
	p.setParam("beamStartDepth", 40.0);
	p.setParam("beamAxialSpan", 25.0);
	p.setParam("zAxialMin", 3.0);
	p.setParam("outputDimensions", Eigen::Vector3i(5, 6, 7));
	p.setParam("outputDimension", Eigen::Vector3i(8, 9, 10));
	conversion.configure(&p);
	// The span in the configuration is counted from the start depth set in the same call: 40 + 25
	// = 65.
	EXPECT_EQ(conversion.beamEndDepth.value(), 65.0);
	EXPECT_EQ(conversion.zAxialMin.value(), 3.0);
	// Both spellings are present with different values, and the older key, read last, wins.
	EXPECT_EQ(conversion.outputDimensions.value(), Eigen::Vector3i(8, 9, 10));
	Properties written;
	conversion.configuration(&written);
	// The older key and the vendor key are accepted on input but not written back. Their effect is
	// kept in the registered settings.
	EXPECT_FALSE(written.hasParam("outputDimension"));
	EXPECT_FALSE(written.hasParam("beamAxialSpan"));
	// A null configuration has to be tolerated; the test passes if the call returns.
	conversion.configure(nullptr);
}

TEST_F(ScanConversion3DTest, LabelMapsUseNearestAndTimestampsAreCopied)
{
	auto labels = volumeSet({30, 20, 10}, [](int x, int, int) { return x < 15 ? 1.0 : 2.0; }, 2);
	// Modality has to be set before the conversion is constructed, because the constructor picks
	// the defaults checked below from it.
	labels->setModality(Data::Label);
	labels->setTimestamp(3.5, 0);
	labels->setTimestamp(7.25, 1);
	ScanConversion3D conversion(labels.get());
	EXPECT_EQ(conversion.interpolationMode.value(), Nearest);
	// In a label map 0 is a value of its own, and raising it to 1 would turn it into another
	// label.
	EXPECT_FALSE(conversion.ensureInsideAboveZero.value());
	conversion.outputSpacing = Eigen::Vector3d(3.0, 3.0, 3.0);
	auto output = scanConversion3DConvert(conversion);
	ASSERT_NE(output, nullptr);
	EXPECT_EQ(output->modality(), Data::Label);
	EXPECT_EQ(output->timestamps(), (std::vector<double>{3.5, 7.25}));
	const MemImage& out = *output->mem(0);
	const auto* bytes = static_cast<const uint8_t*>(out.data());
	// No value other than the labels 1 and 2 and the 0 outside may appear.
	EXPECT_TRUE(std::all_of(bytes, bytes + out.descriptor().numberOfValues(), [](uint8_t v) { return v <= 2; }));
	// A label map comes out without a mask, whereas the ordinary volume below gets one.
	EXPECT_EQ(output->mask(0), nullptr);

	auto plain = volumeSet({30, 20, 10}, [](int, int, int) { return 5.0; });
	ScanConversion3D noStamps(plain.get());
	noStamps.outputSpacing = Eigen::Vector3d(3.0, 3.0, 3.0);
	auto untimed = scanConversion3DConvert(noStamps);
	ASSERT_NE(untimed, nullptr);
	EXPECT_FALSE(untimed->hasTimestamps());
	EXPECT_NE(untimed->mask(0), nullptr);
}

TEST_F(ScanConversion3DTest, ForwardThenInverseRebuildsBoxAndScanlines)
{
	const Eigen::Vector3i dims(80, 40, 30);
	// A linear function is reproduced by linear interpolation, so what remains at the end is
	// mostly rounding. Its largest value, 20 + 79 + 78 + 43.5 = 220.5, fits a byte.
	auto input = volumeSet(dims, [](int x, int y, int z) { return 20.0 + x + 2.0 * y + 1.5 * z; });
	ScanConversion3D forward(input.get());
	forward.outputSpacing = Eigen::Vector3d(0.8, 0.8, 0.8);
	auto cartesian = scanConversion3DConvert(forward);
	ASSERT_NE(cartesian, nullptr);
	// Kept as the reference for the box and grid that the inverse conversion has to find again.
	const ConversionParameters there = forward.conversionParameters(*input->get(0));
	EXPECT_TRUE(cartesian->properties().param<bool>("topDown", false));
	const auto* geometry = cartesian->components().get<FrameGeometry3D>();
	ASSERT_NE(geometry, nullptr);
	ASSERT_TRUE(geometry->scanlineDimensions.has_value());
	EXPECT_EQ(geometry->scanlineDimensions->numSamples.value(), dims.x());
	ASSERT_TRUE(geometry->convex.has_value());

	ScanConversion3D inverse(cartesian.get());
	inverse.inverse = true;
	// The counts come from the geometry attached to the Cartesian volume; nothing was set by hand.
	EXPECT_EQ(inverse.outputDimensions.value(), dims);
	auto back = scanConversion3DConvert(inverse);
	ASSERT_NE(back, nullptr);
	const ConversionParameters p = inverse.conversionParameters(*cartesian->get(0));
	// The box must come back the same up to rounding, as any shift would move all the samples.
	EXPECT_TRUE(p.volumeBox.lowerCorner().isApprox(there.volumeBox.lowerCorner(), 1e-12));
	EXPECT_TRUE(p.volumeBox.upperCorner().isApprox(there.volumeBox.upperCorner(), 1e-12));
	EXPECT_EQ(p.dimensions, there.dimensions);
	// The scanline counts describe how a Cartesian volume was made, so they are dropped once the
	// data is back in the scanline layout.
	EXPECT_FALSE(back->components().get<FrameGeometry3D>()->scanlineDimensions.has_value());

	const MemImage& original = *input->mem(0);
	const MemImage& rebuilt = *back->mem(0);
	int compared = 0;
	double worst = 0.0;
	// Two samples are left out at every border, where interpolation mixes in Cartesian voxels that
	// are 0 because they lie outside the fan. That leaves 76 · 36 · 26 = 71136 samples.
	for (int e = 2; e < dims.z() - 2; ++e)
		for (int l = 2; l < dims.y() - 2; ++l)
			for (int s = 2; s < dims.x() - 2; ++s)
			{
				worst = std::max(worst, std::abs(rebuilt.valueAsDouble(s, l, e) - original.valueAsDouble(s, l, e)));
				++compared;
			}
	EXPECT_GT(compared, 50000);
	// Three grey levels cover two interpolations and two conversions to whole bytes.
	EXPECT_LE(worst, 3.0);
}

TEST_F(ScanConversion3DTest, FactoryTakesOneByteVolume)
{
	auto input = volumeSet({8, 8, 8}, [](int, int, int) { return 1.0; });
	DataList one{input.get()};
	// Without the second argument the call just answers whether the data fits; with it, an
	// algorithm is created as well.
	EXPECT_TRUE(ScanConversion3D::createCompatible(one));
	Algorithm* created = nullptr;
	ASSERT_TRUE(ScanConversion3D::createCompatible(one, &created));
	// The created object belongs to the caller, so it is put into a unique_ptr before anything
	// else is checked.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<ScanConversion3D*>(created), nullptr);
	EXPECT_FALSE(ScanConversion3D::createCompatible(DataList{input.get(), input.get()}));

	auto floats = std::make_unique<SharedImageSet>();
	// The right size and modality but float voxels, so the type alone is the reason for the
	// refusal.
	floats->add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(Float, Eigen::Vector3i(8, 8, 8), 1))));
	floats->setModality(Data::Ultrasound);
	EXPECT_FALSE(ScanConversion3D::createCompatible(DataList{floats.get()}));
	// A depth of 1 makes it an image rather than a volume.
	auto images = volumeSet({8, 8, 1}, [](int, int, int) { return 1.0; });
	EXPECT_FALSE(ScanConversion3D::createCompatible(DataList{images.get()}));
}

}    // namespace
