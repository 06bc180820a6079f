#pragma once

#include "sdk/core/Properties.h"
#include "sdk/core/Signal.h"

#include <optional>
#include <string>
#include <vector>

namespace Talvoren {

class Configurable;

/// What every configurable parameter has: a key, text attributes (such as
/// "label", "values", "hidden"), a kind (`PropertiesDetail::ParamType`, 0 for
/// none), older key names still accepted when reading, the configurable it
/// belongs to and a change signal.
class ParameterBase
{
public:
	/// Registers with `parent` when it is not null.
	ParameterBase(std::string name, Configurable* parent);
	/// Copies the key, the attributes, the kind and the deprecated keys; the
	/// owner is found by `setParentFromCopy`.
	ParameterBase(const ParameterBase& other);
	/// Copies attributes and kind; the key and the owner stay.
	ParameterBase& operator=(const ParameterBase& other);
	/// Unregisters from the owner.
	virtual ~ParameterBase();

	/// Reads the value from the block; a null block does nothing.
	virtual void configure(const Properties* properties) = 0;
	/// Writes key, value, default, kind and attributes into the block; a null block does nothing.
	virtual void configuration(Properties* properties) const = 0;
	/// The key under which the parameter is read and written.
	virtual const std::string& name() const { return m_name; }
	/// Sets the value back to the default.
	virtual void setToDefault() = 0;

	/// What a value must be, as a user reads it: "a whole number", "3 numbers".
	virtual std::string valueDescription() const { return {}; }
	/// The declared range as a user reads it ("at least 1", "between 0 and
	/// 1"), else the "min" and "max" attributes a form offers, else empty.
	virtual std::string rangeText() const;
	/// The default value as it is written, when there is one.
	virtual std::optional<std::string> defaultText() const { return std::nullopt; }

	/// One line on what the setting does, for help texts; not written into
	/// property trees.
	const std::string& description() const { return m_description; }
	void setDescription(std::string description) { m_description = std::move(description); }

	const std::string& key() const { return m_name; }

	// ---- Attributes ----
	const Properties::Attributes& attributes() const { return m_attributes; }
	void setAttributes(Properties::Attributes attributes) { m_attributes = std::move(attributes); }
	/// Sets one attribute, replacing a previous value of the same name in place.
	void setAttribute(const std::string& name, std::string value);
	/// The attribute's value, or the empty text.
	std::string attribute(const std::string& name) const;
	bool hasAttribute(const std::string& name) const;
	bool removeAttribute(const std::string& name);

	/// The "label" attribute: the text a user sees beside the value.
	std::string label() const { return attribute("label"); }
	void setLabel(std::string label) { setAttribute("label", std::move(label)); }
	/// The "hidden" attribute is "true" or "1".
	bool isHidden() const;
	/// The labels of an enumeration: the "values" attribute split at commas, blanks trimmed.
	std::vector<std::string> valueLabels() const;

	int paramType() const { return m_paramType; }
	void setParamType(int type) { m_paramType = type; }

	/// An older key read when the key itself is absent; the first one found wins.
	void addDeprecatedName(std::string name);
	const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }

	Configurable* parent() const { return m_parent; }
	/// Moves the registration to another owner (or to none).
	void setParent(Configurable* parent);

	/// Fired when the value really changed (and on every copy assignment).
	SignalImpl<> changed;

protected:
	/// Fires `changed` and the owner's `parameterChanged`.
	void notifyChanged();
	/// Writes kind and attributes of the key already written into the block.
	void writeKindAndAttributes(Properties& properties) const;
	/// The first key (the own one, then the deprecated ones) under which
	/// `read` succeeds; logs a warning when a deprecated key was used.
	/// Returns false when none could be read.
	template <typename Read>
	bool readWithDeprecated(const Properties& properties, Read&& read) const
	{
		if (read(m_name))
			return true;
		for (const auto& old : m_deprecatedNames)
			if (read(old))
			{
				warnDeprecated(old);
				return true;
			}
		return false;
	}
	void warnDeprecated(const std::string& oldName) const;
	/// The text under the key, else under the first deprecated key present.
	std::optional<std::string> presentText(const Properties& properties) const;
	/// Reports through `SettingRefusals` that the text was not taken; a
	/// parameter's range holds whatever the data, so the refusal does too.
	void refuseValue(const std::string& text, const std::string& reason) const;
	/// Reports through `SettingRefusals` that the text was taken as `clampedTo`.
	void reportClamped(const std::string& text, const std::string& clampedTo, const std::string& reason) const;

public:
	/// A parameter copied as a member of a copied owner registers with the
	/// copy: it lies at the same offset inside the new owner as the source
	/// lies inside the old one. Anything else is left without an owner.
	/// The copy constructor calls it.
	void setParentFromCopy(const ParameterBase& other);

private:
	friend class Configurable;

	std::string m_name;
	std::string m_description;
	Properties::Attributes m_attributes;
	int m_paramType = 0;
	std::vector<std::string> m_deprecatedNames;
	Configurable* m_parent = nullptr;
};

}    // namespace Talvoren
