#pragma once

#include "sdk/lib/Deformation.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvoren {

/// The process-wide registry that creates deformations from their ids, which
/// is how files bring a frame's deformation back (id, then `configure`).
/// Creating and configuring needs no GL context.
class DeformationFactory
{
public:
	using Creator = std::function<std::unique_ptr<Deformation>()>;

	static DeformationFactory& get();

	/// Registers a creator; a later registration of the same id replaces it.
	/// An empty id or creator throws std::invalid_argument.
	void registerDeformation(const std::string& id, Creator creator);

	/// Registers T under its `id()`; T must be default-constructible.
	template <typename T>
	void registerDeformation()
	{
		registerDeformation(T().id(), [] { return std::unique_ptr<Deformation>(std::make_unique<T>()); });
	}

	bool unregister(const std::string& id);
	/// A new deformation, or null when the id is unknown or its creator gives nothing.
	std::unique_ptr<Deformation> create(const std::string& id) const;
	bool isRegistered(const std::string& id) const;
	/// Registered ids, sorted.
	std::vector<std::string> ids() const;

private:
	DeformationFactory() = default;

	mutable std::mutex m_mutex;
	std::map<std::string, Creator> m_creators;
};

}    // namespace Talvoren
