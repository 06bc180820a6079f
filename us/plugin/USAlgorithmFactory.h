#pragma once

#include "sdk/lib/AlgorithmFactory.h"
#include "us/plugin/SettingsStandIns.h"
#include "us/plugin/USAlgorithmTable.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Talvoren::US {

/// The plug-in's algorithm factory, named "US": every algorithm of the
/// plug-in that is built, listed in the order of `usAlgorithmTable()`.
///
/// A row of the table joins the factory through a binding from its short id
/// to the registration of its class (`bind<T>`); rows without a binding are
/// absent, so the host offers exactly what exists. The row that needs OpenCL
/// is offered only when OpenCL is available (`ClEnvironment::hasOpenCL`),
/// asked once, the first time that row is looked at: probing the OpenCL
/// platforms loads their compilers, which a run of another algorithm has no
/// use for.
/// Compatibility tests that throw answer "not compatible" with a warning.
///
/// Constructing the factory also registers with the platform what the
/// algorithms need beside their descriptors: the sweep block of the native
/// data file.
class USAlgorithmFactory : public AlgorithmFactory
{
public:
	using Binder = void (*)(USAlgorithmFactory& factory, const USAlgorithmRow& row);
	using Bindings = std::map<std::string, Binder, std::less<>>;

	/// The factory of the built algorithms.
	USAlgorithmFactory();
	/// A factory of the given bindings; `openClAvailable` is asked at most
	/// once, when a row that needs OpenCL has a binding and is looked at.
	USAlgorithmFactory(const Bindings& bindings, std::function<bool()> openClAvailable);
	~USAlgorithmFactory() override;

	std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const override;
	std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const override;
	std::vector<Descriptor> compatibleDescriptors(const DataList& data) const override;
	std::vector<Descriptor> compatibleIoDescriptors(const std::filesystem::path& location) const override;
	std::vector<Descriptor> compatibleIoDescriptors(const DataList& data) const override;
	std::optional<Descriptor> algorithmDescriptor(const std::string& id, bool ioOnly = false) const override;
	std::vector<Descriptor> algorithmDescriptors() const override;
	std::vector<Descriptor> ioAlgorithmDescriptors() const override;

	/// The bindings of every algorithm class of the plug-in that exists.
	static const Bindings& builtAlgorithms();

	/// Registers class T under a row, made on stand-in data for its settings
	/// alone (`SettingsStandIns`); throws std::logic_error when the row's I/O
	/// marker does not match the class.
	template <typename T>
	static void bind(USAlgorithmFactory& factory, const USAlgorithmRow& row)
	{
		if (row.isIo != std::is_base_of_v<IoAlgorithm, T>)
			throw std::logic_error("The algorithm row " + std::string(row.shortId) + " and the class bound to it disagree on being an I/O algorithm.");
		factory.registerAlgorithm<T>(std::string(row.shortId), std::string(row.menuPath), row.flags, std::nullopt, &SettingsStandIns::prototype<T>);
	}

private:
	/// Whether the registered id is offered: false only for a row that
	/// needs OpenCL where there is none.
	bool offers(const std::string& id) const;
	std::vector<Descriptor> offered(std::vector<Descriptor> descriptors) const;

	std::vector<std::string> m_openClIds;    // registered rows that need OpenCL
	std::function<bool()> m_openClAvailable;
	mutable std::optional<bool> m_openCl;    // the answer, once asked
};

}    // namespace Talvoren::US
