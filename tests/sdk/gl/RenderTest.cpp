/*
 * Draws small pictures through the GL wrapper classes in a live context, reads the pixels back and
 * compares them with values worked out by hand. An image pass is enabled, given its arguments,
 * computed into an image and disabled before the download. The drawing tests attach an image to a
 * framebuffer, bind it through a guard, draw from a vertex buffer and download the image. GL state
 * is shared by everything in the context, so the guards give back what a test changes.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/InstanceManager.h"
#include "sdk/gl/ViewState.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/WorkInFlight.h"

#include <epoxy/gl.h>

using namespace Talvoren;

namespace {

// Keeps a shader text registered under its name for as long as the object lives. The destructor
// takes it out again even when a failed ASSERT leaves the test early. It has to stand before the
// pass that looks the name up is enabled.
struct ScopedSource
{
	ScopedSource(std::string n, std::string text)
	    : name(std::move(n))
	{
		GL::ShaderSources::add(name, std::move(text));
	}
	~ScopedSource() { GL::ShaderSources::remove(name); }
	std::string name;
};

}    // namespace

using RenderTest = Test::GlTest;

TEST_F(RenderTest, ImagePassWritesEveryPixelOfEverySliceWithItsCoordinate)
{
	ScopedSource source("TestGL/Coordinates.frag", "#version 450\nin vec3 texCoord;\nuniform float u_add;\n"
	                                               "layout(location = 0) out vec4 result;\n"
	                                               "void main() { result = vec4(texCoord, u_add); }\n");
	// Three different extents, so that swapped axes or a wrong stride show up as wrong values.
	const Eigen::Vector3i size(5, 4, 3);
	struct Case
	{
		int mode;
		GlImage::Kind kind;
	};
	const Case cases[] = {{GL::ImageProgram::Normalized, GlImage::Kind::Texture3D},
	                      {GL::ImageProgram::Pixels, GlImage::Kind::Texture3D},
	                      {GL::ImageProgram::Pixels, GlImage::Kind::Texture2DArray}};
	for (const Case& c : cases)
	{
		GlImage target(size, 4, GL_FLOAT, nullptr, c.kind);
		GL::ImageProgram pass("TestGL/Coordinates.frag", "", false, c.mode);
		EXPECT_FALSE(pass.isCompiled());    // built when first enabled
		ASSERT_TRUE(pass.enable()) << pass.errorMessage();
		EXPECT_TRUE(pass.setArgument("u_add", 2.5));
		pass.compute(target);
		GL::Program::disable();
		std::vector<float> pixels(static_cast<size_t>(size.prod()) * 4);
		target.download(pixels.data());
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
				{
					const Eigen::Vector3f p(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
					// Pixels mode hands the shader the plain index, Normalized the pixel centre as
					// a fraction of the size: x = 2 of 5 gives (2 + 0.5) / 5 = 0.5.
					const Eigen::Vector3f expected =
					    c.mode == GL::ImageProgram::Pixels ? p : ((p.array() + 0.5f) / size.cast<float>().array()).matrix();
					// x runs fastest, then y, then z, with four floats to a pixel: (1, 2, 1)
					// starts at ((1 * 4 + 2) * 5 + 1) * 4 = 124.
					const float* v = &pixels[static_cast<size_t>(((z * size.y() + y) * size.x() + x) * 4)];
					EXPECT_NEAR(v[0], expected.x(), 1e-5) << x << "," << y << "," << z;
					EXPECT_NEAR(v[1], expected.y(), 1e-5);
					EXPECT_NEAR(v[2], expected.z(), 1e-5);
					EXPECT_EQ(v[3], 2.5f);
				}
	}
}

TEST_F(RenderTest, ImagePassRegionLeavesTheRestAndSamplesItsInputs)
{
	ScopedSource source("TestGL/Invert.frag", "#version 450\nin vec3 texCoord;\nuniform sampler2D u_input;\n"
	                                          "layout(location = 0) out vec4 result;\n"
	                                          "void main() { result = vec4(1.0 - texture(u_input, texCoord.xy).r); }\n");
	std::vector<std::uint8_t> input(8 * 6);
	// The largest value is 47 * 5 = 235, so no byte wraps around.
	for (size_t i = 0; i < input.size(); ++i)
		input[i] = static_cast<std::uint8_t>(i * 5);
	GlImage source8(Eigen::Vector3i(8, 6, 1), 1, GL_UNSIGNED_BYTE, input.data());
	// Filled with 7, a value the shader cannot produce here: its results 255 - 5 * i are multiples
	// of 5, so an untouched pixel can be told from a written one.
	GlImage target(Eigen::Vector3i(8, 6, 1), 1, GL_UNSIGNED_BYTE, std::vector<std::uint8_t>(48, 7).data());
	GL::ImageProgram pass("TestGL/Invert.frag");
	ASSERT_TRUE(pass.enable());
	GL::Sampler nearest(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
	ASSERT_TRUE(pass.setArgument("u_input", &source8, &nearest));
	GL::Cuboid region;
	region.origin = Eigen::Vector3i(2, 1, 0);
	region.size = Eigen::Vector3i(3, 10, 1);    // clipped at the image's end
	pass.compute(target, region);
	pass.unbindImages(true);
	GL::Program::disable();
	const auto out = target.download();
	for (int y = 0; y < 6; ++y)
		for (int x = 0; x < 8; ++x)
		{
			const size_t i = static_cast<size_t>(y * 8 + x);
			// The region asks for rows 1 to 10 but the image ends at row 5, so y needs no upper
			// bound here; x covers 2, 3 and 4.
			const bool inside = x >= 2 && x < 5 && y >= 1;
			EXPECT_EQ(out[i], inside ? 255 - input[i] : 7) << x << "," << y;
		}
}

TEST_F(RenderTest, FixedFunctionPipelineDrawsTransformedVerticesInTheirColour)
{
	auto program = GL::Program::createVertexFragment("TalvorenGL/FixedFunctionPipeline.vert", "TalvorenGL/FixedFunctionPipeline.frag");
	ASSERT_TRUE(program);
	GlImage target(Eigen::Vector3i(8, 8, 1), 4, GL_UNSIGNED_BYTE);
	GL::Framebuffer framebuffer;
	framebuffer.attach(target);
	framebuffer.setDrawBuffers();
	ASSERT_TRUE(framebuffer.isComplete()) << framebuffer.incompleteReason();

	GLint viewportBefore[4] = {};
	glGetIntegerv(GL_VIEWPORT, viewportBefore);
	{
		// The scope ends before the state is checked below. Its objects go in reverse order: the
		// square first, then the framebuffer binding is given back, then the guard restores the
		// rest.
		GL::StateGuard guard;
		auto bound = framebuffer.guardedBind();
		glViewport(0, 0, 8, 8);
		glClearColor(0, 0, 0, 0);
		glClear(GL_COLOR_BUFFER_BIT);
		glEnable(GL_BLEND);
		// A unit square at the origin, scaled by the model-view matrix to cover
		// the left half of the target: x in [-1, 0], y in [-1, 1].
		Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();
		modelView(0, 0) = 0.5;
		modelView(1, 1) = 1.0;
		// x becomes 0.5 * x - 0.5, so -1 stays at -1 and 1 moves to 0.
		modelView(0, 3) = -0.5;
		GL::VertexBuffer square;
		square.setAttributes({{2, {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1}}});
		ASSERT_TRUE(program->enable());
		EXPECT_TRUE(program->setArgument("u_modelViewMatrix", modelView));
		EXPECT_TRUE(program->setArgument("u_defaultColor", Eigen::Vector4d(1.0, 0.5, 0.0, 1.0)));
		square.draw(GL_TRIANGLES);
		GL::Program::disable();
	}
	GLint viewportAfter[4] = {};
	glGetIntegerv(GL_VIEWPORT, viewportAfter);
	EXPECT_TRUE(std::equal(viewportBefore, viewportBefore + 4, viewportAfter));
	EXPECT_FALSE(glIsEnabled(GL_BLEND));
	GLint boundFramebuffer = -1;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &boundFramebuffer);
	EXPECT_EQ(boundFramebuffer, 0);

	const auto pixels = target.download();
	for (int x = 0; x < 8; ++x)
	{
		const size_t i = static_cast<size_t>((3 * 8 + x) * 4);
		const bool left = x < 4;
		EXPECT_EQ(pixels[i + 0], left ? 255 : 0) << x;
		// Half of 255 is 127.5, which arrives rounded up to 128.
		EXPECT_EQ(pixels[i + 1], left ? 128 : 0) << x;
		EXPECT_EQ(pixels[i + 3], left ? 255 : 0) << x;
	}
}

TEST_F(RenderTest, VertexBufferRefusesInconsistentArrays)
{
	GL::VertexBuffer buffer;
	// Two vertices against one, then three floats that do not divide into pairs, then five
	// components where a GL attribute holds at most four.
	EXPECT_THROW(buffer.setAttributes({{2, {0, 0, 1, 1}}, {3, {0, 0, 0}}}), std::invalid_argument);
	EXPECT_THROW(buffer.setAttributes({{2, {0, 0, 1}}}), std::invalid_argument);
	EXPECT_THROW(buffer.setAttributes({{5, {0, 0, 0, 0, 0}}}), std::invalid_argument);
	// An empty array leaves its location disabled and counts for nothing.
	buffer.setAttributes({{2, {0, 0, 1, 0, 1, 1}}, {3, {0, 0, 0, 1, 1, 1, 2, 2, 2}}, {1, {}}});
	EXPECT_EQ(buffer.vertexCount(), 3);
}

TEST_F(RenderTest, OrthographicViewDrawsWorldPointsWhereThePixelIncrementsSay)
{
	// A 10 x 8 pixel view of the world box [-5, 5] x [-2, 2]: a pixel is 1 wide and 0.5 high.
	GL::ViewState view;
	view.viewport = Eigen::Vector4i(0, 0, 10, 8);
	view.projection = GL::createOrtho(-5, 5, -2, 2, -1, 1);
	EXPECT_TRUE((view.projection * Eigen::Vector4d(5, 2, 0, 1)).isApprox(Eigen::Vector4d(1, 1, 0, 1)));
	const auto increments = view.unprojectPixelIncrementOrtho();
	EXPECT_TRUE(increments[0].isApprox(Eigen::Vector3d(1, 0, 0)));
	EXPECT_TRUE(increments[1].isApprox(Eigen::Vector3d(0, 0.5, 0)));
	// Left equals right, a box without width whose scale would divide by zero.
	EXPECT_THROW(GL::createOrtho(1, 1, 0, 1, -1, 1), std::invalid_argument);

	GlImage target(Eigen::Vector3i(10, 8, 1), 4, GL_UNSIGNED_BYTE, std::vector<std::uint8_t>(320, 0).data());
	GL::Framebuffer framebuffer;
	framebuffer.attach(target);
	framebuffer.setDrawBuffers();
	GL::StateGuard guard;
	auto bound = framebuffer.guardedBind();
	auto& pipeline = GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance();
	EXPECT_EQ(&pipeline, &GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance());
	pipeline.enable(view);
	pipeline.setDefaultColor(Eigen::Vector4d(0, 1, 0, 1));
	// The world point (1.5, -0.75) is the centre of pixel (6, 2).
	GL::VertexBuffer point;
	// (1.5 + 5) / 1 = 6.5 and (-0.75 + 2) / 0.5 = 2.5, half a pixel past the start of column 6 and
	// row 2, so rounding cannot push the point into a neighbour.
	point.setAttributes({{2, {1.5f, -0.75f}}});
	point.draw(GL_POINTS);
	pipeline.disable();
	const auto pixels = target.download();
	for (int y = 0; y < 8; ++y)
		for (int x = 0; x < 10; ++x)
			EXPECT_EQ(pixels[static_cast<size_t>((y * 10 + x) * 4 + 1)], x == 6 && y == 2 ? 255 : 0) << x << "," << y;
}

TEST_F(RenderTest, DepthAttachmentKeepsTheNearestSurface)
{
	auto program = GL::Program::createVertexFragment("TalvorenGL/FixedFunctionPipeline.vert", "TalvorenGL/FixedFunctionPipeline.frag");
	ASSERT_TRUE(program);
	// One channel only, so the red part of the default colour is what the image keeps.
	GlImage colour(Eigen::Vector3i(4, 4, 1), 1, GL_FLOAT);
	auto depth = GlImage::createDepth(4, 4);
	EXPECT_TRUE(depth->isDepth());
	GL::Framebuffer framebuffer;
	framebuffer.attach(colour);
	// The refused call must leave the framebuffer usable: it still has to come out complete below.
	EXPECT_THROW(framebuffer.attachDepth(colour), std::invalid_argument);
	framebuffer.attachDepth(*depth);
	framebuffer.setDrawBuffers();
	ASSERT_TRUE(framebuffer.isComplete()) << framebuffer.incompleteReason();
	{
		GL::StateGuard guard;
		auto bound = framebuffer.guardedBind();
		glViewport(0, 0, 4, 4);
		// 1.0 is the farthest depth, so the first square passes GL_LESS everywhere. The near one
		// writes (-0.5 + 1) / 2 = 0.25; the far one comes with 0.75, fails against 0.25 and
		// changes neither colour nor depth.
		glClearDepth(1.0);
		glClearColor(0, 0, 0, 0);
		glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
		glEnable(GL_DEPTH_TEST);
		glDepthFunc(GL_LESS);
		program->enable();
		// The near square (z = -0.5, depth 0.25) first, then a far one that must not show.
		for (const auto& [z, value] : {std::pair{-0.5f, 0.25}, std::pair{0.5f, 0.75}})
		{
			GL::VertexBuffer square;
			square.setAttributes({{3, {-1, -1, z, 1, -1, z, 1, 1, z, -1, -1, z, 1, 1, z, -1, 1, z}}});
			program->setArgument("u_defaultColor", Eigen::Vector4d(value, 0, 0, 1));
			square.draw(GL_TRIANGLES);
		}
		GL::Program::disable();
	}
	std::vector<float> depths(16), colours(16);
	depth->download(depths.data());
	colour.download(colours.data());
	for (int i = 0; i < 16; ++i)
	{
		EXPECT_NEAR(depths[static_cast<size_t>(i)], 0.25f, 1e-6) << i;
		EXPECT_FLOAT_EQ(colours[static_cast<size_t>(i)], 0.25f) << i;
	}
}

// A loop of passes bounded to two in flight keeps at most two marked, and
// every pass still lands where and in the order it was issued: each layer
// cleared in turn holds its own value, the last clear of the first layer wins.
TEST_F(RenderTest, PassesKeptInFlightStayBoundedAndAllLand)
{
	const Eigen::Vector3i size(8, 4, 6);
	GlImage target(size, 1, GL_FLOAT, nullptr, GlImage::Kind::Texture2DArray);
	GL::Framebuffer framebuffer;
	auto bound = framebuffer.guardedBind();
	size_t mostPending = 0;
	{
		GL::WorkInFlight inFlight(2);
		// One pass more than there are layers: pass 6 wraps round to layer 0 and overwrites its 1
		// with 7.
		for (int pass = 0; pass <= size.z(); ++pass)
		{
			const int layer = pass % size.z();
			framebuffer.attach(target, 0, 0, layer);
			const float value[4] = {float(pass + 1), 0.f, 0.f, 0.f};
			glClearBufferfv(GL_COLOR, 0, value);
			inFlight.passDone();
			mostPending = std::max(mostPending, inFlight.pending());
		}
		framebuffer.detach(0);
	}
	EXPECT_EQ(mostPending, 2u);
	const auto pixels = target.download();
	ASSERT_EQ(pixels.size(), size_t(size.prod()) * sizeof(float));
	const auto* values = reinterpret_cast<const float*>(pixels.data());
	// A layer has 8 * 4 = 32 values and its first one stands for it: layer 3 is read at index 96
	// and holds 4.
	for (int z = 0; z < size.z(); ++z)
		EXPECT_EQ(values[size_t(z) * size.x() * size.y()], z == 0 ? float(size.z() + 1) : float(z + 1)) << "layer " << z;

	GL::WorkInFlight none(0);    // taken as one
	none.passDone();
	none.passDone();
	EXPECT_EQ(none.pending(), 1u);
}
