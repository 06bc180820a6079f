#pragma once

#include "sdk/core/ByteBufferView.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Talvoren {

/// An owned, resizable block of bytes.
///
/// Converts implicitly to a ByteBufferView so that every function reading
/// bytes takes a view and works on owned and borrowed bytes alike.
class ByteBuffer
{
public:
	ByteBuffer() = default;
	/// `size` zero bytes.
	explicit ByteBuffer(size_t size);
	/// A copy of the viewed bytes.
	explicit ByteBuffer(ByteBufferView bytes);
	explicit ByteBuffer(std::vector<uint8_t> bytes);

	/// A buffer holding the characters of a text.
	static ByteBuffer fromString(std::string_view text);

	uint8_t* data() { return m_bytes.data(); }
	const uint8_t* data() const { return m_bytes.data(); }
	size_t size() const { return m_bytes.size(); }
	bool empty() const { return m_bytes.empty(); }
	uint8_t* begin() { return m_bytes.data(); }
	uint8_t* end() { return m_bytes.data() + m_bytes.size(); }
	const uint8_t* begin() const { return m_bytes.data(); }
	const uint8_t* end() const { return m_bytes.data() + m_bytes.size(); }
	uint8_t& operator[](size_t index) { return m_bytes[index]; }
	uint8_t operator[](size_t index) const { return m_bytes[index]; }

	/// Grows with zero bytes or shrinks at the end.
	void resize(size_t size);
	void reserve(size_t size);
	void clear();
	void append(ByteBufferView bytes);

	ByteBufferView view() const { return {m_bytes.data(), m_bytes.size()}; }
	operator ByteBufferView() const { return view(); }

	std::string_view asStringView() const { return view().asStringView(); }
	std::string toString() const { return view().toString(); }

	/// Hands the storage over, leaving this buffer empty.
	std::vector<uint8_t> release();

	friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) { return a.m_bytes == b.m_bytes; }

private:
	std::vector<uint8_t> m_bytes;
};

}    // namespace Talvoren
