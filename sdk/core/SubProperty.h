#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/ParameterBase.h"

#include <concepts>
#include <optional>
#include <string>
#include <utility>

namespace Talvoren {

namespace SubPropertyDetail {

template <typename T>
bool differs(const T& a, const T& b)
{
	if constexpr (std::equality_comparable<T>)
		return !(a == b);
	else
		return true;
}

}    // namespace SubPropertyDetail

/// A nested `Configurable` value written as a sub-block named after the key.
///
/// Every change of the value's own parameters is passed on as this part's
/// change signal (and so reaches the owner's listeners).
template <typename T>
class SubProperty : public ParameterBase
{
	static_assert(std::is_base_of_v<Configurable, T>, "a sub-property holds a Configurable value");

public:
	SubProperty(std::string name, Configurable* parent = nullptr, T value = T{})
		: ParameterBase(std::move(name), parent), m_value(std::move(value))
	{
		connectValue();
	}
	SubProperty(const SubProperty& other) : ParameterBase(other), m_value(other.m_value) { connectValue(); }
	~SubProperty() override { m_connection.reset(); }

	/// Assigns the value with its signals held back; fires the change signal
	/// once afterwards when the value differed (always when T cannot be compared).
	SubProperty& operator=(const SubProperty& other)
	{
		if (this == &other)
			return *this;
		ParameterBase::operator=(other);
		assignValue(other.m_value);
		return *this;
	}
	SubProperty& operator=(const T& value)
	{
		assignValue(value);
		return *this;
	}

	T& value() { return m_value; }
	const T& value() const { return m_value; }
	T* operator->() { return &m_value; }
	const T* operator->() const { return &m_value; }
	T& operator*() { return m_value; }
	const T& operator*() const { return m_value; }

	/// Configures the value from the sub-block of this name (or of the first
	/// deprecated name present); no sub-block leaves the value as it is.
	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		const Properties* sub = nullptr;
		readWithDeprecated(*properties, [&](const std::string& key) { return (sub = properties->subProperties(key)) != nullptr; });
		if (sub)
			m_value.configure(sub);
	}

	/// Writes the value into the sub-block of this name, created when absent.
	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		Properties* sub = properties->subProperties(name(), true);
		m_value.configuration(sub);
		sub->setName(name());
		for (const auto& [n, v] : attributes())
			sub->setAttribute(n, v);
	}

	void setToDefault() override { m_value.configureDefaults(); }

private:
	void connectValue()
	{
		m_connection = m_value.parameterChanged.connect([this](ParameterBase*) { notifyChanged(); });
	}
	void assignValue(const T& value)
	{
		bool changedValue = SubPropertyDetail::differs(m_value, value);
		{
			SignalBlocker block(m_value.parameterChanged);
			m_value = value;
		}
		if (changedValue)
			notifyChanged();
	}

	T m_value;
	std::shared_ptr<SignalConnection> m_connection;
};

/// An optional nested `Configurable` value: absent means no sub-block.
///
/// Reading a block with the sub-block engages a default value (when empty)
/// and configures it; reading a block without it empties the part. Writing
/// an empty part deletes a stale sub-block of its name; writing an engaged
/// part marks the sub-block "doNotDeleteIfEmpty" = "1".
template <typename T>
class SubProperty<std::optional<T>> : public ParameterBase
{
	static_assert(std::is_base_of_v<Configurable, T>, "a sub-property holds a Configurable value");

public:
	explicit SubProperty(std::string name, Configurable* parent = nullptr, std::optional<T> value = std::nullopt)
		: ParameterBase(std::move(name), parent), m_value(std::move(value))
	{
		connectValue();
	}
	SubProperty(const SubProperty& other) : ParameterBase(other), m_value(other.m_value) { connectValue(); }
	~SubProperty() override { m_connection.reset(); }

	SubProperty& operator=(const SubProperty& other)
	{
		if (this == &other)
			return *this;
		ParameterBase::operator=(other);
		assignValue(other.m_value);
		return *this;
	}
	SubProperty& operator=(const std::optional<T>& value)
	{
		assignValue(value);
		return *this;
	}
	SubProperty& operator=(std::nullopt_t)
	{
		reset();
		return *this;
	}

	bool has_value() const { return m_value.has_value(); }
	explicit operator bool() const { return m_value.has_value(); }
	const std::optional<T>& value() const { return m_value; }
	/// The held value, or null when empty.
	T* get() { return m_value ? &*m_value : nullptr; }
	const T* get() const { return m_value ? &*m_value : nullptr; }
	T* operator->() { return get(); }
	const T* operator->() const { return get(); }
	T& operator*() { return *m_value; }
	const T& operator*() const { return *m_value; }

	/// Engages a default value (replacing a held one) and fires the change signal.
	T& emplace()
	{
		disconnectValue();
		m_value.emplace();
		connectValue();
		notifyChanged();
		return *m_value;
	}
	/// Empties the part; fires the change signal when it held a value.
	void reset()
	{
		if (!m_value)
			return;
		disconnectValue();
		m_value.reset();
		notifyChanged();
	}

	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		const Properties* sub = nullptr;
		readWithDeprecated(*properties, [&](const std::string& key) { return (sub = properties->subProperties(key)) != nullptr; });
		if (!sub)
		{
			reset();
			return;
		}
		if (!m_value)
			emplace();
		m_value->configure(sub);
	}

	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		if (!m_value)
		{
			if (const Properties* stale = properties->subProperties(name(), false))
				properties->removeSubProperties(stale);
			return;
		}
		Properties* sub = properties->subProperties(name(), true);
		m_value->configuration(sub);
		sub->setName(name());
		for (const auto& [n, v] : attributes())
			sub->setAttribute(n, v);
		sub->setAttribute("doNotDeleteIfEmpty", "1");
	}

	/// An optional part's default is the empty part.
	void setToDefault() override { reset(); }

private:
	void connectValue()
	{
		if (m_value)
			m_connection = m_value->parameterChanged.connect([this](ParameterBase*) { notifyChanged(); });
	}
	void disconnectValue()
	{
		if (m_connection)
			m_connection->disconnect();
		m_connection.reset();
	}
	void assignValue(const std::optional<T>& value)
	{
		bool changedValue = m_value.has_value() != value.has_value() ||
							(m_value && SubPropertyDetail::differs(*m_value, *value));
		disconnectValue();
		if (!value)
			m_value.reset();
		else if (m_value)
		{
			SignalBlocker block(m_value->parameterChanged);
			*m_value = *value;
		}
		else
			m_value.emplace(*value);
		connectValue();
		if (changedValue)
			notifyChanged();
	}

	std::optional<T> m_value;
	std::shared_ptr<SignalConnection> m_connection;
};

}    // namespace Talvoren
