/*
 * Runs the OpenCL ray tracer on layered volumes and compares its echoes with values worked out by
 * hand. A volume is turned into a label map, a gradient and a tissue table; rays are placed in a
 * model, the tracer follows them level by level, and the scanlines are downloaded. Boundary
 * strength follows from the impedances, and depth from the travel time at an assumed 1540 m/s.
 * Later tests run the same tracer inside the whole simulation, for one frame and for a sweep. The
 * kernel sources come from a resource repository, which some tests take away to provoke a failure.
 */
#include "tests/us/simulation/HybridSimulationFixture.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Spline.h"
#include "sdk/lib/OwningDataList.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/simulation/ClRayModel.h"
#include "us/simulation/ClRayTracing.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

using Talvoren::Test::layeredVolume;

namespace {

constexpr double voxelSize = 0.5;
// At 0.5 mm a voxel the volume is 4 mm wide, which bounds where rays may start.
constexpr int across = 8;    // voxels in x and z

/// Uniform [0, 1) values from a seeded hash, 32 texels a side.
std::unique_ptr<MemImage> scatterTexture(unsigned seed)
{
	auto image = MemImage::create(ImageDescriptor(Float, 32, 32, 32, 1));
	auto* v = static_cast<float*>(image->data());
	// The added 1 keeps seed 0 from starting at state 0, which the shifts and xors below would
	// never leave.
	std::uint32_t state = seed * 2654435761u + 1u;
	for (size_t i = 0; i < 32 * 32 * 32; ++i)
	{
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		// Dropping 8 bits leaves 24, which a float holds exactly, so the largest value is 1 -
		// 2^-24 and 1 itself is never reached.
		v[i] = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
	}
	return image;
}

struct Frame
{
	int lines = 0;
	int samples = 0;
	std::vector<float> values;
	float at(int sample, int line) const { return values[static_cast<size_t>(sample) * lines + line]; }
	/// Samples of one line that hold an echo.
	std::vector<int> echoes(int line) const
	{
		std::vector<int> found;
		for (int s = 0; s < samples; ++s)
			if (at(s, line) != 0.0f)
				found.push_back(s);
		return found;
	}
};

// By default speckle, attenuation and convolution are off, so only boundaries leave an echo, each
// in a single sample. 512 samples over 100 mm make 0.195 mm per sample.
struct TraceSetup
{
	int lines = 4;
	int raysPerLine = 1;
	int samples = 512;
	double depth = 100.0;
	int multReflection = 0;
	float attenuationScale = 0.0f;
	float signalFreq = 2.0f;
	unsigned convolutionRuns = 0;
	bool speckle = false;
};

class ClRayTracingTest : public Talvoren::Test::HybridSimulationTest
{
protected:
	/// Traces straight down the middle of the volume, one line per x column.
	Frame trace(SharedImageSet& volume, TraceSetup setup, std::map<Medium, SimulationMedium>* tissues = nullptr,
	            std::vector<std::uint32_t>* launches = nullptr)
	{
		UltrasoundSimulationHybrid simulation(&volume, nullptr);
		EXPECT_TRUE(simulation.computeGradient());
		// A copy, so that clearing the speckle below does not touch the caller's table.
		std::map<Medium, SimulationMedium> table = tissues ? *tissues : simulation.tissues();
		if (!setup.speckle)
			for (auto& entry : table)
				entry.second.simulation = SimulationParameters(0.0f, 0.0f, 0.0f);

		const unsigned rays = static_cast<unsigned>(setup.lines * setup.raysPerLine);
		// The tree needs one level more than the number of extra reflections, since the direct
		// path takes the first.
		ClRayModel model(rays, static_cast<unsigned>(setup.multReflection + 1), setup.lines, static_cast<unsigned>(setup.samples), setup.depth,
		                 1540.0, &environment());
		for (unsigned r = 0; r < rays; ++r)
		{
			// Consecutive rays share a line. The lines start in the middle of equal strips: with 4
			// lines x is 0.5, 1.5, 2.5 and 3.5 mm. The rays of one line are set 0.01 mm apart in
			// z.
			const int line = static_cast<int>(r) / setup.raysPerLine;
			const float start[3] = {static_cast<float>((line + 0.5) * voxelSize * across / setup.lines), 0.0f,
			                        static_cast<float>(across * voxelSize / 2 + 0.01 * (r % setup.raysPerLine))};
			const float direction[3] = {0.0f, 1.0f, 0.0f};
			const float state[4] = {1.0f, 0.0f, 0.0f, 1.0f};
			model.setRay(r, static_cast<unsigned>(line), start, direction, state);
		}
		model.elevationDirection[0] = 0.0f;
		model.elevationDirection[1] = 0.0f;
		model.elevationDirection[2] = 1.0f;

		ClImage tissueImage(*simulation.labelMap()->mem(-1), ClImage::ImageObject, ClImage::ReadOnly, &environment());
		ClImage gradientImage(*simulation.gradientVolume()->mem(), ClImage::ImageObject, ClImage::ReadOnly, &environment());
		ClImage scatter0(*scatterTexture(1), ClImage::ImageObject, ClImage::ReadOnly, &environment());
		ClImage scatter1(*scatterTexture(2), ClImage::ImageObject, ClImage::ReadOnly, &environment());

		// The tracer is given pointers to the model and the table, so both must stay alive until
		// the download. Volumes and parameters have to be set before run.
		ClRayTracing tracer(&model, &table);
		tracer.setImages(&tissueImage, &gradientImage, &scatter0, &scatter1);
		tracer.setParameters(1e-9f, setup.signalFreq, 4.0f, 1.0f, 2.0f, 2.0f, 6.0f, 3.0f, setup.attenuationScale, 40.0f, 6.0f, 1.0f,
		                     setup.convolutionRuns);
		EXPECT_TRUE(tracer.run(model.maxDepth));
		if (launches)
			*launches = tracer.launchedNodeCounts();
		// Filled with -1, a value no echo has, so a sample the download left out would show up in
		// echoes().
		Frame frame{setup.lines, setup.samples, std::vector<float>(static_cast<size_t>(setup.lines * setup.samples), -1.0f)};
		EXPECT_TRUE(tracer.download(frame.values.data()));
		return frame;
	}

};

}    // namespace

// Each level doubles the nodes, so 5 rays with 3 levels need 5 * 2² = 20 places, enough for the
// deepest level. Each root owns a block of 4, and the nodes that descend from it have their places
// there.
TEST(RayTreeBuffer, SizesTheTreeForItsDeepestLevelAndWritesRootsAtTheirBlocks)
{
	RayTreeBuffer tree(5, 3, 5, 128, 100.0, 1540.0);
	EXPECT_EQ(tree.capacity, 20u);
	EXPECT_EQ(tree.currentNodeCount, 5u);
	EXPECT_EQ(tree.currentLevel, 1u);
	EXPECT_EQ(tree.lineIndices, std::vector<std::uint32_t>(20, 0u));
	EXPECT_EQ(tree.states, std::vector<float>(80, 0.0f));
	tree.setDepth(3);
	EXPECT_EQ(tree.currentNodeCount, 20u);

	const float start[3] = {1, 2, 3}, direction[3] = {0, 1, 0}, state[4] = {1, 0, 0, 1};
	// Ray 2 lands at node 2 * 4 = 8, which is why the arrays below are read at 8, times 3 for
	// vectors and times 4 for states.
	tree.setRay(2, 7, start, direction, state);
	EXPECT_EQ(tree.lineIndices[8], 7u);
	EXPECT_EQ(tree.startPoints[8 * 3 + 2], 3.0f);
	EXPECT_EQ(tree.directions[8 * 3 + 1], 1.0f);
	EXPECT_EQ(tree.states[8 * 4 + 3], 1.0f);
	// With 5 rays the last valid index is 4.
	EXPECT_THROW(tree.setRay(5, 0, start, direction, state), std::out_of_range);

	// A tree past 32-bit node counts is refused before anything is allocated.
	EXPECT_EQ(RayTreeBuffer::capacityFor(1u << 20, 16), 0u);
	EXPECT_THROW(RayTreeBuffer(1u << 20, 16, 1, 1, 1.0, 1540.0), std::length_error);
}

// The axial window is 8 wavelengths, cut to an integer. Bone at 3600 m/s and 2 MHz has 1.8 mm, so
// 8 * 1.8 = 14.4 gives 14. The lateral window grows with the level instead, because deeper levels
// have longer paths.
TEST_F(ClRayTracingTest, DefinesSizeTheConvolutionWindowsFromTheFastestTissueAndTheLongestPath)
{
	auto volume = layeredVolume({{Water, 4.0}});
	UltrasoundSimulationHybrid simulation(volume.get(), nullptr);
	std::map<Medium, SimulationMedium> tissues = simulation.tissues();
	ClRayModel model(1280, 1, 128, 512, 100.0, 1540.0, &environment());
	ClRayTracing tracer(&model, &tissues);
	ASSERT_NE(tracer.program(), nullptr);
	tracer.setParameters(1e-6f, 2.0f, 4.0f, 1.0f, 2.0f, 2.0f, 6.0f, 3.0f, 0.1f, 40.0f, 6.0f, 1.0f, 2);
	EXPECT_EQ(tracer.defines(1), "#define CONVOLUTION\n#define AXIAL_BUFFER_SIZE_X 14\n#define LATERAL_BUFFER_SIZE_Y 32\n");
	EXPECT_EQ(tracer.defines(2), "#define CONVOLUTION\n#define AXIAL_BUFFER_SIZE_X 14\n#define LATERAL_BUFFER_SIZE_Y 178\n");

	// Media past 17 are neither traced nor counted for the fastest speed.
	tissues[static_cast<Medium>(18)] = SimulationMedium{AcousticTissueParameters(static_cast<Medium>(18), "Fast", 9000.0f, 1.0f, 0.0f), {}};
	// Without parallel runs the convolution switch disappears, but the window sizes are still
	// defined.
	tracer.convolutionParallelRuns = 0;
	EXPECT_EQ(tracer.defines(1), "#define AXIAL_BUFFER_SIZE_X 14\n#define LATERAL_BUFFER_SIZE_Y 32\n");

	// Only slower media: the 1540 m/s floor (8 x 0.77 texels).
	std::map<Medium, SimulationMedium> water{{Water, *simulation.tissueProperties(Water)}};
	ClRayTracing slow(&model, &water);
	slow.setParameters(1e-6f, 2.0f, 4.0f, 1.0f, 2.0f, 2.0f, 6.0f, 3.0f, 0.1f, 40.0f, 6.0f, 1.0f, 0);
	EXPECT_EQ(slow.defines(1), "#define AXIAL_BUFFER_SIZE_X 6\n#define LATERAL_BUFFER_SIZE_Y 32\n");
}

// A ray splits into a reflected and a transmitted one, so 4 rays launch 4, 8 and 16 nodes on three
// levels. The number of convolution runs must not change these counts.
TEST_F(ClRayTracingTest, LaunchesOneLevelPerReflectionOrderWithEveryNodeGettingWorkItems)
{
	auto volume = layeredVolume({{Water, 20.0}, {Bone, 20.0}});
	struct Case
	{
		int multReflection;
		unsigned runs;
		std::vector<std::uint32_t> launches;
	};
	for (const Case& c : {Case{0, 2, {4}}, Case{2, 2, {4, 8, 16}}, Case{2, 0, {4, 8, 16}}})
	{
		SCOPED_TRACE(testing::Message() << "multReflection " << c.multReflection << ", runs " << c.runs);
		TraceSetup setup;
		setup.multReflection = c.multReflection;
		setup.convolutionRuns = c.runs;
		setup.samples = 128;
		std::vector<std::uint32_t> launches;
		// The boundary alone gives about 0.372 on each of the 4 lines, 1.49 in all, which is above
		// the bound of 0.3 * 4 = 1.2.
		const Frame frame = trace(*volume, setup, nullptr, &launches);
		EXPECT_EQ(launches, c.launches);
		// The water-bone echo is there with and without convolution.
		EXPECT_GT(std::accumulate(frame.values.begin(), frame.values.end(), 0.0f), 0.3f * setup.lines);
	}
}

// A boundary reflects ((Z2 - Z1) / (Z2 + Z1))²: for water and bone (463844 / 760156)² = 0.372. Its
// sample comes from the travel time: 40 mm of water look like 40 * 1540 / 1492 = 41.29 mm, and
// 41.29 / 100 * 512 = 211.4 falls into sample 211.
TEST_F(ClRayTracingTest, BoundaryEchoesFollowImpedanceTravelTimeAndAttenuation)
{
	struct Case
	{
		const char* name;
		std::initializer_list<std::pair<Medium, double>> layers;
		float attenuationScale;
		std::vector<std::pair<int, double>> echoes;    // sample of 512 over 100 mm, intensity
		double tolerance;                               // relative
	};
	// The share that passes the fat-muscle boundary. The bone's echo crosses it on the way down
	// and again on the way back, hence the square in the table.
	const double T = 1.0 - 0.0129034;
	const Case cases[] = {
	    // 40 mm of water at 1492 m/s appear as 41.29 mm.
	    {"water over bone", {{Water, 40.0}, {Bone, 20.0}}, 0.0f, {{211, 0.37234}}, 0.01},
	    {"fat, muscle, bone", {{Fat, 30.0}, {Muscle, 30.0}, {Bone, 10.0}}, 0.0f, {{160, 0.0129034}, {311, T * T * 0.328153}}, 0.01},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto volume = layeredVolume(c.layers);
		TraceSetup setup;
		setup.attenuationScale = c.attenuationScale;
		const Frame frame = trace(*volume, setup);
		for (int line = 0; line < frame.lines; ++line)
		{
			std::vector<int> expected;
			for (const auto& [sample, value] : c.echoes)
			{
				// The table lists the samples by rising depth, the order in which echoes() returns
				// them.
				expected.push_back(sample);
				EXPECT_NEAR(frame.at(sample, line), value, value * c.tolerance) << "line " << line << ", sample " << sample;
			}
			// Nothing at all between the boundaries of speckle-free tissue.
			EXPECT_EQ(frame.echoes(line), expected) << "line " << line;
		}
	}
}

// Both ways together take 16 dB, which leaves 10^-1.6 = 0.0251 of the water-bone echo. Its sample
// stays 211, since attenuation does not change the travel time.
TEST_F(ClRayTracingTest, AttenuationTakesItsDecibelsOnTheWayDownAndBack)
{
	// 1 dB/(MHz cm) in the water, 2 MHz, 4 cm: 8 dB each way.
	auto volume = layeredVolume({{Water, 40.0}, {Bone, 20.0}});
	UltrasoundSimulationHybrid simulation(volume.get(), nullptr);
	std::map<Medium, SimulationMedium> tissues = simulation.tissues();
	// Changed in this copy of the table only, and handed to trace, which would otherwise use the
	// volume's own tissues.
	tissues[Water].acoustic.attenuation = 1.0f;
	TraceSetup setup;
	setup.attenuationScale = 1.0f;
	const Frame frame = trace(*volume, setup, &tissues);
	EXPECT_NEAR(frame.at(211, 0), 0.37234 * 0.025119, 0.37234 * 0.025119 * 0.02);
}

TEST_F(ClRayTracingTest, ASecondLevelAddsTheReverberationBetweenTwoBoundaries)
{
	// The bone's reflection climbs back to the fat-muscle boundary and
	// returns from there: T^2 R2^2 R1 at 60.89 + 29.46 mm.
	auto volume = layeredVolume({{Fat, 30.0}, {Muscle, 30.0}, {Bone, 10.0}});
	TraceSetup setup;
	setup.multReflection = 1;
	const Frame frame = trace(*volume, setup);
	const double T = 1.0 - 0.0129034;
	// The path passes the fat-muscle boundary twice, meets the bone twice and the underside of
	// that boundary once, which gives about 0.00135. At 90.35 mm it falls into sample 462.
	const double expected = T * T * 0.328153 * 0.328153 * 0.0129034;
	EXPECT_NEAR(frame.at(462, 0), expected, expected * 0.02);
	EXPECT_NEAR(frame.at(160, 0), 0.0129034, 0.0129034 * 0.01);

	// Without the second level the same sample is exactly 0, so the echo found above can only come
	// from the added reflection.
	setup.multReflection = 0;
	EXPECT_EQ(trace(*volume, setup).at(462, 0), 0.0f);
}

TEST_F(ClRayTracingTest, SpeckleBandsFallWithTheRoundTripAttenuation)
{
	// Muscle: 1.09 dB/(MHz cm) at 2 MHz, twice: 4.36 dB per centimetre of path.
	auto volume = layeredVolume({{Muscle, 80.0}});
	TraceSetup setup;
	setup.lines = 32;
	setup.samples = 128;
	// 70 mm of image are 70 * 1568 / 1540 = 71.3 mm of muscle, so the rays stay inside the 80 mm
	// layer and no end of the volume disturbs the bands.
	setup.depth = 70.0;
	setup.speckle = true;
	setup.attenuationScale = 1.0f;
	const Frame frame = trace(*volume, setup);
	const double bandDepth = 10.0;    // image millimetres
	// 128 * 10 / 70 is cut to 18 samples. That makes 7 bands, and the loop stops before the last,
	// so 6 remain for the slope.
	const int samplesPerBand = static_cast<int>(setup.samples * bandDepth / setup.depth);
	std::vector<double> decibels;
	for (int band = 0; band + 1 < setup.samples / samplesPerBand; ++band)
	{
		// A band adds up 18 samples of 32 lines, since single speckle values vary far too much for
		// a fit.
		double sum = 0.0;
		for (int s = band * samplesPerBand; s < (band + 1) * samplesPerBand; ++s)
			for (int line = 0; line < setup.lines; ++line)
				sum += frame.at(s, line);
		// The logarithm below needs a positive sum; a black band would give minus infinity and
		// spoil the slope.
		ASSERT_GT(sum, 0.0);
		decibels.push_back(10.0 * std::log10(sum));
	}
	ASSERT_GE(decibels.size(), 4u);
	// Least-squares slope over the bands, per centimetre of path in muscle.
	const double pathPerBand = bandDepth * 1568.0 / 1540.0 / 10.0;
	const double n = static_cast<double>(decibels.size());
	double sx = 0, sy = 0, sxx = 0, sxy = 0;
	for (size_t i = 0; i < decibels.size(); ++i)
	{
		const double x = static_cast<double>(i) * pathPerBand;
		sx += x;
		sy += decibels[i];
		sxx += x * x;
		sxy += x * decibels[i];
	}
	const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
	EXPECT_NEAR(-slope, 4.36, 4.36 * 0.05);
}

// The pulse spreads a boundary echo over the samples it covers; its envelope
// peaks at the echo's intensity, as speckle (an intensity per sample) does
// not depend on the sampling either.
TEST_F(ClRayTracingTest, ConvolutionSpreadsEchoesOverThePulseKeepingTheirPeak)
{
	auto volume = layeredVolume({{Water, 40.0}, {Bone, 20.0}});
	TraceSetup setup;
	setup.convolutionRuns = 2;
	const Frame frame = trace(*volume, setup);
	const std::vector<int> samples = frame.echoes(0);
	// Without convolution this echo fills a single sample, so more than two show that the pulse
	// was applied.
	ASSERT_GT(samples.size(), 2u);
	double total = 0.0, peak = 0.0;
	for (int s : samples)
	{
		total += frame.at(s, 0);
		peak = std::max(peak, double(frame.at(s, 0)));
	}
	// Water: pulse σ = 2 wavelengths / 2 · 1.5 / SyFactor = 0.373 mm, 0.385 mm
	// of image depth, 1.97 samples of 100/512 mm.
	const double sigma = 2.0 * (1492.0 / 2000.0) * 0.5 * 0.5 * (1540.0 / 1492.0) / (100.0 / 512.0);
	EXPECT_LE(peak, 0.37234 * 1.0001);
	// The centre of the pulse can lie up to half a sample from the nearest one. With sigma 1.97
	// the highest sample may then be exp(-0.5 * (0.5 / 1.97)²) = 0.968 of the full peak.
	EXPECT_GE(peak, 0.37234 * std::exp(-0.5 * std::pow(0.5 / sigma, 2)) * 0.999);
	// The samples add up to the area of a Gaussian, height * sqrt(2π) * sigma: 0.372 * 2.507 *
	// 1.97 = 1.84.
	EXPECT_NEAR(total, 0.37234 * std::sqrt(2.0 * M_PI) * sigma, 0.37234 * std::sqrt(2.0 * M_PI) * sigma * 0.02);
	EXPECT_LE(samples.front(), 211);
	EXPECT_GE(samples.back(), 211);
}

TEST_F(ClRayTracingTest, ATracerWithoutItsInputsOrProgramFailsInsteadOfHandingOutAnEmptyEcho)
{
	std::map<Medium, SimulationMedium> tissues;
	ClRayModel model(4, 1, 4, 16, 100.0, 1540.0, &environment());
	std::vector<float> frame(64);
	{
		ClRayTracing tracer(&model, &tissues);
		// run refuses without volumes, and download must then refuse as well, or the caller would
		// take an untouched buffer for an echo.
		EXPECT_FALSE(tracer.run(1));    // no volumes
		EXPECT_FALSE(tracer.download(frame.data()));
	}

	std::vector<std::string> errors;
	const int sink = Log::addSink([&](const Log::Entry& e) { errors.push_back(e.message); }, Log::Error);
	// Takes the kernel sources away while the tracer is constructed. They are put back straight
	// after it, before the checks, so that later tests find them again.
	Resource::removeRepository(&m_programs);
	ClRayTracing orphan(&model, &tissues);
	Resource::addRepository(&m_programs);
	Log::removeSink(sink);
	EXPECT_EQ(orphan.program(), nullptr);
	// One message and no more: the constructor reports the failure once.
	EXPECT_EQ(errors, std::vector<std::string>{"ClRayTracing constructor failed"});
	EXPECT_FALSE(orphan.run(1));
	EXPECT_FALSE(orphan.download(frame.data()));
}

// The frame pipeline of the simulation around the tracer.
using Talvoren::Test::fatOverBone;

// Row 357 fits 40 mm of fat between probe and bone: 40 * 1540 / 1470 = 41.9 mm of image depth, and
// 41.9 / 60 * 512 = 357.6.
TEST_F(ClRayTracingTest, AFrameOfFatOverBoneHasItsBrightestRowWhereTheFatsSpeedPutsTheBone)
{
	auto volume = fatOverBone();
	UltrasoundSimulationHybrid simulation(volume.get(), nullptr);
	// Loops over a copy, because setTissueProperties changes the simulation's own table. Speed,
	// impedance and attenuation are passed back as they were, and the three zeros switch the
	// speckle off.
	for (const auto& [medium, entry] : std::map<Medium, SimulationMedium>(simulation.tissues()))
		simulation.setTissueProperties(medium, entry.acoustic.speedOfSound, entry.acoustic.impedance, entry.acoustic.attenuation, 0.0f, 0.0f, 0.0f);
	simulation.setScatterTextures(simulation.generateRandomTextures(16, 16, 16));
	simulation.linesCount = 16;
	simulation.elevationRayCount = 2;
	simulation.axialSamplePoints = 512;
	simulation.depth = 60.0;
	simulation.convolutionParallelRuns = 0;
	simulation.RFNoise = 0.0;
	simulation.attenuationCoefficient = 0.0;
	simulation.envelopeEnabled = false;
	simulation.scaleExponent2 = 1.0;
	simulation.lateralWidth = 3.0;
	// The probe on top of the volume (which spans y -40 .. 40 mm), looking down +y.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(1, 3) = -40.0;
	simulation.slice().setMatrix(pose);
	simulation.slice().setWidth(3.0);
	simulation.slice().setHeight(60.0);

	// A reference to the simulation's own buffer: logCompress takes no argument and works on it,
	// so simulateFrame has to write there and not into a separate vector.
	std::vector<float>& buffer = simulation.rfFrame();
	buffer.assign(16 * 512, -1.0f);
	ASSERT_TRUE(simulation.simulateFrame(buffer.data()));
	// The two middle lines of 16, farthest from the sides of the frame.
	for (int line : {7, 8})
	{
		int brightest = 0;
		for (int s = 0; s < 512; ++s)
			if (buffer[static_cast<size_t>(s) * 16 + line] > buffer[static_cast<size_t>(brightest) * 16 + line])
				brightest = s;
		EXPECT_EQ(brightest, 357) << "line " << line;
	}

	simulation.logCompress();
	// Compression scales the brightest sample to 1, and that becomes 255 in the byte image at row
	// 357 below.
	EXPECT_EQ(*std::max_element(buffer.begin(), buffer.end()), 1.0f);
	simulation.scanlinesToFrame(buffer.data());
	auto frame = simulation.outputFrame();
	ASSERT_TRUE(frame);
	const MemImage* image = frame->mem();
	ASSERT_EQ(image->dimensions(), Eigen::Vector3i(16, 512, 1));
	EXPECT_EQ(static_cast<const std::uint8_t*>(image->data())[357 * 16 + 8], 255);
	EXPECT_NEAR(image->spacing().y(), 60.0 / 512, 1e-12);
}

TEST_F(ClRayTracingTest, AFrameWhoseTraceFailsIsBlackAndSaysSo)
{
	auto volume = fatOverBone();
	UltrasoundSimulationHybrid simulation(volume.get(), nullptr);
	simulation.setScatterTextures(simulation.generateRandomTextures(8, 8, 8));
	simulation.linesCount = 4;
	simulation.elevationRayCount = 1;
	simulation.axialSamplePoints = 64;
	// Filled with 5, so that zeros afterwards prove the frame was blanked and not merely left
	// alone.
	std::vector<float> frame(4 * 64, 5.0f);
	Log::CaptureSink capture(Log::Error);
	Resource::removeRepository(&m_programs);
	EXPECT_FALSE(simulation.simulateFrame(frame.data()));
	// Put back before the checks, so the repository is there again for the tests that follow.
	Resource::addRepository(&m_programs);
	EXPECT_TRUE(capture.contains(Log::Error, "Simulation failed!"));
	EXPECT_EQ(frame, std::vector<float>(4 * 64, 0.0f));
}

TEST_F(ClRayTracingTest, ASweepAlongSplinesGivesOneSimulatedFrameAtEveryPose)
{
	auto volume = fatOverBone();
	UltrasoundSimulationHybrid simulation(volume.get(), nullptr);
	Talvoren::Test::useSmallFrames(simulation);
	const Talvoren::Test::StraightDownSweep splines;
	splines.layOut(simulation, 3);
	simulation.compute();
	ASSERT_EQ(simulation.status(), Algorithm::Success);
	OwningDataList output = simulation.takeOutput();
	ASSERT_EQ(output.size(), 1);
	auto sweep = output.extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 3);
	EXPECT_TRUE(sweep->frameGeometry().isLinear());
	EXPECT_TRUE(sweep->properties().param<bool>("topDown", false));
	EXPECT_EQ(sweep->selection().selectedIndices(), (std::vector<int>{0, 1, 2}));
	// The sweep the simulation followed is still held after the output was taken, so its poses can
	// serve as the expected ones.
	ASSERT_TRUE(simulation.sweep());
	const UltrasoundSweep& followed = *simulation.sweep();
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_TRUE(sweep->matrixToWorld(i).isApprox(followed.matrixToWorld(i), 1e-9)) << i;
	}
	// The bone echo is there in every frame.
	for (int i = 0; i < 3; ++i)
	{
		const auto* p = static_cast<const std::uint8_t*>(sweep->get(i)->mem()->data());
		// A small frame has 8 lines of 64 samples, hence the 512 pixels searched.
		EXPECT_GT(*std::max_element(p, p + 8 * 64), 0) << i;
	}
	// The first call handed the output over, so a second one finds nothing.
	EXPECT_EQ(simulation.takeOutput().size(), 0);
}
