/*
 * Passes settings between a property block and the parameters registered with an object, and
 * answers help-text questions about each setting. Registration links both ways: the object lists
 * its parameters and each parameter points back to its owner, so registering, unregistering and
 * destruction update both sides. A process-wide set of addresses, guarded by a mutex, records
 * which objects exist. Descriptions and ranges set by hand are kept as pairs of key and text,
 * consulted when the registered parameter offers none.
 */
#include "sdk/core/Configurable.h"

#include "sdk/core/ParameterBase.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace Talvoren {

namespace {

struct LiveSet
{
	std::mutex mutex;
	std::unordered_set<const Configurable*> addresses;
};

LiveSet& liveSet()
{
	static LiveSet* set = new LiveSet;    // never destroyed: static Configurables may outlive it otherwise
	return *set;
}

void addLive(const Configurable* c)
{
	auto& s = liveSet();
	std::lock_guard lock(s.mutex);
	s.addresses.insert(c);
}

void removeLive(const Configurable* c)
{
	auto& s = liveSet();
	std::lock_guard lock(s.mutex);
	s.addresses.erase(c);
}

}    // namespace

Configurable::Configurable()
{
	addLive(this);
}

// Delegates to the default constructor so that the new address enters the live set. The parameter
// list stays empty, since those parameters belong to the other object, and listeners of
// parameterChanged are not carried over.
Configurable::Configurable(const Configurable& other) : Configurable()
{
	m_descriptions = other.m_descriptions;
	m_ranges = other.m_ranges;
}

// Keeps this object's own parameters and listeners; only the texts set by hand are taken over.
Configurable& Configurable::operator=(const Configurable& other)
{
	if (this != &other)
	{
		m_descriptions = other.m_descriptions;
		m_ranges = other.m_ranges;
	}
	return *this;
}

Configurable::~Configurable()
{
	removeLive(this);
	// Parameters that outlive their owner must not reach back into it.
	for (ParameterBase* p : m_parameters)
		p->m_parent = nullptr;
}

// Only compares the address and never reads through it, so a pointer to a destroyed object may be
// asked about.
bool Configurable::isLive(const Configurable* address)
{
	auto& s = liveSet();
	std::lock_guard lock(s.mutex);
	return s.addresses.count(address) > 0;
}

void Configurable::configure(const Properties* properties)
{
	if (!properties)
		return;
	// A parameter's change slot may register or remove parameters; work on a snapshot.
	auto list = m_parameters;
	// A parameter unregistered by an earlier one's slot is skipped before its pointer is used; one
	// added meanwhile is not visited in this call.
	for (ParameterBase* p : list)
		if (std::find(m_parameters.begin(), m_parameters.end(), p) != m_parameters.end())
			p->configure(properties);
}

void Configurable::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (const ParameterBase* p : m_parameters)
		p->configuration(properties);
}

void Configurable::configureDefaults()
{
	auto list = m_parameters;
	for (ParameterBase* p : list)
		if (std::find(m_parameters.begin(), m_parameters.end(), p) != m_parameters.end())
			p->setToDefault();
}

Properties Configurable::configurationProperties() const
{
	Properties p;
	configuration(&p);
	return p;
}

void Configurable::registerParameter(ParameterBase* parameter)
{
	if (!parameter || std::find(m_parameters.begin(), m_parameters.end(), parameter) != m_parameters.end())
		return;
	// A parameter has one owner at a time. The former owner must drop it from its list first, or
	// that owner's destructor would later clear the new link.
	if (parameter->m_parent && parameter->m_parent != this)
		parameter->m_parent->unregisterParameter(parameter);
	m_parameters.push_back(parameter);
	parameter->m_parent = this;
}

bool Configurable::unregisterParameter(ParameterBase* parameter)
{
	auto it = std::find(m_parameters.begin(), m_parameters.end(), parameter);
	if (it == m_parameters.end())
		return false;
	m_parameters.erase(it);
	if (parameter->m_parent == this)
		parameter->m_parent = nullptr;
	return true;
}

ParameterBase* Configurable::parameter(const std::string& key) const
{
	for (ParameterBase* p : m_parameters)
		if (p->name() == key)
			return p;
	return nullptr;
}

}    // namespace Talvoren

namespace Talvoren {

namespace {

/// The text given for `key` in `texts`: under the key itself, else under a
/// pattern "block/*/key", whose "*" stands for any one block name (one per
/// tissue, one per model layer, names the data chooses), or "Label_*/key",
/// for any block name that starts so.
std::string settingText(const std::vector<std::pair<std::string, std::string>>& texts, const std::string& key)
{
	// An exact key wins over a pattern, wherever the two stand in the list.
	for (const auto& [k, text] : texts)
		if (k == key)
			return text;
	// The pieces are views into the path, which must outlive them; "a/b" gives "a" and "b".
	const auto segments = [](const std::string& path) {
		std::vector<std::string_view> out;
		for (size_t start = 0;;)
		{
			const size_t slash = path.find('/', start);
			out.emplace_back(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
			if (slash == std::string::npos)
				return out;
			start = slash + 1;
		}
	};
	const std::vector<std::string_view> asked = segments(key);
	const auto matches = [&](const std::string& pattern) {
		const std::vector<std::string_view> wanted = segments(pattern);
		if (wanted.size() != asked.size())
			return false;
		for (size_t i = 0; i < wanted.size(); ++i)
		{
			// "Label_*" stands for any block whose name starts "Label_".
			const bool glob = wanted[i].ends_with('*');
			if (glob ? !asked[i].starts_with(wanted[i].substr(0, wanted[i].size() - 1)) : wanted[i] != asked[i])
				return false;
		}
		return true;
	};
	// Patterns are tried in the order they were first set, so the earliest match decides when
	// several fit.
	for (const auto& [k, text] : texts)
		if (k.find('*') != std::string::npos && matches(k))
			return text;
	return {};
}

void setSettingText(std::vector<std::pair<std::string, std::string>>& texts, const std::string& key, std::string value)
{
	for (auto& [k, text] : texts)
		if (k == key)
		{
			text = std::move(value);
			return;
		}
	texts.emplace_back(key, std::move(value));
}

}    // namespace

std::string Configurable::settingDescription(const std::string& key) const
{
	// An empty description counts as none, so that text set by hand can fill in.
	if (const ParameterBase* p = parameter(key); p && !p->description().empty())
		return p->description();
	return settingText(m_descriptions, key);
}

std::vector<std::string> Configurable::settingPatterns() const
{
	std::vector<std::string> out;
	for (const auto& [key, text] : m_descriptions)
		if (key.find('*') != std::string::npos)
			out.push_back(key);
	return out;
}

void Configurable::setSettingDescription(const std::string& key, std::string description)
{
	setSettingText(m_descriptions, key, std::move(description));
}

std::string Configurable::settingRange(const std::string& key) const
{
	if (const ParameterBase* p = parameter(key))
		if (std::string range = p->rangeText(); !range.empty())
			return range;
	return settingText(m_ranges, key);
}

void Configurable::setSettingRange(const std::string& key, std::string range)
{
	setSettingText(m_ranges, key, std::move(range));
}

}    // namespace Talvoren
