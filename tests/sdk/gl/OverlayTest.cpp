/*
 * Renders text, lines, points and an outline into small offscreen images and checks which pixels
 * light up. Each drawing runs as a callback inside drawn(), which prepares a cleared target,
 * passes a matching view state and returns the red channel with the top row first. The tests then
 * reduce that channel to a bounding box, a count per column or single pixels. Drawings are
 * bracketed by the pipeline's enable() and disable(), and settings such as line width or dash go
 * between the two.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/InstanceManager.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/TextRenderer.h"
#include "sdk/gl/VertexBuffer.h"

#include <epoxy/gl.h>

#include <functional>

using namespace Talvoren;

namespace {

/// Draws into a cleared RGBA target of w x h and hands back its red
/// channel, row 0 at the top.
std::vector<int> drawn(int w, int h, const std::function<void(const GL::ViewState&)>& draw)
{
	GlImage target(Eigen::Vector3i(w, h, 1), 4, GL_UNSIGNED_BYTE, nullptr, GlImage::Kind::Texture2D);
	GL::Framebuffer framebuffer;
	framebuffer.attach(target);
	framebuffer.setDrawBuffers();
	{
		// The block ends before the download, so the framebuffer binding and the state guard are
		// released by then.
		GL::StateGuard guard;
		auto bound = framebuffer.guardedBind();
		glViewport(0, 0, w, h);
		glClearColor(0, 0, 0, 0);
		glClear(GL_COLOR_BUFFER_BIT);
		GL::ViewState view;
		view.viewport = Eigen::Vector4i(0, 0, w, h);
		draw(view);
	}
	const auto pixels = target.download();
	std::vector<int> red(size_t(w) * size_t(h));
	// OpenGL counts rows from the bottom, so row y is taken from h - 1 - y. The factor 4 steps
	// over whole RGBA pixels to reach red.
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			red[size_t(y) * size_t(w) + size_t(x)] = pixels[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4];
	return red;
}

/// The box of pixels above `threshold`: left, top, right, bottom (inclusive); all -1 when none.
Eigen::Vector4i litBox(const std::vector<int>& red, int w, int threshold = 64)
{
	Eigen::Vector4i box(-1, -1, -1, -1);
	for (size_t i = 0; i < red.size(); ++i)
		if (red[i] > threshold)
		{
			const int x = int(i % size_t(w)), y = int(i / size_t(w));
			// A negative left edge means that no lit pixel was found yet; the first one then
			// becomes the whole box.
			box = box[0] < 0 ? Eigen::Vector4i(x, y, x, y) : Eigen::Vector4i(std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y));
		}
	return box;
}

}    // namespace

using OverlayTest = Test::GlTest;

TEST_F(OverlayTest, TextIsMeasuredAndLandsWhereItIsDrawn)
{
	EXPECT_EQ(GL::dpiScale(), 1.0);
	GL::TextRenderer text(20.0);
	EXPECT_NE(text.fontFile().find("DejaVuSans"), std::string::npos);
	const Eigen::Vector2i x = text.measure("X");
	const Eigen::Vector2i xxx = text.measure("XXX");
	EXPECT_GT(x.x(), 5);
	EXPECT_NEAR(xxx.x(), 3 * x.x(), 1);
	EXPECT_EQ(xxx.y(), text.ascender() - text.descender());
	EXPECT_EQ(text.measure("").x(), 0);

	struct Case
	{
		int alignment;
		Eigen::Vector2d at;
	};
	const int w = 96, h = 48;
	// The first case anchors the left end of the baseline at (10, 30), the second the top right
	// corner at (80, 8). The expected left edge and baseline are worked out from the measured
	// width and the ascender.
	for (const Case& c : {Case{GL::TextRenderer::AlignLeft | GL::TextRenderer::AlignBaseline, {10, 30}},
	                      Case{GL::TextRenderer::AlignRight | GL::TextRenderer::AlignTop, {80, 8}}})
	{
		const auto red = drawn(w, h, [&](const GL::ViewState& view) { text.draw("XXX", c.at, view, Eigen::Vector4d(1, 0, 0, 1), c.alignment); });
		const Eigen::Vector4i box = litBox(red, w);
		ASSERT_GE(box[0], 0) << "nothing drawn";
		// "X" stands on the baseline and has nearly no side bearings.
		const int left = (c.alignment & GL::TextRenderer::AlignRight) ? int(c.at.x()) - xxx.x() : int(c.at.x());
		const int baseline = (c.alignment & GL::TextRenderer::AlignTop) ? int(c.at.y()) + text.ascender() : int(c.at.y());
		EXPECT_NEAR(box[0], left, 2) << c.alignment;
		EXPECT_NEAR(box[2] + 1, left + xxx.x(), 3) << c.alignment;
		// The box is inclusive, so one is added to its last row to get the edge on which the
		// letters stand.
		EXPECT_NEAR(box[3] + 1, baseline, 1) << c.alignment;
		EXPECT_GT(box[3] - box[1], 10) << c.alignment;
	}
	// The scale is global and a negative factor must not take hold; it has to read 1 afterwards.
	GL::setDpiScale(-1.0);
	EXPECT_EQ(GL::dpiScale(), 1.0);
}

TEST_F(OverlayTest, PipelineDrawsWideDashedLinesRoundPointsAndTheSquaresOutline)
{
	auto& pipeline = GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance();
	const int w = 40, h = 40;
	GL::VertexBuffer line;
	// A horizontal line through the middle, in clip coordinates.
	line.setAttributes({{2, {-1.f, 0.f, 1.f, 0.f}}});
	// Counts the lit pixels in one column, which is the thickness of a horizontal line there.
	auto column = [&](const std::vector<int>& red, int x) {
		int lit = 0;
		for (int y = 0; y < h; ++y)
			lit += red[size_t(y * w + x)] > 128;
		return lit;
	};
	const auto thin = drawn(w, h, [&](const GL::ViewState& view) {
		pipeline.enable(view);
		line.draw(GL_LINES);
		pipeline.disable();
	});
	const auto wide = drawn(w, h, [&](const GL::ViewState& view) {
		pipeline.enable(view);
		pipeline.setLineWidth(5.0);
		line.draw(GL_LINES);
		pipeline.disable();
	});
	EXPECT_EQ(column(thin, 20), 1);
	EXPECT_EQ(column(wide, 20), 5);
	GLfloat width = 0.f;
	glGetFloatv(GL_LINE_WIDTH, &width);
	EXPECT_EQ(width, 1.f) << "disable() goes back to width 1";

	const auto dashed = drawn(w, h, [&](const GL::ViewState& view) {
		pipeline.enable(view);
		pipeline.setLineDash(4.0);
		line.draw(GL_LINES);
		pipeline.disable();
	});
	// 4 pixels on, 4 off from the left end on.
	for (int x = 0; x < w; ++x)
		EXPECT_EQ(column(dashed, x), (x % 8) < 4 ? 1 : 0) << x;

	GL::VertexBuffer point;
	point.setAttributes({{2, {0.f, 0.f}}});
	for (bool smooth : {false, true})
	{
		const auto dot = drawn(w, h, [&](const GL::ViewState& view) {
			pipeline.enable(view);
			pipeline.setPointSize(10.0);
			pipeline.setPointSmooth(smooth);
			point.draw(GL_POINTS);
			pipeline.disable();
		});
		EXPECT_EQ(dot[size_t(20 * w + 20)], 255) << smooth;
		// The 10 pixel square around (20, 20) starts at pixel 15. Its centre at 15.5 lies 4.5 off
		// on both axes, about 6.4 away and so outside the round point's radius of 5.
		EXPECT_EQ(dot[size_t(15 * w + 15)], smooth ? 0 : 255) << "corner of the point's square";
	}

	const auto outline = drawn(w, h, [&](const GL::ViewState& view) {
		pipeline.enable(view);
		Eigen::Matrix4d half = Eigen::Matrix4d::Identity();
		// Half the size puts the edges at -0.5 and 0.5 in clip coordinates, well inside the
		// target, so column 20 crosses just the top and bottom edges.
		half(0, 0) = half(1, 1) = 0.5;
		pipeline.setModelView(half);
		GL::FullscreenSquare::drawOutline();
		pipeline.disable();
	});
	EXPECT_EQ(column(outline, 20), 2) << "top and bottom edge";
	EXPECT_EQ(outline[size_t(20 * w + 20)], 0) << "inside stays empty";
}
