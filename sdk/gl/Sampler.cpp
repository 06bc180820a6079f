/*
 * Owns one OpenGL sampler object and changes it by its id, so setting wrap or filters leaves the
 * texture unit bindings alone.
 */
#include "sdk/gl/Sampler.h"

#include "sdk/gl/ContextManager.h"
#include <epoxy/gl.h>

namespace Talvoren::GL {

Sampler::Sampler(unsigned wrap, unsigned minFilter, unsigned magFilter)
{
	// Comes before the first GL call, which needs a context.
	ContextManager::provideDeferred();
	glCreateSamplers(1, &m_id);
	setWrap(wrap);
	setFilter(minFilter, magFilter);
}

Sampler::~Sampler()
{
	// Without a context for the release, the GL object is not deleted.
	if (m_id && ContextManager::ensureCurrentForRelease())
		glDeleteSamplers(1, &m_id);
}

void Sampler::setWrap(unsigned wrap)
{
	glSamplerParameteri(m_id, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap));
	glSamplerParameteri(m_id, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap));
	glSamplerParameteri(m_id, GL_TEXTURE_WRAP_R, static_cast<GLint>(wrap));
}

void Sampler::setFilter(unsigned minFilter, unsigned magFilter)
{
	glSamplerParameteri(m_id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
	glSamplerParameteri(m_id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
}

void Sampler::setNearestNeighbor(bool nearest)
{
	// Neither value is a mipmap filter, so minified reads use the base level only.
	const unsigned filter = nearest ? GL_NEAREST : GL_LINEAR;
	setFilter(filter, filter);
}

void Sampler::bind(unsigned unit) const
{
	glBindSampler(unit, m_id);
}

void Sampler::unbind(unsigned unit)
{
	// Sampler 0 gives the unit back to the texture's own parameters.
	glBindSampler(unit, 0);
}

}    // namespace Talvoren::GL
