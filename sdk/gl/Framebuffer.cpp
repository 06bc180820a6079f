/*
 * Wraps an OpenGL framebuffer object through calls that name the object, so attaching images and
 * choosing draw buffers leave the current binding alone. The context current at construction is
 * remembered, and the methods that attach, detach, choose draw buffers or bind compare it with the
 * current one first. m_colourAttachments mirrors the colour indices in use, sorted and without
 * duplicates. attach and detach maintain that list but do not touch the draw buffers, so
 * setDrawBuffers has to be called again after the attachments change.
 */
#include "sdk/gl/Framebuffer.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"
#include "sdk/gl/GlImage.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Talvoren::GL {

Framebuffer::BindGuard::BindGuard(const Framebuffer& framebuffer)
{
	// Draw and read bindings can differ, and bind() replaces both, so each is saved on its own.
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_draw);
	glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_read);
	framebuffer.bind();
}

Framebuffer::BindGuard::~BindGuard()
{
	glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_draw));
	glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_read));
}

// The comma expression has a deferred context provided before the current one is read.
Framebuffer::Framebuffer()
    : m_context((ContextManager::provideDeferred(), eglGetCurrentContext()))
{
	if (m_context == EGL_NO_CONTEXT)
		throw std::runtime_error("A framebuffer needs a current OpenGL context.");
	glCreateFramebuffers(1, &m_id);
}

Framebuffer::~Framebuffer()
{
	// Framebuffer names are not shared between contexts: in another one the same number could name
	// a different framebuffer. The name is then left to go with its own context.
	if (m_id && eglGetCurrentContext() == m_context)
		glDeleteFramebuffers(1, &m_id);
}

void Framebuffer::checkContext() const
{
	if (eglGetCurrentContext() != m_context)
		throw std::runtime_error("A framebuffer was used from a thread other than the one that made it.");
}

void Framebuffer::attach(const GlImage& image, int index, int level, int layer)
{
	checkContext();
	GLint maxAttachments = 0;
	glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxAttachments);
	if (index < 0 || index >= maxAttachments)
		throw std::invalid_argument(fmt::format("Colour attachment {} does not exist; the context has {}.", index, maxAttachments));
	// Negative layers pass on purpose and mean the whole image.
	if (layer >= image.slices())
		throw std::invalid_argument(fmt::format("Layer {} lies outside an image of {} slices.", layer, image.slices()));
	const GLenum attachment = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(index);
	// The layer call accepts only textures that have layers, so a 2D image takes the first branch
	// whatever `layer` says.
	if (layer < 0 || image.kind() == GlImage::Kind::Texture2D)
		glNamedFramebufferTexture(m_id, attachment, image.texId(), level);
	else
		glNamedFramebufferTextureLayer(m_id, attachment, image.texId(), level, layer);
	// Attaching to an index in use replaces its image; the index must stay in the list once.
	if (std::find(m_colourAttachments.begin(), m_colourAttachments.end(), index) == m_colourAttachments.end())
	{
		m_colourAttachments.push_back(index);
		std::sort(m_colourAttachments.begin(), m_colourAttachments.end());
	}
	Debug::checkAndThrow("Framebuffer::attach");
}

void Framebuffer::attachDepth(const GlImage& image, int level)
{
	checkContext();
	if (!image.isDepth())
		throw std::invalid_argument("Only a depth image (GlImage::createDepth) can be a depth attachment.");
	glNamedFramebufferTexture(m_id, GL_DEPTH_ATTACHMENT, image.texId(), level);
	Debug::checkAndThrow("Framebuffer::attachDepth");
}

void Framebuffer::detach(int index)
{
	checkContext();
	glNamedFramebufferTexture(m_id, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(index), 0, 0);
	m_colourAttachments.erase(std::remove(m_colourAttachments.begin(), m_colourAttachments.end(), index), m_colourAttachments.end());
}

void Framebuffer::detachDepth()
{
	checkContext();
	glNamedFramebufferTexture(m_id, GL_DEPTH_ATTACHMENT, 0, 0);
}

void Framebuffer::setDrawBuffers()
{
	checkContext();
	// With depth alone there is no colour output to write.
	if (m_colourAttachments.empty())
	{
		glNamedFramebufferDrawBuffer(m_id, GL_NONE);
		return;
	}
	// Entry i receives fragment output i, so gaps must hold GL_NONE: attachments 0 and 2 give
	// three entries, with GL_NONE in the middle. The list is sorted, so back() is the highest
	// index.
	std::vector<GLenum> buffers(static_cast<size_t>(m_colourAttachments.back() + 1), GL_NONE);
	for (int index : m_colourAttachments)
		buffers[static_cast<size_t>(index)] = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(index);
	glNamedFramebufferDrawBuffers(m_id, static_cast<GLsizei>(buffers.size()), buffers.data());
}

std::string Framebuffer::incompleteReason() const
{
	const GLenum status = glCheckNamedFramebufferStatus(m_id, GL_DRAW_FRAMEBUFFER);
	switch (status)
	{
		case GL_FRAMEBUFFER_COMPLETE: return {};
		case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "an attachment cannot be rendered to";
		case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "nothing is attached";
		case GL_FRAMEBUFFER_UNSUPPORTED: return "the attachments' formats cannot be combined";
		case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS: return "layered and single-layer attachments are mixed";
		case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "the attachments differ in samples";
		default: return fmt::format("status 0x{:04X}", status);
	}
}

void Framebuffer::bind() const
{
	checkContext();
	glBindFramebuffer(GL_FRAMEBUFFER, m_id);
}

void Framebuffer::unbind()
{
	// Binds the default framebuffer for drawing and reading, not the one bound earlier;
	// guardedBind() is the way to get that back.
	glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}    // namespace Talvoren::GL
