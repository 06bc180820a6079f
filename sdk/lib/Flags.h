/*
 * Wraps the integer behind a flag enumeration so that its values can be combined and tested with
 * type checking.
 */
#pragma once

#include <type_traits>

namespace Talvoren {

/// A combination of the values of a flag enumeration.
template <typename E>
class Flags
{
public:
	using Underlying = std::underlying_type_t<E>;

	constexpr Flags() = default;
	constexpr Flags(E flag) : m_value(static_cast<Underlying>(flag)) {}
	constexpr explicit Flags(Underlying value) : m_value(value) {}

	// Needs all bits of the flag: a value of 1 fails the test for a flag of 3.
	constexpr bool test(E flag) const { return (m_value & static_cast<Underlying>(flag)) == static_cast<Underlying>(flag); }
	constexpr Underlying value() const { return m_value; }
	constexpr explicit operator bool() const { return m_value != 0; }

	// The cast is needed because integer promotion widens small underlying types to int.
	constexpr Flags operator|(Flags other) const { return Flags(static_cast<Underlying>(m_value | other.m_value)); }
	constexpr Flags operator&(Flags other) const { return Flags(static_cast<Underlying>(m_value & other.m_value)); }
	constexpr Flags& operator|=(Flags other)
	{
		m_value |= other.m_value;
		return *this;
	}
	constexpr bool operator==(const Flags&) const = default;

private:
	Underlying m_value = 0;
};

}    // namespace Talvoren
