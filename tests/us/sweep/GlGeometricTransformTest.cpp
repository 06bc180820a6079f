/*
 * Checks that the GPU version of each frame geometry agrees with the CPU version. One test builds
 * a geometry, maps a grid of points with it on the CPU, and has a small compute program map the
 * same points through the transform's include; the two sets of results are then compared point by
 * point. The other test needs no GPU work and reads the values and define names that the transform
 * hands over. Both take their geometries from makeGeometry, so its numbers are the basis of the
 * expected values.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/GlGeometricTransform.h"
#include "us/sweep/GlScanConversionConvexGeometricTransform.h"

#include <epoxy/gl.h>

#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Side of the point grid and of the pre-scan image alike. Its square has to stay a multiple of the
// shader's local size of 64.
constexpr int kGrid = 64;

/// Maps every point of a 64 x 64 grid of the pre-scan layout to the frame
/// (forward) and every CPU-mapped frame point back (inverse) on the GPU, with
/// the transform linked under the name `name`.
struct GpuMapping
{
	// In frame pixels, one entry per layout point and in the same order.
	std::vector<Eigen::Vector2d> forward;
	// In layout units, where 0 to 1 spans the pre-scan image, and again in input order.
	std::vector<Eigen::Vector2d> inverse;
};

// Both vectors must have the same length, as entry i of each goes into the same vec4. When the
// program does not compile, the result has two empty vectors.
GpuMapping glGeometricTransformMapOnGpu(const GlGeometricTransform& transform, const std::string& name, const std::vector<Eigen::Vector2d>& layout,
                    const std::vector<Eigen::Vector2d>& frame)
{
	// The include's functions begin with the name it was linked under, so the calls are spelled
	// with `name`: "probe" gives probePrescanToImage and probeImageToPrescan.
	const std::string source = "#version 450\nlayout(local_size_x = 64) in;\n"
	                           "layout(std430) buffer Points { vec4 points[]; };\n"
	                           "layout(std430) buffer Results { vec4 results[]; };\n"
	                           "void main() {\n  uint i = gl_GlobalInvocationID.x;\n"
	                           "  results[i] = vec4(" + name + "PrescanToImage(points[i].xy), " + name + "ImageToPrescan(points[i].zw));\n}\n";
	GL::ShaderSources::add("TestUS/MapPoints.comp", source);
	GpuMapping mapping;
	// Compilation has to wait: the source calls functions that exist only once the include is
	// added below, and that call then compiles.
	auto program = GL::Program::createCompute("TestUS/MapPoints.comp", "", GL::NoCompilation);
	auto use = const_cast<GlGeometricTransform&>(transform).createMultiInclude(name);
	if (!program->addAbstractIncludeDefinition(*use, GL::CompileNow))
	{
		ADD_FAILURE() << program->errorMessage();
		return mapping;
	}
	transform.setIncludeArguments(*program, name);
	// Four floats per point, matching the shader's vec4: layout in xy, frame in zw. The 4096 grid
	// points make 16384 floats.
	std::vector<float> points;
	for (size_t i = 0; i < layout.size(); ++i)
		for (double v : {layout[i].x(), layout[i].y(), frame[i].x(), frame[i].y()})
			points.push_back(static_cast<float>(v));
	GL::ShaderStorageBuffer input;
	input.setData(points);
	GL::ShaderStorageBuffer output(GL_DYNAMIC_READ);
	// Allocates without filling. The shader writes one vec4 per input vec4, so the size equals the
	// input's.
	output.setData(nullptr, points.size() * sizeof(float));
	program->bindBuffer("Points", input);
	program->bindBuffer("Results", output);
	// The number of work groups, not of points: 4096 / 64 = 64. The division rounds down, so a
	// count that is no multiple of 64 would leave its last points unmapped.
	program->dispatch(static_cast<unsigned>(layout.size() / 64));
	// Makes the shader's writes visible to the buffer read that follows; without it the read could
	// return old contents.
	GL::memoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
	const auto results = output.read<float>();
	for (size_t i = 0; i < layout.size(); ++i)
	{
		mapping.forward.emplace_back(results[4 * i], results[4 * i + 1]);
		mapping.inverse.emplace_back(results[4 * i + 2], results[4 * i + 3]);
	}
	GL::ShaderSources::remove("TestUS/MapPoints.comp");
	return mapping;
}

// Builds a geometry in pixels of a 256 x 192 frame. A kind that matches none of the names gives a
// sector.
std::unique_ptr<FrameGeometry> makeGeometry(const std::string& kind, bool topDown)
{
	// The offset's row: near the top edge when the fan opens downwards, near the bottom edge of
	// the 192 rows when it opens upwards.
	const double faceY = topDown ? 12.0 : 180.0;
	std::unique_ptr<FrameGeometry> g;
	if (kind == "linear" || kind == "linear steered")
	{
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		linear->setWidth(150.0);
		linear->setDepth(160.0);
		linear->setSteeringAngle(kind == "linear" ? 0.0 : 15.0);
		g = std::move(linear);
	}
	else if (kind == "convex")
	{
		auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
		convex->setShortRadius(30.0);
		convex->setLongRadius(190.0);
		convex->setOpeningAngle(35.0);
		g = std::move(convex);
	}
	else if (kind == "steered convex")
	{
		auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixel);
		steered->setShortRadius(30.0);
		steered->setLongRadius(190.0);
		steered->setOpeningAngle(35.0);
		steered->setSteeringAngle(-12.0);
		g = std::move(steered);
	}
	else
	{
		auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
		sector->setShortRadius(6.0);
		sector->setLongRadius(170.0);
		sector->setOpeningAngle(40.0);
		sector->setBottomCurvature(1.0);
		g = std::move(sector);
	}
	g->setOffset(Eigen::Vector2d(127.5, faceY));
	g->setTopDown(topDown);
	g->setImgDesc(ImageDescriptor(UByte, 256, 192));
	g->setImgDescPrescan(ImageDescriptor(UByte, kGrid, kGrid));
	return g;
}

}    // namespace

using GlGeometricTransformTest = Talvoren::Test::GlTest;

// The GPU includes map the pre-scan layout onto the frame and back as the
// geometries do on the CPU, to a thousandth of a pixel, over the whole grid
// edges included, for every kind and orientation; the bottom-up cases link the
// include under another name than its default, as a second transform would be.
TEST_F(GlGeometricTransformTest, GpuMappingsMatchTheGeometriesBothWays)
{
	// Has to live through the whole loop, because each pass compiles a program that looks up the
	// plug-in's includes by name.
	Talvoren::Test::PluginShaderSources sources;
	const std::string kinds[] = {"linear", "linear steered", "convex", "steered convex", "sector"};
	for (const std::string& kind : kinds)
		for (bool topDown : {true, false})
			{
				const std::string name = topDown ? "transform" : "probe";
				const auto geometry = makeGeometry(kind, topDown);
				const auto transform = geometry->glGeometricTransform();
				ASSERT_TRUE(transform) << kind;
				std::vector<Eigen::Vector2d> layout, frame;
				for (int j = 0; j < kGrid; ++j)
					for (int i = 0; i < kGrid; ++i)
					{
						// Dividing by 63 rather than 64 puts the last column and row at exactly 1,
						// so the borders are tested as well.
						const Eigen::Vector2d uv(i / double(kGrid - 1), j / double(kGrid - 1));
						layout.push_back(uv);
						frame.push_back(geometry->transformPoint(uv, FrameGeometry::PrescanToScanConverted));
					}
				const GpuMapping gpu = glGeometricTransformMapOnGpu(*transform, name, layout, frame);
				// Stops here after a failed compile, before the loop below indexes the empty
				// vectors.
				ASSERT_EQ(gpu.forward.size(), layout.size());
				double worstForward = 0.0, worstInverse = 0.0;
				for (size_t k = 0; k < layout.size(); ++k)
				{
					worstForward = std::max(worstForward, (gpu.forward[k] - frame[k]).norm());
					// The GPU inverse is held against the CPU inverse of the same point, not
					// against the original uv, so a rounding error in the CPU round trip does not
					// count as a GPU error.
					const Eigen::Vector2d cpuBack = geometry->transformPoint(frame[k], FrameGeometry::ScanConvertedToPrescan);
					// In pixels of the pre-scan image.
					worstInverse = std::max(worstInverse, ((gpu.inverse[k] - cpuBack) * (kGrid - 1)).norm());
				}
				EXPECT_LT(worstForward, 1e-3) << kind << (topDown ? " top-down" : " bottom-up") << " as " << name;
				EXPECT_LT(worstInverse, 1e-3) << kind << (topDown ? " top-down" : " bottom-up") << " as " << name;
			}
}

TEST(GlGeometricTransform, IncludesCarryTheGeometryInRadiansAndSinglePrecision)
{
	EXPECT_EQ(GlGeometricTransform::defineName(), "IMAGE_TRANSFORM");
	EXPECT_EQ(GlGeometricTransform::defineSuffix(), "TRANSFORM");
	EXPECT_EQ(GlGeometricTransform::multiIncludeDefine("probe"), "IMAGE_PROBE");

	// A bottom-up convex geometry hands over the apex below its offset; a plain convex one no steering.
	auto convex = makeGeometry("convex", false);
	auto transform = convex->glGeometricTransform();
	auto* gl = dynamic_cast<GlScanConversionConvexGeometricTransform*>(transform.get());
	ASSERT_NE(gl, nullptr);
	// The offset lies at row 180 and the short radius is 30, so the apex of the upward fan is at
	// 180 + 30 = 210.
	EXPECT_EQ(gl->apex(), Eigen::Vector2f(127.5f, 210.f));
	EXPECT_EQ(gl->steering(), 0.f);
	EXPECT_FALSE(gl->isTopDown());
	EXPECT_FLOAT_EQ(gl->openingAngleRad(), static_cast<float>(35.0 * M_PI / 180.0));
	EXPECT_EQ(gl->prescanSize(), Eigen::Vector2f(kGrid, kGrid));
	EXPECT_EQ(gl->includeFile(), "TalvorenUS/ScanConversionConvexGeometricTransform.glh");
	EXPECT_EQ(gl->createMultiInclude("probe")->defineName(), "IMAGE_PROBE");
}
