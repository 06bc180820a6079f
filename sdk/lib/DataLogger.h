#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvoren {

class SharedImageSet;

/// Keeps copies of data that algorithms make along the way (a synthetic
/// sweep, a mask) under a name, so that a developer or a test can look at
/// them afterwards. It is off unless switched on: while off, handing data to
/// it costs nothing and nothing is kept, and switching it off forgets what it
/// kept. Thread-safe; one logger per process.
class DataLogger
{
public:
	static DataLogger& get();

	bool isEnabled() const;
	/// Switching off forgets every kept item.
	void setEnabled(bool enabled);

	/// While enabled, keeps a deep copy of the set under the name, replacing
	/// an earlier one of that name; does nothing while disabled.
	void addImage(const std::string& name, const SharedImageSet& set);
	/// The copy kept under the name, or null.
	std::shared_ptr<const SharedImageSet> image(const std::string& name) const;
	/// The names kept, in the order they were first added.
	std::vector<std::string> names() const;
	/// Forgets every kept item; stays enabled or disabled.
	void clear();

	/// Switches the logger on while it lives and restores the state before
	/// (forgetting what was kept when it was off before).
	class EnabledScope
	{
	public:
		EnabledScope();
		~EnabledScope();
		EnabledScope(const EnabledScope&) = delete;
		EnabledScope& operator=(const EnabledScope&) = delete;

	private:
		bool m_wasEnabled;
	};

private:
	DataLogger() = default;

	mutable std::mutex m_mutex;
	bool m_enabled = false;
	std::vector<std::pair<std::string, std::shared_ptr<const SharedImageSet>>> m_items;
};

}    // namespace Talvoren
