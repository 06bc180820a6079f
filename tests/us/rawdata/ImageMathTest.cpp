// The image arithmetic that turns IQ data into log magnitude and phase:
// values, GPU against CPU, the evaluation order and the device rules.
#include "sdk/core/Log.h"
#include "sdk/gl/ImageMath.h"
#include "sdk/lib/Selection.h"
#include "tests/sdk/gl/GlTest.h"
#include "us/rawdata/IQExpressions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace Talvoren;
using namespace Talvoren::ImageMath;
namespace IQ = Talvoren::US::IQ;

namespace {

// Checks the expressions that turn two-channel I/Q images into natural-log magnitude and phase, on
// the GPU (strategy 1) and on the CPU (strategy 0). Input comes from iqImage(), then goes through
// IQ::evaluate() into a new result set or through assign() into an existing destination, and at()
// reads single values back. Results are held against closed formulas, against the other device and
// against a volume of another depth. The later tests cover the choice of device, the sampling
// settings of a tree and destinations that must stay untouched, where ImageMathLogCapture counts
// the errors.
std::shared_ptr<SharedImage> iqImage(int type, int width, int height, int slices, int channels, const std::function<double(int, int, int, int)>& value)
{
	ImageDescriptor desc(type, width, height, slices, channels);
	std::shared_ptr<MemImage> mem = MemImage::create(desc);
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				for (int c = 0; c < channels; ++c)
					mem->setValueFromDouble(value(x, y, z, c), x, y, z, c);
	return std::make_shared<SharedImage>(std::move(mem));
}

double at(SharedImageSet& set, int i, int x, int y = 0, int z = 0)
{
	return set.mem(i)->valueAsDouble(x, y, z);
}

// Collects log entries for as long as it lives. The sink holds `this`, so the object must stay
// where it was constructed; the destructor removes the sink before `entries` goes away.
struct ImageMathLogCapture
{
	ImageMathLogCapture()
	{
		handle = Log::addSink([this](const Log::Entry& e) { entries.push_back(e); }, Log::Diagnostic);
	}
	~ImageMathLogCapture() { Log::removeSink(handle); }
	int count(int level) const
	{
		// Matches the level exactly, so more severe entries are not counted along with it.
		return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const Log::Entry& e) { return e.level == level; }));
	}
	int handle;
	std::vector<Log::Entry> entries;
};

class ImageMathTest : public Talvoren::Test::GlTest
{
};

}    // namespace

TEST_F(ImageMathTest, IqSamplesGiveTheirLogMagnitudeAndPhaseOnBothDevices)
{
	struct Case
	{
		double i, q, logMagnitude, phase;
	};
	const Case cases[] = {
		{3, 4, std::log(5.0), std::atan2(4.0, 3.0)},
		{0, 0, std::log(1e-5), 0.0},
		{-1, 0, 0.0, std::numbers::pi},
		{0, 1, 0.0, std::numbers::pi / 2},
	};
	const int n = static_cast<int>(std::size(cases));
	SharedImageSet iq;
	iq.add(iqImage(Float, n, 1, 1, 2, [&](int x, int, int, int c) { return c == 0 ? cases[x].i : cases[x].q; }));
	for (int strategy : {1, 0})
	{
		SCOPED_TRACE(strategy == 1 ? "GPU" : "CPU");
		auto magnitude = IQ::evaluate<IQ::iqLogMagnitude>(iq, strategy);
		auto phase = IQ::evaluate<IQ::iqPhase>(iq, strategy);
		ASSERT_EQ(magnitude->size(), 1);
		EXPECT_EQ(magnitude->get(0)->descriptor().pixelType(), Float);
		EXPECT_EQ(magnitude->get(0)->descriptor().channels(), 1);
		// Where it ran: results of a GPU tree are created on the GPU.
		EXPECT_EQ(magnitude->get(0)->hasMem(), strategy == 0);
		// Values are read after the hasMem() check because at() goes through mem(), which asks for
		// the image in main memory.
		for (int x = 0; x < n; ++x)
		{
			EXPECT_NEAR(at(*magnitude, 0, x), cases[x].logMagnitude, 1e-6) << x;
			EXPECT_NEAR(at(*phase, 0, x), cases[x].phase, 1e-6) << x;
		}
	}
	// Pins the expected values themselves to literals: these are natural logarithms, not decimal
	// ones.
	EXPECT_NEAR(std::log(5.0), 1.6094379, 1e-7);
	EXPECT_NEAR(std::log(1e-5), -11.512925, 1e-6);
}

TEST_F(ImageMathTest, GpuAndCpuAgreeOnTwentyRandomFrames)
{
	std::mt19937 random(45);
	std::uniform_real_distribution<double> value(-100.0, 100.0);
	SharedImageSet iq;
	for (int i = 0; i < 20; ++i)
		iq.add(iqImage(Float, 64, 64, 1, 2, [&](int, int, int, int) { return value(random); }));
	for (bool phase : {false, true})
	{
		auto gpu = phase ? IQ::evaluate<IQ::iqPhase>(iq, 1) : IQ::evaluate<IQ::iqLogMagnitude>(iq, 1);
		auto cpu = phase ? IQ::evaluate<IQ::iqPhase>(iq, 0) : IQ::evaluate<IQ::iqLogMagnitude>(iq, 0);
		ASSERT_EQ(gpu->size(), 20);
		ASSERT_EQ(cpu->size(), 20);
		// Largest difference over all pixels of the 20 frames. Phases are compared without
		// wrapping, so a flip between -pi and pi would count as about 6.28.
		double worst = 0.0;
		for (int i = 0; i < 20; ++i)
		{
			// The cast relies on the results being float images, whatever device made them.
			const auto* g = static_cast<const TypedImage<float>*>(gpu->mem(i));
			const auto* c = static_cast<const TypedImage<float>*>(cpu->mem(i));
			for (uint64_t k = 0; k < c->size(); ++k)
				worst = std::max(worst, double(std::abs(g->pointer()[k] - c->pointer()[k])));
		}
		EXPECT_LT(worst, 1e-6) << (phase ? "phase" : "log magnitude");
	}
}

TEST_F(ImageMathTest, VolumesOfEightAndNineSlicesGiveTheSameValues)
{
	// Depends on the position and not on the slice count, so the first eight slices of both
	// volumes have equal input. At (2, 4, 1), I = 2 - 3.5 + 1 = -0.5 and Q = 1 - 1 = 0, which
	// gives the phase pi.
	auto value = [](int x, int y, int z, int c) { return c == 0 ? x - 3.5 + z : y * 0.25 - z; };
	SharedImageSet eight, nine;
	eight.add(iqImage(Float, 8, 6, 8, 2, value));
	nine.add(iqImage(Float, 8, 6, 9, 2, value));
	auto a = IQ::evaluate<IQ::iqPhase>(eight, 0);
	auto b = IQ::evaluate<IQ::iqPhase>(nine, 0);
	for (int z = 0; z < 9; ++z)
		for (int y = 0; y < 6; ++y)
			for (int x = 0; x < 8; ++x)
			{
				// Calls the CPU kernel directly on one pixel, with 0 and 1 filling the two
				// channels the image lacks.
				const double expected = IQ::PhaseCpu{}(std::array<double, 4>{value(x, y, z, 0), value(x, y, z, 1), 0, 1}.data(), 4, 0);
				EXPECT_FLOAT_EQ(at(*b, 0, x, y, z), expected);
				if (z < 8)
				{
					// Exact equality: the depth of a volume must not change even the last bit. The
					// ninth slice has no partner in `a`.
					EXPECT_EQ(at(*a, 0, x, y, z), at(*b, 0, x, y, z));
				}
			}
}

TEST_F(ImageMathTest, OneSourceServesEveryDestinationAndASelectionIsRespected)
{
	SharedImageSet iq;
	// A 3-4-5 triangle scaled by x + 1: at x = 1, I = 6 and Q = 8 give magnitude 10.
	iq.add(iqImage(Float, 4, 3, 1, 2, [](int x, int, int, int c) { return c == 0 ? 3.0 * (x + 1) : 4.0 * (x + 1); }));
	for (int strategy : {1, 0})
	{
		SCOPED_TRACE(strategy);
		// Made anew for each strategy, so the 7.0 in the unselected image cannot be left over from
		// the previous pass.
		SharedImageSet destination;
		for (int i = 0; i < 3; ++i)
			destination.add(iqImage(Float, 4, 3, 1, 1, [](int, int, int, int) { return 7.0; }));
		destination.setSelection(Selection({0, 2}));
		Array<SharedImageSet, float, 0> out(&destination);
		assign(out, IQ::expression<IQ::iqLogMagnitude>(iq, strategy));
		for (int i = 0; i < 3; ++i)
			for (int x = 0; x < 4; ++x)
				EXPECT_NEAR(at(destination, i, x, 2), i == 1 ? 7.0 : std::log(5.0 * (x + 1)), 1e-6) << i << " " << x;

		// An empty selection writes every image.
		destination.setSelection(Selection());
		// `out` is not rebuilt, so assign() has to see the selection as it is now. Image 1 is the
		// one to check, as the first pass left it at 7.0.
		assign(out, IQ::expression<IQ::iqLogMagnitude>(iq, strategy));
		EXPECT_NEAR(at(destination, 1, 0, 0), std::log(5.0), 1e-6);
	}
}

TEST_F(ImageMathTest, TheDeviceTableSendsIntegersDoublesAndWideImagesToTheCpu)
{
	struct Case
	{
		int type, channels, leaf, tree;
	};
	// A leaf at 0 pulls its tree down to 0, and the result is then made in main memory. A leaf at
	// 2 gives a tree at 1, whose result starts on the GPU.
	const Case cases[] = {
		{Float, 2, 2, 1}, {UByte, 2, 2, 1}, {Short, 2, 2, 1}, {Int, 2, 0, 0}, {UInt, 2, 0, 0}, {Double, 2, 0, 0}, {Float, 5, 0, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(pixelTypeName(c.type)) + " x" + std::to_string(c.channels));
		SharedImageSet iq;
		// Channels from the third on hold 9, which would spoil the magnitude if they were read. At
		// x = 2 the first two give 6 and 8, so 10; these values fit all the listed pixel types.
		iq.add(iqImage(c.type, 3, 2, 1, c.channels, [](int x, int, int, int ch) { return ch == 0 ? 3.0 * x : ch == 1 ? 4.0 * x : 9.0; }));
		const Array<SharedImageSet, void, 0> leaf(&iq);
		EXPECT_EQ(leaf.deviceSupport(), c.leaf);
		const auto tree = IQ::expression<IQ::iqLogMagnitude>(iq);
		EXPECT_EQ(tree.deviceSupport(), c.tree);
		// Each source is read as its own type, also into float results.
		auto result = IQ::evaluate<IQ::iqLogMagnitude>(iq);
		EXPECT_EQ(result->get(0)->hasMem(), c.tree == 0);
		EXPECT_NEAR(at(*result, 0, 2, 1), std::log(10.0), 1e-5);
		EXPECT_NEAR(at(*result, 0, 0, 0), std::log(1e-5), 1e-5);
	}
}

TEST_F(ImageMathTest, TheMagnificationFilterAndWrapReportWhetherTheyChanged)
{
	SharedImageSet iq;
	iq.add(iqImage(Float, 2, 2, 1, 2, [](int, int, int, int) { return 1.0; }));
	Array<SharedImageSet, void, 0> leaf(&iq, false, Nearest, ClampToEdge);
	EXPECT_FALSE(leaf.setMagFilter(Nearest));
	EXPECT_TRUE(leaf.setMagFilter(Linear));
	EXPECT_EQ(leaf.magFilter, Linear);
	EXPECT_FALSE(leaf.setWrap(ClampToEdge));
	EXPECT_TRUE(leaf.setWrap(Repeat));
	// Inner nodes pass the setting on to their leaves.
	auto tree = IQ::expression<IQ::iqPhase>(iq);
	// False here also shows that leaves built by IQ::expression() start with Nearest.
	EXPECT_FALSE(tree.setMagFilter(Nearest));
	EXPECT_TRUE(tree.setMagFilter(Linear));
	// The leaf sits below two nested nodes, so the setting has travelled down the whole tree.
	EXPECT_EQ(tree.inner.inner.operand.magFilter, Linear);
}

TEST_F(ImageMathTest, ImagesTheKernelsCannotEvaluateAreLeftAsTheyWere)
{
	SharedImageSet iq;
	iq.add(iqImage(Float, 4, 4, 1, 2, [](int, int, int, int) { return 1.0; }));
	struct Case
	{
		const char* what;
		int type, width;
	};
	// The source is 4 x 4 float. The first destination differs in width alone, the second in pixel
	// type alone, so each case tests one reason for refusal.
	for (const Case& c : {Case{"another size", Float, 5}, Case{"an 8-bit destination", UByte, 4}})
	{
		SCOPED_TRACE(c.what);
		SharedImageSet destination;
		destination.add(iqImage(c.type, c.width, 4, 1, 1, [](int, int, int, int) { return 7.0; }));
		Array<SharedImageSet, float, 0> out(&destination);
		ImageMathLogCapture log;
		// Refusal is reported through the log, with one error per call, and the destination keeps
		// its 7.0.
		assign(out, IQ::expression<IQ::iqLogMagnitude>(iq, 0));
		EXPECT_EQ(log.count(Log::Error), 1);
		EXPECT_EQ(at(destination, 0, 0, 0), 7.0);
	}
}
