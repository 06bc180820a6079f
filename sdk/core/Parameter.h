#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/ParameterBase.h"

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Talvoren {

namespace ParameterDetail {

/// What a range bounds: the value itself, or the value an optional holds.
template <typename T>
struct Bounded
{
	using type = T;
};
template <typename T>
struct Bounded<std::optional<T>>
{
	using type = T;
};

}    // namespace ParameterDetail

/// A typed setting of a `Configurable`: its value, an optional default value
/// (written beside the value unless told not to), a kind and attributes.
///
/// T is anything `Properties` can store: bool, integers, enumerations (kept
/// as their integer), float, double, strings, paths, fixed-size Eigen vectors
/// and matrices, lists of numbers or points, and std::optional of these.
///
/// `configure` applies a value or refuses it, never passes over it: a text
/// that does not convert to T, floating-point numbers that are not all
/// finite, and a number outside the declared range (`setMinimum`,
/// `setMaximum`, `setRange`) keep the old value and are reported through
/// `SettingRefusals`; with `setClampedToRange` a value outside the range is
/// taken clamped instead, and reported as clamped. `setValue` from code is
/// not checked: callers that take user input ask `refusal` first.
template <typename T>
class Parameter : public ParameterBase
{
public:
	/// The type a range bounds: T, or what an optional T holds (an empty
	/// optional lies in every range).
	using Bounded = typename ParameterDetail::Bounded<T>::type;
	/// Numbers and enumerations (optional or not) can have a range.
	static constexpr bool HasRange = (std::is_arithmetic_v<Bounded> && !std::is_same_v<Bounded, bool>) || std::is_enum_v<Bounded>;

	enum class Bound
	{
		Inclusive,
		Exclusive
	};

	/// Value and default both start at `value`; registers with `parent` when given.
	Parameter(std::string name, T value, Configurable* parent = nullptr)
		: ParameterBase(std::move(name), parent), m_value(value), m_default(std::move(value))
	{
	}

	/// Copies key, attributes, kind, deprecated keys, value, default and the
	/// default-written flag; a parameter copied as part of its owner registers
	/// with the owner's copy.
	Parameter(const Parameter& other)
		: ParameterBase(other),
		  m_value(other.m_value),
		  m_default(other.m_default),
		  m_writeDefault(other.m_writeDefault),
		  m_minimum(other.m_minimum),
		  m_maximum(other.m_maximum),
		  m_minimumBound(other.m_minimumBound),
		  m_maximumBound(other.m_maximumBound),
		  m_clamp(other.m_clamp)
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
		m_minimum = other.m_minimum;
		m_maximum = other.m_maximum;
		m_minimumBound = other.m_minimumBound;
		m_maximumBound = other.m_maximumBound;
		m_clamp = other.m_clamp;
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

	// ---- Range ----

	/// The smallest value taken (or, with `Bound::Exclusive`, the value all
	/// taken ones lie above).
	Parameter& setMinimum(Bounded minimum, Bound bound = Bound::Inclusive)
	{
		static_assert(HasRange, "only numbers and enumerations have a range");
		m_minimum = minimum;
		m_minimumBound = bound;
		return *this;
	}
	Parameter& setMaximum(Bounded maximum, Bound bound = Bound::Inclusive)
	{
		static_assert(HasRange, "only numbers and enumerations have a range");
		m_maximum = maximum;
		m_maximumBound = bound;
		return *this;
	}
	/// Both ends, each included.
	Parameter& setRange(Bounded minimum, Bounded maximum)
	{
		setMinimum(minimum);
		return setMaximum(maximum);
	}
	/// `configure` takes a value outside an inclusive range as the nearest
	/// end (and reports it as clamped) instead of refusing it.
	Parameter& setClampedToRange(bool on)
	{
		m_clamp = on;
		return *this;
	}
	std::optional<Bounded> minimum() const { return m_minimum; }
	std::optional<Bounded> maximum() const { return m_maximum; }

	/// Why `configure` would not take the value as it is ("it is not a
	/// finite number", "it must be at least 1"), or empty when it would.
	std::string refusal(const T& value) const
	{
		if (!PropertiesDetail::isFinite(value))
			return "it is not a finite number";
		if constexpr (HasRange)
		{
			const Bounded* v = bounded(value);
			if (!v)
				return {};
			const bool low = m_minimum && (m_minimumBound == Bound::Inclusive ? *v < *m_minimum : !(*m_minimum < *v));
			const bool high = m_maximum && (m_maximumBound == Bound::Inclusive ? *m_maximum < *v : !(*v < *m_maximum));
			if (low || high)
				return "it must be " + rangeText();
		}
		return {};
	}

	std::string rangeText() const override
	{
		if constexpr (HasRange)
		{
			if (!m_minimum && !m_maximum)
				return ParameterBase::rangeText();
			auto text = [](const Bounded& v) { return PropertiesDetail::Converter<Bounded>::toText(v); };
			if (m_minimum && m_maximum && m_minimumBound == Bound::Inclusive && m_maximumBound == Bound::Inclusive)
				return "between " + text(*m_minimum) + " and " + text(*m_maximum);
			std::string out;
			if (m_minimum)
				out = (m_minimumBound == Bound::Inclusive ? "at least " : "greater than ") + text(*m_minimum);
			if (m_maximum)
				out += (out.empty() ? "" : " and ") + std::string(m_maximumBound == Bound::Inclusive ? "at most " : "less than ") + text(*m_maximum);
			return out;
		}
		else
			return ParameterBase::rangeText();
	}

	std::string valueDescription() const override { return PropertiesDetail::Converter<T>::expected(); }

	std::optional<std::string> defaultText() const override
	{
		if (!m_default)
			return std::nullopt;
		return PropertiesDetail::Converter<T>::toText(*m_default);
	}

	/// Reads the value under the key, else under the first readable
	/// deprecated key (with a notice). An absent or empty value leaves the parameter
	/// as it is; a value that cannot be taken is refused (see the class).
	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		T read = m_value;
		std::string usedKey;
		const bool found = readWithDeprecated(*properties, [&](const std::string& key) {
			if (!properties->param(key, read))
				return false;
			usedKey = key;
			return true;
		});
		if (!found)
		{
			if (const std::optional<std::string> text = presentText(*properties); text && !PropertiesDetail::isBlank(*text))
			{
				std::string why = std::string("it is not ") + PropertiesDetail::Converter<T>::expected();
				if constexpr (std::is_same_v<Bounded, float>)
				{
					// A number beyond what single precision holds is a number all
					// the same: the cause is its size. Read as one, it is no
					// failed conversion for whoever lists those either.
					double wide = 0.0;
					if (properties->paramText(name()) == text && properties->param(name(), wide) && std::isfinite(wide))
						why = m_minimum || m_maximum ? "it is out of range: it must be " + rangeText()
						      : wide < 0.0         ? "it is too small for this setting (at least about -3.4e+38)"
						                           : "it is too large for this setting (at most about 3.4e+38)";
				}
				refuseValue(*text, why);
			}
			return;
		}
		const std::string why = refusal(read);
		if (why.empty())
		{
			setValue(read);
			return;
		}
		const std::string text = properties->paramText(usedKey).value_or(std::string());
		if constexpr (HasRange)
			if (m_clamp && PropertiesDetail::isFinite(read) && m_minimumBound == Bound::Inclusive && m_maximumBound == Bound::Inclusive)
			{
				const Bounded v = *bounded(read);
				const Bounded clamped = (m_minimum && v < *m_minimum) ? *m_minimum : (m_maximum && *m_maximum < v) ? *m_maximum : v;
				reportClamped(text, PropertiesDetail::Converter<Bounded>::toText(clamped), why);
				setValue(T(clamped));
				return;
			}
		refuseValue(text, why);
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
	static const Bounded* bounded(const T& value)
	{
		if constexpr (std::is_same_v<T, Bounded>)
			return &value;
		else
			return value ? &*value : nullptr;
	}

	T m_value;
	std::optional<T> m_default;
	bool m_writeDefault = true;
	std::optional<Bounded> m_minimum;
	std::optional<Bounded> m_maximum;
	Bound m_minimumBound = Bound::Inclusive;
	Bound m_maximumBound = Bound::Inclusive;
	bool m_clamp = false;
};

}    // namespace Talvoren
