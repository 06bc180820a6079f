/*
 * Stores a property tree as an untagged run of fields and rebuilds it from the stream. `write`
 * goes through the sub-blocks depth first and `readBlock` follows the same path, so the two must
 * agree on field order and widths: changing one alone shifts all that follows. Each list is
 * preceded by its 64-bit count, and a false result ends the whole recursion at once.
 */
#include "sdk/lib/TalvorenFileProperties.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/TalvorenFileInputStream.h"
#include "sdk/lib/TalvorenFileOutputStream.h"

#include <fmt/format.h>

namespace Talvoren {

namespace {

// Limit of 16,777,216 items handed to `readCount`; it applies to each list by itself, not to the
// tree as a whole.
constexpr std::uint64_t maximumItems = std::uint64_t(1) << 24;

bool writeAttributes(const Properties::Attributes& attributes, TalvorenFileOutputStream& s)
{
	if (!s.write(static_cast<std::uint64_t>(attributes.size())))
		return false;
	for (const auto& [name, value] : attributes)
		if (!s.writeString(name) || !s.writeString(value))
			return false;
	return true;
}

bool readAttributes(Properties::Attributes& attributes, TalvorenFileInputStream& s)
{
	std::uint64_t n = 0;
	if (!s.readCount(n, maximumItems, 8, "attributes"))
		return false;
	attributes.resize(static_cast<std::size_t>(n));
	for (auto& [name, value] : attributes)
		if (!s.readString(name) || !s.readString(value))
			return false;
	return true;
}

bool readBlock(Properties& p, TalvorenFileInputStream& s, int depth)
{
	// The root has depth 0, so blocks down to depth 64 are read and one at depth 65 fails the
	// stream. This bounds the recursion when the data is damaged.
	if (depth > TalvorenFileProperties::maximumDepth)
		return s.fail(fmt::format("the {} nests its properties deeper than {} levels; the file is damaged.", s.blockName(), TalvorenFileProperties::maximumDepth));
	std::string name;
	Properties::Attributes attributes;
	if (!s.readString(name) || !readAttributes(attributes, s))
		return false;
	p.setName(name);
	p.setAttributes(std::move(attributes));
	std::uint64_t params = 0;
	if (!s.readCount(params, maximumItems, 17, "parameters"))
		return false;
	for (std::uint64_t i = 0; i < params; ++i)
	{
		std::string key, value, defaultValue;
		std::uint8_t hasDefault = 0;
		std::int32_t type = 0;
		Properties::Attributes paramAttributes;
		if (!s.readString(key) || !s.readString(value) || !s.read(hasDefault) || (hasDefault && !s.readString(defaultValue)) || !s.read(type) ||
		    !readAttributes(paramAttributes, s))
			return false;
		p.setParamText(key, std::move(value));
		if (hasDefault)
			p.setParamDefaultText(key, std::move(defaultValue));
		if (type != 0)
			p.setParamType(key, type);
		if (!paramAttributes.empty())
			p.setParamAttributes(key, paramAttributes);
	}
	std::uint64_t subs = 0;
	if (!s.readCount(subs, maximumItems, 20, "sub-blocks"))
		return false;
	for (std::uint64_t i = 0; i < subs; ++i)
	{
		auto sub = std::make_unique<Properties>();
		if (!readBlock(*sub, s, depth + 1))
			return false;
		p.addSubProperties(std::move(sub));
	}
	return true;
}

}    // namespace

bool TalvorenFileProperties::write(const Properties& p, TalvorenFileOutputStream& s)
{
	if (!s.writeString(p.name()) || !writeAttributes(p.attributes(), s))
		return false;
	const auto keys = p.paramKeys();
	if (!s.write(static_cast<std::uint64_t>(keys.size())))
		return false;
	for (const auto& key : keys)
	{
		const auto defaultValue = p.paramDefaultText(key);
		// Keeps a missing default apart from an empty one: a missing default is stored as 0 with
		// no string after it, an empty default as 1 followed by an empty string.
		const std::uint8_t hasDefault = defaultValue ? 1 : 0;
		const std::int32_t type = p.paramType(key);
		if (!s.writeString(key) || !s.writeString(p.paramText(key).value_or("")) || !s.write(hasDefault) || (defaultValue && !s.writeString(*defaultValue)) ||
		    !s.write(type) || !writeAttributes(p.paramAttributes(key), s))
			return false;
	}
	const auto subs = p.subPropertiesList();
	if (!s.write(static_cast<std::uint64_t>(subs.size())))
		return false;
	for (const auto* sub : subs)
		if (!write(*sub, s))
			return false;
	return true;
}

bool TalvorenFileProperties::read(Properties& properties, TalvorenFileInputStream& stream)
{
	properties.clear();
	// The tree is built aside and moved over only once it was read whole, so a failure leaves
	// `properties` empty, not half filled.
	Properties loaded;
	if (!readBlock(loaded, stream, 0))
		return false;
	properties = std::move(loaded);
	return true;
}

}    // namespace Talvoren
