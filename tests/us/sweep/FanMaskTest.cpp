/*
 * Checks the fan mask against known answers on the CPU and then holds the GPU include to the CPU
 * result. The two fixture-based tests build a mask from a geometry, generate a shader from it and
 * read back either the resulting pixels or the uniforms. The plain tests probe single pixels
 * through maskValue, the exceptions thrown by the constructors, and the path through Properties,
 * where a mask writes its geometry and another reads it. Throughout, a geometry needs its image
 * descriptor set before a mask is built from it, since construction throws otherwise.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/SharedImage.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"

#include <epoxy/gl.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;

namespace {

/// Geometries in millimetres on a 256 x 192 frame of the given spacing, the
/// probe face at the top or the bottom.
std::unique_ptr<FrameGeometry> makeFan(const std::string& kind, bool topDown, const Eigen::Vector2d& spacing)
{
	const ImageDescriptor desc = frameDescriptor(256, 192, spacing);
	// Half the distance between the first and the last pixel centre, as the image origin lies at
	// the frame's centre. With 0.47 mm spacing this is 0.5 * 191 * 0.47 = 44.885, so the probe
	// face below lands at -42.885 or +42.885, 2 mm inside the frame.
	const double halfHeight = 0.5 * 191 * spacing.y();
	const double face = topDown ? -halfHeight + 2.0 : halfHeight - 2.0;
	std::unique_ptr<FrameGeometry> g;
	if (kind == "linear" || kind == "linear steered")
	{
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		linear->setWidth(40.0);
		linear->setDepth(40.0);
		linear->setSteeringAngle(kind == "linear" ? 0.0 : -15.0);
		g = std::move(linear);
	}
	else if (kind == "convex")
	{
		auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
		convex->setShortRadius(10.0);
		convex->setLongRadius(50.0);
		convex->setOpeningAngle(30.0);
		g = std::move(convex);
	}
	else if (kind == "sector flat" || kind == "sector curved")
	{
		auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
		sector->setShortRadius(2.0);
		sector->setLongRadius(48.0);
		sector->setOpeningAngle(35.0);
		sector->setBottomCurvature(kind == "sector flat" ? 0.0 : 0.6);
		g = std::move(sector);
	}
	else
	{
		auto circular = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Image);
		circular->setShortRadius(5.0);
		circular->setLongRadius(20.0);
		g = std::move(circular);
	}
	// The ring has no probe face, so it stays near the image origin, where its 20 mm outer radius
	// fits. The other kinds start at the face. The small shifts keep the shapes from being
	// symmetric about the frame's centre, so a mirrored axis would show up as mismatches.
	g->setOffset(Eigen::Vector2d(0.7, kind == "circular" ? 0.3 : face));
	g->setTopDown(topDown);
	g->setImgDesc(desc);
	return g;
}

/// True when the pixel's image point lies within 1e-4 mm of the fan's border,
/// where single-precision GPU arithmetic may decide either way.
bool nearBorder(const FrameGeometry& g, const Eigen::Vector3i& pixel)
{
	const Eigen::Vector2d p = g.imgDesc().pixelToImage(pixel.cast<double>()).head<2>();
	const bool inside = g.contains(p);
	const double e = 1e-4;
	// Samples the inside test at eight points around the pixel, the diagonal ones 1.41e-4 mm away.
	// A single differing answer means that the border passes between the pixel and that sample.
	for (const Eigen::Vector2d& d : {Eigen::Vector2d(e, 0), Eigen::Vector2d(-e, 0), Eigen::Vector2d(0, e), Eigen::Vector2d(0, -e),
	                                 Eigen::Vector2d(e, e), Eigen::Vector2d(-e, -e), Eigen::Vector2d(e, -e), Eigen::Vector2d(-e, e)})
		if (g.contains(p + d) != inside)
			return true;
	return false;
}

}    // namespace

using FanMaskGpu = Talvoren::Test::GlTest;

// The GPU include decides as the CPU does for every pixel off the border, for
// every kind, orientation and an anisotropic spacing.
TEST_F(FanMaskGpu, EqualsTheCpuMaskPixelForPixel)
{
	Talvoren::Test::PluginShaderSources sources;
	const std::string kinds[] = {"linear", "linear steered", "convex", "sector flat", "sector curved", "circular"};
	// Unequal on purpose: the frame measures 79.36 by 90.24 mm, so swapping the two spacings in
	// the shader would distort the fan and produce mismatches.
	const Eigen::Vector2d spacing(0.31, 0.47);
	for (const std::string& kind : kinds)
		for (bool topDown : {true, false})
		{
			const std::string name = kind + (topDown ? " top-down" : " bottom-up");
			// The fan returned by makeFan is destroyed at the end of this statement, so the reads
			// of mask.geometry() below rely on the mask holding a copy of its own.
			FanMask mask(*makeFan(kind, topDown, spacing));
			GlImage frame(mask.geometry().imgDesc());
			auto gpu = mask.glMask()->createExplicitMaskGl(frame);
			// A fatal check, because the download below dereferences the result. It leaves the
			// whole test, whereas the EXPECT lines at the end of the loop body let the remaining
			// kinds run.
			ASSERT_TRUE(gpu) << name;
			const auto values = gpu->download();
			int inside = 0, mismatches = 0;
			for (int y = 0; y < 192; ++y)
				for (int x = 0; x < 256; ++x)
				{
					const Eigen::Vector3i pixel(x, y, 0);
					const unsigned char cpu = mask.maskValue(pixel, Eigen::Vector4f::Zero());
					// Counting by addition works because an inside pixel has the value 1, not 255.
					inside += cpu;
					// Downloaded values are stored row by row: pixel (3, 2) is element 2 * 256 + 3
					// = 515. The border test runs only after a disagreement, so a pixel near the
					// border is forgiven but still counts towards the inside total.
					if (values[static_cast<size_t>(y * 256 + x)] != cpu && !nearBorder(mask.geometry(), pixel))
						++mismatches;
				}
			EXPECT_EQ(mismatches, 0) << name;
			// Without this lower bound, two masks that are zero everywhere would agree perfectly
			// and pass.
			EXPECT_GT(inside, 500) << name;    // the fan covers a good part of the frame
		}
}

TEST_F(FanMaskGpu, UniformsCarryMillimetresAndRadians)
{
	Talvoren::Test::PluginShaderSources sources;
	// A convex geometry in pixels on a frame of 0.5 mm pixels.
	auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	// 127.5 is the centre column of 256 pixels, (256 - 1) / 2, so the offset becomes exactly 0 mm
	// in x after the conversion.
	convex->setOffset(Eigen::Vector2d(127.5, 10.0));
	convex->setShortRadius(20.0);
	convex->setLongRadius(100.0);
	convex->setOpeningAngle(30.0);
	convex->setTopDown(false);
	convex->setImgDesc(frameDescriptor(256, 192, Eigen::Vector2d(0.5, 0.5)));
	// Hands the geometry over to the mask, which converts it from pixels to millimetres. The local
	// pointer is empty from here on, so later checks go through mask.geometry().
	FanMask mask(std::move(convex));
	EXPECT_EQ(mask.geometry().coordinateSystem(), CoordinateSystem::Image);

	// The shader has to call maskValue: a GLSL compiler may drop uniforms that do not affect the
	// output, and a dropped one has no location to read back. The function itself is not defined
	// here but comes from the mask's include.
	GL::ShaderSources::add("TestUS/Empty.frag", "#version 450\nlayout(location = 0) out vec4 result;\n"
	                                            "void main() { result = vec4(maskValue(vec3(gl_FragCoord.xy, 0.0))); }\n");
	// Created without compiling, because the source calls a function that is unknown until the
	// include definition is added. The next call adds it and compiles.
	auto program = std::make_unique<GL::Program>(
	    std::vector<std::pair<GL::Program::Stage, std::string>>{{GL::Program::Stage::Vertex, "TalvorenGL/FullscreenSquare.vert"},
	                                                            {GL::Program::Stage::Fragment, "TestUS/Empty.frag"}},
	    "", GL::NoCompilation);
	ASSERT_TRUE(program->addAbstractIncludeDefinition(mask, GL::CompileNow)) << program->errorMessage();
	// Uploads the values, so it has to precede the reads below. The prefix "mask" becomes the
	// start of each uniform name, as in maskFanOffset.
	EXPECT_EQ(mask.setIncludeArguments(*program, "mask"), 0);
	auto uniform = [&](const std::string& name, int count) {
		std::vector<float> v(static_cast<size_t>(count));
		// The size argument is in bytes, hence four per float: 12 for the three-component spacing.
		glGetnUniformfv(program->id(), program->uniformLocation(name), count * 4, v.data());
		return v;
	};
	// Offset (127.5, 10) px is (0, (10 - 95.5) * 0.5) mm.
	EXPECT_EQ(uniform("maskFanOffset", 2), (std::vector<float>{0.f, -42.75f}));
	EXPECT_EQ(uniform("maskImageSize", 2), (std::vector<float>{256.f, 192.f}));
	EXPECT_EQ(uniform("maskSpacing", 3), (std::vector<float>{0.5f, 0.5f, 1.f}));
	// The radii of 20 and 100 pixels times 0.5 mm. The equal spacing in x and y leaves the 30
	// degree opening angle as it is, so the next check sees only the change to radians.
	EXPECT_EQ(uniform("maskFanLength", 2), (std::vector<float>{10.f, 50.f}));
	EXPECT_FLOAT_EQ(uniform("maskFanAngle", 1)[0], static_cast<float>(M_PI / 6));
	EXPECT_EQ(uniform("maskSectorBottomCurvature", 1)[0], 0.f);
	GLint ints[2] = {};
	glGetUniformiv(program->id(), program->uniformLocation("maskFanTopDownSwitch"), &ints[0]);
	glGetUniformiv(program->id(), program->uniformLocation("maskFanGeometry"), &ints[1]);
	// The switch is a sign, here -1 for a bottom-up fan, and 2 is the number the shader receives
	// for the convex kind.
	EXPECT_EQ(ints[0], -1);
	EXPECT_EQ(ints[1], 2);
	// Sources are registered under a global name, so the entry is taken out again before other
	// tests run.
	GL::ShaderSources::remove("TestUS/Empty.frag");
}

TEST(FanMask, ConstructorsRefuseWhatTheyCannotMask)
{
	struct Case
	{
		// Construction is deferred into a callable so that the exception is thrown inside the try
		// block below and not while the table is being built.
		std::function<std::unique_ptr<FanMask>()> make;
		std::string message;
	};
	// Has a valid descriptor, which leaves the kind as the only reason for refusal.
	auto steered = [] {
		auto g = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Image);
		g->setImgDesc(frameDescriptor(64, 64));
		return g;
	};
	// The steered fan is passed both by reference and by pointer, because each constructor has to
	// check the kind. The last two rows differ only in the coordinate system: without a
	// descriptor, the image geometry reaches the mask's own check, while the pixel geometry fails
	// earlier, in the conversion to millimetres.
	const Case cases[] = {
	    {[&] { return std::make_unique<FanMask>(*steered()); }, "FanMask: FrameGeometry type not supported"},
	    {[&] { return std::make_unique<FanMask>(steered()); }, "FanMask: FrameGeometry type not supported"},
	    {[] { return std::make_unique<FanMask>(std::unique_ptr<FrameGeometry>()); }, "FanMask: FrameGeometry must not be nullptr"},
	    {[] { return std::make_unique<FanMask>(FrameGeometryLinear(CoordinateSystem::Image)); },
	     "FanMask: FrameGeometry must contain a valid image descriptor"},
	    {[] { return std::make_unique<FanMask>(FrameGeometryLinear(CoordinateSystem::Pixel)); }, "FrameGeometry::convertTo: Invalid image descriptor."},
	};
	for (const Case& c : cases)
	{
		try
		{
			c.make();
			ADD_FAILURE() << "no exception, expected " << c.message;
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_EQ(std::string(e.what()), c.message);
		}
	}
}

// The borders each kind's inside test draws, on a 1 mm grid where the
// interesting points fall on pixel centres.
TEST(FanMask, BordersOfEachKind)
{
	const ImageDescriptor desc = frameDescriptor(101, 101);    // pixel (50, 50) is the image origin
	// Takes offsets from the image origin in millimetres, which equal pixel steps on this grid, so
	// (0, -10) reads pixel (50, 40).
	auto at = [](const FanMask& m, int x, int y) { return m.maskValue(Eigen::Vector3i(50 + x, 50 + y, 0), Eigen::Vector4f::Zero()); };

	FrameGeometryLinear linear(CoordinateSystem::Image);
	linear.setImgDesc(desc);
	linear.setWidth(20);
	linear.setDepth(30);
	// Depth runs from y = -10 to -10 + 30 = 20 with both ends included. Sideways the limit is 20 /
	// 2 = 10 and is excluded, which is why x = 10 gives 0 and x = 9 gives 1.
	linear.setOffset(Eigen::Vector2d(0, -10));
	FanMask linearMask(linear);
	EXPECT_EQ(at(linearMask, 0, -10), 1);    // depth 0
	EXPECT_EQ(at(linearMask, 0, 20), 1);     // depth D
	EXPECT_EQ(at(linearMask, 0, 21), 0);
	EXPECT_EQ(at(linearMask, 10, 0), 0);     // exactly w / 2 aside
	EXPECT_EQ(at(linearMask, 9, 0), 1);      // 1, not 255

	FrameGeometrySector sector(CoordinateSystem::Image);
	sector.setImgDesc(desc);
	sector.setShortRadius(0);
	sector.setLongRadius(40);
	sector.setOpeningAngle(60);    // the far corners at (+-34.64, 20) from the apex
	// With a short radius of 0 the offset is also the apex. The flat bottom then lies at y = -40 +
	// 20 = -20, and the checks stay one pixel to either side of it. With full curvature the limit
	// on the axis moves to -40 + 40 = 0.
	sector.setOffset(Eigen::Vector2d(0, -40));
	FanMask flat(sector);
	EXPECT_EQ(at(flat, 0, -21), 1);
	EXPECT_EQ(at(flat, 0, -19), 0);    // beyond the flat bottom line, inside the arc's reach
	sector.setBottomCurvature(1.0);    // the bottom becomes the circle of radius 40 about the apex
	FanMask curved(sector);
	EXPECT_EQ(at(curved, 0, 0), 1);     // on the arc
	EXPECT_EQ(at(curved, 0, 1), 0);

	FrameGeometryCircular ring(CoordinateSystem::Image);
	ring.setImgDesc(desc);
	ring.setShortRadius(5);
	ring.setLongRadius(12);
	FanMask ringMask(ring);
	// Both rims belong to the ring: distances 5 and 12 are inside, 4 and 13 are not, and neither
	// is the centre.
	for (const auto& [x, y, expected] : std::vector<std::tuple<int, int, int>>{{5, 0, 1}, {0, 12, 1}, {4, 0, 0}, {0, -13, 0}, {0, 0, 0}})
		EXPECT_EQ(at(ringMask, x, y), expected) << x << "," << y;
}

TEST(FanMask, CompatibilityAndConfigurationRoundTrip)
{
	FrameGeometryConvex convex(CoordinateSystem::Image);
	convex.setImgDesc(frameDescriptor(64, 48, Eigen::Vector2d(0.2, 0.3)));
	convex.setShortRadius(3);
	convex.setLongRadius(12);
	convex.setOpeningAngle(25);
	convex.setOffset(Eigen::Vector2d(0.5, -5));
	FanMask mask(convex);

	SharedImage same(frameDescriptor(64, 48, Eigen::Vector2d(0.2, 0.3)));
	// Only the y spacing differs, by 0.01 mm, and that is enough to make an image incompatible.
	SharedImage otherSpacing(frameDescriptor(64, 48, Eigen::Vector2d(0.2, 0.31)));
	ImageDescriptor floatDesc = frameDescriptor(64, 48, Eigen::Vector2d(0.2, 0.3));
	floatDesc.setPixelType(Float);
	SharedImage otherType(floatDesc);
	EXPECT_TRUE(mask.isCompatible(&same));
	EXPECT_TRUE(mask.isCompatible(&otherType));    // the pixel type does not matter
	EXPECT_FALSE(mask.isCompatible(&otherSpacing));
	EXPECT_FALSE(mask.isCompatible(nullptr));

	Properties written;
	mask.configuration(&written);
	// Differs from the written mask in kind, frame size and spacing, so the checks below can pass
	// only if reading replaces all of them.
	FrameGeometryLinear start(CoordinateSystem::Image);
	start.setImgDesc(frameDescriptor(10, 10));
	FanMask copy(start);
	EXPECT_TRUE(copy.tryConfigure(&written));
	ASSERT_TRUE(copy.geometry().isConvex());
	EXPECT_TRUE(copy.geometry() == mask.geometry());
	EXPECT_EQ(copy.geometry().imgDesc(), mask.geometry().imgDesc());

	// The geometry may also come in a "Geometry" sub-block, the descriptor beside it.
	Properties nested;
	FrameGeometryMetadata metadata;
	metadata.setFrameGeometry(mask.geometry());
	// The flag creates the sub-block, which the empty Properties does not have yet.
	metadata.configuration(nested.subProperties("Geometry", true));
	mask.geometry().imgDesc().configuration(&nested);
	FanMask fromNested(start);
	EXPECT_TRUE(fromNested.tryConfigure(&nested));
	EXPECT_TRUE(fromNested.geometry() == mask.geometry());
}

// Configuring a kind the mask cannot handle keeps the previous geometry and
// reports failure, instead of holding a geometry no test is written for.
TEST(FanMask, ConfiguringAnUnsupportedKindKeepsThePreviousGeometry)
{
	FrameGeometryConvexSteered steered(CoordinateSystem::Image);
	steered.setImgDesc(frameDescriptor(64, 64));
	FrameGeometryMetadata metadata;
	metadata.setFrameGeometry(steered);
	Properties p;
	metadata.configuration(&p);
	// The block is complete, with a valid descriptor beside the geometry, so only the unsupported
	// kind can make the configuration fail.
	frameDescriptor(64, 64).configuration(&p);

	FrameGeometryCircular ring(CoordinateSystem::Image);
	ring.setImgDesc(frameDescriptor(32, 32));
	ring.setLongRadius(7);
	FanMask mask(ring);
	// Has to exist before tryConfigure, so that it sees the error logged there.
	Log::CaptureSink capture(Log::Warning);
	EXPECT_FALSE(mask.tryConfigure(&p));
	EXPECT_TRUE(capture.contains(Log::Error, "FanMask: FrameGeometry type not supported"));
	EXPECT_TRUE(mask.geometry().isCircular());

	// A block without any geometry is refused as well. The configure call returns nothing to
	// check, so the surviving ring is the evidence that it changed nothing.
	Properties empty;
	EXPECT_FALSE(mask.tryConfigure(&empty));
	mask.configure(&empty);
	EXPECT_TRUE(mask.geometry().isCircular());
}
