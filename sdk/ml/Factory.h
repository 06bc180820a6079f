#pragma once

#include "sdk/core/Log.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Talvoren::ML {

/// Creates objects derived from `Base` by registered name, passing the
/// creation arguments to the creator of that name (by value: each creator
/// gets its own copy).
///
/// Registering a taken name keeps the first creator unless re-registration is
/// allowed (each with a level-3 message in category "ML.Factory"); a verbose
/// registration says so at level 2. Both are flags of the factory, which a
/// single registration may also ask for. All functions may be called from
/// several threads.
template <typename Base, typename... Args>
class Factory
{
public:
	using Creator = std::function<std::unique_ptr<Base>(Args...)>;

	/// How the factory registers; combine with `|`.
	enum Flag : int
	{
		AllowReRegistration = 1,    ///< a taken name gets the new creator (else the first one stays)
		Verbose = 2                 ///< every registration is logged at level 2
	};

	/// What the factory stores per name.
	class CreatorBase
	{
	public:
		virtual ~CreatorBase() = default;
		virtual std::unique_ptr<Base> create(Args... args) const = 0;
	};

	/// The stored creator of objects of class T.
	template <typename T>
	class CreatorImpl : public CreatorBase
	{
	public:
		explicit CreatorImpl(std::function<std::unique_ptr<T>(Args...)> creator)
			: m_creator(std::move(creator))
		{
		}
		std::unique_ptr<Base> create(Args... args) const override { return m_creator(std::move(args)...); }

	private:
		std::function<std::unique_ptr<T>(Args...)> m_creator;
	};

	explicit Factory(int flags = 0)
		: m_flags(flags)
	{
	}
	Factory(const Factory&) = delete;
	Factory& operator=(const Factory&) = delete;

	int flags() const { return m_flags.load(); }
	void setFlags(int flags) { m_flags.store(flags); }

	/// Registers a creator of objects of class T under `name`; returns whether
	/// it was stored. An empty creator is refused. Re-registration and the
	/// level-2 message happen when the factory's flags or the call ask for them.
	template <typename T = Base>
	bool registerType(const std::string& name, std::type_identity_t<std::function<std::unique_ptr<T>(Args...)>> creator, bool allowReRegistration = false,
		bool verbose = false)
	{
		if (!creator)
			return false;
		const int flags = m_flags.load();
		allowReRegistration = allowReRegistration || (flags & AllowReRegistration);
		verbose = verbose || (flags & Verbose);
		std::lock_guard lock(m_mutex);
		auto it = m_creators.find(name);
		if (it != m_creators.end())
		{
			if (!allowReRegistration)
			{
				Log::log(Log::Warning, "ML.Factory", "Skipping type registration: '" + name + "' is already registered");
				return false;
			}
			Log::log(Log::Warning, "ML.Factory", "Re-registration: '" + name + "' is already registered");
		}
		if (verbose)
			Log::log(Log::Info, "ML.Factory", "Registering type: " + name);
		auto stored = std::make_shared<const CreatorImpl<T>>(std::move(creator));
		if (it != m_creators.end())
			it->second = std::move(stored);
		else
		{
			m_creators.emplace(name, std::move(stored));
			m_order.push_back(name);
		}
		return true;
	}

	/// Removes a name; returns whether it was registered.
	bool unregisterType(const std::string& name)
	{
		std::lock_guard lock(m_mutex);
		if (!m_creators.erase(name))
			return false;
		std::erase(m_order, name);
		return true;
	}

	bool isRegistered(const std::string& name) const
	{
		std::lock_guard lock(m_mutex);
		return m_creators.count(name) > 0;
	}

	/// The registered names in the order of their first registration.
	std::vector<std::string> registeredTypes() const
	{
		std::lock_guard lock(m_mutex);
		return m_order;
	}

	/// A new object of the named type, or null: for an unknown name (with a
	/// level-3 message), or when the creator gives none. Exceptions of the
	/// creator reach the caller.
	std::unique_ptr<Base> create(const std::string& name, Args... args) const
	{
		std::shared_ptr<const CreatorBase> creator;
		{
			std::lock_guard lock(m_mutex);
			auto it = m_creators.find(name);
			if (it != m_creators.end())
				creator = it->second;
		}
		if (!creator)
		{
			Log::log(Log::Warning, "ML.Factory", "No type registered as '" + name + "'");
			return nullptr;
		}
		// Outside the lock: a creator may register further types.
		return creator->create(std::move(args)...);
	}

private:
	std::atomic<int> m_flags;
	mutable std::mutex m_mutex;
	std::unordered_map<std::string, std::shared_ptr<const CreatorBase>> m_creators;
	std::vector<std::string> m_order;
};

}    // namespace Talvoren::ML
