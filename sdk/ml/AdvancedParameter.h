#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/ml/Operation.h"
#include "sdk/ml/ParamException.h"
#include "sdk/ml/ParameterReading.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace Talvoren::ML {

/// Whether a parameter must be present when its operation is configured.
enum class ParamRequirement : std::int32_t
{
	Required = 0,
	Optional = 1
};

namespace detail {

/// "ML." + the owner's log domain, or `fallback` without an owner.
std::string parameterCategory(const Operation* owner, const std::string& fallback);
/// Logs the error (level 4) when the parameter has an owner, then raises it.
[[noreturn]] void raiseParameterError(const Operation* owner, const std::string& message);
/// The level-3 warning of a value read under a deprecated key.
void warnDeprecatedParameter(const Operation* owner, const std::string& oldKey, const std::string& key);
/// For the error of a missing required parameter: the keys of the set that
/// no parameter of the owner reads (a mistyped name of the missing one,
/// most likely), as " (given instead: 'angels', which ... does not know)",
/// or empty.
std::string unknownKeysNote(const Operation* owner, const Properties& properties);

}    // namespace detail

/// A setting of a learning operation: a `Parameter` that reads itself from a
/// property set with the rules pipelines rely on, and raises `ParamException`
/// instead of keeping its value silently when the set gives one it cannot take.
///
/// `configure` reads, in this order:
///  1. the attribute "required" of the key: exactly "false" makes the
///     parameter optional, any other value required;
///  2. the deprecated keys, in the order added: the first readable one wins,
///     with a warning (level 3) in "ML." + the owner's log domain
///     ("ML.AdvancedParameter" without an owner);
///  3. the key itself.
/// A value present but unreadable, not finite or refused by the parameter's
/// check is an error, also for an optional parameter; an absent value is an
/// error only for a required one. Errors are logged (level 4, "ML." + the
/// owner's log domain) when the parameter has an owner, then raised.
///
/// 3-vectors read as three, two or one numbers (`readVec3OrVec2OrScalar`,
/// completed from the default value). Copies keep requirement and check.
template <typename T, typename Owner = Operation>
class AdvancedParameter : public Parameter<T>
{
public:
	/// Why a value is refused, or the empty text when it is taken. Checks
	/// must not capture their owner: copies of the owner share them.
	using Check = std::function<std::string(const T&)>;

	/// Registers with `owner` when given; a non-empty `deprecatedKey` is
	/// still read (with a warning) when the key is absent.
	AdvancedParameter(std::string key, T value, Owner* owner, ParamRequirement requirement = ParamRequirement::Required,
		std::string deprecatedKey = {}, Check check = {})
		: Parameter<T>(std::move(key), std::move(value), owner)
		, m_requirement(requirement)
		, m_check(std::move(check))
	{
		if (!deprecatedKey.empty())
			this->addDeprecatedName(std::move(deprecatedKey));
	}

	AdvancedParameter(const AdvancedParameter& other)
		: Parameter<T>(other)
		, m_requirement(other.m_requirement)
		, m_check(other.m_check)
	{
	}

	/// Takes over value, default, kind, attributes, deprecated keys,
	/// requirement and check; fires the change signal.
	AdvancedParameter& operator=(const AdvancedParameter& other)
	{
		if (this == &other)
			return *this;
		for (const std::string& old : other.deprecatedNames())
			this->addDeprecatedName(old);
		m_requirement = other.m_requirement;
		m_check = other.m_check;
		Parameter<T>::operator=(other);
		return *this;
	}
	using Parameter<T>::operator=;

	bool isRequired() const { return m_requirement == ParamRequirement::Required; }
	ParamRequirement requirement() const { return m_requirement; }
	void setRequirement(ParamRequirement requirement) { m_requirement = requirement; }

	/// The reason `value` would be refused by `configure`, or the empty text.
	std::string refusal(const T& value) const
	{
		if (!PropertiesDetail::isFinite(value))
			return "the values must be finite numbers";
		return m_check ? m_check(value) : std::string();
	}

	/// The operation the parameter belongs to, or null.
	const Owner* owner() const { return dynamic_cast<const Owner*>(this->parent()); }

	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		const std::string& key = this->key();
		for (const auto& [name, value] : properties->paramAttributes(key))
			if (name == "required")
				m_requirement = value == "false" ? ParamRequirement::Optional : ParamRequirement::Required;

		for (const std::string& old : this->deprecatedNames())
		{
			T read = this->value();
			if (!readValue(*properties, old, read))
				continue;
			take(*properties, old, read);
			detail::warnDeprecatedParameter(owner(), old, key);
			return;
		}
		T read = this->value();
		if (readValue(*properties, key, read))
		{
			take(*properties, key, read);
			return;
		}
		if (properties->contains(key))
			detail::raiseParameterError(owner(), "Parameter '" + key + "' could not be parsed, please check the syntax");
		if (isRequired())
			detail::raiseParameterError(owner(), "Missing required configure parameter '" + key + "'" + detail::unknownKeysNote(owner(), *properties));
	}

private:
	bool readValue(const Properties& properties, const std::string& key, T& out) const
	{
		if constexpr (std::is_same_v<T, Eigen::Vector3d>)
			return detail::readVec3OrVec2OrScalar(properties, key, out, this->hasDefaultValue() ? this->defaultValue() : Eigen::Vector3d::Zero());
		else
			return properties.param(key, out);
	}

	void take(const Properties& properties, const std::string& key, const T& value)
	{
		if (std::string why = refusal(value); !why.empty())
			detail::raiseParameterError(owner(),
				"Parameter '" + this->key() + "' cannot take the value '" + properties.paramText(key).value_or("") + "': " + why);
		this->setValue(value);
	}

	ParamRequirement m_requirement;
	Check m_check;
};

}    // namespace Talvoren::ML
