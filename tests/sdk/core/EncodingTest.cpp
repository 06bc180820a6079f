/*
 * Checks Base64, Zstandard compression and authenticated encryption by round trips and by input
 * that must be refused. Refusal shows as an empty optional, so comparing a result directly with
 * the expected buffer also fails when nothing came back. The tests share only randomBytes, whose
 * fixed seeds make a failure repeatable. One decompression context serves good and failed calls in
 * turn, which shows that a failure leaves no state behind.
 */
#include "sdk/core/Base64.h"
#include "sdk/core/MonoCypher.h"
#include "sdk/core/ZstdContext.h"

#include "sdk/core/Log.h"

#include <gtest/gtest.h>

#include <random>

using namespace Talvoren;

namespace {

ByteBuffer randomBytes(size_t size, unsigned seed)
{
	// The standard fixes the output of mt19937 for a seed, so each platform tests the same bytes.
	std::mt19937 random(seed);
	ByteBuffer out(size);
	for (auto& b : out)
		b = static_cast<uint8_t>(random());
	return out;
}

}    // namespace

TEST(Base64, KnownTextsAndRoundTrips)
{
	// The test vectors of the Base64 definition.
	const std::vector<std::pair<std::string, std::string>> vectors = {
		{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
	};
	// Lengths 0 to 6 cover each padding case. For "f" (0x66, bits 01100110) the first six bits
	// give 25, 'Z'; the remaining 10 is filled up to 100000, 32, 'g'; two '=' complete the group.
	for (const auto& [plain, encoded] : vectors)
	{
		EXPECT_EQ(Encoding::base64Encode(ByteBuffer::fromString(plain)), encoded);
		auto decoded = Encoding::base64Decode(encoded);
		// Stops before an empty optional is dereferenced. Decoding "" must succeed with an empty
		// buffer.
		ASSERT_TRUE(decoded) << encoded;
		EXPECT_EQ(decoded->toString(), plain);
	}
	for (size_t size : {1u, 2u, 3u, 255u, 1000u})
	{
		ByteBuffer bytes = randomBytes(size, static_cast<unsigned>(size));
		EXPECT_EQ(Encoding::base64Decode(Encoding::base64Encode(bytes)), bytes);
	}
	// Line breaks of wrapped text are skipped.
	EXPECT_EQ(Encoding::base64Decode("Zm9v\r\nYmFy\n")->toString(), "foobar");
}

TEST(Base64, MalformedTextIsRefused)
{
	// Covers incomplete groups, misplaced padding, foreign characters and text after padding.
	// "Zh==" is refused because 'h' is 33 (100001) and its low four bits, which belong to no byte,
	// are not zero. The 0xff bytes are negative where char is signed, which matters for a table
	// lookup.
	for (std::string bad : {"Zm9", "Zm9vY", "Zm=v", "Z===", "====", "Zm9v!A==", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v\xff\xff\xff\xff"})
		EXPECT_FALSE(Encoding::base64Decode(bad)) << bad;
}

TEST(Zstd, RoundTripsAndBoundedOutput)
{
	ByteBuffer text = ByteBuffer::fromString(std::string(100000, 'a') + "tail");
	ByteBuffer packed = Compression::zstd::compress(text);
	EXPECT_LT(packed.size(), 1000u);
	EXPECT_EQ(Compression::zstd::decompress(packed), text);

	ByteBuffer noise = randomBytes(5000, 3);
	Compression::zstd::Context context;
	EXPECT_EQ(context.decompress(Compression::zstd::compress(noise)), noise);
	// Packing nothing still yields a frame, so this succeeds with zero bytes, whereas input of
	// zero bytes is an error.
	EXPECT_EQ(context.decompress(Compression::zstd::compress(ByteBuffer()))->size(), 0u);

	// Two frames one after the other give both contents.
	ByteBuffer twoFrames = Compression::zstd::compress(ByteBuffer::fromString("first "));
	twoFrames.append(Compression::zstd::compress(ByteBuffer::fromString("second")));
	EXPECT_EQ(context.decompress(twoFrames)->toString(), "first second");

	// The limit holds exactly: the content's own size passes, one byte less fails.
	std::string reason;
	EXPECT_TRUE(context.decompress(packed, text.size(), &reason));
	EXPECT_FALSE(context.decompress(packed, text.size() - 1, &reason));
	// The text lets a caller tell a reached limit from corrupt data.
	EXPECT_NE(reason.find("limit"), std::string::npos) << reason;
}

TEST(Zstd, CorruptInputGivesAnErrorNotACrash)
{
	ByteBuffer text = ByteBuffer::fromString(std::string(20000, 'x') + "end of the text");
	ByteBuffer packed = Compression::zstd::compress(text);
	Compression::zstd::Context context;
	std::string reason;

	EXPECT_FALSE(context.decompress(ByteBuffer(), Compression::zstd::defaultMaximumSize, &reason));
	EXPECT_FALSE(context.decompress(ByteBuffer::fromString("not compressed at all"), Compression::zstd::defaultMaximumSize, &reason));
	// A cut at 1 falls inside the four-byte magic number, one at 5 inside the frame header, and
	// the last loses just the final byte.
	for (size_t cut : {size_t(1), size_t(5), packed.size() / 2, packed.size() - 1})
		EXPECT_FALSE(context.decompress(packed.view().subview(0, cut), Compression::zstd::defaultMaximumSize, &reason)) << "cut at " << cut;
	// Bytes after a complete frame must form another frame; stopping at the first frame's end
	// would miss the junk.
	ByteBuffer trailing = packed;
	trailing.append(ByteBuffer::fromString("junk"));
	EXPECT_FALSE(context.decompress(trailing, Compression::zstd::defaultMaximumSize, &reason));

	// Flipped bytes anywhere: an error or (where the format cannot tell) some
	// bytes, but never a crash; the context stays usable afterwards.
	for (size_t i = 0; i < packed.size(); ++i)
	{
		ByteBuffer damaged = packed;
		damaged[i] ^= 0x5A;
		// The limit of 1 MiB bounds the output should a flipped byte make the content larger.
		context.decompress(damaged, 1 << 20, &reason);
	}
	EXPECT_EQ(context.decompress(packed), text);

	// Without an error text the reason goes to the log.
	Log::CaptureSink capture;
	EXPECT_FALSE(Compression::zstd::decompress(ByteBuffer::fromString("garbage")));
	// Exactly one entry: a failure must not be reported again on its way up.
	EXPECT_EQ(capture.entries(Log::Error, "Core.Compression").size(), 1u);
}

TEST(MonoCypher, DecryptGivesBackThePlainTextAndRefusesAnyChange)
{
	using Cryptography::MonoCypher;
	MonoCypher::Key key = MonoCypher::randomKey();
	ByteBuffer plain = ByteBuffer::fromString("uniform sampler2D fanMask;");
	ByteBuffer sealed = MonoCypher::encrypt(plain, key);
	EXPECT_EQ(sealed.size(), plain.size() + MonoCypher::overhead);
	EXPECT_EQ(MonoCypher::decrypt(sealed, key), plain);
	// A fresh nonce each time: the same text never enciphers the same way twice.
	EXPECT_NE(MonoCypher::encrypt(plain, key), sealed);
	EXPECT_EQ(MonoCypher::decrypt(MonoCypher::encrypt(ByteBuffer(), key), key), ByteBuffer());

	// A given nonce makes the result repeatable. Using it twice under one key is acceptable here
	// only because both calls seal the same text.
	MonoCypher::Nonce nonce{};
	nonce[0] = 7;
	EXPECT_EQ(MonoCypher::encrypt(plain, key, nonce), MonoCypher::encrypt(plain, key, nonce));

	// decrypt gets no separate nonce, so sealed carries it, and this loop alters its bytes as well
	// as the rest.
	for (size_t i = 0; i < sealed.size(); ++i)
	{
		ByteBuffer altered = sealed;
		altered[i] ^= 1;
		EXPECT_FALSE(MonoCypher::decrypt(altered, key)) << "byte " << i;
	}
	MonoCypher::Key other = key;
	other[31] ^= 0x80;
	EXPECT_FALSE(MonoCypher::decrypt(sealed, other));
	EXPECT_FALSE(MonoCypher::decrypt(sealed.view().subview(0, sealed.size() - 1), key));
	// Even an empty message takes overhead bytes, so one byte less can't be a sealed message.
	EXPECT_FALSE(MonoCypher::decrypt(ByteBuffer(MonoCypher::overhead - 1), key));
}
