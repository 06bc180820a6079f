#pragma once

#include <memory>

namespace Talvoren::GL {

/// One instance of a GL helper per thread, made on first request: programs
/// and buffers that many callers share without each building its own.
template <class T>
class InstanceManager
{
public:
	/// The calling thread's instance; needs a current context on first use.
	static T& cachedInstance()
	{
		thread_local std::unique_ptr<T> instance;
		if (!instance)
			instance = std::make_unique<T>();
		return *instance;
	}
};

}    // namespace Talvoren::GL
