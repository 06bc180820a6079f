/*
 * Implements the bounds checks and comparison of the borrowed view, and the copying, growth and
 * release of the owning buffer. Comparison looks at contents, not addresses. The buffer leaves its
 * storage to one vector, so a call that reallocates it, such as append, invalidates views taken
 * earlier.
 */
#include "sdk/core/ByteBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Talvoren {

uint8_t ByteBufferView::at(size_t index) const
{
	if (index >= m_size)
		throw std::out_of_range("Byte index " + std::to_string(index) + " lies outside a view of " + std::to_string(m_size) + " bytes.");
	return m_data[index];
}

ByteBufferView ByteBufferView::subview(size_t offset, size_t length) const
{
	if (offset > m_size)
		throw std::out_of_range("Offset " + std::to_string(offset) + " lies outside a view of " + std::to_string(m_size) + " bytes.");
	// The check above keeps m_size - offset from wrapping; offset == m_size is allowed and gives
	// an empty view.
	return {m_data + offset, std::min(length, m_size - offset)};
}

bool operator==(const ByteBufferView& a, const ByteBufferView& b)
{
	if (a.m_size != b.m_size)
		return false;
	// Empty views may hold a null pointer, which memcmp must not be given even for zero bytes.
	return a.m_size == 0 || std::memcmp(a.m_data, b.m_data, a.m_size) == 0;
}

ByteBuffer::ByteBuffer(size_t size)
	: m_bytes(size, 0)
{
}

ByteBuffer::ByteBuffer(ByteBufferView bytes)
	: m_bytes(bytes.begin(), bytes.end())
{
}

ByteBuffer::ByteBuffer(std::vector<uint8_t> bytes)
	: m_bytes(std::move(bytes))
{
}

ByteBuffer ByteBuffer::fromString(std::string_view text)
{
	return ByteBuffer(ByteBufferView(text));
}

void ByteBuffer::resize(size_t size)
{
	m_bytes.resize(size, 0);
}

void ByteBuffer::reserve(size_t size)
{
	m_bytes.reserve(size);
}

void ByteBuffer::clear()
{
	m_bytes.clear();
}

void ByteBuffer::append(ByteBufferView bytes)
{
	// Appending a view of this very buffer must survive the reallocation.
	const bool aliases = !m_bytes.empty() && bytes.data() >= m_bytes.data() && bytes.data() < m_bytes.data() + m_bytes.size();
	if (aliases)
	{
		std::vector<uint8_t> copy(bytes.begin(), bytes.end());
		m_bytes.insert(m_bytes.end(), copy.begin(), copy.end());
		return;
	}
	m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> ByteBuffer::release()
{
	std::vector<uint8_t> out;
	// Swapping with a fresh vector guarantees that this buffer ends up empty, without copying the
	// bytes.
	out.swap(m_bytes);
	return out;
}

}    // namespace Talvoren
