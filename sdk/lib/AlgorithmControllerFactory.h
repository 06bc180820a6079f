#pragma once

#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataController.h"

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Talvoren {

/// Gives algorithms their panels, and offers panels for selected data.
///
/// A library derives from it, overrides `create` to pick a panel by the
/// algorithm's type, and registers its data panels with
/// `registerDataController<T>`; T offers the static
/// `bool createCompatible(const DataList& data, DataController** out)`.
class AlgorithmControllerFactory
{
public:
	/// Takes the data, a requested panel name and an out pointer; returns the
	/// panel's full name when it accepts the data, else the empty text. The
	/// panel is created only when the requested name is its full or short name.
	using DataControllerCreator = std::function<std::string(const DataList&, const std::string&, DataController**)>;

	explicit AlgorithmControllerFactory(std::string name);
	AlgorithmControllerFactory(const AlgorithmControllerFactory&) = delete;
	AlgorithmControllerFactory& operator=(const AlgorithmControllerFactory&) = delete;
	virtual ~AlgorithmControllerFactory();

	/// A new panel for the algorithm, or null when this factory has none for it.
	virtual std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const;
	/// Full names of the data panels that accept the data, in registration order.
	virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;

	/// A new data panel of this (full or short) name on the data, or null.
	std::unique_ptr<DataController> createDataController(const DataList& data, const std::string& name) const;
	/// Full names of the registered data panels.
	std::vector<std::string> dataControllerNames() const;
	/// The full name a data panel class was registered under, or the empty text.
	std::string dataControllerName(std::type_index type) const;

	const std::string& name() const { return m_name; }

protected:
	/// Registers the data panel T under a full ";"-separated name, unless a
	/// factory known to the registry already offers a panel of the same short
	/// name in any letter case: then nothing happens.
	template <typename T>
	void registerDataController(const std::string& fullName)
	{
		if (isDataControllerNameTaken(fullName))
			return;
		m_dataControllers.push_back({fullName, [fullName](const DataList& data, const std::string& requested, DataController** out) {
			if (requested != fullName && requested != AlgorithmUtils::parseAlgorithmName(fullName))
				out = nullptr;
			return T::createCompatible(data, out) ? fullName : std::string();
		}});
		m_dataControllerTypes[std::type_index(typeid(T))] = fullName;
	}

private:
	bool isDataControllerNameTaken(const std::string& fullName) const;

	struct DataControllerEntry
	{
		std::string name;
		DataControllerCreator creator;
	};
	std::string m_name;
	std::vector<DataControllerEntry> m_dataControllers;
	std::unordered_map<std::type_index, std::string> m_dataControllerTypes;
};

}    // namespace Talvoren
