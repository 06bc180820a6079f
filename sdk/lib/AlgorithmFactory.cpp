/*
 * Answers queries over the descriptor list that registration fills, and supplies the static
 * helpers that the descriptors' stored functions call. The compatibility queries run a
 * descriptor's test, which creates nothing; creation goes through its `create` function into
 * createAlgorithm, which builds the object, records its factory information and then configures
 * it. Registration refuses a duplicate id, so a lookup by id can stop at its first hit. Queries
 * hand out copies of descriptors, not pointers into the list.
 */
#include "sdk/lib/AlgorithmFactory.h"

#include <algorithm>

namespace Talvoren {

AlgorithmFactory::AlgorithmFactory(std::string name) : m_name(std::move(name)) {}

AlgorithmFactory::~AlgorithmFactory() = default;

std::vector<std::string> AlgorithmFactory::registeredIds() const
{
	std::vector<std::string> ids;
	for (const Descriptor& d : m_descriptors)
		ids.push_back(d.id);
	return ids;
}

bool AlgorithmFactory::isRegistered(const std::string& id) const
{
	return std::any_of(m_descriptors.begin(), m_descriptors.end(), [&](const Descriptor& d) { return d.id == id; });
}

bool AlgorithmFactory::guardedCompatibilityTest(const DataList& data, const std::string& menuPath, CreateCompatible createCompatible)
{
	try
	{
		// The null out pointer asks for the test alone. Only exceptions derived from
		// std::exception are turned into a refusal; others pass through.
		return createCompatible(data, nullptr);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Warning, "AlgorithmFactory", "The compatibility test of " + menuPath + " failed, so it is not offered: " + e.what());
		return false;
	}
}

std::unique_ptr<Algorithm> AlgorithmFactory::createAlgorithm(const DataList& data, const std::string& id, const std::string& menuPath,
	const Properties* defaults, CreateCompatible createCompatible)
{
	Algorithm* created = nullptr;
	try
	{
		// Only the out pointer counts; the answer of the test is not needed here.
		createCompatible(data, &created);
	}
	catch (const std::exception& e)
	{
		// The object may have been stored before the exception was thrown, and nothing owns it
		// yet, so it is freed here; deleting null does nothing.
		delete created;
		Log::log(Log::Error, "", "Cannot create algorithm " + menuPath + ": " + e.what());
		return nullptr;
	}
	// Ownership starts here. The try block has ended, so an exception from the configuration below
	// reaches the caller, and the unique_ptr frees the algorithm on the way.
	std::unique_ptr<Algorithm> algorithm(created);
	if (!algorithm)
		return nullptr;

	algorithm->setFactoryInfo({id, AlgorithmUtils::parseAlgorithmName(menuPath), data});
	// The order matters: the registration's defaults are applied after the host's stored settings,
	// so they can override them.
	if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
		io->configureFromGlobalSettings();
	if (defaults)
		algorithm->configure(defaults);
	return algorithm;
}

std::unique_ptr<SettingsPrototype> AlgorithmFactory::createPrototype(const PrototypeCreator& create, const std::string& id, const std::string& menuPath,
	const Properties* defaults)
{
	std::unique_ptr<SettingsPrototype> prototype;
	try
	{
		prototype = create();
	}
	catch (const std::exception& e)
	{
		// Having no prototype is a permitted answer, so this is logged as a diagnostic and not as
		// an error.
		Log::log(Log::Diagnostic, "AlgorithmFactory", "No settings prototype of " + id + ": " + e.what());
		return nullptr;
	}
	if (!prototype)
		return nullptr;
	// The data field stays empty because a prototype is made without the user's data.
	prototype->algorithm().setFactoryInfo({id, AlgorithmUtils::parseAlgorithmName(menuPath), {}});
	if (defaults)
		prototype->algorithm().configure(defaults);
	return prototype;
}

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const
{
	for (const Descriptor& d : m_descriptors)
		if (d.id == id)
			return d.create(data);
	return nullptr;
}

std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id, const DataList& data) const
{
	auto descriptor = algorithmDescriptor(id, true);
	if (!descriptor)
		return nullptr;
	// The creator can return null; the cast below then gives null too, and the method ends with
	// null.
	std::unique_ptr<Algorithm> algorithm = descriptor->create(data);
	if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
	{
		// Ownership moves only after the cast succeeded, and both pointers refer to the same
		// object. Releasing earlier would leak an algorithm that fails the cast.
		algorithm.release();
		return std::unique_ptr<IoAlgorithm>(io);
	}
	return nullptr;
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleDescriptors(const DataList& data) const
{
	std::vector<Descriptor> result;
	for (const Descriptor& d : m_descriptors)
		if (d.isCompatible(data))
			result.push_back(d);
	return result;
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleIoDescriptors(const std::filesystem::path& location) const
{
	// Whether a reader takes a location is the reader's own question, so a
	// loader is created (on no data) to ask it.
	std::vector<Descriptor> result;
	const DataList none;
	for (const Descriptor& d : m_descriptors)
	{
		// These tests come first so that no object is built for a class that does no I/O or that
		// refuses an empty list; such a class is never asked about the location.
		if (!d.isIo || !d.isCompatible(none))
			continue;
		// The loader made here went through createAlgorithm, so it answers with stored settings
		// and defaults applied. It is destroyed at the end of each round; only the descriptor is
		// kept.
		std::unique_ptr<Algorithm> algorithm = d.create(none);
		auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get());
		if (io && io->ioMode() == IoAlgorithm::Load && io->canLoad(location.string()))
			result.push_back(d);
	}
	return result;
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
{
	std::vector<Descriptor> result;
	for (const Descriptor& d : m_descriptors)
		if (d.isIo && d.isCompatible(data))
			result.push_back(d);
	return result;
}

std::optional<AlgorithmFactory::Descriptor> AlgorithmFactory::algorithmDescriptor(const std::string& id, bool ioOnly) const
{
	// With `ioOnly`, the id of an algorithm that does no I/O gives the same empty result as an
	// unknown id.
	for (const Descriptor& d : m_descriptors)
		if (d.id == id && (!ioOnly || d.isIo))
			return d;
	return std::nullopt;
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::algorithmDescriptors() const
{
	return m_descriptors;
}

std::vector<AlgorithmFactory::Descriptor> AlgorithmFactory::ioAlgorithmDescriptors() const
{
	std::vector<Descriptor> result;
	std::copy_if(m_descriptors.begin(), m_descriptors.end(), std::back_inserter(result), [](const Descriptor& d) { return d.isIo; });
	return result;
}

std::string AlgorithmFactory::algorithmId(std::type_index type) const
{
	// A class registered as "X.a" and then "X.b" gives "X.b" here, while both descriptors stay in
	// the list.
	auto it = m_typeIds.find(type);
	return it == m_typeIds.end() ? std::string() : it->second;
}

}    // namespace Talvoren
