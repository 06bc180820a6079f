/*
 * Keeps float vertex attributes in one OpenGL buffer, described by one vertex array, and draws
 * from them. setAttributes checks the lists, packs them one behind the other and ties list i to
 * attribute location i; it also sets the vertex count that draw checks its range against, so it
 * has to come first. Vertex arrays are not shared between contexts, so the constructor records its
 * context, and setAttributes, draw and bind throw when another is current.
 */
#include "sdk/gl/VertexBuffer.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::GL {

// The comma operator runs provideDeferred first, so m_context is the context that is current after
// that call.
VertexBuffer::VertexBuffer(unsigned usage)
    : m_usage(usage)
    , m_context((ContextManager::provideDeferred(), eglGetCurrentContext()))
{
	if (m_context == EGL_NO_CONTEXT)
		throw std::runtime_error("A vertex buffer needs a current OpenGL context.");
	glCreateBuffers(1, &m_buffer);
	glCreateVertexArrays(1, &m_vertexArray);
}

VertexBuffer::~VertexBuffer()
{
	if (!ContextManager::ensureCurrentForRelease())
		return;
	if (m_buffer)
		glDeleteBuffers(1, &m_buffer);
	// A vertex array can only be deleted in its own context; elsewhere it goes with that context.
	if (m_vertexArray && eglGetCurrentContext() == m_context)
		glDeleteVertexArrays(1, &m_vertexArray);
}

// The test compares contexts, not threads: it also throws on the thread that made the buffer if
// another context is current there.
void VertexBuffer::checkContext() const
{
	if (eglGetCurrentContext() != m_context)
		throw std::runtime_error("A vertex buffer was used from a thread other than the one that made it.");
}

void VertexBuffer::setAttributes(const std::vector<Attribute>& attributes)
{
	checkContext();
	int vertices = -1;
	size_t floats = 0;
	// All lists are checked before anything is uploaded, so a bad list throws while the earlier
	// contents are still intact.
	for (size_t i = 0; i < attributes.size(); ++i)
	{
		const Attribute& a = attributes[i];
		// An empty list still uses up its index, which leaves that location disabled and the later
		// ones in place.
		if (a.values.empty())
			continue;
		if (a.components < 1 || a.components > 4)
			throw std::invalid_argument(fmt::format("Vertex attribute {} has {} components; 1 to 4 are possible.", i, a.components));
		if (a.values.size() % static_cast<size_t>(a.components) != 0)
			throw std::invalid_argument(fmt::format("Vertex attribute {} holds {} values, no multiple of its {} components.", i, a.values.size(), a.components));
		// For example, 12 values of 2 components make 6 vertices, and every other filled list must
		// then make 6 as well.
		const int n = static_cast<int>(a.values.size() / static_cast<size_t>(a.components));
		if (vertices >= 0 && n != vertices)
			throw std::invalid_argument(fmt::format("Vertex attribute {} describes {} vertices, the ones before it {}.", i, n, vertices));
		vertices = n;
		floats += a.values.size();
	}

	std::vector<float> data;
	data.reserve(floats);
	for (const Attribute& a : attributes)
		data.insert(data.end(), a.values.begin(), a.values.end());
	glNamedBufferData(m_buffer, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.empty() ? nullptr : data.data(), m_usage);

	// Locations from the previous call are switched off first; one that is now absent or empty
	// would otherwise go on reading at its old offset.
	for (int i = 0; i < m_attributeCount; ++i)
		glDisableVertexArrayAttrib(m_vertexArray, static_cast<GLuint>(i));
	size_t offset = 0;
	for (size_t i = 0; i < attributes.size(); ++i)
	{
		const Attribute& a = attributes[i];
		if (a.values.empty())
			continue;
		const auto location = static_cast<GLuint>(i);
		// offset counts floats and becomes bytes here: behind a first list of 12 floats the second
		// starts at byte 48. The lists are not interleaved, so the stride is one vertex of this
		// list, and each location has a binding point of its own.
		glVertexArrayVertexBuffer(m_vertexArray, location, m_buffer, static_cast<GLintptr>(offset * sizeof(float)),
		                          static_cast<GLsizei>(a.components * sizeof(float)));
		glVertexArrayAttribFormat(m_vertexArray, location, a.components, GL_FLOAT, GL_FALSE, 0);
		glVertexArrayAttribBinding(m_vertexArray, location, location);
		glEnableVertexArrayAttrib(m_vertexArray, location);
		offset += a.values.size();
	}
	// Counts empty lists too, because it bounds the locations that the next call disables.
	m_attributeCount = static_cast<int>(attributes.size());
	m_vertexCount = std::max(vertices, 0);
	Debug::checkAndThrow("VertexBuffer::setAttributes");
}

void VertexBuffer::draw(unsigned mode, int first, int count) const
{
	checkContext();
	// A negative count means all vertices from first on: with 6 vertices and first 2, it becomes
	// 4.
	if (count < 0)
		count = m_vertexCount - first;
	// A range that reaches past the last vertex is dropped whole, not shortened.
	if (first < 0 || count <= 0 || first + count > m_vertexCount)
		return;
	glBindVertexArray(m_vertexArray);
	glDrawArrays(mode, first, count);
	glBindVertexArray(0);
}

void VertexBuffer::bind() const
{
	checkContext();
	glBindVertexArray(m_vertexArray);
}

void VertexBuffer::unbind()
{
	glBindVertexArray(0);
}

}    // namespace Talvoren::GL
