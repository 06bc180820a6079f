#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/ParameterBase.h"

#include <optional>
#include <string>
#include <utility>

namespace Talvoren {

/// A typed setting of a `Configurable`: its value, an optional default value
/// (written beside the value unless told not to), a kind and attributes.
///
/// T is anything `Properties` can store: bool, integers, enumerations (kept
/// as their integer), float, double, strings, paths, fixed-size Eigen vectors
/// and matrices, lists of numbers or points, and std::optional of these.
template <typename T>
class Parameter : public ParameterBase
{
public:
	/// Value and default both start at `value`; registers with `parent` when given.
	Parameter(std::string name, T value, Configurable* parent = nullptr)
		: ParameterBase(std::move(name), parent), m_value(value), m_default(std::move(value))
	{
	}

	/// Copies key, attributes, kind, deprecated keys, value, default and the
	/// default-written flag; a parameter copied as part of its owner registers
	/// with the owner's copy.
	Parameter(const Parameter& other)
		: ParameterBase(other), m_value(other.m_value), m_default(other.m_default), m_writeDefault(other.m_writeDefault)
	{
	}

	/// Replaces attributes, kind, value and default with the other's and fires
	/// the change signal every time, also when nothing changed: whoever copies
	/// a whole parameter wants its listeners to look again.
	Parameter& operator=(const Parameter& other)
	{
		if (this == &other)
			return *this;
		ParameterBase::operator=(other);
		m_value = other.m_value;
		m_default = other.m_default;
		m_writeDefault = other.m_writeDefault;
		notifyChanged();
		return *this;
	}

	/// Stores the value; fires the change signal only when it differs.
	Parameter& operator=(const T& value)
	{
		setValue(value);
		return *this;
	}

	/// Stores the value; returns (and signals) whether it differed.
	bool setValue(const T& value)
	{
		if (m_value == value)
			return false;
		m_value = value;
		notifyChanged();
		return true;
	}

	const T& value() const { return m_value; }
	operator const T&() const { return m_value; }
	const T* operator->() const { return &m_value; }
	bool operator==(const T& value) const { return m_value == value; }

	/// The default value; the value type's default when none is set.
	T defaultValue() const { return m_default.value_or(T{}); }
	bool hasDefaultValue() const { return m_default.has_value(); }
	void setDefaultValue(T value) { m_default = std::move(value); }
	void removeDefaultValue() { m_default.reset(); }

	/// Whether `configuration` writes the default beside the value (it does unless told otherwise).
	bool writesDefault() const { return m_writeDefault; }
	void setWritesDefault(bool on) { m_writeDefault = on; }

	/// Reads the value under the key, else under the first readable
	/// deprecated key (with a warning). An absent or unreadable value leaves
	/// the parameter as it is.
	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		T read = m_value;
		if (readWithDeprecated(*properties, [&](const std::string& key) { return properties->param(key, read); }))
			setValue(read);
	}

	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		if (m_default && m_writeDefault)
			properties->setParam(name(), m_value, *m_default);
		else
			properties->setParam(name(), m_value);
		writeKindAndAttributes(*properties);
	}

	void setToDefault() override
	{
		if (m_default)
			setValue(*m_default);
	}

private:
	T m_value;
	std::optional<T> m_default;
	bool m_writeDefault = true;
};

}    // namespace Talvoren
