/*
 * Enciphers and deciphers whole buffers with libsodium's XChaCha20-Poly1305, keeping nonce,
 * ciphertext and tag in one buffer. Each public method runs the library's one-time initialisation
 * before using it. The encrypt without a nonce draws a random one and hands over to the other;
 * decrypt reads the nonce back from the front of the buffer.
 */
#include "sdk/core/MonoCypher.h"

#include <sodium.h>

#include <stdexcept>

namespace Talvoren::Cryptography {

namespace {

void ensureInitialised()
{
	// sodium_init is safe to call from several threads and more than once.
	static const int result = sodium_init();
	if (result < 0)
		throw std::runtime_error("The cryptography library could not be initialised.");
}

static_assert(MonoCypher::keySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(MonoCypher::nonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(MonoCypher::tagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

}    // namespace

ByteBuffer MonoCypher::encrypt(ByteBufferView plain, const Key& key)
{
	ensureInitialised();
	Nonce nonce;
	randombytes_buf(nonce.data(), nonce.size());
	return encrypt(plain, key, nonce);
}

ByteBuffer MonoCypher::encrypt(ByteBufferView plain, const Key& key, const Nonce& nonce)
{
	ensureInitialised();
	// Five bytes of plain text give 24 + 5 + 16 = 45 bytes.
	ByteBuffer out(nonceSize + plain.size() + tagSize);
	std::copy(nonce.begin(), nonce.end(), out.data());
	unsigned long long written = 0;
	crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + nonceSize, &written, plain.data(), plain.size(), nullptr, 0, nullptr,
											   nonce.data(), key.data());
	out.resize(nonceSize + static_cast<size_t>(written));
	return out;
}

std::optional<ByteBuffer> MonoCypher::decrypt(ByteBufferView enciphered, const Key& key)
{
	ensureInitialised();
	// Must come before the subtraction below, which would wrap round for a shorter buffer. Exactly
	// 40 bytes is an empty plain text.
	if (enciphered.size() < overhead)
		return std::nullopt;
	ByteBuffer out(enciphered.size() - overhead);
	unsigned long long written = 0;
	int result = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, enciphered.data() + nonceSize,
															enciphered.size() - nonceSize, nullptr, 0, enciphered.data(), key.data());
	// A changed nonce fails here too, since the tag's key is derived from it.
	if (result != 0)
		return std::nullopt;
	out.resize(static_cast<size_t>(written));
	return out;
}

MonoCypher::Key MonoCypher::randomKey()
{
	ensureInitialised();
	Key key;
	randombytes_buf(key.data(), key.size());
	return key;
}

}    // namespace Talvoren::Cryptography
