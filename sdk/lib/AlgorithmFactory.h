#pragma once

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/SettingsPrototype.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Talvoren {

/// The list of algorithms one library offers, each described by a descriptor
/// the host can test against selected data and create from.
///
/// A library derives from it and registers its classes in its constructor with
/// `registerAlgorithm<T>`; every class T offers the static
/// `bool createCompatible(const DataList& data, Algorithm** out)`, which with
/// a null `out` only tests the data and otherwise also stores a new algorithm
/// the caller owns.
class AlgorithmFactory
{
public:
	/// Flags of a registration, combined with `|`.
	enum Flag : uint32_t
	{
		NoFlags = 0,
		Hidden = 1,          ///< a base of other algorithms, not offered in menus of its own
		Experimental = 2,    ///< offered, but marked as not finished
		Featured = 4         ///< offered prominently (toolbars, first in lists)
	};

	using Creator = std::function<std::unique_ptr<Algorithm>(const DataList&)>;
	using CompatibilityTest = std::function<bool(const DataList&)>;
	using PrototypeCreator = std::function<std::unique_ptr<SettingsPrototype>()>;

	/// One registered algorithm. The function objects hold copies of what
	/// they need, so a copied descriptor stays usable without the factory.
	struct Descriptor
	{
		std::string id;          ///< the factory's name, a full stop and the short id
		std::string name;        ///< the menu path, ";"-separated, display name last
		uint32_t flags = 0;
		bool isIo = false;       ///< the class is an IoAlgorithm
		Creator create;          ///< a new algorithm on the data, or null (see `registerAlgorithm`)
		CompatibilityTest isCompatible;
		/// An algorithm of the class without the user's data, only for its
		/// settings; null (or a function that returns null) when the class
		/// cannot be made so.
		PrototypeCreator createPrototype;
		/// What data the class takes, as a phrase for help texts and refusals
		/// ("a tracked sweep and a CT or MR volume"); empty when the class does
		/// not say (a class says it with a static `inputsDescription()`).
		std::string inputs;
		/// Whether the class's results are its inputs, changed in place (it
		/// hands over no data of its own unless asked for by-products): a
		/// run that keeps none of the inputs loses the whole work. A class
		/// says so with a static `resultsAreChangedInputs()`.
		bool resultsAreChangedInputs = false;
		/// How many data items a successful run hands over, when that never
		/// changes with the settings or the data; -1 when it does. The host
		/// checks the number of output files against it before the run. An
		/// algorithm whose results are its changed inputs hands over nothing
		/// (0) unless it says otherwise; a class says it with a static
		/// `resultCount()`.
		int resultCount = -1;

		/// The last component of the menu path.
		std::string displayName() const { return AlgorithmUtils::parseAlgorithmName(name); }
	};

	explicit AlgorithmFactory(std::string name);
	AlgorithmFactory(const AlgorithmFactory&) = delete;
	AlgorithmFactory& operator=(const AlgorithmFactory&) = delete;
	virtual ~AlgorithmFactory();

	/// A new algorithm of the registered id on the data, or null when the id
	/// is unknown or the class refuses the data.
	virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
	/// As `instantiateAlgorithm`, for I/O algorithms only.
	virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;
	/// The descriptors whose compatibility test accepts the data, in registration order.
	virtual std::vector<Descriptor> compatibleDescriptors(const DataList& data) const;
	/// The loading I/O algorithms that can read the location.
	virtual std::vector<Descriptor> compatibleIoDescriptors(const std::filesystem::path& location) const;
	/// The I/O algorithms that accept the data (writers of it).
	virtual std::vector<Descriptor> compatibleIoDescriptors(const DataList& data) const;
	/// The descriptor of a registered id; with `ioOnly` only an I/O algorithm's.
	virtual std::optional<Descriptor> algorithmDescriptor(const std::string& id, bool ioOnly = false) const;
	virtual std::vector<Descriptor> algorithmDescriptors() const;
	virtual std::vector<Descriptor> ioAlgorithmDescriptors() const;
	/// Whether the registry puts this factory before those registered earlier.
	virtual bool addAlgorithmFactoryToFront() const { return false; }

	const std::string& name() const { return m_name; }
	/// Every id registered, in registration order, whether a subclass offers
	/// it now or not: for checks that must not ask what is available.
	std::vector<std::string> registeredIds() const;

	/// The id a class was last registered under, or the empty text.
	std::string algorithmId(std::type_index type) const;
	template <typename T>
	std::string algorithmId() const
	{
		return algorithmId(std::type_index(typeid(T)));
	}

protected:
	/// Adds a descriptor for class T. The id gets the factory's name and a
	/// full stop in front (unless the name is empty); an id already present is
	/// refused with a warning and changes nothing. The creator turns an
	/// exception of `createCompatible` into an error in the log and no object,
	/// records the factory information on a new algorithm, lets an I/O
	/// algorithm take the host's stored settings, and applies `defaults`.
	/// `prototype` makes the class without the user's data (see
	/// `Descriptor::createPrototype`); without one, a class that can be made
	/// without arguments is made so. Either way an exception while making it
	/// gives no prototype, and a prototype gets the factory information and
	/// `defaults` too.
	template <typename T>
	void registerAlgorithm(std::string id, std::string menuPath, uint32_t flags = 0, std::optional<Properties> defaults = std::nullopt,
		PrototypeCreator prototype = nullptr)
	{
		if (!m_name.empty())
			id = m_name + "." + id;
		if (isRegistered(id))
		{
			Log::log(Log::Warning, "AlgorithmFactory", "Algorithm already registered: " + id);
			return;
		}
		Descriptor d;
		d.id = id;
		d.name = menuPath;
		d.flags = flags;
		d.isIo = std::is_base_of_v<IoAlgorithm, T>;
		if constexpr (requires { T::inputsDescription(); })
			d.inputs = T::inputsDescription();
		if constexpr (requires { T::resultsAreChangedInputs(); })
			d.resultsAreChangedInputs = T::resultsAreChangedInputs();
		if constexpr (requires { T::resultCount(); })
			d.resultCount = T::resultCount();
		else if (d.resultsAreChangedInputs)
			d.resultCount = 0;
		if (m_guardCompatibilityTests)
			d.isCompatible = [menuPath](const DataList& data) { return guardedCompatibilityTest(data, menuPath, &T::createCompatible); };
		else
			d.isCompatible = [](const DataList& data) { return T::createCompatible(data, nullptr); };
		if (!prototype)
			if constexpr (std::is_default_constructible_v<T>)
				prototype = [] { return std::make_unique<SettingsPrototype>(OwningDataList(), std::make_unique<T>()); };
		if (prototype)
			d.createPrototype = [id, menuPath, defaults, prototype = std::move(prototype)]() {
				return createPrototype(prototype, id, menuPath, defaults ? &*defaults : nullptr);
			};
		d.create = [id, menuPath, defaults = std::move(defaults)](const DataList& data) -> std::unique_ptr<Algorithm> {
			return createAlgorithm(data, id, menuPath, defaults ? &*defaults : nullptr, &T::createCompatible);
		};
		m_descriptors.push_back(std::move(d));
		m_typeIds[std::type_index(typeid(T))] = id;
	}

	bool isRegistered(const std::string& id) const;

	/// Registrations made from now on get compatibility tests that answer "not
	/// compatible" when `createCompatible` throws a std::exception, with a
	/// warning naming the menu path, instead of letting the exception reach
	/// whoever lists the menu (a test that cannot judge odd data must not take
	/// the whole menu down with it).
	void setGuardedCompatibilityTests(bool on) { m_guardCompatibilityTests = on; }

private:
	using CreateCompatible = bool (*)(const DataList&, Algorithm**);
	static bool guardedCompatibilityTest(const DataList& data, const std::string& menuPath, CreateCompatible createCompatible);
	static std::unique_ptr<Algorithm> createAlgorithm(const DataList& data, const std::string& id, const std::string& menuPath,
		const Properties* defaults, CreateCompatible createCompatible);
	static std::unique_ptr<SettingsPrototype> createPrototype(const PrototypeCreator& create, const std::string& id, const std::string& menuPath,
		const Properties* defaults);

	std::string m_name;
	bool m_guardCompatibilityTests = false;
	std::vector<Descriptor> m_descriptors;
	std::unordered_map<std::type_index, std::string> m_typeIds;
};

}    // namespace Talvoren
