#pragma once

#include <cstddef>
#include <vector>

namespace Talvoren::GL {

/// A buffer that programs read and write as a shader storage block (Program::bindBuffer).
class ShaderStorageBuffer
{
public:
	/// `usage` is GL_STATIC_DRAW, GL_DYNAMIC_DRAW, ...
	explicit ShaderStorageBuffer(unsigned usage = 0x88E4 /* GL_STATIC_DRAW */);
	~ShaderStorageBuffer();
	ShaderStorageBuffer(const ShaderStorageBuffer&) = delete;
	ShaderStorageBuffer& operator=(const ShaderStorageBuffer&) = delete;

	unsigned id() const { return m_id; }
	unsigned usage() const { return m_usage; }
	size_t size() const { return m_size; }

	/// Replaces the contents (and size) with `bytes` bytes; null data leaves them undefined.
	void setData(const void* data, size_t bytes);
	template <typename T>
	void setData(const std::vector<T>& values)
	{
		setData(values.data(), values.size() * sizeof(T));
	}

	/// Reads `bytes` bytes from `offset`; throws std::out_of_range beyond the buffer's end.
	void read(void* data, size_t bytes, size_t offset = 0) const;
	template <typename T>
	std::vector<T> read() const
	{
		std::vector<T> values(m_size / sizeof(T));
		read(values.data(), values.size() * sizeof(T));
		return values;
	}

	/// Binds the whole buffer to a storage binding point.
	void bindBase(unsigned index) const;

private:
	unsigned m_id = 0;
	unsigned m_usage;
	size_t m_size = 0;
};

}    // namespace Talvoren::GL
