/*
 * Compares the GPU backends of the 3D scan conversion with the CPU one, and checks which backend
 * is chosen and when a conversion is refused. Most tests build a synthetic byte volume, run it
 * through one helper that sets the backend flags, and compare the images within one grey level.
 * The fixture registers the shader text of a position mask, so that CPU and GPU can apply the same
 * mask. Tests of the backend choice replace the reported GL version and memory for a limited scope
 * and then look at the program the conversion ended up with.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/processing/ScanConversion3DTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/DataList.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/Mask.h"
#include "us/processing/ScanConversion3D.h"
#include "us/processing/ScanConversion3DKernels.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <epoxy/gl.h>

#include <cmath>
#include <thread>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

// The mask hands this key to GlMask and the fixture registers the shader text under it, so both
// must use the same string.
constexpr const char* kBoxMaskInclude = "TestUS/BoxMask3D.glh";

// A mask by position, with the same answer on the CPU and on the GPU: voxels
// inside a box of the masked volume count, all others not.
class BoxMask
    : public Mask
    , public GlMask
{
public:
	// Both corners are inclusive, here as in the shader: lower 3 and upper 91 keep the voxels 3 to
	// 91.
	BoxMask(Eigen::Vector3i lower, Eigen::Vector3i upper)
	    : GlMask(kBoxMaskInclude)
	    , m_lower(std::move(lower))
	    , m_upper(std::move(upper))
	{
	}
	// The intensity is ignored, so the answer depends on the position alone.
	unsigned char maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const override
	{
		return (p.array() >= m_lower.array()).all() && (p.array() <= m_upper.array()).all() ? 1 : 0;
	}
	GlMask* glMask() override { return this; }
	// The names must match the uniforms of the registered shader text: the prefix "mask" gives
	// maskBoxLower and maskBoxUpper. The corners are sent as floats because the shader compares
	// them with a vec3.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override
	{
		program.setArgument(prefix + "BoxLower", Eigen::Vector3f(m_lower.cast<float>()));
		program.setArgument(prefix + "BoxUpper", Eigen::Vector3f(m_upper.cast<float>()));
		return 0;
	}
	std::string typeName() const override { return "BoxMask"; }

private:
	Eigen::Vector3i m_lower;
	Eigen::Vector3i m_upper;
};

// The shader text is added after the base class has set up and removed before the base class tears
// down, so it is registered for just the span of a test body.
class ScanConversion3DGpuTest : public Talvoren::Test::GlTest
{
protected:
	void SetUp() override
	{
		GlTest::SetUp();
		GL::ShaderSources::add(kBoxMaskInclude, R"GLSL(
uniform vec3 maskBoxLower;
uniform vec3 maskBoxUpper;
float maskValue(vec3 pixel)
{
	return all(greaterThanEqual(pixel, maskBoxLower)) && all(lessThanEqual(pixel, maskBoxUpper)) ? 1.0 : 0.0;
}
)GLSL");
	}
	void TearDown() override
	{
		GL::ShaderSources::remove(kBoxMaskInclude);
		GlTest::TearDown();
	}
	// As a member it exists before SetUp runs and is destroyed after TearDown.
	Talvoren::Test::PluginShaderSources sources;
};

// Compute is what the conversion picks by itself on a capable context, so it sets no flag. Cpu
// sets forceCPU and Fragment sets useGlApproximation.
enum class Backend
{
	Cpu,
	Compute,
	Fragment
};

// Runs one conversion and hands its first image to the caller, or null if there is no output.
// setup runs after the backend flags are set and before compute. The status check does not abort,
// so callers that go on to use the image assert that it is not null.
std::unique_ptr<SharedImageSet> scanConversion3DGpuRun(SharedImageSet& input, Backend backend, const std::function<void(ScanConversion3D&)>& setup,
                                    int expectedStatus = Algorithm::Success)
{
	ScanConversion3D conversion(&input);
	conversion.forceCPU = backend == Backend::Cpu;
	conversion.useGlApproximation = backend == Backend::Fragment;
	setup(conversion);
	conversion.compute();
	EXPECT_EQ(conversion.status(), expectedStatus);
	return conversion.takeOutput().extractFirstImage();
}

// Share of byte values that differ by at most 1. Images of different size count as no agreement at
// all, which also keeps the loop from reading past the smaller one.
double agreement(const MemImage& a, const MemImage& b)
{
	EXPECT_EQ(a.dimensions(), b.dimensions());
	if (a.dimensions() != b.dimensions())
		return 0.0;
	const auto* x = static_cast<const uint8_t*>(a.data());
	const auto* y = static_cast<const uint8_t*>(b.data());
	const size_t n = a.descriptor().numberOfValues();
	size_t equal = 0;
	for (size_t i = 0; i < n; ++i)
		equal += std::abs(int(x[i]) - int(y[i])) <= 1;
	return static_cast<double>(equal) / static_cast<double>(n);
}

TEST_F(ScanConversion3DGpuTest, BackendsAgree)
{
	const Eigen::Vector3i dims(96, 48, 40);
	// The wave covers 28 to 228 and the pattern added to it 0 to 16, so the values stay between 28
	// and 244 and fit a byte. The pattern jumps between neighbours, which makes a wrong sample
	// position show.
	auto scanlines = volumeSet(dims, [](int x, int y, int z) {
		return 128.0 + 100.0 * std::sin(0.11 * x) * std::cos(0.23 * y + 0.05 * z) + ((x * 7 + y * 13 + z * 29) % 17);
	});
	// Passing null takes the mask of the previous round off again, as the same set is used in all
	// rounds. For 96 x 48 x 40 voxels the box runs from 3 to 91, 43 and 35.
	const auto masked = [&](SharedImageSet& set, bool on, const Eigen::Vector3i& size) {
		set.setMask(on ? std::make_shared<BoxMask>(Eigen::Vector3i::Constant(3), size - Eigen::Vector3i::Constant(5)) : nullptr, 0);
	};
	for (bool mask : {false, true})
		for (int mode : {0, 1})
		{
			masked(*scanlines, mask, dims);
			const auto setupForward = [&](ScanConversion3D& c) {
				c.outputSpacing = Eigen::Vector3d(2.0, 2.0, 2.0);
				c.interpolationMode = static_cast<InterpolationMode>(mode);
			};
			// The CPU result is the reference for both GPU backends and afterwards the input of
			// the inverse conversion.
			auto cpu = scanConversion3DGpuRun(*scanlines, Backend::Cpu, setupForward);
			ASSERT_NE(cpu, nullptr);
			for (Backend gpu : {Backend::Compute, Backend::Fragment})
			{
				auto result = scanConversion3DGpuRun(*scanlines, gpu, setupForward);
				ASSERT_NE(result, nullptr);
				// At most 5 voxels in 1000 may differ by more than one grey level.
				EXPECT_GE(agreement(*cpu->mem(0), *result->mem(0)), 0.995) << "forward, mask " << mask << ", mode " << mode << ", "
				                                                         << (gpu == Backend::Compute ? "compute" : "fragment");
			}

			// Back into the scanline layout from the CPU's Cartesian volume.
			masked(*cpu, mask, cpu->get(0)->dimensions());
			// No output size is set here: the check against dims below shows that the scanline
			// counts come back from what the forward run attached to its volume.
			const auto setupInverse = [&](ScanConversion3D& c) {
				c.inverse = true;
				c.interpolationMode = static_cast<InterpolationMode>(mode);
			};
			auto cpuBack = scanConversion3DGpuRun(*cpu, Backend::Cpu, setupInverse);
			ASSERT_NE(cpuBack, nullptr);
			EXPECT_EQ(cpuBack->get(0)->dimensions(), dims);
			for (Backend gpu : {Backend::Compute, Backend::Fragment})
			{
				auto result = scanConversion3DGpuRun(*cpu, gpu, setupInverse);
				ASSERT_NE(result, nullptr);
				EXPECT_GE(agreement(*cpuBack->mem(0), *result->mem(0)), 0.995) << "inverse, mask " << mask << ", mode " << mode << ", "
				                                                             << (gpu == Backend::Compute ? "compute" : "fragment");
			}
		}
}

TEST_F(ScanConversion3DGpuTest, ComputeCoversOddSizesWithWholeGroups)
{
	// The counts are what rounding up to groups of 8 gives: 17 / 8 becomes 3, 9 / 8 becomes 2 and
	// 5 / 8 becomes 1. Rounding down would leave the last voxels unwritten.
	EXPECT_EQ(workGroups(Eigen::Vector3i(17, 9, 5)), Eigen::Vector3i(3, 2, 1));
	auto scanlines = volumeSet({40, 20, 20}, [](int x, int, int) { return 5.0 * x; });
	const auto setup = [](ScanConversion3D& c) { c.outputDimensions = Eigen::Vector3i(17, 9, 5); };
	auto cpu = scanConversion3DGpuRun(*scanlines, Backend::Cpu, setup);
	auto gpu = scanConversion3DGpuRun(*scanlines, Backend::Compute, setup);
	ASSERT_NE(cpu, nullptr);
	ASSERT_NE(gpu, nullptr);
	// The grid has just 765 voxels, so 0.99 lets no more than 7 of them differ.
	EXPECT_GE(agreement(*cpu->mem(0), *gpu->mem(0)), 0.99);
}

// A reported GL version with the backend expected for it. Both flags false stands for the CPU.
// warnings counts the messages logged on the way down: none for compute, one for fragment, two for
// the CPU.
struct ChoiceCase
{
	int major;
	int minor;
	bool compute;
	bool fragment;
	size_t warnings;
};

TEST_F(ScanConversion3DGpuTest, BackendFollowsTheContext)
{
	auto scanlines = volumeSet({20, 10, 10}, [](int, int, int) { return 9.0; });
	for (const ChoiceCase& c : {ChoiceCase{4, 5, true, false, 0}, ChoiceCase{4, 2, false, true, 1}, ChoiceCase{2, 1, false, false, 2}})
	{
		// The override and the log sink are made anew in each round, so versions and counts do not
		// carry over to the next case.
		GpuSupportOverride probe(c.major, c.minor, 1ull << 30);
		Log::CaptureSink log(Log::Warning);
		ScanConversion3D conversion(scanlines.get());
		conversion.outputDimensions = Eigen::Vector3i(8, 8, 8);
		conversion.compute();
		EXPECT_EQ(conversion.status(), Algorithm::Success);
		EXPECT_EQ(log.entries(Log::Warning, "ScanConversion3D").size(), c.warnings) << c.major << "." << c.minor;
		const GL::Program* program = conversion.program();
		EXPECT_EQ(program != nullptr, c.compute || c.fragment);
		// The fragment backend is told from the compute one by its program type. For the CPU the
		// pointer is null and the cast gives null again, so the same line covers all three cases.
		EXPECT_EQ(dynamic_cast<const GL::ImageProgram*>(program) != nullptr, c.fragment);
	}
	// Without a memory report neither GPU program may run: the CPU converts.
	GpuSupportOverride noMemory(4, 5, 0);
	// The version alone would allow compute here; the reported memory of 0 bytes is what rules it
	// out.
	ScanConversion3D conversion(scanlines.get());
	conversion.outputDimensions = Eigen::Vector3i(8, 8, 8);
	conversion.compute();
	EXPECT_EQ(conversion.status(), Algorithm::Success);
	EXPECT_EQ(conversion.program(), nullptr);
}

// The host creates an algorithm before it makes its GL context current and
// computes after: a backend decided at construction always found no context,
// so from the command line the conversion always ran on the CPU. Made by the
// factory on a thread without a context, as the host makes it.
TEST_F(ScanConversion3DGpuTest, TheBackendIsChosenWhenComputingNotWhenMade)
{
	auto scanlines = volumeSet({20, 10, 10}, [](int, int, int) { return 9.0; });
	const USAlgorithmFactory factory({{"ScanConversion3D", &USAlgorithmFactory::bind<ScanConversion3D>}}, [] { return false; });
	// The results start out as failures, so an early return inside the thread makes the
	// expectations at the end fail.
	bool madeWithoutContext = false;
	bool cpuForced = true;
	bool gpuUsed = false;
	int status = Algorithm::Unknown;
	// A GL context is current per thread, so a new thread starts without one even though the
	// fixture has its own.
	std::thread host([&] {
		madeWithoutContext = !GL::ContextManager::hasCurrentContext();
		std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("US.ScanConversion3D", DataList{scanlines.get()});
		auto* conversion = dynamic_cast<ScanConversion3D*>(algorithm.get());
		if (!conversion)
			return;
		cpuForced = conversion->configurationProperties().param<bool>("forceCPU", true);
		Properties grid;
		grid.setParam("outputDimensions", Eigen::Vector3i(8, 8, 8));
		conversion->configure(&grid);
		// Making the context current after construction and configuration, but before compute, is
		// the order under test.
		if (!GL::ContextManager::get().makeCurrent())
			return;
		conversion->compute();
		status = conversion->status();
		gpuUsed = conversion->program() != nullptr;
		// The algorithm goes first: GL objects can be deleted only while a context is current.
		algorithm.reset();
		GL::ContextManager::get().releaseCurrentThread();
	});
	// The results are plain variables written by the thread, so they may be read only after the
	// join.
	host.join();
	EXPECT_TRUE(madeWithoutContext);
	EXPECT_FALSE(cpuForced);
	EXPECT_EQ(status, Algorithm::Success);
	EXPECT_TRUE(gpuUsed);
}

// One conversion record for every volume: a volume of another size was read
// with the first one's sizes, past its end.
TEST_F(ScanConversion3DGpuTest, VolumesOfAnotherLayoutThanTheFirstAreRefused)
{
	auto scanlines = volumeSet({20, 10, 10}, [](int, int, int) { return 9.0; }, 2);
	auto smaller = volumeSet({12, 6, 6}, [](int, int, int) { return 9.0; });
	// The smaller volume follows two of the first size, so it has index 2, the one named in the
	// expected message.
	scanlines->add(smaller->getShared(0));
	for (Backend backend : {Backend::Cpu, Backend::Compute})
	{
		Log::CaptureSink log(Log::Error);
		EXPECT_EQ(scanConversion3DGpuRun(*scanlines, backend, [](ScanConversion3D& c) { c.outputDimensions = Eigen::Vector3i(8, 8, 8); }, Algorithm::Error), nullptr);
		EXPECT_TRUE(log.contains(Log::Error, "Volume 2 is 12 x 6 x 6 voxels")) << int(backend);
	}
}

TEST_F(ScanConversion3DGpuTest, GpuRefusalsHandOutNothing)
{
	auto scanlines = volumeSet({20, 10, 10}, [](int, int, int) { return 9.0; }, 3);
	// 0 MB: refused with the GPU status.
	EXPECT_EQ(scanConversion3DGpuRun(*scanlines, Backend::Compute, [](ScanConversion3D& c) { c.memoryLimitMB = 0; }, Algorithm::OutOfMemoryGPU), nullptr);
	// Three frames that fit one by one but not together.
	{
		// A frame of 256 x 256 x 64 bytes takes 4 MB. Nine tenths of the 10 MB reported are
		// available, which is enough for one frame but not for the 12 MB of all three.
		GpuSupportOverride probe(4, 5, 10ull << 20);
		Log::CaptureSink log(Log::Error);
		EXPECT_EQ(scanConversion3DGpuRun(*scanlines, Backend::Compute, [](ScanConversion3D& c) { c.outputDimensions = Eigen::Vector3i(256, 256, 64); },
		              Algorithm::OutOfMemoryGPU),
		          nullptr);
		EXPECT_TRUE(log.contains(Log::Error, "Insufficient GPU memory"));
	}
	// Past the largest 3D texture.
	GLint limit = 0;
	// The limit is asked of the driver, so that one voxel more is too large on any machine. The
	// other two sides stay at 2 to keep memory from being the reason.
	glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &limit);
	Log::CaptureSink log(Log::Error);
	EXPECT_EQ(scanConversion3DGpuRun(*scanlines, Backend::Fragment, [&](ScanConversion3D& c) { c.outputDimensions = Eigen::Vector3i(limit + 1, 2, 2); },
	              Algorithm::Error),
	          nullptr);
	// The refusal is logged once, although the set holds three volumes.
	EXPECT_EQ(log.count(Log::Error), 1u);
}

TEST_F(ScanConversion3DGpuTest, FailedFrameDropsEarlierOutput)
{
	// Two volumes, hence "frame 0 / 2" in the expected message.
	auto scanlines = volumeSet({20, 10, 10}, [](int, int, int) { return 9.0; }, 2);
	ScanConversion3D conversion(scanlines.get());
	conversion.outputDimensions = Eigen::Vector3i(8, 8, 8);
	conversion.compute();
	ASSERT_EQ(conversion.status(), Algorithm::Success);
	// A program that does not build fails the first frame.
	GL::ShaderSources::add("TalvorenUS/ScanConversion3D.comp", "#version 450 core\nthis does not compile\n");
	Log::CaptureSink log(Log::Error);
	conversion.compute();
	EXPECT_EQ(conversion.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "Error converting frame 0 / 2"));
	// The first run succeeded and its output was not taken. After the failed second run nothing of
	// it may be left.
	EXPECT_EQ(conversion.takeOutput().size(), 0);
	GL::Debug::takeErrors();
}

}    // namespace
