#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Talvoren {

/// A non-owning, read-only window onto bytes (start and length).
///
/// The viewed bytes must outlive the view. Sub-views are bounds-checked, so a
/// view built from a length read out of a file cannot reach past its parent.
class ByteBufferView
{
public:
	constexpr ByteBufferView() = default;
	constexpr ByteBufferView(const uint8_t* data, size_t size)
		: m_data(data)
		, m_size(size)
	{
	}
	ByteBufferView(const void* data, size_t size)
		: m_data(static_cast<const uint8_t*>(data))
		, m_size(size)
	{
	}
	/// Views the characters of a text (without a terminating zero).
	ByteBufferView(std::string_view text)
		: m_data(reinterpret_cast<const uint8_t*>(text.data()))
		, m_size(text.size())
	{
	}

	constexpr const uint8_t* data() const { return m_data; }
	constexpr size_t size() const { return m_size; }
	constexpr bool empty() const { return m_size == 0; }
	constexpr const uint8_t* begin() const { return m_data; }
	constexpr const uint8_t* end() const { return m_data + m_size; }

	/// The byte at `index`; throws std::out_of_range past the end.
	uint8_t at(size_t index) const;
	uint8_t operator[](size_t index) const { return m_data[index]; }

	/// The part from `offset` of at most `length` bytes (to the end when longer).
	/// Throws std::out_of_range when `offset` lies past the end.
	ByteBufferView subview(size_t offset, size_t length = std::string_view::npos) const;

	/// The bytes as text, for entries known to hold text.
	std::string_view asStringView() const { return {reinterpret_cast<const char*>(m_data), m_size}; }
	std::string toString() const { return std::string(asStringView()); }

	/// Byte-wise comparison of the contents.
	friend bool operator==(const ByteBufferView& a, const ByteBufferView& b);

private:
	const uint8_t* m_data = nullptr;
	size_t m_size = 0;
};

}    // namespace Talvoren
