/*
 * Owns one OpenGL buffer object, accessed by id without binding it, and remembers its byte size so
 * that reads can be checked before they reach the driver.
 */
#include "sdk/gl/ShaderStorageBuffer.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::GL {

ShaderStorageBuffer::ShaderStorageBuffer(unsigned usage)
    : m_usage(usage)
{
	ContextManager::provideDeferred();
	glCreateBuffers(1, &m_id);
}

ShaderStorageBuffer::~ShaderStorageBuffer()
{
	if (m_id && ContextManager::ensureCurrentForRelease())
		glDeleteBuffers(1, &m_id);
}

void ShaderStorageBuffer::setData(const void* data, size_t bytes)
{
	glNamedBufferData(m_id, static_cast<GLsizeiptr>(bytes), data, m_usage);
	Debug::checkAndThrow("ShaderStorageBuffer::setData");
	// Recorded after the error check, so a throw there leaves the old size.
	m_size = bytes;
}

void ShaderStorageBuffer::read(void* data, size_t bytes, size_t offset) const
{
	// Subtracting avoids the overflow that offset + bytes could have. With 16 bytes stored,
	// reading 8 at 12 fails because 8 exceeds 4.
	if (offset > m_size || bytes > m_size - offset)
		throw std::out_of_range(fmt::format("Reading {} bytes at {} passes the end of a {}-byte storage buffer.", bytes, offset, m_size));
	if (bytes == 0)
		return;
	glGetNamedBufferSubData(m_id, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
	Debug::checkAndThrow("ShaderStorageBuffer::read");
}

void ShaderStorageBuffer::bindBase(unsigned index) const
{
	glBindBufferBase(GL_SHADER_STORAGE_BUFFER, index, m_id);
}

}    // namespace Talvoren::GL
