/*
 * Looks resources up in a table of stored chunks, joins them and undoes the stored form on every
 * fetch; no decoded content is kept. `seal` makes the bytes that `fetch` takes back, so the two
 * run their steps in opposite order. The table and the owned bytes are filled without a lock,
 * which is why all adding has to come before concurrent fetching.
 */
#include "sdk/core/EmbeddedRepository.h"

#include "sdk/core/Log.h"

namespace Talvoren::Resource {

namespace {
constexpr const char* embeddedRepositoryCategory = "Core.Resource.Repository";
}

EmbeddedRepository::EmbeddedRepository(std::string name, unsigned storedForm, const Cryptography::MonoCypher::Key& key)
	: m_name(std::move(name))
	, m_storedForm(storedForm)
	, m_key(key)
{
}

bool EmbeddedRepository::contains(std::string_view key) const
{
	return m_entries.find(key) != m_entries.end();
}

std::optional<ByteBuffer> EmbeddedRepository::fetch(std::string_view key) const
{
	auto it = m_entries.find(key);
	if (it == m_entries.end())
		return std::nullopt;

	const std::vector<ByteBufferView>& chunks = it->second;
	ByteBuffer bytes;
	// An entry without chunks takes the second branch too and gives an empty buffer.
	if (chunks.size() == 1)
		bytes = ByteBuffer(chunks.front());
	else
	{
		size_t total = 0;
		for (const ByteBufferView& chunk : chunks)
			total += chunk.size();
		bytes.reserve(total);
		for (const ByteBufferView& chunk : chunks)
			bytes.append(chunk);
	}

	// The form is a set of bits: 3 deciphers and then decompresses, 0 returns the joined bytes
	// unchanged.
	if (m_storedForm & Enciphered)
	{
		std::optional<ByteBuffer> plain = Cryptography::MonoCypher::decrypt(bytes, m_key);
		if (!plain)
		{
			TALVOREN_LOG(Log::Error, embeddedRepositoryCategory) << "Error during decryption of resource " << key << " from repository " << m_name;
			return std::nullopt;
		}
		bytes = std::move(*plain);
	}
	if (m_storedForm & Compressed)
	{
		std::string reason;
		std::optional<ByteBuffer> content = m_decompression.decompress(bytes, m_maximumEntrySize, &reason);
		if (!content)
		{
			TALVOREN_LOG(Log::Error, embeddedRepositoryCategory) << "Error during decompression of resource " << key << " from repository " << m_name << ": "
											   << reason;
			return std::nullopt;
		}
		bytes = std::move(*content);
	}
	return bytes;
}

void EmbeddedRepository::addEntry(std::string key, std::vector<ByteBufferView> chunks)
{
	m_entries.insert_or_assign(std::move(key), std::move(chunks));
}

void EmbeddedRepository::addOwnedEntry(std::string key, ByteBuffer stored)
{
	// A deque leaves its elements in place when it grows at the end, so the views held by earlier
	// entries stay valid; a vector could relocate the buffers. Replacing a key drops only its
	// views, and the old bytes stay here as long as the repository.
	m_ownedBytes.push_back(std::move(stored));
	addEntry(std::move(key), m_ownedBytes.back().view());
}

std::vector<std::string> EmbeddedRepository::keys() const
{
	std::vector<std::string> out;
	out.reserve(m_entries.size());
	for (const auto& [key, chunks] : m_entries)
		out.push_back(key);
	return out;
}

ByteBuffer EmbeddedRepository::seal(ByteBufferView content, unsigned storedForm, const Cryptography::MonoCypher::Key& key)
{
	ByteBuffer bytes(content);
	// Compression has to come first, because enciphered bytes have no redundancy left to compress.
	if (storedForm & Compressed)
		bytes = Compression::zstd::compress(bytes, 19);
	if (storedForm & Enciphered)
		bytes = Cryptography::MonoCypher::encrypt(bytes, key);
	return bytes;
}

}    // namespace Talvoren::Resource
