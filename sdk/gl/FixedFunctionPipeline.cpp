/*
 * Emulates the old fixed-function drawing state with one shader program whose uniforms stand for
 * the former settings. Callers bracket their drawing with enable, which loads the view's matrices
 * and resets the settings to defaults, and disable, which unbinds the program and its images. The
 * setters in between change single settings, so they have to follow enable to last.
 */
#include "sdk/gl/FixedFunctionPipeline.h"

#include "sdk/gl/GlImage.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren::GL {

FixedFunctionPipeline::FixedFunctionPipeline()
    : m_program(Program::createVertexFragment("TalvorenGL/FixedFunctionPipeline.vert", "TalvorenGL/FixedFunctionPipeline.frag"))
{
	if (!m_program)
		throw std::runtime_error("The fixed-function emulation program does not compile on this context.");
}

void FixedFunctionPipeline::enable(const ViewState& view, int shaderSelection, bool orderIndependentTransparency)
{
	m_program->enable();
	glViewport(view.viewport[0], view.viewport[1], view.viewport[2], view.viewport[3]);
	m_program->setArgument("u_projectionMatrix", view.projection);
	m_program->setArgument("u_modelViewMatrix", view.modelView);
	m_program->setArgument("u_textureMatrix", Eigen::Matrix4d(Eigen::Matrix4d::Identity()));
	setDefaultColor(Eigen::Vector4d::Ones());
	setUseVertexColor(false);
	m_program->setArgument("u_viewportSize", Eigen::Vector2d(view.viewport[2], view.viewport[3]));
	setPointSize(1.0);
	setPointSmooth(false);
	setLineWidth(1.0);
	setLineDash(0.0);
	setTexture(nullptr);
	// Dashes start at each segment's first vertex, which must provoke the flat value.
	glProvokingVertex(GL_FIRST_VERTEX_CONVENTION);
}

void FixedFunctionPipeline::disable()
{
	// Line width and provoking vertex are context state, not the program's, so they would carry
	// over into later drawing; these are OpenGL's own defaults.
	glLineWidth(1.f);
	glProvokingVertex(GL_LAST_VERTEX_CONVENTION);
	m_program->unbindImages(true);
	Program::disable();
}

void FixedFunctionPipeline::setModelView(const Eigen::Matrix4d& modelView)
{
	m_program->setArgument("u_modelViewMatrix", modelView);
}

void FixedFunctionPipeline::setDefaultColor(const Eigen::Vector4d& rgba)
{
	m_program->setArgument("u_defaultColor", rgba);
}

void FixedFunctionPipeline::setUseVertexColor(bool use)
{
	m_program->setArgument("u_useVertexColor", use);
}

void FixedFunctionPipeline::setPointSize(double pixels)
{
	// The point size comes from the vertex program only where this is on.
	glEnable(GL_PROGRAM_POINT_SIZE);
	m_program->setArgument("u_pointSize", pixels);
}

void FixedFunctionPipeline::setPointSmooth(bool smooth) { m_program->setArgument("u_pointSmooth", smooth); }

void FixedFunctionPipeline::setLineWidth(double pixels)
{
	GLfloat range[2] = {1.f, 1.f};
	glGetFloatv(GL_ALIASED_LINE_WIDTH_RANGE, range);
	// std::clamp would let NaN through, so anything not finite becomes 1.
	const double width = std::isfinite(pixels) ? pixels : 1.0;
	// The inner max keeps the upper bound from falling below 1, as std::clamp requires. With a
	// reported maximum of 10, a width of 25 becomes 10 and 0.2 becomes 1.
	glLineWidth(static_cast<GLfloat>(std::clamp(width, 1.0, static_cast<double>(std::max(range[1], 1.f)))));
}

// Negative lengths and NaN fail the comparison and are passed on as 0, the value enable sets.
void FixedFunctionPipeline::setLineDash(double pixels) { m_program->setArgument("u_dashLength", pixels > 0.0 ? pixels : 0.0); }

void FixedFunctionPipeline::setTexture(const GlImage* image)
{
	// A null image only clears the flag; u_texture is left as it was.
	m_program->setArgument("u_useTexture", image != nullptr);
	if (image)
		m_program->setArgument("u_texture", image);
}

}    // namespace Talvoren::GL
