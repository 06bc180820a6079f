#pragma once

#include <string>
#include <vector>

namespace Talvoren {

class ApplicationController;
class PluginLoader;

/// Base of every object a plug-in library hands to the host.
///
/// The host creates the object through the library's `talvorenCreatePlugin`,
/// runs `init` once, and deletes it through the virtual destructor. Nothing of
/// the plug-in may be registered before `init`. Virtual operations in this
/// order: the destructor, `author`, `description`, `dependencies`, `init`,
/// `setApplicationController`.
class PluginBase
{
public:
	enum Status : int
	{
		Success = 0,
		Error = 1
	};

	PluginBase() = default;
	PluginBase(const PluginBase&) = delete;
	PluginBase& operator=(const PluginBase&) = delete;
	virtual ~PluginBase() = default;

	virtual std::string author() const = 0;
	virtual std::string description() const = 0;
	/// Ids of the plug-ins this one needs loaded and initialised first.
	virtual std::vector<std::string> dependencies() const { return {}; }

protected:
	friend class PluginLoader;
	/// Registers everything the plug-in offers; runs once, after construction.
	virtual Status init() = 0;

public:
	/// The host's application, or null for hosts without one (the command line).
	virtual void setApplicationController(ApplicationController* controller) { m_applicationController = controller; }
	ApplicationController* applicationController() const { return m_applicationController; }

private:
	ApplicationController* m_applicationController = nullptr;
};

}    // namespace Talvoren
