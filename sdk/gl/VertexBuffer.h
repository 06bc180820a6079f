#pragma once

#include <vector>

namespace Talvoren::GL {

/// Vertex data for drawing: attribute arrays of floats stored one after
/// another in one buffer; array i feeds vertex attribute location i.
///
/// The vertex array object behind it belongs to the context that made the
/// buffer; drawing from another thread's context throws.
class VertexBuffer
{
public:
	struct Attribute
	{
		int components = 0;          ///< 1 to 4 floats per vertex
		std::vector<float> values;   ///< empty: the location is left disabled
	};

	/// `usage` is GL_STATIC_DRAW, GL_STREAM_DRAW, ...
	explicit VertexBuffer(unsigned usage = 0x88E4 /* GL_STATIC_DRAW */);
	~VertexBuffer();
	VertexBuffer(const VertexBuffer&) = delete;
	VertexBuffer& operator=(const VertexBuffer&) = delete;

	/// Replaces the vertex data. Every non-empty array must describe the same
	/// number of vertices; throws std::invalid_argument otherwise.
	void setAttributes(const std::vector<Attribute>& attributes);

	int vertexCount() const { return m_vertexCount; }
	unsigned usage() const { return m_usage; }

	/// Draws `count` vertices from `first` (all when count < 0) as `mode` (GL_TRIANGLES, ...).
	void draw(unsigned mode, int first = 0, int count = -1) const;

	void bind() const;
	static void unbind();

private:
	void checkContext() const;

	unsigned m_buffer = 0;
	unsigned m_vertexArray = 0;
	unsigned m_usage;
	int m_vertexCount = 0;
	int m_attributeCount = 0;
	void* m_context = nullptr;
};

}    // namespace Talvoren::GL
