/*
 * Keeps a tree of named blocks, each with ordered text parameters, attributes and owned
 * sub-blocks, and serves lookups, edits, merges and comparisons on it. Parameters sit in an
 * ordered list with a key-to-position index beside it, and the two must change together. Fetching
 * a parameter or a named sub-block through a const block leaves a read mark, while the non-const
 * lookups used for editing leave none. unreadParamPaths and readProblems later walk the tree and
 * turn these marks into lists of unused settings and of texts that did not convert, and
 * readProblemReason puts one such problem into words.
 */
#include "sdk/core/Properties.h"

#include "sdk/core/ReadProblemReason.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace Talvoren {

namespace {

using Attributes = Properties::Attributes;

// Replaces the value in place when the name exists and appends otherwise, so a list built through
// here holds each name once, in the order of first setting.
void setAttributeIn(Attributes& list, const std::string& name, std::string value)
{
	for (auto& [n, v] : list)
		if (n == name)
		{
			v = std::move(value);
			return;
		}
	list.emplace_back(name, std::move(value));
}

// Null means absent, which an empty value does not. The pointer leads into the list and must not
// be kept across a change to it.
const std::string* attributeIn(const Attributes& list, const std::string& name)
{
	for (const auto& [n, v] : list)
		if (n == name)
			return &v;
	return nullptr;
}

bool removeAttributeIn(Attributes& list, const std::string& name)
{
	auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a.first == name; });
	if (it == list.end())
		return false;
	list.erase(it);
	return true;
}

/// Attribute lists compare as sets of names with their values: the order in
/// which they were set carries no meaning.
bool sameAttributes(const Attributes& a, const Attributes& b)
{
	// With equal sizes one direction is enough, since setAttributeIn keeps names unique: x=1, y=2
	// equals y=2, x=1, while x=1 against x=1, y=2 already ends here.
	if (a.size() != b.size())
		return false;
	for (const auto& [n, v] : a)
	{
		const std::string* other = attributeIn(b, n);
		if (!other || *other != v)
			return false;
	}
	return true;
}

// Keeps an absent default apart from an empty one in the difference report.
std::string quoted(const std::optional<std::string>& text)
{
	return text ? "'" + *text + "'" : std::string("(none)");
}

}    // namespace

Properties::Properties(std::string name) : m_name(std::move(name)) {}

// Copies deeply: sub-blocks are cloned recursively through this same constructor. The index can be
// taken over as it is because it stores positions, not pointers, and the copied parameters keep
// their positions.
Properties::Properties(const Properties& other)
	: m_name(other.m_name), m_attributes(other.m_attributes), m_params(other.m_params), m_index(other.m_index), m_readMark(other.m_readMark)
{
	m_subs.reserve(other.m_subs.size());
	for (const auto& sub : other.m_subs)
		m_subs.push_back(std::make_unique<Properties>(*sub));
}

// Moving hands over the sub-blocks themselves, so pointers to them stay valid and now lead into
// the new owner's tree.
Properties::Properties(Properties&& other) noexcept = default;

Properties& Properties::operator=(const Properties& other)
{
	if (this != &other)
	{
		// The full copy exists before anything here is released, so assigning one of this block's
		// own sub-blocks works, and an exception while copying leaves this block unchanged.
		Properties copy(other);
		*this = std::move(copy);
	}
	return *this;
}

Properties& Properties::operator=(Properties&& other) noexcept = default;
Properties::~Properties() = default;

bool Properties::operator==(const Properties& other) const
{
	return compareWith(other, CompareAll);
}

// The block's name and its own read mark stay.
void Properties::clear()
{
	m_attributes.clear();
	m_params.clear();
	m_index.clear();
	m_subs.clear();
}

void Properties::setAttribute(const std::string& name, std::string value)
{
	setAttributeIn(m_attributes, name, std::move(value));
}

// An absent attribute and an empty one both give an empty string; hasAttribute tells them apart.
std::string Properties::attribute(const std::string& name) const
{
	const std::string* v = attributeIn(m_attributes, name);
	return v ? *v : std::string();
}

bool Properties::hasAttribute(const std::string& name) const
{
	return attributeIn(m_attributes, name) != nullptr;
}

bool Properties::removeAttribute(const std::string& name)
{
	return removeAttributeIn(m_attributes, name);
}

// Marks the parameter as read when it is found. Const callers such as paramText or paramType
// therefore count as reading the setting, whichever part of it they ask for.
const Properties::Param* Properties::find(const std::string& key) const
{
	auto it = m_index.find(key);
	if (it == m_index.end())
		return nullptr;
	const Param& p = m_params[it->second];
	p.readMark.mark();
	return &p;
}

// Leaves the read mark alone, so that setting a value or a default does not make the parameter
// look used.
Properties::Param* Properties::find(const std::string& key)
{
	auto it = m_index.find(key);
	return it == m_index.end() ? nullptr : &m_params[it->second];
}

// Points at the stored text instead of copying it, so the pointer must not be kept across adding
// or removing parameters.
const std::string* Properties::findText(const std::string& key) const
{
	const Param* p = find(key);
	return p ? &p->value : nullptr;
}

void Properties::rebuildIndex()
{
	m_index.clear();
	for (size_t i = 0; i < m_params.size(); ++i)
		m_index.emplace(m_params[i].key, i);
}

bool Properties::removeParam(const std::string& key)
{
	auto it = m_index.find(key);
	if (it == m_index.end())
		return false;
	m_params.erase(m_params.begin() + static_cast<std::ptrdiff_t>(it->second));
	// Removing position 1 of 4 moves the parameters at 2 and 3 to 1 and 2, so their index entries
	// have to be renewed.
	rebuildIndex();
	return true;
}

std::vector<std::string> Properties::paramKeys() const
{
	std::vector<std::string> keys;
	keys.reserve(m_params.size());
	for (const auto& p : m_params)
		keys.push_back(p.key);
	return keys;
}

std::optional<std::string> Properties::paramText(const std::string& key) const
{
	const Param* p = find(key);
	if (!p)
		return std::nullopt;
	return p->value;
}

// For an existing key the text alone is replaced: position, default, type and attributes stay. A
// new key goes to the end.
void Properties::setParamText(const std::string& key, std::string text)
{
	if (Param* p = find(key))
	{
		p->value = std::move(text);
		return;
	}
	Param p;
	p.key = key;
	p.value = std::move(text);
	m_params.push_back(std::move(p));
	m_index.emplace(key, m_params.size() - 1);
}

std::optional<std::string> Properties::paramDefaultText(const std::string& key) const
{
	const Param* p = find(key);
	if (!p)
		return std::nullopt;
	return p->defaultValue;
}

// Unlike setParamText, this creates no parameter: an unknown key gives false.
bool Properties::setParamDefaultText(const std::string& key, std::string text)
{
	Param* p = find(key);
	if (!p)
		return false;
	p->defaultValue = std::move(text);
	return true;
}

// Besides answering, it marks blank parameters as read, so that an empty setting is not listed as
// unread. Parameters with text stay unmarked until something reads them.
bool Properties::holdsValues() const
{
	bool holds = false;
	for (const Param& p : m_params)
	{
		if (PropertiesDetail::isBlank(p.value))
			p.readMark.mark();
		else
			holds = true;
	}
	// The recursive call stands before the || so that it runs even when a value was already found;
	// the other order would skip the marking in the remaining sub-blocks.
	for (const auto& sub : m_subs)
		holds = sub->holdsValues() || holds;
	return holds;
}

bool Properties::hasParamDefault(const std::string& key) const
{
	const Param* p = find(key);
	return p && p->defaultValue;
}

bool Properties::removeParamDefault(const std::string& key)
{
	Param* p = find(key);
	if (!p || !p->defaultValue)
		return false;
	p->defaultValue.reset();
	return true;
}

// A missing parameter gives 0 as well, so this alone cannot tell it from a stored type 0.
int Properties::paramType(const std::string& key) const
{
	const Param* p = find(key);
	return p ? p->type : 0;
}

bool Properties::setParamType(const std::string& key, int type)
{
	Param* p = find(key);
	if (!p)
		return false;
	p->type = type;
	return true;
}

Properties::Attributes Properties::paramAttributes(const std::string& key) const
{
	const Param* p = find(key);
	return p ? p->attributes : Attributes{};
}

// Merges into the attributes already there: the given names are replaced or added, the others
// stay.
bool Properties::setParamAttributes(const std::string& key, const Attributes& attributes)
{
	Param* p = find(key);
	if (!p)
		return false;
	for (const auto& [name, value] : attributes)
		setAttributeIn(p->attributes, name, value);
	return true;
}

bool Properties::setParamAttributes(const std::string& key, std::string_view attributeText)
{
	// Parsing into a local list first means that text which fails to parse changes nothing on the
	// parameter.
	Attributes parsed;
	if (!find(key) || !PropertiesDetail::parseAttributeText(attributeText, parsed))
		return false;
	return setParamAttributes(key, parsed);
}

bool Properties::setParamAttribute(const std::string& key, const std::string& name, std::string value)
{
	Param* p = find(key);
	if (!p)
		return false;
	setAttributeIn(p->attributes, name, std::move(value));
	return true;
}

std::string Properties::paramAttribute(const std::string& key, const std::string& name) const
{
	const Param* p = find(key);
	if (!p)
		return {};
	const std::string* v = attributeIn(p->attributes, name);
	return v ? *v : std::string();
}

bool Properties::hasParamAttribute(const std::string& key, const std::string& name) const
{
	const Param* p = find(key);
	return p && attributeIn(p->attributes, name);
}

bool Properties::removeParamAttribute(const std::string& key, const std::string& name)
{
	Param* p = find(key);
	return p && removeAttributeIn(p->attributes, name);
}

void Properties::clearParamAttributes(const std::string& key)
{
	if (Param* p = find(key))
		p->attributes.clear();
}

// Gives the first block of that name and marks the block itself; its parameters keep their own
// marks.
const Properties* Properties::subProperties(const std::string& name) const
{
	for (const auto& sub : m_subs)
		if (sub->m_name == name)
		{
			sub->m_readMark.mark();
			return sub.get();
		}
	return nullptr;
}

Properties* Properties::subProperties(const std::string& name, bool create)
{
	for (const auto& sub : m_subs)
		if (sub->m_name == name)
			return sub.get();
	return create ? addSubProperties(name) : nullptr;
}

// Appends even when a block of that name exists, as names may repeat among sub-blocks.
Properties* Properties::addSubProperties(const std::string& name)
{
	m_subs.push_back(std::make_unique<Properties>(name));
	return m_subs.back().get();
}

// The copy is complete before it is attached, so a block can be added to itself without the copy
// containing itself.
Properties* Properties::addSubProperties(const Properties& block)
{
	return addSubProperties(std::make_unique<Properties>(block));
}

Properties* Properties::addSubProperties(std::unique_ptr<Properties> block)
{
	// Refusing null here keeps empty pointers out of m_subs, which the loops over it dereference
	// without a check.
	if (!block)
		return nullptr;
	m_subs.push_back(std::move(block));
	return m_subs.back().get();
}

std::vector<Properties*> Properties::subPropertiesList(const std::string& name)
{
	std::vector<Properties*> list;
	for (const auto& sub : m_subs)
		if (sub->m_name == name)
			list.push_back(sub.get());
	return list;
}

std::vector<const Properties*> Properties::subPropertiesList(const std::string& name) const
{
	std::vector<const Properties*> list;
	for (const auto& sub : m_subs)
		if (sub->m_name == name)
		{
			// The const list without a name leaves the marks as they are; asking by name counts as
			// reading each match.
			sub->m_readMark.mark();
			list.push_back(sub.get());
		}
	return list;
}

void Properties::clearReadMarks()
{
	m_readMark.clear();
	for (Param& p : m_params)
		p.readMark.clear();
	for (auto& sub : m_subs)
		sub->clearReadMarks();
}

// Looks at parameter marks alone, so a parameter can be listed although its block was read. Each
// level puts the sub-block's name in front on the way back up: key c in block b in block a becomes
// a/b/c. The starting block's own name is left out.
std::vector<std::string> Properties::unreadParamPaths() const
{
	std::vector<std::string> paths;
	for (const Param& p : m_params)
		if (!p.readMark.isRead())
			paths.push_back(p.key);
	for (const auto& sub : m_subs)
		for (const std::string& path : sub->unreadParamPaths())
			paths.push_back(sub->m_name + "/" + path);
	return paths;
}

std::vector<Properties::ReadProblem> Properties::readProblems() const
{
	std::vector<ReadProblem> problems;
	for (const Param& p : m_params)
	{
		// One successful conversion outweighs a failed one, so a text first tried as one type and
		// then read as another is no failure. A value that converted but is not finite is still
		// reported, with an empty expectation, by which readProblemReason recognises it.
		const unsigned conversion = p.readMark.conversion.load(std::memory_order_relaxed);
		if ((conversion & ReadMark::Failed) && !(conversion & ReadMark::Converted))
		{
			// The asked type is stored apart from the flags, so it gets its own null check and a
			// general wording to fall back on.
			const char* asked = p.readMark.askedAs.load(std::memory_order_relaxed);
			problems.push_back({p.key, p.value, asked ? asked : "another value", (conversion & ReadMark::BeyondRange) != 0});
		}
		else if (conversion & ReadMark::NotFinite)
			problems.push_back({p.key, p.value, {}});
	}
	for (const auto& sub : m_subs)
		for (ReadProblem& problem : sub->readProblems())
		{
			problem.path = sub->m_name + "/" + problem.path;
			problems.push_back(std::move(problem));
		}
	return problems;
}

// The first reason that fits is returned, so the order of the checks matters: the count of values
// comes before the single parts, and the plain statement of what was expected comes last.
std::string readProblemReason(const Properties::ReadProblem& problem)
{
	const std::string& expected = problem.expected;
	const std::string& text = problem.text;
	if (expected.empty())
		return "it is not a finite number";
	// A matrix or a list of numbers: the count given, or the one part that
	// is no number, says what to mend.
	// What may also be nothing is, when given, what it names.
	const std::string_view asked = std::string_view(expected).substr(0, expected.ends_with(" or nothing") ? expected.size() - 11 : expected.size());
	// sscanf reports the number as read whatever follows it, so the ending is tested separately.
	// "3 numbers or nothing" gives asked "3 numbers" and wanted 3; "a list of whole numbers" has
	// the ending but no leading number, so it is no fixed count.
	unsigned wanted = 0;
	const bool fixedCount = asked.ends_with(" numbers") && std::sscanf(expected.c_str(), "%u numbers", &wanted) == 1;
	if (fixedCount || asked.starts_with("a list of numbers") || asked == "a list of whole numbers")
	{
		using PropertiesDetail::DecimalRange;
		const std::vector<std::string_view> parts = PropertiesDetail::splitList(text);
		if (fixedCount && parts.size() != wanted)
			return fmt::format("it holds {} value{}; it must be {}", parts.size(), parts.size() == 1 ? "" : "s", expected);
		// The test for group > 0 guards the remainder against division by zero. In groups of 3, 7
		// values leave 7 % 3 = 1 and are reported, while 6 go on to the checks of the single
		// parts.
		if (unsigned group = 0; std::sscanf(expected.c_str(), "a list of numbers in groups of %u", &group) == 1 && group > 0 && parts.size() % group != 0)
			return fmt::format("it holds {} value{}; it must be {}", parts.size(), parts.size() == 1 ? "" : "s", expected);
		// A number no reader holds first; one only single precision cannot
		// hold is the fault only when every part is a number. (The ranges
		// of whole numbers are the reader's own.)
		const bool whole = asked.find("whole") != std::string_view::npos;
		// Cutting the first three characters off the range sentence lets the rest follow "which".
		for (const std::string_view part : parts)
			if (const DecimalRange range = PropertiesDetail::decimalRange(part);
			    !whole && (range == DecimalRange::BeyondDouble || range == DecimalRange::BelowDouble))
				return fmt::format("it holds {}, which {}", part, PropertiesDetail::decimalRangeProblem(part).substr(3));
		// A whole number no whole-number reader holds (some 1e19 and beyond).
		for (const std::string_view part : parts)
			if (whole && PropertiesDetail::isWholeOutside(part, -std::ldexp(1.0, 63), std::ldexp(1.0, 64)))
				return fmt::format("it holds {}, which is beyond its range: it is a whole number {} than this setting can hold", part,
				                   part.find('-') < part.find_first_of("0123456789") ? "smaller" : "larger");
		// A part must both convert and be finite; the first that does not is quoted, so it can be
		// found in a long list.
		for (const std::string_view part : parts)
			if (double v = 0.0; !PropertiesDetail::Converter<double>::fromText(part, v) || !std::isfinite(v))
				return fmt::format("it holds \"{}\", which is not a finite number; it must be {}", part, expected);
		// Every part is a finite number by now, so what is left to report is its size.
		for (const std::string_view part : parts)
			if (const std::string size = PropertiesDetail::decimalRangeProblem(part); !whole && !size.empty())
				return fmt::format("it holds {}, which {}", part, size.substr(3));
	}
	if (expected.starts_with("a number"))
		if (std::string size = PropertiesDetail::decimalRangeProblem(text); !size.empty())
			return size;
	// A whole number out of range is one whatever its form ("9e18" as much
	// as "9000000000000000000"): writing it in digits would not mend it.
	if (problem.beyondRange)
	{
		// Leading blanks are skipped to reach the sign; text without a minus there is called too
		// large.
		const size_t sign = text.find_first_not_of(" \t\r\n");
		return sign != std::string::npos && text[sign] == '-'
		           ? "it is beyond its range: it is a whole number smaller than this setting can hold"
		           : "it is beyond its range: it is a whole number larger than this setting can hold";
	}
	// A whole number of too many digits is one, only out of range.
	const std::string& whole = expected.starts_with("a whole number") ? text : std::string();
	// For other expectations the string is empty, both searches give npos and the digit test is
	// skipped. For "-99999999999999999999" first moves from 0 to 1, past the sign, and last is 20,
	// so the 20 digits are tested and the answer is "smaller".
	size_t first = whole.find_first_not_of(' ');
	const bool negative = first != std::string::npos && whole[first] == '-';
	if (first != std::string::npos && (whole[first] == '-' || whole[first] == '+'))
		++first;
	const size_t last = whole.find_last_not_of(' ');
	// The test first <= last rules out a lone sign: for "-" first is 1 and last is 0.
	if (first != std::string::npos && last != std::string::npos && first <= last &&
	    std::all_of(whole.begin() + std::ptrdiff_t(first), whole.begin() + std::ptrdiff_t(last + 1), [](char c) { return c >= '0' && c <= '9'; }))
		return negative ? "it is beyond its range: it is a whole number smaller than this setting can hold"
		                : "it is beyond its range: it is a whole number larger than this setting can hold";
	return "it is not " + expected;
}

std::optional<std::string> Properties::paramReadAs(const std::string& key) const
{
	// Goes to the index directly, because the const find would mark the parameter, and asking how
	// it was read is not reading it.
	auto it = m_index.find(key);
	if (it == m_index.end())
		return std::nullopt;
	const char* asked = m_params[it->second].readMark.askedAs.load(std::memory_order_relaxed);
	if (!asked)
		return std::nullopt;
	return std::string(asked);
}

std::vector<Properties*> Properties::subPropertiesList()
{
	std::vector<Properties*> list;
	for (const auto& sub : m_subs)
		list.push_back(sub.get());
	return list;
}

std::vector<const Properties*> Properties::subPropertiesList() const
{
	std::vector<const Properties*> list;
	for (const auto& sub : m_subs)
		list.push_back(sub.get());
	return list;
}

bool Properties::removeSubProperties(const Properties* block)
{
	// The returned owner dies at the end of this statement and the block with it, so the caller's
	// pointer dangles after a true result.
	return takeSubProperties(block) != nullptr;
}

int Properties::removeSubProperties(const std::string& name)
{
	auto it = std::remove_if(m_subs.begin(), m_subs.end(), [&](const auto& s) { return s->m_name == name; });
	// Counted before the erase, which invalidates the iterator. The kept blocks stay in order.
	int removed = static_cast<int>(m_subs.end() - it);
	m_subs.erase(it, m_subs.end());
	return removed;
}

// Matches by address among the direct sub-blocks, not by name or content and not deeper in the
// tree. Ownership passes to the caller, and the block keeps its address.
std::unique_ptr<Properties> Properties::takeSubProperties(const Properties* block)
{
	auto it = std::find_if(m_subs.begin(), m_subs.end(), [&](const auto& s) { return s.get() == block; });
	if (!block || it == m_subs.end())
		return nullptr;
	// The move leaves an empty pointer in the slot, so the slot has to be erased as well.
	std::unique_ptr<Properties> taken = std::move(*it);
	m_subs.erase(it);
	return taken;
}

// The filter covers the parameter keys and sub-block names of this level and is not handed on to
// merged blocks; an empty one lets everything through. Block attributes are not filtered, and
// KeepExisting does not hold them back.
void Properties::copyFrom(const Properties& other, int options, const std::vector<std::string>& filter)
{
	if (&other == this)
		return;
	auto passes = [&](const std::string& name) {
		return filter.empty() || std::find(filter.begin(), filter.end(), name) != filter.end();
	};
	if (options & CopyBlockAttributes)
		for (const auto& [name, value] : other.m_attributes)
			setAttributeIn(m_attributes, name, value);
	for (const auto& p : other.m_params)
	{
		if (!passes(p.key))
			continue;
		if (Param* mine = find(p.key))
		{
			// The whole parameter is replaced, default, type and attributes included. Its key and
			// position stay, so the index still fits.
			if (!(options & KeepExisting))
				*mine = p;
			continue;
		}
		m_params.push_back(p);
		m_index.emplace(p.key, m_params.size() - 1);
	}
	if (options & SkipSubBlocks)
		return;
	for (const auto& sub : other.m_subs)
	{
		if (!passes(sub->m_name))
			continue;
		// Merging goes into the first block of that name. Without a match, or without
		// MergeSubBlocks, a deep copy is appended, even beside a block of the same name.
		Properties* target = (options & MergeSubBlocks) ? subProperties(sub->m_name, false) : nullptr;
		// A merged block takes over the source's block attributes even when the caller did not ask
		// for them at the top level.
		if (target)
			target->copyFrom(*sub, options | CopyBlockAttributes);
		else
			addSubProperties(*sub);
	}
}

// Pass null for differences when the yes or no is enough; otherwise its old content is dropped
// first.
bool Properties::compareWith(const Properties& other, int flags, std::string* differences) const
{
	if (differences)
		differences->clear();
	return compareInto(other, flags, m_name.empty() ? std::string("(root)") : m_name, differences);
}

// Goes on after a difference instead of returning, so that the report lists what differs
// throughout the tree, one line each.
bool Properties::compareInto(const Properties& other, int flags, const std::string& path, std::string* out) const
{
	bool same = true;
	auto note = [&](const std::string& line) {
		// Set even without an output string, so the answer does not depend on whether a report is
		// wanted.
		same = false;
		if (out)
		{
			*out += path;
			*out += ": ";
			*out += line;
			*out += '\n';
		}
	};

	if ((flags & CompareName) && m_name != other.m_name)
		note("name differs: '" + m_name + "' vs '" + other.m_name + "'");
	if ((flags & CompareBlockAttributes) && !sameAttributes(m_attributes, other.m_attributes))
		note("block attributes differ: '" + PropertiesDetail::formatAttributeText(m_attributes) + "' vs '" +
			 PropertiesDetail::formatAttributeText(other.m_attributes) + "'");

	const int paramFlags = CompareValues | CompareDefaults | CompareParamTypes | CompareParamAttributes;
	if (flags & paramFlags)
	{
		for (const auto& p : m_params)
		{
			// This is the const find, so comparing also marks the other block's parameter as read.
			const Param* q = other.find(p.key);
			if (!q)
			{
				// A missing parameter counts as a difference in values; when values are not
				// compared it is passed over.
				if (flags & CompareValues)
					note("parameter '" + p.key + "' only in the first");
				continue;
			}
			if ((flags & CompareValues) && p.value != q->value)
				note("value of '" + p.key + "' differs: '" + p.value + "' vs '" + q->value + "'");
			if ((flags & CompareDefaults) && p.defaultValue != q->defaultValue)
				note("default of '" + p.key + "' differs: " + quoted(p.defaultValue) + " vs " + quoted(q->defaultValue));
			if ((flags & CompareParamTypes) && p.type != q->type)
				note("kind of '" + p.key + "' differs: " + std::to_string(p.type) + " vs " + std::to_string(q->type));
			if ((flags & CompareParamAttributes) && !sameAttributes(p.attributes, q->attributes))
				note("attributes of '" + p.key + "' differ: '" + PropertiesDetail::formatAttributeText(p.attributes) +
					 "' vs '" + PropertiesDetail::formatAttributeText(q->attributes) + "'");
		}
		// The loop above covered keys the second block lacks; this one adds those lacking here, so
		// no key is reported twice as missing.
		if (flags & CompareValues)
			for (const auto& q : other.m_params)
				if (!find(q.key))
					note("parameter '" + q.key + "' only in the second");
	}
	if ((flags & CompareParamOrder) && m_params.size() == other.m_params.size())
	{
		for (size_t i = 0; i < m_params.size(); ++i)
			if (m_params[i].key != other.m_params[i].key)
			{
				note("parameter order differs at position " + std::to_string(i) + ": '" + m_params[i].key + "' vs '" +
					 other.m_params[i].key + "'");
				// One moved parameter can shift many others, so the first mismatch stands for them
				// all.
				break;
			}
	}

	if (!(flags & (CompareValues | CompareBlockAttributes | CompareParamAttributes | CompareParamTypes | CompareDefaults)))
		return same;

	// Sub-blocks pair up by name and position among those of the same name.
	std::vector<std::string> names;
	// Each name is taken once, this block's own first, which also fixes the order of the report.
	for (const auto& s : m_subs)
		if (std::find(names.begin(), names.end(), s->m_name) == names.end())
			names.push_back(s->m_name);
	for (const auto& s : other.m_subs)
		if (std::find(names.begin(), names.end(), s->m_name) == names.end())
			names.push_back(s->m_name);
	for (const auto& name : names)
	{
		auto mine = subPropertiesList(name);
		auto theirs = other.subPropertiesList(name);
		if (mine.size() != theirs.size() && (flags & CompareValues))
			note("number of sub-blocks '" + name + "' differs: " + std::to_string(mine.size()) + " vs " +
				 std::to_string(theirs.size()));
		// Surplus blocks have no partner and are not entered; the count line stands for them when
		// values are compared.
		size_t n = std::min(mine.size(), theirs.size());
		for (size_t i = 0; i < n; ++i)
		{
			// The position is added where the name repeats on either side: two Light blocks in
			// Scene give Scene/Light[0] and Scene/Light[1], a single pair gives Scene/Light.
			std::string subPath = path + "/" + name + (mine.size() > 1 || theirs.size() > 1 ? "[" + std::to_string(i) + "]" : "");
			// The pairing already matched the names, so CompareName is dropped; the other flags go
			// down unchanged.
			if (!mine[i]->compareInto(*theirs[i], flags & ~CompareName, subPath, out))
				same = false;
		}
	}
	if ((flags & CompareSubBlockOrder) && m_subs.size() == other.m_subs.size())
	{
		for (size_t i = 0; i < m_subs.size(); ++i)
			if (m_subs[i]->m_name != other.m_subs[i]->m_name)
			{
				// Names are compared by position here, since the pairing by name above does not
				// notice blocks that changed places.
				note("sub-block order differs at position " + std::to_string(i) + ": '" + m_subs[i]->m_name + "' vs '" +
					 other.m_subs[i]->m_name + "'");
				break;
			}
	}
	return same;
}

}    // namespace Talvoren
