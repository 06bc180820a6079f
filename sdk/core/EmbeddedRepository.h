#pragma once

#include "sdk/core/MonoCypher.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/core/ZstdContext.h"

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Talvoren::Resource {

/// A repository whose entries are stored in memory, typically in a library's
/// read-only data, optionally compressed (Zstandard) and enciphered
/// (`Cryptography::MonoCypher`); content is compressed first, then enciphered.
///
/// Entries are added while the repository is built, before it is registered;
/// after that nothing changes, and `contains` and `fetch` may run on any
/// number of threads at once. An entry whose stored bytes fail to decipher or
/// to decompress yields nothing and exactly one log line (level 4, category
/// "Core.Resource.Repository").
class EmbeddedRepository : public Repository
{
public:
	enum StoredForm : unsigned
	{
		Plain = 0,
		Enciphered = 1,
		Compressed = 2
	};

	/// `storedForm` combines Enciphered and Compressed; `key` is used only when
	/// the entries are enciphered.
	EmbeddedRepository(std::string name, unsigned storedForm, const Cryptography::MonoCypher::Key& key = {});

	std::string name() const override { return m_name; }
	bool contains(std::string_view key) const override;
	std::optional<ByteBuffer> fetch(std::string_view key) const override;

	/// Adds an entry over stored bytes that must outlive the repository; the
	/// chunks are joined in order. An entry of the same name is replaced.
	void addEntry(std::string key, std::vector<ByteBufferView> chunks);
	void addEntry(std::string key, ByteBufferView stored) { addEntry(std::move(key), std::vector<ByteBufferView>{stored}); }
	/// Adds an entry whose stored bytes the repository keeps.
	void addOwnedEntry(std::string key, ByteBuffer stored);

	/// Entry names in no particular order.
	std::vector<std::string> keys() const;
	size_t numEntries() const { return m_entries.size(); }

	/// The largest content a compressed entry may decompress to (2 GB unless set).
	void setMaximumEntrySize(uint64_t bytes) { m_maximumEntrySize = bytes; }

	/// The stored form of `content` for a repository of this form and key.
	static ByteBuffer seal(ByteBufferView content, unsigned storedForm, const Cryptography::MonoCypher::Key& key = {});

protected:
	/// For repositories that build their key at run time, in their constructor.
	void setCipherKey(const Cryptography::MonoCypher::Key& key) { m_key = key; }

private:
	struct Hash
	{
		using is_transparent = void;
		size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
	};

	std::string m_name;
	unsigned m_storedForm;
	Cryptography::MonoCypher::Key m_key;
	uint64_t m_maximumEntrySize = Compression::zstd::defaultMaximumSize;
	std::unordered_map<std::string, std::vector<ByteBufferView>, Hash, std::equal_to<>> m_entries;
	std::deque<ByteBuffer> m_ownedBytes;
	mutable Compression::zstd::Context m_decompression;
};

}    // namespace Talvoren::Resource
