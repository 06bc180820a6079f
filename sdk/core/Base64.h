#pragma once

#include "sdk/core/ByteBuffer.h"

#include <optional>
#include <string>
#include <string_view>

/// Base64 in the standard alphabet (A–Z, a–z, 0–9, '+', '/') with '=' padding.
namespace Talvoren::Encoding {

/// The Base64 text of the bytes, padded, without line breaks.
std::string base64Encode(ByteBufferView bytes);

/// The bytes of a Base64 text, or nothing when the text is malformed: a
/// character outside the alphabet, a length that is not a multiple of four,
/// padding anywhere but at the end, or non-zero bits in the last character's
/// unused part. White space (line breaks of wrapped text) is skipped. An empty
/// text gives an empty buffer.
std::optional<ByteBuffer> base64Decode(std::string_view text);

}    // namespace Talvoren::Encoding
