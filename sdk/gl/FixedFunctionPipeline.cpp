#include "sdk/gl/FixedFunctionPipeline.h"

#include "sdk/gl/GlImage.h"

#include <epoxy/gl.h>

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
	setPointSize(1.0);
	setTexture(nullptr);
}

void FixedFunctionPipeline::disable()
{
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

void FixedFunctionPipeline::setTexture(const GlImage* image)
{
	m_program->setArgument("u_useTexture", image != nullptr);
	if (image)
		m_program->setArgument("u_texture", image);
}

}    // namespace Talvoren::GL
