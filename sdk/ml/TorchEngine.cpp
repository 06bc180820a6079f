#include "sdk/ml/TorchEngine.h"

#include "sdk/ml/TorchBackend.h"

#include "sdk/core/ModuleLoader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace Talvoren::ML {

namespace {

uint32_t readLittleEndian(const uint8_t* p, int bytes)
{
	uint32_t value = 0;
	for (int i = bytes - 1; i >= 0; --i)
		value = (value << 8) | p[i];
	return value;
}

uint32_t crc32(const uint8_t* data, size_t size)
{
	static const auto table = [] {
		std::array<uint32_t, 256> t{};
		for (uint32_t i = 0; i < 256; ++i)
		{
			uint32_t c = i;
			for (int k = 0; k < 8; ++k)
				c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
			t[i] = c;
		}
		return t;
	}();
	uint32_t c = 0xFFFFFFFFu;
	for (size_t i = 0; i < size; ++i)
		c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
	return c ^ 0xFFFFFFFFu;
}

// A TorchScript file is a zip archive whose entries carry checksums, but
// libtorch's reader does not compare them: a damaged weight would load and
// predict wrong values without a word. The stored (uncompressed) entries,
// which hold the weights and the code, are checked here. What this cannot
// read as an archive is left to libtorch, which says why it refuses it.
bool damagedEntry(ByteBufferView bytes, std::string& error)
{
	const uint8_t* data = bytes.data();
	const size_t size = bytes.size();
	constexpr size_t endRecord = 22;
	if (size < endRecord)
		return false;
	size_t end = size - endRecord;
	const size_t lowest = size - std::min(size, endRecord + 0xFFFF);
	while (readLittleEndian(data + end, 4) != 0x06054b50u)
		if (end-- == lowest)
			return false;
	const uint32_t entries = readLittleEndian(data + end + 10, 2);
	size_t at = readLittleEndian(data + end + 16, 4);
	for (uint32_t e = 0; e < entries; ++e)
	{
		if (at + 46 > size || readLittleEndian(data + at, 4) != 0x02014b50u)
			return false;
		const uint32_t method = readLittleEndian(data + at + 10, 2), crc = readLittleEndian(data + at + 16, 4);
		const size_t stored = readLittleEndian(data + at + 20, 4), local = readLittleEndian(data + at + 42, 4);
		const size_t nameLength = readLittleEndian(data + at + 28, 2);
		const std::string name(reinterpret_cast<const char*>(data + at + 46), std::min(nameLength, size - at - 46));
		at += 46 + nameLength + readLittleEndian(data + at + 30, 2) + readLittleEndian(data + at + 32, 2);
		if (method != 0 || local + 30 > size || readLittleEndian(data + local, 4) != 0x04034b50u)
			continue;
		const size_t begin = local + 30 + readLittleEndian(data + local + 26, 2) + readLittleEndian(data + local + 28, 2);
		if (begin > size || stored > size - begin)
			return false;
		if (crc32(data + begin, stored) != crc)
		{
			error = "its entry '" + name + "' is damaged (the checksum differs)";
			return true;
		}
	}
	return false;
}

}    // namespace

const TorchBackend* torchBackend(std::string& error)
{
	// Loaded once and kept for the life of the process (libtorch cannot be unloaded).
	static std::once_flag once;
	static const TorchBackend* backend = nullptr;
	static std::string loadError;
	std::call_once(once, [] {
		std::string reason;
		using Entry = const TorchBackend* (*)();
		auto entry = reinterpret_cast<Entry>(
			ModuleLoader::symbol(reinterpret_cast<const void*>(&torchBackend), "libTalvorenTorch.so", torchBackendSymbol, reason));
		backend = entry ? entry() : nullptr;
		if (!backend)
			loadError = "the torch engine's module " + (entry ? std::string("libTalvorenTorch.so gives no engine") : reason);
	});
	if (!backend)
		error = loadError;
	return backend;
}

std::unique_ptr<Engine::Model> TorchEngine::load(ByteBufferView bytes, std::string& error) const
{
	if (damagedEntry(bytes, error))
		return nullptr;
	const TorchBackend* backend = torchBackend(error);
	return backend ? backend->load(bytes, error) : nullptr;
}

void TorchEngine::setThreadCount(int threads) const
{
	std::string error;
	if (const TorchBackend* backend = torchBackend(error))
		backend->setThreadCount(threads);
}

}    // namespace Talvoren::ML
