#pragma once

#include "sdk/core/Properties.h"
#include "sdk/core/Signal.h"

#include <string>
#include <vector>

namespace Talvoren {

class ParameterBase;

/// An object whose settings are read from and written to a `Properties` block.
///
/// Parameters (`Parameter`, `SubProperty`) register themselves with their
/// owner; the default `configure`, `configuration` and `configureDefaults`
/// then read, write and reset every registered parameter in registration
/// order. Classes with settings of their own override the first two and call
/// these first.
///
/// Copying a Configurable copies no registrations: the copied parameters
/// register themselves with their new owner.
class Configurable
{
public:
	Configurable();
	Configurable(const Configurable& other);
	Configurable& operator=(const Configurable& other);
	virtual ~Configurable();

	/// Reads every registered parameter from the block; a null block does nothing.
	virtual void configure(const Properties* properties);
	/// Writes every registered parameter into the block; a null block does nothing.
	virtual void configuration(Properties* properties) const;
	/// Sets every registered parameter back to its default value.
	virtual void configureDefaults();

	/// Convenience: the configuration as a new block.
	Properties configurationProperties() const;

	/// Adds a parameter (once); it is read and written after those added before it.
	void registerParameter(ParameterBase* parameter);
	/// Removes a parameter; returns whether it was registered.
	bool unregisterParameter(ParameterBase* parameter);
	const std::vector<ParameterBase*>& parameters() const { return m_parameters; }
	/// The first registered parameter with this key, or null.
	ParameterBase* parameter(const std::string& key) const;

	/// One line on what a setting does, for help texts: the registered
	/// parameter's description, else what `setSettingDescription` gave for a
	/// setting read and written by hand, else empty. Objects that write the
	/// settings of parts of theirs as their own answer for those too.
	virtual std::string settingDescription(const std::string& key) const;
	/// Describes a setting that `configure` reads by hand (not a registered parameter).
	void setSettingDescription(const std::string& key, std::string description);
	/// The described keys that stand for blocks the data names ("Label_*/key"):
	/// made without that data, the object shows none of them in its settings.
	std::vector<std::string> settingPatterns() const;
	/// The values a setting takes, as a user reads it ("at least 1",
	/// "0, or at least 0.001"), for help texts: the registered parameter's
	/// range, else what `setSettingRange` gave, else empty. Keys as for
	/// `settingDescription`.
	virtual std::string settingRange(const std::string& key) const;
	/// Says which values a setting read by hand takes; give it from the
	/// bounds `configure` checks, so that the two cannot part.
	void setSettingRange(const std::string& key, std::string range);

	/// Fired after any registered parameter changed its value, with that parameter.
	SignalImpl<ParameterBase*> parameterChanged;

	/// True when `address` is a Configurable that is alive now; used to find
	/// the owner of a copied parameter.
	static bool isLive(const Configurable* address);

private:
	std::vector<ParameterBase*> m_parameters;
	std::vector<std::pair<std::string, std::string>> m_descriptions;
	std::vector<std::pair<std::string, std::string>> m_ranges;
};

}    // namespace Talvoren
