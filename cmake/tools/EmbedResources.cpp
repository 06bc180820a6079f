// Build-time generator: turns resource files into a C++ source holding their
// stored (compressed and/or enciphered) form as read-only arrays.
//
// embed_resources OUTPUT KEY_HEX [--table NAME FORM] ENTRY=FILE ... [--table ...]
//
// FORM is "enciphered" or "compressed-enciphered". The output defines, in
// namespace Talvoren::US::EmbeddedResources, one entry table per --table and
// the masked cipher key (see us/plugin/UsEmbeddedResources.h).
#include "sdk/core/EmbeddedRepository.h"
#include "sdk/core/MonoCypher.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren;

namespace {

struct Table
{
	std::string name;
	unsigned form = Resource::EmbeddedRepository::Enciphered;
	std::vector<std::pair<std::string, std::string>> entries;    // key, file
};

bool parseKey(const std::string& hex, Cryptography::MonoCypher::Key& key)
{
	if (hex.size() != 2 * key.size())
		return false;
	for (size_t i = 0; i < key.size(); ++i)
	{
		unsigned value = 0;
		if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1)
			return false;
		key[i] = uint8_t(value);
	}
	return hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The nonce is derived from the entry's name and content so that builds are
// reproducible, and different contents never share a nonce: the
// authentication tag of the content under a fixed nonce acts as a keyed hash.
Cryptography::MonoCypher::Nonce nonceFor(const std::string& key, const std::string& content, const Cryptography::MonoCypher::Key& cipherKey)
{
	std::string material = key + '\0' + content;
	ByteBuffer tagged = Cryptography::MonoCypher::encrypt(ByteBufferView(material), cipherKey, Cryptography::MonoCypher::Nonce{});
	Cryptography::MonoCypher::Nonce nonce{};
	const uint8_t* tag = tagged.data() + tagged.size() - Cryptography::MonoCypher::tagSize;
	for (size_t i = 0; i < Cryptography::MonoCypher::tagSize; ++i)
		nonce[i] = tag[i];
	uint64_t hash = 1469598103934665603ull;
	for (unsigned char c : material)
		hash = (hash ^ c) * 1099511628211ull;
	for (size_t i = Cryptography::MonoCypher::tagSize; i < nonce.size(); ++i, hash >>= 8)
		nonce[i] = uint8_t(hash);
	return nonce;
}

void writeArray(std::ostream& out, const std::string& name, const uint8_t* data, size_t size)
{
	out << "alignas(16) const unsigned char " << name << "[] = {";
	for (size_t i = 0; i < size; ++i)
		out << (i % 24 == 0 ? "\n\t" : "") << unsigned(data[i]) << ',';
	if (size == 0)
		out << "0";
	out << "\n};\n";
}

std::string cString(const std::string& text)
{
	std::string out = "\"";
	for (char c : text)
	{
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + '"';
}

}    // namespace

int main(int argc, char** argv)
{
	if (argc < 3)
	{
		std::cerr << "usage: embed_resources OUTPUT KEY_HEX [--table NAME FORM] ENTRY=FILE ...\n";
		return 2;
	}
	Cryptography::MonoCypher::Key key{};
	if (!parseKey(argv[2], key))
	{
		std::cerr << "embed_resources: the cipher key must be 64 hexadecimal digits.\n";
		return 2;
	}

	std::vector<Table> tables;
	for (int i = 3; i < argc; ++i)
	{
		std::string arg = argv[i];
		if (arg == "--table")
		{
			if (i + 2 >= argc)
			{
				std::cerr << "embed_resources: --table needs a name and a stored form.\n";
				return 2;
			}
			Table table;
			table.name = argv[++i];
			std::string form = argv[++i];
			if (form == "compressed-enciphered")
				table.form = Resource::EmbeddedRepository::Compressed | Resource::EmbeddedRepository::Enciphered;
			else if (form != "enciphered")
			{
				std::cerr << "embed_resources: unknown stored form " << form << ".\n";
				return 2;
			}
			tables.push_back(std::move(table));
			continue;
		}
		size_t eq = arg.find('=');
		if (tables.empty() || eq == std::string::npos || eq == 0)
		{
			std::cerr << "embed_resources: expected ENTRY=FILE after a --table, got " << arg << ".\n";
			return 2;
		}
		tables.back().entries.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
	}

	std::ostringstream out;
	out << "// Generated at build time by embed_resources; do not edit.\n"
		<< "#include \"us/plugin/UsEmbeddedResources.h\"\n\n"
		<< "namespace Talvoren::US::EmbeddedResources {\n\nnamespace {\n";

	// The key is kept only in masked form; the repositories unmask it when built.
	Cryptography::MonoCypher::Key mask{};
	for (size_t i = 0; i < mask.size(); ++i)
		mask[i] = uint8_t(0xA7 + 0x3D * i) ^ key[(i * 7 + 3) % key.size()];
	Cryptography::MonoCypher::Key masked{};
	for (size_t i = 0; i < key.size(); ++i)
		masked[i] = key[i] ^ mask[i];

	size_t counter = 0;
	std::ostringstream tablesOut;
	for (const Table& table : tables)
	{
		tablesOut << "const StoredEntry " << table.name << "Table[] = {\n";
		for (const auto& [entry, file] : table.entries)
		{
			std::ifstream in(file, std::ios::binary);
			if (!in)
			{
				std::cerr << "embed_resources: cannot read " << file << ".\n";
				return 1;
			}
			std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			ByteBuffer stored{ByteBufferView(content)};
			if (table.form & Resource::EmbeddedRepository::Compressed)
				stored = Compression::zstd::compress(stored, 19);
			stored = Cryptography::MonoCypher::encrypt(stored, key, nonceFor(entry, content, key));
			std::string array = "stored" + std::to_string(counter++);
			writeArray(out, array, stored.data(), stored.size());
			tablesOut << "\t{" << cString(entry) << ", " << array << ", " << stored.size() << "},\n";
		}
		tablesOut << "\t{nullptr, nullptr, 0}\n};\n";
	}
	writeArray(out, "keyMask", mask.data(), mask.size());
	writeArray(out, "keyMasked", masked.data(), masked.size());
	out << tablesOut.str() << "}    // namespace\n\n";
	for (const Table& table : tables)
		out << "const StoredEntry* " << table.name << "Entries() { return " << table.name << "Table; }\n";
	out << "\nCryptography::MonoCypher::Key cipherKey()\n{\n\tCryptography::MonoCypher::Key key{};\n"
		<< "\tfor (size_t i = 0; i < key.size(); ++i)\n\t\tkey[i] = keyMask[i] ^ keyMasked[i];\n\treturn key;\n}\n\n"
		<< "}    // namespace Talvoren::US::EmbeddedResources\n";

	const std::string text = out.str();
	std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
	file << text;
	if (!file)
	{
		std::cerr << "embed_resources: cannot write " << argv[1] << ".\n";
		return 1;
	}
	return 0;
}
