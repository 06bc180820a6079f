/*
 * Checks that the GLSL transform supplied by a frame geometry agrees with its CPU transformPoint.
 * Random pre-scan points go through a small compute program into image space and are compared with
 * the CPU result, then the CPU image points go back through the inverse and must land on the
 * starting points. The test registers the compute source first, because the helper looks it up by
 * name when it builds the program. The geometries are reused for both orientations, so a setter
 * call in the loop decides what the next GPU and CPU mapping see.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"

#include <epoxy/gl.h>

#include <random>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;

namespace {

/// Maps every point of "Points" through the linked transform, in the direction
/// of `u_inverse`, into "Results".
constexpr const char* kMappingProgram = R"(#version 450
layout(local_size_x = 64) in;
layout(std430) buffer Points { vec2 points[]; };
layout(std430) buffer Results { vec2 results[]; };
uniform int u_count;
uniform int u_inverse;
void main()
{
	int i = int(gl_GlobalInvocationID.x);
	if (i >= u_count)
		return;
	results[i] = u_inverse == 1 ? transformImageToPrescan(points[i]) : transformPrescanToImage(points[i]);
}
)";

// Returns the mapped points in input order, or an empty vector when the geometry has no GLSL
// transform. EXPECT failures do not stop the helper, so the caller must check the size before
// indexing.
std::vector<Eigen::Vector2f> frameGeometryGpuMappingMapOnGpu(const FrameGeometry& geometry, const std::vector<Eigen::Vector2f>& points, bool inverse)
{
	const auto include = geometry.glGeometricTransform();
	EXPECT_NE(include, nullptr);
	if (!include)
		return {};
	// Compilation is put off because the source calls transformImageToPrescan and
	// transformPrescanToImage, which it does not define; the include added next supplies them and
	// triggers the compile.
	GL::Program program({{GL::Program::Stage::Compute, "TestUS/MapPoints.comp"}}, "", GL::NoCompilation);
	EXPECT_TRUE(program.addAbstractIncludeDefinition(*include, GL::CompileNow)) << program.errorMessage();
	EXPECT_TRUE(program.enable());
	include->setIncludeArguments(program, "transform");
	program.setArgument("u_count", static_cast<int>(points.size()));
	program.setArgument("u_inverse", inverse ? 1 : 0);

	// A vec2 array in std430 has a stride of 8 bytes, so tightly packed x, y floats match the
	// shader's layout without padding.
	std::vector<float> flat;
	for (const auto& p : points)
		flat.insert(flat.end(), {p.x(), p.y()});
	GL::ShaderStorageBuffer input;
	input.setData(flat);
	GL::ShaderStorageBuffer output(GL_DYNAMIC_READ);
	// Allocates room for the results. The -1 fill lies outside the unit square, so in the inverse
	// direction an entry the shader skipped cannot pass for a mapped point.
	output.setData(std::vector<float>(flat.size(), -1.f));
	EXPECT_TRUE(program.bindBuffer("Points", input));
	EXPECT_TRUE(program.bindBuffer("Results", output));
	// Rounds up to whole groups of 64: 100 points give 163 / 64 = 2 groups, and the 28 surplus
	// invocations return at the u_count check.
	program.dispatch(static_cast<unsigned>((points.size() + 63) / 64));
	// Makes the shader's writes visible to a later read through buffer commands; without it the
	// values read back could be stale.
	glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
	GL::Program::disable();

	const auto values = output.read<float>();
	std::vector<Eigen::Vector2f> result;
	for (size_t i = 0; i + 1 < values.size(); i += 2)
		result.emplace_back(values[i], values[i + 1]);
	return result;
}

// Parameters are chosen so that steering and bottom curvature are non-zero where a kind has them;
// at zero, a shader that dropped those terms would still agree.
std::vector<std::unique_ptr<FrameGeometry>> everyScanConvertibleKind()
{
	std::vector<std::unique_ptr<FrameGeometry>> kinds;
	auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	linear->setOffset({320, 10});
	linear->setWidth(400);
	linear->setDepth(300);
	linear->setSteeringAngle(-12);
	kinds.push_back(std::move(linear));
	auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	convex->setOffset({100, 20});
	convex->setShortRadius(30);
	convex->setLongRadius(130);
	convex->setOpeningAngle(30);
	kinds.push_back(std::move(convex));
	auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixel);
	steered->setOffset({100, 20});
	steered->setShortRadius(30);
	steered->setLongRadius(130);
	steered->setOpeningAngle(30);
	steered->setSteeringAngle(10);
	kinds.push_back(std::move(steered));
	auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
	sector->setOffset({320, 5});
	sector->setShortRadius(15);
	sector->setLongRadius(450);
	sector->setOpeningAngle(40);
	sector->setBottomCurvature(0.6);
	kinds.push_back(std::move(sector));
	return kinds;
}

}    // namespace

using FrameGeometryGpuMapping = Talvoren::Test::GlTest;

// The GPU scan conversion must put every sample where the CPU geometry says it
// lies, in both directions and both orientations.
TEST_F(FrameGeometryGpuMapping, IncludesMapLikeTheGeometries)
{
	Talvoren::Test::PluginShaderSources sources;
	GL::ShaderSources::add("TestUS/MapPoints.comp", kMappingProgram);

	// The fixed seed repeats the same sample on each run, and the range keeps the points off the
	// borders of the unit square.
	std::mt19937 random(7);
	std::uniform_real_distribution<float> unit(0.02f, 0.98f);
	std::vector<Eigen::Vector2f> prescan;
	for (int i = 0; i < 100; ++i)
	{
		// One draw per statement (last first): a call's arguments have no fixed order.
		const float y = unit(random);
		const float x = unit(random);
		prescan.emplace_back(x, y);
	}

	for (auto& kind : everyScanConvertibleKind())
	{
		for (bool topDown : {true, false})
		{
			kind->setTopDown(topDown);
			kind->setImgDescPrescan(frameDescriptor(128, 512));
			const FrameGeometry& geometry = *kind;
			const std::string name = std::string(typeid(geometry).name()) + (topDown ? " top-down" : " bottom-up");

			const auto frame = frameGeometryGpuMappingMapOnGpu(*kind, prescan, false);
			// Stops here on a size mismatch, since the loop below indexes frame by the pre-scan
			// count.
			ASSERT_EQ(frame.size(), prescan.size()) << name;
			std::vector<Eigen::Vector2f> cpuFrame;
			for (size_t i = 0; i < prescan.size(); ++i)
			{
				const Eigen::Vector2d expected = kind->transformPoint(prescan[i].cast<double>(), FrameGeometry::PrescanToScanConverted);
				// The bound is in pixels, where coordinates reach several hundred and float
				// rounding is coarser; the way back is held to 1e-4 in unit coordinates.
				EXPECT_LT((frame[i].cast<double>() - expected).norm(), 5e-3) << name << " at " << prescan[i].transpose();
				cpuFrame.push_back(expected.cast<float>());
			}

			// Feeds the CPU points rather than the GPU's own output, so that an error in the
			// forward shader cannot be cancelled by a matching one in the inverse.
			const auto back = frameGeometryGpuMappingMapOnGpu(*kind, cpuFrame, true);
			ASSERT_EQ(back.size(), prescan.size()) << name;
			for (size_t i = 0; i < prescan.size(); ++i)
				EXPECT_LT((back[i] - prescan[i]).norm(), 1e-4) << name << " at " << prescan[i].transpose();
		}
	}
	GL::ShaderSources::remove("TestUS/MapPoints.comp");
}
