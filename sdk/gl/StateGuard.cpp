/*
 * Reads the groups of OpenGL state chosen by a bit mask in the constructor and writes the same
 * groups back in the destructor. Both test m_flags group by group, so a value added to one side
 * needs its counterpart on the other. The values belong to the context that is current at
 * construction, and that context must be current again when the guard ends. Nested guards unwind
 * from the innermost outwards, and state outside the chosen groups stays as the pass left it.
 */
#include "sdk/gl/StateGuard.h"

#include <epoxy/gl.h>

namespace Talvoren::GL {

namespace {

// Runs parallel to kTextureBindings: entry t here is the target to bind, entry t there the query
// for what is bound to it. The length 3 is repeated in the inner size of m_textures and in both
// texture loops.
constexpr GLenum kTextureTargets[3] = {GL_TEXTURE_2D, GL_TEXTURE_3D, GL_TEXTURE_2D_ARRAY};
constexpr GLenum kTextureBindings[3] = {GL_TEXTURE_BINDING_2D, GL_TEXTURE_BINDING_3D, GL_TEXTURE_BINDING_2D_ARRAY};

void setEnabled(GLenum capability, bool on)
{
	if (on)
		glEnable(capability);
	else
		glDisable(capability);
}

}    // namespace

StateGuard::StateGuard(unsigned flags)
    : m_flags(flags)
{
	if (m_flags & Framebuffer)
	{
		// The two bindings are queried apart because they can differ; binding GL_FRAMEBUFFER on
		// restore would set both to one object.
		glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_drawFramebuffer);
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_readFramebuffer);
	}
	if (m_flags & Viewport)
		glGetIntegerv(GL_VIEWPORT, m_viewport.data());
	if (m_flags & Blending)
	{
		m_blend = glIsEnabled(GL_BLEND);
		glGetIntegerv(GL_BLEND_SRC_RGB, &m_blendSrcRgb);
		glGetIntegerv(GL_BLEND_DST_RGB, &m_blendDstRgb);
		glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_blendSrcAlpha);
		glGetIntegerv(GL_BLEND_DST_ALPHA, &m_blendDstAlpha);
		glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_blendEquationRgb);
		glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_blendEquationAlpha);
	}
	if (m_flags & DepthTest)
	{
		m_depthTest = glIsEnabled(GL_DEPTH_TEST);
		glGetIntegerv(GL_DEPTH_FUNC, &m_depthFunc);
		// glGetBooleanv writes a GLboolean, so the value passes through a local of that type
		// before it becomes a bool.
		GLboolean mask = GL_TRUE;
		glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
		m_depthMask = mask;
	}
	if (m_flags & Program)
		glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
	if (m_flags & Textures)
	{
		// Has to be read before the loop, which changes the active unit in order to query each
		// one.
		glGetIntegerv(GL_ACTIVE_TEXTURE, &m_activeTexture);
		for (int unit = 0; unit < kTextureUnits; ++unit)
		{
			glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
			for (int t = 0; t < 3; ++t)
				glGetIntegerv(kTextureBindings[t], &m_textures[static_cast<size_t>(unit)][static_cast<size_t>(t)]);
		}
		// Without this, merely creating a guard would leave the caller on the last unit.
		glActiveTexture(static_cast<GLenum>(m_activeTexture));
	}
	if (m_flags & Scissor)
	{
		m_scissor = glIsEnabled(GL_SCISSOR_TEST);
		glGetIntegerv(GL_SCISSOR_BOX, m_scissorBox.data());
	}
	if (m_flags & ColourState)
	{
		glGetFloatv(GL_COLOR_CLEAR_VALUE, m_clearColour.data());
		GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
		glGetBooleanv(GL_COLOR_WRITEMASK, mask);
		for (int i = 0; i < 4; ++i)
			m_colourMask[static_cast<size_t>(i)] = mask[i];
	}
	if (m_flags & Culling)
	{
		m_cullFace = glIsEnabled(GL_CULL_FACE);
		glGetIntegerv(GL_CULL_FACE_MODE, &m_cullFaceMode);
		m_polygonOffset = glIsEnabled(GL_POLYGON_OFFSET_FILL);
		glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &m_polygonOffsetFactor);
		glGetFloatv(GL_POLYGON_OFFSET_UNITS, &m_polygonOffsetUnits);
	}
}

StateGuard::~StateGuard()
{
	if (m_flags & Framebuffer)
	{
		// Only the object's name was saved, which does not keep the object alive: a framebuffer or
		// texture bound on entry must not be deleted while the guard exists.
		glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_drawFramebuffer));
		glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_readFramebuffer));
	}
	if (m_flags & Viewport)
		glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
	if (m_flags & Blending)
	{
		setEnabled(GL_BLEND, m_blend);
		glBlendFuncSeparate(static_cast<GLenum>(m_blendSrcRgb), static_cast<GLenum>(m_blendDstRgb), static_cast<GLenum>(m_blendSrcAlpha),
		                    static_cast<GLenum>(m_blendDstAlpha));
		glBlendEquationSeparate(static_cast<GLenum>(m_blendEquationRgb), static_cast<GLenum>(m_blendEquationAlpha));
	}
	if (m_flags & DepthTest)
	{
		setEnabled(GL_DEPTH_TEST, m_depthTest);
		glDepthFunc(static_cast<GLenum>(m_depthFunc));
		glDepthMask(m_depthMask ? GL_TRUE : GL_FALSE);
	}
	if (m_flags & Program)
		glUseProgram(static_cast<GLuint>(m_program));
	if (m_flags & Textures)
	{
		for (int unit = 0; unit < kTextureUnits; ++unit)
		{
			// glBindTexture acts on the active unit, so the unit is selected first. A saved name
			// of 0 unbinds whatever the pass left on that target.
			glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
			for (int t = 0; t < 3; ++t)
				glBindTexture(kTextureTargets[t], static_cast<GLuint>(m_textures[static_cast<size_t>(unit)][static_cast<size_t>(t)]));
		}
		// Comes last because the loop has moved the active unit.
		glActiveTexture(static_cast<GLenum>(m_activeTexture));
	}
	if (m_flags & Scissor)
	{
		setEnabled(GL_SCISSOR_TEST, m_scissor);
		glScissor(m_scissorBox[0], m_scissorBox[1], m_scissorBox[2], m_scissorBox[3]);
	}
	if (m_flags & ColourState)
	{
		glClearColor(m_clearColour[0], m_clearColour[1], m_clearColour[2], m_clearColour[3]);
		glColorMask(m_colourMask[0], m_colourMask[1], m_colourMask[2], m_colourMask[3]);
	}
	if (m_flags & Culling)
	{
		setEnabled(GL_CULL_FACE, m_cullFace);
		glCullFace(static_cast<GLenum>(m_cullFaceMode));
		// Factor and units are restored even when the offset is off, since a later glEnable would
		// bring them into effect.
		setEnabled(GL_POLYGON_OFFSET_FILL, m_polygonOffset);
		glPolygonOffset(m_polygonOffsetFactor, m_polygonOffsetUnits);
	}
}

}    // namespace Talvoren::GL
