#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/ReconstructionFixtures.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepReconBackward.h"
#include "us/compounding/MaskDistanceMapComponent.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <Eigen/Dense>
#include <epoxy/gl.h>

#include <algorithm>
#include <numeric>
#include <cmath>
#include <cstdio>

namespace Talvoren::US {
namespace {

using Test::field;
using Test::makeFieldSweep;

Eigen::Matrix4d glSweepReconstructionTranslation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

class GlSweepReconstructionTest : public Talvoren::Test::GlTest
{
protected:
	// Renders the plane z = `z` (normal +z), the square [-16, 16]^2 mm, into
	// a 64 x 64 image of 8 bits cleared to 0; returns its pixels.
	// With `fragments`, the framebuffer has a depth image cleared to 1 and
	// the fragments that passed the depth test are counted. With `shaded`,
	// the fragments the driver ran a fragment program for, in any pass,
	// whatever the depth test then made of them: the engine's own passes
	// write their depth from the program, so each fragment rasterized costs
	// a run even where a nearer one was drawn before.
	std::vector<unsigned char> renderPlaneZ(GlSweepReconstruction& engine, double z, bool* ok = nullptr, unsigned* fragments = nullptr,
	                                        GLuint64* shaded = nullptr)
	{
		GlImage target(Eigen::Vector3i(64, 64, 1), 1, GL_UNSIGNED_BYTE);
		{
			GL::StateGuard state;
			GL::Framebuffer framebuffer;
			auto bound = framebuffer.guardedBind();
			framebuffer.attach(target, 0);
			std::unique_ptr<GlImage> depth;
			if (fragments)
			{
				depth = GlImage::createDepth(64, 64);
				framebuffer.attachDepth(*depth);
			}
			framebuffer.setDrawBuffers();
			glViewport(0, 0, 64, 64);
			glClearColor(0, 0, 0, 0);
			glClearDepth(1.0);
			glDepthMask(GL_TRUE);
			glClear(GL_COLOR_BUFFER_BIT | (fragments ? GL_DEPTH_BUFFER_BIT : 0));
			GL::ViewState view;
			view.projection = GL::createOrtho(-16, 16, -16, 16, -1, 1);
			view.modelView = glSweepReconstructionTranslation(0, 0, -z);
			GLuint query = 0, runs = 0;
			if (fragments)
			{
				glGenQueries(1, &query);
				glBeginQuery(GL_SAMPLES_PASSED, query);
			}
			if (shaded)
			{
				EXPECT_TRUE(epoxy_has_gl_extension("GL_ARB_pipeline_statistics_query")) << "the driver cannot count fragment program runs";
				glGenQueries(1, &runs);
				glBeginQuery(GL_FRAGMENT_SHADER_INVOCATIONS_ARB, runs);
			}
			const bool result = engine.renderSlice(view, Geometry::Plane::fromPointAndNormal({0, 0, z}, {0, 0, 1}));
			if (shaded)
			{
				glEndQuery(GL_FRAGMENT_SHADER_INVOCATIONS_ARB);
				glGetQueryObjectui64v(runs, GL_QUERY_RESULT, shaded);
				glDeleteQueries(1, &runs);
			}
			if (fragments)
			{
				glEndQuery(GL_SAMPLES_PASSED);
				glGetQueryObjectuiv(query, GL_QUERY_RESULT, fragments);
				glDeleteQueries(1, &query);
				framebuffer.detachDepth();
			}
			if (ok)
				*ok = result;
		}
		return target.download();
	}

	// Pixel (i, j) of renderPlaneZ's image lies at world (x, y).
	static Eigen::Vector3d pixelToWorld(int i, int j, double z) { return {-16 + 0.5 * (i + 0.5), -16 + 0.5 * (j + 0.5), z}; }

	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(GlSweepReconstructionTest, PlaneBetweenParallelFramesIsReconstructedByTheParallelAndBackwardPasses)
{
	// Frames in the x-y plane, 1 mm apart along z: a plane 0.4 mm above
	// frame 10 is cut by no frame, so the orthogonal bands leave it empty.
	auto sweep = makeFieldSweep(20, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	const double z = 10.4;
	struct Case
	{
		GlSweepReconstruction::Mode mode;
		bool drawn;
	};
	for (const Case c : {Case{GlSweepReconstruction::Orthogonal, false}, Case{GlSweepReconstruction::Parallel, true},
	                     Case{GlSweepReconstruction::Direct, true}, Case{GlSweepReconstruction::Backward, true}})
	{
		SCOPED_TRACE(c.mode);
		GlSweepReconstruction engine;
		engine.setMode(c.mode);
		ASSERT_EQ(engine.mode(), c.mode);
		engine.setSweep(sweep.get());
		bool ok = false;
		const std::vector<unsigned char> pixels = renderPlaneZ(engine, z, &ok);
		EXPECT_TRUE(ok);
		int filled = 0, wrong = 0;
		double worst = 0.0;
		for (int j = 2; j < 62; ++j)
			for (int i = 2; i < 62; ++i)
			{
				const int value = pixels[static_cast<size_t>(j * 64 + i)];
				if (value != 0)
					++filled;
				const double error = std::abs(value - field(pixelToWorld(i, j, z)));
				worst = std::max(worst, error);
				if (c.drawn && error > 1.6)
					++wrong;
			}
		if (c.drawn)
			EXPECT_EQ(wrong, 0) << "largest error " << worst;
		else
			EXPECT_EQ(filled, 0);
	}
}

// Gives a sweep of 64-pixel frames a linear fan over either the left or the
// right half of its frames, and that fan as every frame's mask.
void setHalfFan(UltrasoundSweep& sweep, bool right)
{
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(right ? 47.5 : 15.5, -0.5));
	fan->setWidth(32);
	fan->setDepth(64);
	sweep.setFrameGeometry(std::move(fan));
	sweep.setMask(std::make_shared<FanMask>(sweep.frameGeometry()));
}

// Filled pixels of a rendered 64 x 64 plane in the left and the right half
// of the columns, away from the middle, within the rows [rowBegin, rowEnd).
std::pair<int, int> filledHalves(const std::vector<unsigned char>& pixels, int rowBegin, int rowEnd)
{
	int left = 0, right = 0;
	for (int j = rowBegin; j < rowEnd; ++j)
		for (int i = 4; i < 60; ++i)
		{
			if (pixels[static_cast<size_t>(j * 64 + i)] == 0 || (i > 28 && i < 36))
				continue;
			(i < 32 ? left : right) += 1;
		}
	return {left, right};
}

TEST_F(GlSweepReconstructionTest, EverySweepOfSeveralKeepsItsOwnFan)
{
	// Two sweeps of parallel frames, one above the other, the lower one with
	// a fan over the left half of its frames, the upper one over the right
	// half: a plane through either sweep shows only that sweep's half.
	auto lower = makeFieldSweep(10, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	auto upper = makeFieldSweep(10, [](int i) { return glSweepReconstructionTranslation(0, 0, 10 + i); });
	setHalfFan(*lower, false);
	setHalfFan(*upper, true);
	const int halfArea = 56 * 24;    // at least 24 columns of the 56 rows counted
	for (const auto mode : {GlSweepReconstruction::Parallel, GlSweepReconstruction::Direct, GlSweepReconstruction::Backward})
	{
		SCOPED_TRACE(mode);
		GlSweepReconstruction engine;
		engine.setMode(mode);
		engine.setSweeps({lower.get(), upper.get()});
		for (const bool inUpper : {false, true})
		{
			SCOPED_TRACE(inUpper ? "upper sweep" : "lower sweep");
			bool ok = false;
			const auto pixels = renderPlaneZ(engine, inUpper ? 14.4 : 4.4, &ok);
			EXPECT_TRUE(ok);
			const auto [left, right] = filledHalves(pixels, 4, 60);
			EXPECT_EQ(inUpper ? left : right, 0);
			EXPECT_GT(inUpper ? right : left, halfArea * 9 / 10);
		}
	}

	// Frames standing upright (their depth along z), side by side along y:
	// the plane z = 2 cuts across all of them, and the orthogonal bands of
	// each sweep cover only its half.
	Eigen::Matrix4d upright = Eigen::Matrix4d::Zero();
	upright(0, 0) = 1.0;
	upright(2, 1) = 1.0;
	upright(1, 2) = -1.0;
	upright(3, 3) = 1.0;
	auto front = makeFieldSweep(10, [&](int i) { return Eigen::Matrix4d(glSweepReconstructionTranslation(0, -9.5 + i, 0) * upright); });
	auto back = makeFieldSweep(10, [&](int i) { return Eigen::Matrix4d(glSweepReconstructionTranslation(0, 0.5 + i, 0) * upright); });
	setHalfFan(*front, false);
	setHalfFan(*back, true);
	GlSweepReconstruction engine;
	engine.setMode(GlSweepReconstruction::Orthogonal);
	engine.setSweeps({front.get(), back.get()});
	const auto pixels = renderPlaneZ(engine, 2.0);
	// Rows of world y in (-9, -1) and (1, 9).
	const auto [frontLeft, frontRight] = filledHalves(pixels, 14, 30);
	const auto [backLeft, backRight] = filledHalves(pixels, 34, 50);
	EXPECT_EQ(frontRight, 0);
	EXPECT_EQ(backLeft, 0);
	EXPECT_GT(frontLeft, 16 * 24 * 9 / 10);
	EXPECT_GT(backRight, 16 * 24 * 9 / 10);
}

TEST_F(GlSweepReconstructionTest, IntensityMasksTestEveryFrameOnItsOwnValues)
{
	// Two neighbouring frames hold the marker 0 over opposite halves: where
	// one is masked the other alone is drawn, and no marker value is ever
	// mixed in. The focus frame holds no marker, so a mask drawn once over it
	// would let the zeros through.
	Eigen::Matrix4d upright = Eigen::Matrix4d::Zero();
	upright(0, 0) = 1.0;
	upright(2, 1) = 1.0;
	upright(1, 2) = -1.0;
	upright(3, 3) = 1.0;
	auto zeroHalf = [](UltrasoundSweep& sweep, int frame, bool left) {
		auto* pixels = static_cast<unsigned char*>(sweep.get(frame)->mem()->data());
		for (int y = 0; y < 64; ++y)
			for (int x = left ? 0 : 32; x < (left ? 32 : 64); ++x)
				pixels[y * 64 + x] = 0;
		sweep.get(frame)->setDirtyMem();
	};
	struct Case
	{
		const char* name;
		GlSweepReconstruction::Mode mode;
		bool upright;
		bool twoSweeps;
	};
	const Case cases[] = {
	    {"orthogonal, one sweep", GlSweepReconstruction::Orthogonal, true, false},
	    {"orthogonal, two sweeps", GlSweepReconstruction::Orthogonal, true, true},
	    {"parallel, one sweep", GlSweepReconstruction::Parallel, false, false},
	    {"parallel, two sweeps", GlSweepReconstruction::Parallel, false, true},
	    {"backward, one sweep", GlSweepReconstruction::Backward, false, false},
	    {"backward, two sweeps", GlSweepReconstruction::Backward, false, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Frames 11 and 12 of twenty, 1 mm apart (in two sweeps: frames 1 and 2 of the second).
		auto place = [&](int i) { return c.upright ? Eigen::Matrix4d(glSweepReconstructionTranslation(0, -9.5 + i, 0) * upright) : glSweepReconstructionTranslation(0, 0, i); };
		std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
		if (c.twoSweeps)
		{
			sweeps.push_back(makeFieldSweep(10, place));
			sweeps.push_back(makeFieldSweep(10, [&](int i) { return place(10 + i); }));
		}
		else
			sweeps.push_back(makeFieldSweep(20, place));
		UltrasoundSweep& marked = *sweeps.back();
		const int first = c.twoSweeps ? 1 : 11;
		zeroHalf(marked, first, true);
		zeroHalf(marked, first + 1, false);
		for (auto& sweep : sweeps)
		{
			auto mask = std::make_shared<IntensityMask>(5121, 0.0);
			for (int f = 0; f < sweep->size(); ++f)
				sweep->setMask(mask, f);
		}
		GlSweepReconstruction engine;
		engine.setMode(c.mode);
		if (c.twoSweeps)
			engine.setSweeps({sweeps[0].get(), sweeps[1].get()});
		else
			engine.setSweep(sweeps[0].get());
		const double z = c.upright ? 2.0 : 11.4;
		bool ok = false;
		const auto pixels = renderPlaneZ(engine, z, &ok);
		EXPECT_TRUE(ok);
		// Upright frames 11 and 12 stand at world y 1.5 and 2.5: rows 35 and 36.
		const int firstRow = c.upright ? 35 : 2, lastRow = c.upright ? 36 : 61;
		int empty = 0, wrong = 0;
		for (int j = firstRow; j <= lastRow; ++j)
			for (int i = 2; i < 62; ++i)
			{
				const int value = pixels[static_cast<size_t>(j * 64 + i)];
				if (value == 0)
					++empty;
				else if (std::abs(value - field(pixelToWorld(i, j, z))) > 3.0)
					++wrong;
			}
		EXPECT_EQ(empty, 0);
		EXPECT_EQ(wrong, 0);
	}
}

TEST_F(GlSweepReconstructionTest, DistanceToTheBorderIsMeasuredInEachSweepsOwnFan)
{
	// As above: a lower sweep with the left fan, an upper one with the right
	// fan. In the upper sweep the distance output must be that to the right
	// fan's border (x = 0 and 16, y = +-16), not zero as the lower fan would say.
	auto lower = makeFieldSweep(10, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	auto upper = makeFieldSweep(10, [](int i) { return glSweepReconstructionTranslation(0, 0, 10 + i); });
	setHalfFan(*lower, false);
	setHalfFan(*upper, true);
	const double z = 14.4;
	for (const auto mode : {GlSweepReconstruction::Parallel, GlSweepReconstruction::Backward})
	{
		SCOPED_TRACE(mode);
		GlSweepReconstruction engine;
		engine.setMode(mode);
		engine.setEncodeDistToBorder(true);
		engine.setSweeps({lower.get(), upper.get()});
		GlImage colour(Eigen::Vector3i(64, 64, 1), 1, GL_UNSIGNED_BYTE);
		GlImage distance(Eigen::Vector3i(64, 64, 1), 1, GL_FLOAT);
		{
			GL::StateGuard state;
			GL::Framebuffer framebuffer;
			auto bound = framebuffer.guardedBind();
			framebuffer.attach(colour, 0);
			framebuffer.attach(distance, 1);
			framebuffer.setDrawBuffers();
			glViewport(0, 0, 64, 64);
			const float zero[4] = {0, 0, 0, 0};
			glClearBufferfv(GL_COLOR, 0, zero);
			glClearBufferfv(GL_COLOR, 1, zero);
			GL::ViewState view;
			view.projection = GL::createOrtho(-16, 16, -16, 16, -1, 1);
			view.modelView = glSweepReconstructionTranslation(0, 0, -z);
			EXPECT_TRUE(engine.renderSlice(view, Geometry::Plane::fromPointAndNormal({0, 0, z}, {0, 0, 1})));
		}
		std::vector<float> d(64 * 64);
		distance.download(d.data());
		int checked = 0, wrong = 0;
		for (int j = 4; j < 60; ++j)
			for (int i = 34; i < 62; ++i)
			{
				const Eigen::Vector3d p = pixelToWorld(i, j, z);
				const double expected = std::min({p.x(), 16.0 - p.x(), 16.0 - std::abs(p.y())});
				++checked;
				wrong += std::abs(d[static_cast<size_t>(j * 64 + i)] - expected) > 0.35;
			}
		EXPECT_GT(checked, 1000);
		EXPECT_EQ(wrong, 0);
	}
}

TEST_F(GlSweepReconstructionTest, GapsWiderThanTheFrameThicknessStayEmptyInTheBackwardPass)
{
	// Frames 1 mm apart with a 6 mm gap after frame 9.
	auto sweep = makeFieldSweep(20, [](int i) { return glSweepReconstructionTranslation(0, 0, i < 10 ? i : i + 5); });
	GlSweepReconstruction engine;
	engine.setMode(GlSweepReconstruction::Backward);
	engine.setThickness(1.5);
	engine.setSweep(sweep.get());
	const auto inGap = renderPlaneZ(engine, 12.0);
	EXPECT_EQ(std::count(inGap.begin(), inGap.end(), 0), 64 * 64);
	// Half the thickness beyond the last frame before the gap still counts.
	const auto nearFrame = renderPlaneZ(engine, 9.6);
	EXPECT_EQ(std::count(nearFrame.begin(), nearFrame.end(), 0), 0);
	EXPECT_NEAR(nearFrame[32 * 64 + 32], field(Eigen::Vector3d(0.25, 0.25, 9.0)), 1.6);
}

TEST_F(GlSweepReconstructionTest, BackwardCacheFollowsTheFramesAndTakesFramesOfAnotherSize)
{
	auto sweep = makeFieldSweep(12, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	GlSweepReconstruction engine;
	engine.setMode(GlSweepReconstruction::Backward);
	engine.setSweep(sweep.get());
	renderPlaneZ(engine, 5.5);
	ASSERT_TRUE(engine.backwardCache());
	EXPECT_EQ(engine.backwardCache()->frameCount(), 12);
	EXPECT_NEAR(engine.backwardCache()->meanFrameDistance(), 1.0, 1e-5);
	renderPlaneZ(engine, 6.5);
	EXPECT_EQ(engine.backwardCache()->arrayBuilds(), 1) << "a second render gathers the frames again";

	// A frame appended: the cache is built anew for thirteen frames.
	auto longer = makeFieldSweep(13, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	sweep->add(longer->getShared(12));
	sweep->tracking(-1)->add(glSweepReconstructionTranslation(0, 0, 12));
	engine.setSweep(sweep.get());
	const auto pixels = renderPlaneZ(engine, 11.5);
	EXPECT_EQ(engine.backwardCache()->frameCount(), 13);
	EXPECT_EQ(engine.backwardCache()->arrayBuilds(), 2);
	EXPECT_NEAR(pixels[32 * 64 + 32], field(Eigen::Vector3d(0.25, 0.25, 11.5)), 1.6);

	// A frame of another size (the same extent in half the pixels) joins
	// the array like the others; its frame keeps its own texture.
	auto other = makeFieldSweep(1, [](int) { return glSweepReconstructionTranslation(0, 0, 13); }, 32, 1.0);
	sweep->add(other->getShared(0));
	sweep->tracking(-1)->add(glSweepReconstructionTranslation(0, 0, 13));
	engine.setSweep(sweep.get());
	bool ok = false;
	const auto onOther = renderPlaneZ(engine, 13.0, &ok);
	EXPECT_TRUE(ok);
	EXPECT_EQ(engine.backwardCache()->frameCount(), 14);
	EXPECT_EQ(std::count(onOther.begin(), onOther.end(), 0), 0);
	for (const auto& [i, j] : {std::pair{32, 32}, std::pair{5, 58}, std::pair{60, 3}})
		EXPECT_NEAR(onOther[static_cast<size_t>(j * 64 + i)], field(pixelToWorld(i, j, 13.0)), 2.5) << i << "," << j;
	EXPECT_EQ(sweep->get(13)->gl()->dimensions(), Eigen::Vector3i(32, 32, 1));
}

TEST_F(GlSweepReconstructionTest, FramesGoFromMemoryIntoTheirLayersAndLaterChangesFollow)
{
	// Frame 4 is on the GPU already, as a view that shows it would hold it;
	// the others go from memory straight into the array. Each frame's GPU
	// image must then show its own pixels, frame 4's image stay the object
	// its holder has, and pixels changed in memory reach the cut without the
	// frames being gathered again.
	auto sweep = makeFieldSweep(12, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	const GlImage* held = sweep->get(4)->gl();
	ASSERT_TRUE(held);
	GlSweepReconstruction engine;
	engine.setMode(GlSweepReconstruction::Backward);
	engine.setSweep(sweep.get());
	renderPlaneZ(engine, 5.0);
	ASSERT_TRUE(engine.backwardCache());
	EXPECT_EQ(sweep->get(4)->gl(), held);
	for (int i = 0; i < sweep->size(); ++i)
	{
		SCOPED_TRACE(i);
		SharedImage& frame = *sweep->get(i);
		ASSERT_TRUE(frame.isGlValid());
		const auto* pixels = static_cast<const unsigned char*>(frame.mem()->data());
		EXPECT_EQ(frame.gl()->download(), std::vector<unsigned char>(pixels, pixels + 64 * 64));
	}
	for (uint8_t& value : *static_cast<TypedImage<uint8_t>*>(sweep->mem(7)))
		value = static_cast<uint8_t>(value + 20);
	sweep->get(7)->setDirtyMem();
	engine.setSweep(sweep.get());
	const auto changed = renderPlaneZ(engine, 7.0);
	EXPECT_EQ(engine.backwardCache()->arrayBuilds(), 1);
	EXPECT_NEAR(changed[32 * 64 + 32], field(Eigen::Vector3d(0.25, 0.25, 7.0)) + 20, 1.6);
}

// A frame whose pixels cannot be read (its file written into since it was
// loaded) fails the array, said once however often the views draw again.
TEST_F(GlSweepReconstructionTest, FramesThatCannotBeReadAreReportedOnceNotAtEveryDrawing)
{
	auto sweep = makeFieldSweep(6, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	auto unreadable = std::make_shared<SharedImage>(sweep->get(3)->descriptor(), []() -> std::unique_ptr<MemImage> {
		throw std::runtime_error("its file changed since it was loaded");
	});
	unreadable->setMatrix(sweep->get(3)->matrix());
	ASSERT_TRUE(sweep->replace(3, unreadable));
	GlSweepReconstruction engine;
	engine.setMode(GlSweepReconstruction::Backward);
	engine.setSweep(sweep.get());
	Log::CaptureSink capture(Log::Error);
	for (double z : {2.0, 3.0, 4.0})
	{
		engine.setSweep(sweep.get());
		renderPlaneZ(engine, z);
	}
	const auto said = capture.entries(Log::Error);
	EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const Log::Entry& e) { return e.message.find("Could not put the frames") != std::string::npos; }), 1);
	EXPECT_TRUE(capture.contains(Log::Error, "Could not put the frames into the texture array: its file changed since it was loaded"));
}

TEST_F(GlSweepReconstructionTest, EnginesShareTheSweepsCachesAndRebuildThemOnlyOnARealChange)
{
	auto sweep = makeFieldSweep(12, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	setHalfFan(*sweep, true);
	GlSweepReconstruction first, second;
	for (GlSweepReconstruction* engine : {&first, &second})
	{
		engine->setMode(GlSweepReconstruction::Backward);
		engine->setEncodeDistToBorder(true);
	}
	// Two engines taking turns on one sweep, binding it again each time.
	for (int round = 0; round < 3; ++round)
		for (GlSweepReconstruction* engine : {&first, &second})
		{
			engine->setSweep(sweep.get());
			renderPlaneZ(*engine, 5.5);
		}
	const auto* frames = sweep->components().get<GlSweepReconBackward>();
	ASSERT_TRUE(frames);
	EXPECT_EQ(first.backwardCache(), frames);
	EXPECT_EQ(second.backwardCache(), frames);
	EXPECT_EQ(frames->arrayBuilds(), 1);
	EXPECT_EQ(frames->partitionBuilds(), 1);
	const auto* masks = sweep->components().get<detail::MaskDistanceMapComponent>();
	ASSERT_TRUE(masks);
	EXPECT_EQ(masks->distanceBuilds(), 1) << "the mask's distances were measured again without a change";

	// Real changes: a frame moved (the grid follows, the array stays), the
	// fan changed (the mask is drawn and measured again).
	sweep->tracking(-1)->setRawMatrix(3, glSweepReconstructionTranslation(0.5, 0, 3));
	first.setSweep(sweep.get());
	renderPlaneZ(first, 5.5);
	EXPECT_EQ(frames->arrayBuilds(), 1);
	EXPECT_EQ(frames->partitionBuilds(), 2);
	setHalfFan(*sweep, false);
	first.setSweep(sweep.get());
	renderPlaneZ(first, 5.5);
	EXPECT_EQ(masks->distanceBuilds(), 2);
}

TEST_F(GlSweepReconstructionTest, WithTheLatestBandOnTopEachPixelIsShadedOnceAndTheCutStaysTheSame)
{
	// Tilted frames forth over a region and back again a quarter millimetre
	// beside the first pass, the way back 40 brighter: where the passes
	// overlap the later one must show, and every covered pixel twice over.
	const auto forth = US::Test::tiltedPath(40.0, 0.5);
	auto sweep = makeFieldSweep(30, [&](int i) {
		if (i < 15)
			return forth(i);
		Eigen::Matrix4d back = forth(29 - i);
		back.block<3, 1>(0, 3) += back.block<3, 1>(0, 2) * 0.25;
		return back;
	});
	for (int i = 15; i < 30; ++i)
		for (uint8_t& value : *static_cast<TypedImage<uint8_t>*>(sweep->mem(i)))
			value = static_cast<uint8_t>(value + 40);
	for (const bool nearest : {false, true})
	{
		SCOPED_TRACE(nearest ? "nearest" : "linear");
		GlSweepReconstruction inOrder, onTop;
		onTop.setLatestBandOnTop(true);
		for (GlSweepReconstruction* engine : {&inOrder, &onTop})
		{
			engine->setMode(GlSweepReconstruction::Orthogonal);
			engine->setNearestNeighbor(nearest);
			engine->setSweep(sweep.get());
		}
		unsigned drawnInOrder = 0, drawnOnTop = 0;
		const auto painted = renderPlaneZ(inOrder, 3.0, nullptr, &drawnInOrder);
		const auto shadedOnce = renderPlaneZ(onTop, 3.0, nullptr, &drawnOnTop);
		EXPECT_EQ(shadedOnce, painted);
		const auto covered = static_cast<unsigned>(std::count_if(painted.begin(), painted.end(), [](unsigned char v) { return v != 0; }));
		EXPECT_GT(covered, 1000u);
		EXPECT_EQ(drawnOnTop, covered);
		EXPECT_GT(drawnInOrder, covered * 3 / 2) << "the passes were meant to overlap";
		int later = 0;
		for (int j = 8; j < 56; ++j)
			for (int i = 8; i < 56; ++i)
			{
				const int value = shadedOnce[static_cast<size_t>(j * 64 + i)];
				later += value != 0 && std::abs(value - 40 - field(pixelToWorld(i, j, 3.0))) <= 2.0;
			}
		EXPECT_GT(later, 500) << "the way back did not cover the way forth";
	}
}

TEST_F(GlSweepReconstructionTest, TheOrthogonalPassDrawsAllBandsOfAPlaneInOneCall)
{
	// Frames turned 40 degrees about y, so that the plane z = 5 cuts many.
	auto sweep = makeFieldSweep(30, US::Test::tiltedPath(40.0, 0.5));
	GlSweepReconstruction engine;
	engine.setMode(GlSweepReconstruction::Orthogonal);
	engine.setSweep(sweep.get());
	const auto pixels = renderPlaneZ(engine, 5.0);
	EXPECT_EQ(engine.orthogonalDrawCalls(), 1);
	int filled = 0, wrong = 0;
	for (int j = 0; j < 64; ++j)
		for (int i = 0; i < 64; ++i)
		{
			const int value = pixels[static_cast<size_t>(j * 64 + i)];
			if (value == 0)
				continue;
			++filled;
			wrong += std::abs(value - field(pixelToWorld(i, j, 5.0))) > 1.6;
		}
	EXPECT_GT(filled, 1000);
	EXPECT_EQ(wrong, 0);
}

TEST_F(GlSweepReconstructionTest, TheParallelPassDrawsOnlyFramesThatAreNearestSomewhereAndItsCutStaysTheSame)
{
	// Frames wobbling a few degrees about x and y as a hand would hold them,
	// under a curved fan: the slices through a frame and between frames,
	// drawn with every frame near the plane and with the hidden ones left
	// out, are the same to the pixel. Dense sweeps (frames repeated at the
	// same poses, frames 0.05 mm apart) draw a bounded number of frames.
	// Frames slanted across the plane close together are each the nearest
	// in a strip beside the line where they cross it, so all of them stay;
	// each is drawn only within the box of that strip, fewer fragments for
	// the same cut.
	auto wobble = [](double step) {
		return [step](int i) {
			const double z = step * i;
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = (Eigen::AngleAxisd(0.05 * std::sin(2.6 * z), Eigen::Vector3d::UnitX()) *
			                       Eigen::AngleAxisd(0.04 * std::cos(1.4 * z), Eigen::Vector3d::UnitY()))
			                          .toRotationMatrix();
			m.block<3, 1>(0, 3) = Eigen::Vector3d(0.6 * std::sin(1.8 * z), 0.4 * std::cos(2.2 * z), z);
			return m;
		};
	};
	const auto twenty = wobble(0.5);
	const auto glSweepReconstructionTranslationAlongZ = [](int i) { return glSweepReconstructionTranslation(0.2, -0.3, 0.05 * i); };
	struct Case
	{
		const char* name;
		int frames;
		std::function<Eigen::Matrix4d(int)> pose;
		double z;
		int bound;    // frames the parallel pass may draw, both sides
		bool fewerFrames;
		double shadedShare;    // of the fragments the unculled pass shades, at most
	};
	const Case cases[] = {
	    {"20 frames, through frame 10", 20, twenty, 5.0, 40, true, 0.6},
	    {"20 frames, between frames", 20, twenty, 5.3, 40, true, 0.6},
	    {"20 frames repeated 10 times", 200, [&](int i) { return twenty(i % 20); }, 5.0, 40, true, 0.1},
	    {"200 frames 0.05 mm apart along their normal", 200, glSweepReconstructionTranslationAlongZ, 5.0, 8, true, 0.05},
	    {"200 wobbling frames 0.05 mm apart", 200, wobble(0.05), 5.0, 300, true, 0.6},
	    {"200 frames slanted by 25 degrees 0.05 mm apart", 200, US::Test::tiltedPath(25.0, 0.05), 5.0, 400, false, 0.6},
	};
	for (const Case& c : cases)
	{
		auto sweep = makeFieldSweep(c.frames, c.pose);
		auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
		convex->setOffset(Eigen::Vector2d(31.5, -20.0));
		convex->setShortRadius(20.0);
		convex->setLongRadius(84.0);
		convex->setOpeningAngle(50.0);
		sweep->setFrameGeometry(std::move(convex));
		for (const bool masked : {false, true})
		{
			sweep->setMask(masked ? std::make_shared<FanMask>(sweep->frameGeometry()) : nullptr);
			for (const auto mode : {GlSweepReconstruction::Parallel, GlSweepReconstruction::Direct})
			{
				SCOPED_TRACE(std::string(c.name) + (masked ? ", fan mask, mode " : ", no mask, mode ") + std::to_string(mode));
				GlSweepReconstruction culled, full;
				full.setParallelCulling(false);
				for (GlSweepReconstruction* engine : {&culled, &full})
				{
					engine->setMode(mode);
					engine->setSweep(sweep.get());
				}
				// Left-out fragments are those the depth test or the program
				// would throw away, so what the boxes save shows in the
				// fragments shaded, not in those that pass.
				GLuint64 fullShaded = 0, culledShaded = 0;
				const auto expected = renderPlaneZ(full, c.z, nullptr, nullptr, &fullShaded);
				const auto pixels = renderPlaneZ(culled, c.z, nullptr, nullptr, &culledShaded);
				EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](unsigned char v) { return v != 0; }), 1000);
				EXPECT_EQ(pixels, expected);
				EXPECT_LE(culled.parallelFramesDrawn(), c.bound) << "of " << full.parallelFramesDrawn();
				if (c.fewerFrames)
					EXPECT_LT(culled.parallelFramesDrawn(), full.parallelFramesDrawn());
				EXPECT_LE(static_cast<double>(culledShaded), c.shadedShare * static_cast<double>(fullShaded));
			}
		}
	}
}

TEST_F(GlSweepReconstructionTest, DistanceAndAngleReachTheSecondAndThirdOutputs)
{
	// Frames in x-y planes 1 mm apart; the plane is tilted so that its normal
	// makes |cos| = 0.5 with the frames' normals. Output 1 must hold the
	// distance (mm) of each source point to its frame's border, output 2 that
	// cosine (orthogonal pass only).
	auto sweep = makeFieldSweep(30, [](int i) { return glSweepReconstructionTranslation(0, 0, i); });
	const Eigen::Vector3d n = Eigen::Vector3d(std::sqrt(3.0), 0, 1).normalized();
	const Eigen::Vector3d u = Eigen::Vector3d::UnitY();
	const Eigen::Vector3d v = n.cross(u);
	const Eigen::Vector3d centre(0, 0, 14.5);
	Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();
	modelView.block<1, 3>(0, 0) = u.transpose();
	modelView.block<1, 3>(1, 0) = v.transpose();
	modelView.block<1, 3>(2, 0) = n.transpose();
	modelView.block<3, 1>(0, 3) = -modelView.block<3, 3>(0, 0) * centre;
	for (auto mode : {GlSweepReconstruction::Orthogonal, GlSweepReconstruction::Backward})
	{
		SCOPED_TRACE(mode);
		GlSweepReconstruction engine;
		engine.setMode(mode);
		engine.setEncodeDistToBorder(true);
		engine.setEncodeAngleInformation(true);
		engine.setSweep(sweep.get());
		GlImage colour(Eigen::Vector3i(64, 64, 1), 1, GL_UNSIGNED_BYTE);
		GlImage distance(Eigen::Vector3i(64, 64, 1), 1, GL_FLOAT);
		GlImage angle(Eigen::Vector3i(64, 64, 1), 1, GL_FLOAT);
		{
			GL::StateGuard state;
			GL::Framebuffer framebuffer;
			auto bound = framebuffer.guardedBind();
			framebuffer.attach(colour, 0);
			framebuffer.attach(distance, 1);
			framebuffer.attach(angle, 2);
			framebuffer.setDrawBuffers();
			glViewport(0, 0, 64, 64);
			const float zero[4] = {0, 0, 0, 0};
			for (int b = 0; b < 3; ++b)
				glClearBufferfv(GL_COLOR, b, zero);
			GL::ViewState view;
			view.projection = GL::createOrtho(-16, 16, -16, 16, -1, 1);
			view.modelView = modelView;
			EXPECT_TRUE(engine.renderSlice(view, Geometry::Plane::fromPointAndNormal(centre, n)));
		}
		std::vector<float> d(64 * 64), a(64 * 64);
		distance.download(d.data());
		angle.download(a.data());
		int checked = 0, wrong = 0;
		for (int j = 4; j < 60; ++j)
			for (int i = 4; i < 60; ++i)
			{
				const Eigen::Vector3d p = centre + (-16 + 0.5 * (i + 0.5)) * u + (-16 + 0.5 * (j + 0.5)) * v;
				if (p.z() < 1.0 || p.z() > 28.0 || std::abs(p.x()) > 15.0 || std::abs(p.y()) > 15.0)
					continue;
				const double expected = 16.0 - std::max(std::abs(p.x()), std::abs(p.y()));
				++checked;
				if (std::abs(d[static_cast<size_t>(j * 64 + i)] - expected) > 0.3)
					++wrong;
				if (mode == GlSweepReconstruction::Orthogonal && std::abs(a[static_cast<size_t>(j * 64 + i)] - 0.5) > 1e-3)
					++wrong;
			}
		EXPECT_GT(checked, 1000);
		EXPECT_EQ(wrong, 0);
	}
}

TEST_F(GlSweepReconstructionTest, GapLimitJoinsNeighboursAndSkipsWideGaps)
{
	// Frames 2 mm apart along z, cut by the plane x = 0 viewed from +x: the
	// band between z = 8 and z = 12 (around frame 5) shows at pixel rows
	// 4 ... 6 mm of the view's y (world z - 10 + 16).
	auto sweep = makeFieldSweep(10, [](int i) { return glSweepReconstructionTranslation(0, 0, 2.0 * i); });
	Eigen::Matrix4d modelView = Eigen::Matrix4d::Zero();
	modelView(0, 1) = 1.0;     // view x: world y
	modelView(1, 2) = 1.0;     // view y: world z
	modelView(2, 0) = 1.0;     // view z: world x
	modelView(1, 3) = -10.0;
	modelView(3, 3) = 1.0;
	struct Case
	{
		const char* what;
		double maxDistance;
		bool frame5Selected;
		bool drawn;
	};
	const Case cases[] = {
	    {"automatic limit, neighbours", 0.0, true, true},
	    {"automatic limit, gap across an unselected frame", 0.0, false, false},
	    {"explicit limit below the frame distance", 1.0, true, false},
	    {"explicit limit above the gap", 5.0, false, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Selection selection = Selection::fromAll(10);
		selection.setSelected(5, c.frame5Selected);
		GlSweepReconstruction engine;
		engine.setMode(GlSweepReconstruction::Orthogonal);
		engine.setMaxDistance(c.maxDistance);
		engine.setSweep(sweep.get(), &selection);
		GlImage target(Eigen::Vector3i(64, 64, 1), 1, GL_UNSIGNED_BYTE);
		{
			GL::StateGuard state;
			GL::Framebuffer framebuffer;
			auto bound = framebuffer.guardedBind();
			framebuffer.attach(target, 0);
			framebuffer.setDrawBuffers();
			glViewport(0, 0, 64, 64);
			glClearColor(0, 0, 0, 0);
			glClear(GL_COLOR_BUFFER_BIT);
			GL::ViewState view;
			view.projection = GL::createOrtho(-16, 16, -16, 16, -1, 1);
			view.modelView = modelView;
			engine.renderSlice(view, Geometry::Plane::fromPointAndNormal({0, 0, 10}, {1, 0, 0}));
		}
		const auto pixels = target.download();
		// World z = 10.25 (row 32), y = 0.25 (column 32): inside the band.
		const int value = pixels[32 * 64 + 32];
		if (c.drawn)
			EXPECT_NEAR(value, field(Eigen::Vector3d(0, 0.25, 10.25)), 1.6);
		else
			EXPECT_EQ(value, 0);
	}
}

TEST(GlSweepReconBackwardPartition, EveryPointsCellListsTheFramesThatReachItAndFewOthers)
{
	auto frame = [](const Eigen::Matrix4d& m, double size) {
		std::array<Eigen::Vector3d, 4> c;
		const Eigen::Vector3d local[4] = {{-size, -size, 0}, {size, -size, 0}, {size, size, 0}, {-size, size, 0}};
		for (int k = 0; k < 4; ++k)
			c[static_cast<size_t>(k)] = (m * local[k].homogeneous()).head<3>();
		return c;
	};
	struct Case
	{
		const char* what;
		std::vector<std::array<Eigen::Vector3d, 4>> frames;
		double thickness;
		double meanListAtMost;    // frames per reached cell
	};
	std::vector<Case> cases;
	{
		Case c{"straight sweep", {}, 1.75, 5.0};
		for (int i = 0; i < 30; ++i)
			c.frames.push_back(frame(glSweepReconstructionTranslation(0, 0, i), 10));
		cases.push_back(c);
	}
	{
		// A hand-held sweep: 0.3 mm steps, the probe rocking by up to 10
		// degrees about two axes and its image axes 3 degrees off square.
		Case c{"rocking sweep", {}, 0.525, 8.0};
		for (int i = 0; i < 200; ++i)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<3, 3>(0, 0) = (Eigen::AngleAxisd(0.17 * std::sin(0.05 * i), Eigen::Vector3d::UnitX()) *
			                       Eigen::AngleAxisd(0.1 * std::cos(0.03 * i), Eigen::Vector3d::UnitY()))
			                          .toRotationMatrix();
			m.block<3, 1>(0, 1) = (m.block<3, 1>(0, 1) + 0.05 * m.block<3, 1>(0, 0)).eval();
			m(2, 3) = 0.3 * i;
			c.frames.push_back(frame(m, 20));
		}
		cases.push_back(c);
	}
	{
		// Frames of no area at one point reach nothing and are listed nowhere.
		Case c{"collapsed frames", {}, 1.0, 0.0};
		for (int i = 0; i < 5; ++i)
			c.frames.push_back(frame(glSweepReconstructionTranslation(1, 2, 3), 0));
		cases.push_back(c);
	}
	cases.push_back(Case{"one frame", {frame(Eigen::Matrix4d::Identity(), 5)}, 1.0, 1.0});
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::vector<GlSweepReconBackward::FrameInfo> infos;
		for (const auto& corners : c.frames)
			infos.push_back(GlSweepReconBackward::makeFrameInfo(corners, true));
		const auto grid = GlSweepReconBackward::buildPartition(infos, c.thickness);
		ASSERT_GT(grid.cellCount(), 0);
		ASSERT_EQ(grid.index.size(), static_cast<size_t>(grid.index[static_cast<size_t>(grid.cellCount())]));
		EXPECT_TRUE(grid.axes.allFinite() && grid.cell.allFinite() && grid.origin.allFinite());

		// Runs of consecutive frames list the same frames as every frame on
		// its own, in the same rising order, in no more entries.
		const auto single = [&] {
			struct EveryFrameAlone
			{
				EveryFrameAlone() { GlSweepReconBackward::setFrameRuns(false); }
				~EveryFrameAlone() { GlSweepReconBackward::setFrameRuns(true); }
			} alone;
			return GlSweepReconBackward::buildPartition(infos, c.thickness);
		}();
		ASSERT_EQ(single.cellCount(), grid.cellCount());
		EXPECT_LE(grid.index.size(), single.index.size());
		int differing = 0;
		for (int cell = 0; cell < grid.cellCount(); ++cell)
		{
			const std::vector<unsigned> frames = grid.framesOf(cell);
			differing += frames != single.framesOf(cell) || !std::is_sorted(frames.begin(), frames.end()) ||
			             std::adjacent_find(frames.begin(), frames.end()) != frames.end() ||
			             grid.framesIn(cell) != static_cast<int>(frames.size());
		}
		EXPECT_EQ(differing, 0);

		// Points within the thickness of a frame's rectangle find the frame
		// in their cell.
		int missing = 0, checked = 0;
		for (size_t f = 0; f < c.frames.size(); ++f)
		{
			const auto& k = c.frames[f];
			const Eigen::Vector3d u = k[1] - k[0], v = k[3] - k[0];
			if (u.cross(v).norm() == 0)
				continue;
			const Eigen::Vector3d n = u.cross(v).normalized();
			for (double a : {0.0, 0.13, 0.5, 0.87, 1.0})
				for (double b : {0.0, 0.31, 0.5, 0.77, 1.0})
					for (double d : {-0.99, -0.4, 0.0, 0.6, 0.99})
					{
						const Eigen::Vector3d p = k[0] + a * u + b * v + d * c.thickness * n;
						const int cell = grid.cellOf(p.cast<float>());
						++checked;
						bool listed = false;
						if (cell >= 0)
						{
							const std::vector<unsigned> frames = grid.framesOf(cell);
							listed = std::find(frames.begin(), frames.end(), f) != frames.end();
						}
						missing += !listed;
					}
		}
		EXPECT_EQ(missing, 0) << "of " << checked;

		size_t listed = 0, reached = 0;
		for (int cell = 0; cell < grid.cellCount(); ++cell)
		{
			listed += static_cast<size_t>(grid.framesIn(cell));
			reached += grid.framesIn(cell) > 0;
		}
		const double mean = reached ? static_cast<double>(listed) / static_cast<double>(reached) : 0.0;
		std::printf("%s: %d x %d x %d cells, %.2f frames per reached cell\n", c.what, grid.dims.x(), grid.dims.y(), grid.dims.z(), mean);
		EXPECT_LE(mean, c.meanListAtMost);
	}

	// A run longer than one entry holds (the probe held still for
	// thousands of frames) goes on in the next entry.
	const size_t still = GlSweepReconBackward::kLongestRun + 5;
	const auto pose = GlSweepReconBackward::makeFrameInfo(frame(Eigen::Matrix4d::Identity(), 0.5), true);
	const std::vector<GlSweepReconBackward::FrameInfo> infos(still, pose);
	const auto grid = GlSweepReconBackward::buildPartition(infos, 1.0);
	std::vector<unsigned> all(still);
	std::iota(all.begin(), all.end(), 0u);
	const int cell = grid.cellOf(Eigen::Vector3f::Zero());
	ASSERT_GE(cell, 0);
	EXPECT_EQ(grid.framesOf(cell), all);
	EXPECT_EQ(grid.index[static_cast<size_t>(cell) + 1] - grid.index[static_cast<size_t>(cell)], 2u);
}

}    // namespace
}    // namespace Talvoren::US
