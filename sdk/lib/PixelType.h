#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace Talvoren {

/// Pixel value types, numbered by their OpenGL type codes so that the same
/// number serves the CPU images, the GPU textures and the stored files.
enum PixelType : int
{
	PixelTypeUnknown = 0,
	Byte = 5120,         ///< int8
	UByte = 5121,        ///< uint8
	Short = 5122,        ///< int16
	UShort = 5123,       ///< uint16
	Int = 5124,          ///< int32
	UInt = 5125,         ///< uint32
	Float = 5126,        ///< 32-bit float
	Double = 5130,       ///< 64-bit float
};

/// Bytes of one value of the type; 0 for an unknown type.
constexpr size_t pixelTypeSize(int type)
{
	switch (type)
	{
		case Byte:
		case UByte: return 1;
		case Short:
		case UShort: return 2;
		case Int:
		case UInt:
		case Float: return 4;
		case Double: return 8;
		default: return 0;
	}
}

constexpr bool isKnownPixelType(int type) { return pixelTypeSize(type) != 0; }

/// Short name of a pixel type ("uint8", "float", ...), "unknown" for others.
std::string_view pixelTypeName(int type);

namespace Utils {

/// The pixel type code of a C++ value type.
template <typename T>
constexpr int pixelTypeId()
{
	if constexpr (std::is_same_v<T, int8_t>)
		return Byte;
	else if constexpr (std::is_same_v<T, uint8_t>)
		return UByte;
	else if constexpr (std::is_same_v<T, int16_t>)
		return Short;
	else if constexpr (std::is_same_v<T, uint16_t>)
		return UShort;
	else if constexpr (std::is_same_v<T, int32_t>)
		return Int;
	else if constexpr (std::is_same_v<T, uint32_t>)
		return UInt;
	else if constexpr (std::is_same_v<T, float>)
		return Float;
	else if constexpr (std::is_same_v<T, double>)
		return Double;
	else
		static_assert(!sizeof(T), "no pixel type for this value type");
}

}    // namespace Utils

/// Calls `f(T{})` with the C++ value type of a pixel type code; returns false
/// (without calling) for an unknown code.
template <typename F>
bool dispatchPixelType(int type, F&& f)
{
	switch (type)
	{
		case Byte: f(int8_t{}); return true;
		case UByte: f(uint8_t{}); return true;
		case Short: f(int16_t{}); return true;
		case UShort: f(uint16_t{}); return true;
		case Int: f(int32_t{}); return true;
		case UInt: f(uint32_t{}); return true;
		case Float: f(float{}); return true;
		case Double: f(double{}); return true;
		default: return false;
	}
}

}    // namespace Talvoren
