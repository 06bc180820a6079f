#pragma once

#include "sdk/core/ByteBuffer.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Talvoren::Cryptography {

/// Authenticated symmetric encryption (XChaCha20-Poly1305) of whole buffers.
///
/// The enciphered form is the 24-byte nonce, then the ciphertext, then the
/// 16-byte authentication tag. Any change to those bytes, a wrong key or a
/// truncated buffer makes `decrypt` fail: a caller never receives bytes that
/// differ from what was enciphered.
class MonoCypher
{
public:
	static constexpr size_t keySize = 32;
	static constexpr size_t nonceSize = 24;
	static constexpr size_t tagSize = 16;
	/// Bytes that encrypt adds to the plain text.
	static constexpr size_t overhead = nonceSize + tagSize;

	using Key = std::array<uint8_t, keySize>;
	using Nonce = std::array<uint8_t, nonceSize>;

	/// Enciphers with a fresh random nonce.
	static ByteBuffer encrypt(ByteBufferView plain, const Key& key);
	/// Enciphers with the given nonce, for reproducible output (a build that
	/// embeds enciphered resources). A nonce must never be reused with the
	/// same key for different plain texts.
	static ByteBuffer encrypt(ByteBufferView plain, const Key& key, const Nonce& nonce);

	/// The plain text, or nothing when the buffer is too short, was altered or
	/// was enciphered with another key.
	static std::optional<ByteBuffer> decrypt(ByteBufferView enciphered, const Key& key);

	/// A fresh random key.
	static Key randomKey();
};

}    // namespace Talvoren::Cryptography
