/*
 * Registers the bound rows of the algorithm table with the base factory, then filters what the
 * base factory answers by whether OpenCL is there. The constructor notes the full ids of the rows
 * that need OpenCL, and each query override goes through offers, either before the base call or,
 * for lists, on its result. The first question about such an id settles the answer for the life of
 * the factory.
 */
#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/display/FrameGrabbingConfigComponent.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include <algorithm>

namespace Talvoren::US {

USAlgorithmFactory::USAlgorithmFactory() : USAlgorithmFactory(builtAlgorithms(), &ClEnvironment::hasOpenCL) {}

USAlgorithmFactory::USAlgorithmFactory(const Bindings& bindings, std::function<bool()> openClAvailable)
    : AlgorithmFactory("US")
    , m_openClAvailable(std::move(openClAvailable))
{
	setGuardedCompatibilityTests(true);
	for (const USAlgorithmRow& row : usAlgorithmTable())
	{
		auto binding = bindings.find(row.shortId);
		if (binding == bindings.end())
			continue;
		// The binder throws when the row and its class disagree on being I/O; the exception leaves
		// the constructor, so no factory is made.
		binding->second(*this, row);
		if (!row.needsOpenCL)
			continue;
		// Queries carry the full id, so the prefix is stored too: "US" and
		// "UltrasoundSimulationHybrid" give "US.UltrasoundSimulationHybrid".
		std::string id = name();
		id += '.';
		id.append(row.shortId);
		m_openClIds.push_back(std::move(id));
	}

	DataComponentFactory::get().registerComponent<FrameGrabbingConfigComponent>();
	// Presets files of older versions stored the component under its former id.
	DataComponentFactory::get().registerAlias("UltrasoundFrameGrabbingConfigComponent", "FrameGrabbingConfigComponent");
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	DeformationFactory::get().registerDeformation<GlProbeDeformation>();
}

USAlgorithmFactory::~USAlgorithmFactory() = default;

bool USAlgorithmFactory::offers(const std::string& id) const
{
	// Ids that were not noted pass without a probe, unknown ones included; whether they exist is
	// left to the base class.
	if (std::find(m_openClIds.begin(), m_openClIds.end(), id) == m_openClIds.end())
		return true;
	// An empty function counts as no OpenCL, since calling it would throw. A false answer is kept
	// like a true one and not asked for again.
	if (!m_openCl)
		m_openCl = m_openClAvailable && m_openClAvailable();
	return *m_openCl;
}

std::vector<AlgorithmFactory::Descriptor> USAlgorithmFactory::offered(std::vector<Descriptor> descriptors) const
{
	// A list without an OpenCL row never starts the probe.
	std::erase_if(descriptors, [this](const Descriptor& d) { return !offers(d.id); });
	return descriptors;
}

std::unique_ptr<Algorithm> USAlgorithmFactory::instantiateAlgorithm(const std::string& id, const DataList& data) const
{
	return offers(id) ? AlgorithmFactory::instantiateAlgorithm(id, data) : nullptr;
}

std::unique_ptr<IoAlgorithm> USAlgorithmFactory::instantiateIoAlgorithm(const std::string& id, const DataList& data) const
{
	return offers(id) ? AlgorithmFactory::instantiateIoAlgorithm(id, data) : nullptr;
}

std::vector<AlgorithmFactory::Descriptor> USAlgorithmFactory::compatibleDescriptors(const DataList& data) const
{
	return offered(AlgorithmFactory::compatibleDescriptors(data));
}

std::vector<AlgorithmFactory::Descriptor> USAlgorithmFactory::compatibleIoDescriptors(const std::filesystem::path& location) const
{
	return offered(AlgorithmFactory::compatibleIoDescriptors(location));
}

std::vector<AlgorithmFactory::Descriptor> USAlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
{
	return offered(AlgorithmFactory::compatibleIoDescriptors(data));
}

std::optional<AlgorithmFactory::Descriptor> USAlgorithmFactory::algorithmDescriptor(const std::string& id, bool ioOnly) const
{
	return offers(id) ? AlgorithmFactory::algorithmDescriptor(id, ioOnly) : std::nullopt;
}

std::vector<AlgorithmFactory::Descriptor> USAlgorithmFactory::algorithmDescriptors() const
{
	return offered(AlgorithmFactory::algorithmDescriptors());
}

std::vector<AlgorithmFactory::Descriptor> USAlgorithmFactory::ioAlgorithmDescriptors() const
{
	return offered(AlgorithmFactory::ioAlgorithmDescriptors());
}

}    // namespace Talvoren::US
