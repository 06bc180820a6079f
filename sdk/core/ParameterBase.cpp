/*
 * Holds a setting's name, attributes and deprecated names, and ties it to the Configurable that
 * owns it. Construction with a parent registers the parameter and destruction unregisters it,
 * while a copy works out its owner from its own address. A change is signalled to the parameter's
 * own listeners first, then to the owner's. Refused, clamped and deprecated settings are all
 * reported through SettingRefusals under one category.
 */
#include "sdk/core/ParameterBase.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/Log.h"
#include "sdk/core/SettingRefusals.h"

#include <algorithm>
#include <cstdint>

namespace Talvoren {

namespace {

// Strips spaces and tabs only. The result is a view into the argument, whose text must outlive it.
std::string_view trimmed(std::string_view t)
{
	size_t b = t.find_first_not_of(" \t");
	if (b == std::string_view::npos)
		return {};
	return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}

}    // namespace

ParameterBase::ParameterBase(std::string name, Configurable* parent) : m_name(std::move(name))
{
	if (parent)
		parent->registerParameter(this);
}

// Neither the owner nor the listeners of the changed signal are copied; the owner is looked for
// once the fields are in place.
ParameterBase::ParameterBase(const ParameterBase& other)
	: m_name(other.m_name),
	  m_description(other.m_description),
	  m_attributes(other.m_attributes),
	  m_paramType(other.m_paramType),
	  m_deprecatedNames(other.m_deprecatedNames)
{
	setParentFromCopy(other);
}

// The name, the deprecated names and the owner stay as they are, so the parameter is still read
// and written under its own key.
ParameterBase& ParameterBase::operator=(const ParameterBase& other)
{
	if (this != &other)
	{
		m_attributes = other.m_attributes;
		m_paramType = other.m_paramType;
		m_description = other.m_description;
	}
	return *this;
}

ParameterBase::~ParameterBase()
{
	if (m_parent)
		m_parent->unregisterParameter(this);
}

// Assumes that the copy sits at the same offset in its owner as the source does. With the source
// at 0x1040 in an owner at 0x1000, a copy at 0x5040 looks for its owner at 0x5000.
void ParameterBase::setParentFromCopy(const ParameterBase& other)
{
	if (!other.m_parent)
		return;
	const auto source = reinterpret_cast<std::uintptr_t>(&other);
	const auto owner = reinterpret_cast<std::uintptr_t>(other.m_parent);
	// Only a parameter inside its owner's object can be placed the same way in a copy.
	constexpr std::uintptr_t largestOwner = std::uintptr_t(1) << 24;
	// A source that lies before its owner, or 16 MiB or more beyond it, is not taken for a member,
	// and the copy stays without an owner.
	if (source <= owner || source - owner >= largestOwner)
		return;
	const auto candidate = reinterpret_cast<std::uintptr_t>(this) - (source - owner);
	auto* newOwner = reinterpret_cast<Configurable*>(candidate);
	// The address is a guess until isLive confirms it, so nothing may be read through the pointer
	// before that. A parameter copied on its own normally finds no owner here.
	if (newOwner != other.m_parent && Configurable::isLive(newOwner))
		newOwner->registerParameter(this);
}

void ParameterBase::setParent(Configurable* parent)
{
	if (parent == m_parent)
		return;
	if (m_parent)
		m_parent->unregisterParameter(this);
	if (parent)
		parent->registerParameter(this);
}

void ParameterBase::setAttribute(const std::string& name, std::string value)
{
	// Overwriting in place keeps names unique and leaves the attribute at its position in the
	// list.
	for (auto& [n, v] : m_attributes)
		if (n == name)
		{
			v = std::move(value);
			return;
		}
	m_attributes.emplace_back(name, std::move(value));
}

std::string ParameterBase::attribute(const std::string& name) const
{
	for (const auto& [n, v] : m_attributes)
		if (n == name)
			return v;
	return {};
}

bool ParameterBase::hasAttribute(const std::string& name) const
{
	return std::any_of(m_attributes.begin(), m_attributes.end(), [&](const auto& a) { return a.first == name; });
}

bool ParameterBase::removeAttribute(const std::string& name)
{
	auto it = std::find_if(m_attributes.begin(), m_attributes.end(), [&](const auto& a) { return a.first == name; });
	if (it == m_attributes.end())
		return false;
	m_attributes.erase(it);
	return true;
}

bool ParameterBase::isHidden() const
{
	bool hidden = false;
	// Text that does not parse as a boolean counts as not hidden.
	return PropertiesDetail::parseBool(attribute("hidden"), hidden) && hidden;
}

std::vector<std::string> ParameterBase::valueLabels() const
{
	std::vector<std::string> labels;
	std::string values = attribute("values");
	if (trimmed(values).empty())
		return labels;
	std::string_view rest = values;
	// Empty entries are kept, so each label's position still matches its place in the text: "a,
	// ,b" gives "a", "" and "b". The last entry has no comma after it, and substr then takes all
	// that is left.
	while (true)
	{
		size_t comma = rest.find(',');
		labels.emplace_back(trimmed(rest.substr(0, comma)));
		if (comma == std::string_view::npos)
			break;
		rest.remove_prefix(comma + 1);
	}
	return labels;
}

void ParameterBase::addDeprecatedName(std::string name)
{
	if (name.empty() || name == m_name ||
		std::find(m_deprecatedNames.begin(), m_deprecatedNames.end(), name) != m_deprecatedNames.end())
		return;
	m_deprecatedNames.push_back(std::move(name));
}

void ParameterBase::notifyChanged()
{
	changed.emitSignal();
	if (m_parent)
		m_parent->parameterChanged.emitSignal(this);
}

void ParameterBase::writeKindAndAttributes(Properties& properties) const
{
	if (m_paramType != 0)
		properties.setParamType(m_name, m_paramType);
	if (!m_attributes.empty())
		properties.setParamAttributes(m_name, m_attributes);
}

namespace {

constexpr const char* parameterBaseCategory = "Core.Parameter";

}    // namespace

void ParameterBase::refuseValue(const std::string& text, const std::string& reason) const
{
	SettingRefusals::refuse(parameterBaseCategory, m_name, text, reason, SettingRefusals::AnyData);
}

void ParameterBase::reportClamped(const std::string& text, const std::string& clampedTo, const std::string& reason) const
{
	SettingRefusals::clamp(parameterBaseCategory, m_name, text, clampedTo, reason, SettingRefusals::AnyData);
}

void ParameterBase::warnDeprecated(const std::string& oldName) const
{
	SettingRefusals::notice(parameterBaseCategory, "Using deprecated parameter name '" + oldName + "'. Please use: '" + m_name + "' instead.");
}

std::optional<std::string> ParameterBase::presentText(const Properties& properties) const
{
	// The current name wins over the deprecated ones, which are tried in the order they were
	// added.
	if (std::optional<std::string> text = properties.paramText(m_name))
		return text;
	for (const auto& old : m_deprecatedNames)
		if (std::optional<std::string> text = properties.paramText(old))
			return text;
	return std::nullopt;
}

std::string ParameterBase::rangeText() const
{
	// These bounds are attribute text and serve for description only: Parameter falls back on them
	// when it has no typed bounds, and its refusal check does not read them. With "min" set to 1
	// and no "max", the result is "at least 1".
	const std::string minimum = attribute("min");
	const std::string maximum = attribute("max");
	if (!minimum.empty() && !maximum.empty())
		return "between " + minimum + " and " + maximum;
	if (!minimum.empty())
		return "at least " + minimum;
	if (!maximum.empty())
		return "at most " + maximum;
	return {};
}

}    // namespace Talvoren
