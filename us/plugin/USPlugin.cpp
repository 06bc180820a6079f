#include "us/plugin/USPlugin.h"

#include "us/plugin/Repository_TalvorenUS.h"
#include "us/plugin/Repository_TalvorenUSModels.h"

#include "sdk/core/Resource.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/RendererFactory.h"
#include "sdk/gui/SettingsDialog.h"
#include "sdk/lib/DataComponentFactory.h"
#include "us/dicom/UltrasoundDicomRegistration.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/SweepDisplayComponents.h"
#include "us/display/SweepDisplayHandler.h"
#include "us/learning/LearningOperations.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/settings/USPluginSettings.h"
#include "us/simulation/SimulationDataComponents.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepFanOutline.h"

namespace Talvoren::US {

namespace {

void addSettingsPage()
{
	const std::string key = USPluginSettings::settingsGroupName();
	if (std::as_const(SettingsDialog::m_customSettingsSchema).subProperties(key))
		return;
	auto page = std::make_unique<Properties>(key);
	{
		USPluginSettings settings;
		settings.configuration(page.get());
	}
	SettingsDialog::addCustomSettings(std::move(page));
}

constexpr const char* kSweepDisplayHandlerId = "Talvoren.SweepDisplayHandler";
constexpr const char* kSweepSliceRendererId = "GlSliceRendererSweep";

}    // namespace

USPlugin::USPlugin() = default;

USPlugin::~USPlugin()
{
	// The factories outlive the library: what they would make from it must go first.
	if (m_displayRegistered)
	{
		DataDisplayHandlerFactory::get().unregisterHandler(kSweepDisplayHandlerId);
		RendererFactory::get().unregisterRenderer(kSweepSliceRendererId);
	}
	if (m_fanOutlineHandle)
		FrameOutlineRegistry::get().remove(m_fanOutlineHandle);
	// Another thread may be resolving a request: take each repository out of
	// the resource layer (which waits for lookups in progress) before deleting it.
	if (m_modelsRepository)
		Resource::removeRepository(m_modelsRepository.get());
	m_modelsRepository.reset();
	if (m_shaderRepository)
		Resource::removeRepository(m_shaderRepository.get());
	m_shaderRepository.reset();
}

const char* USPlugin::id()
{
	return "Talvoren.US";
}

std::string USPlugin::author() const
{
	return "Talvoren Medical Imaging";
}

std::string USPlugin::description() const
{
	return "Plugin for working with 2D and 3D ultrasound images";
}

std::vector<std::string> USPlugin::dependencies() const
{
	return {"Talvoren.Dicom", "Talvoren.Reg", "Talvoren.Seg", "Talvoren.ML"};
}

PluginBase::Status USPlugin::init()
{
	auto controllers = std::make_unique<USAlgorithmControllerFactory>();
	auto algorithms = std::make_unique<USAlgorithmFactory>();
	registerFactories(std::move(algorithms), std::move(controllers), nullptr);

	migrateLegacySettings();
	addSettingsPage();
	DataDisplayHandlerFactory::get().registerHandler(kSweepDisplayHandlerId, [] { return std::make_unique<SweepDisplayHandler>(); });
	m_displayRegistered = true;

	if (m_shaderRepository)
		Resource::removeRepository(m_shaderRepository.get());
	m_shaderRepository = std::make_unique<Repository_TalvorenUS>();
	if (m_modelsRepository)
		Resource::removeRepository(m_modelsRepository.get());
	m_modelsRepository = std::make_unique<Repository_TalvorenUSModels>();
	Resource::addRepository(m_shaderRepository.get());
	Resource::addRepository(m_modelsRepository.get());

	registerUltrasoundDicom();

	// The platform's slices ask for their renderers with false; sweeps are drawn either way.
	RendererFactory::get().registerRenderer(kSweepSliceRendererId, [](bool) { return std::make_unique<GlSliceRendererSweep>(); });

	registerSweepDataComponents(DataComponentFactory::get());
	registerSweepDisplayComponents(DataComponentFactory::get());
	registerSimulationDataComponents(DataComponentFactory::get());

	// Hosts without views draw a sweep frame's fan over it.
	if (m_fanOutlineHandle)
		FrameOutlineRegistry::get().remove(m_fanOutlineHandle);
	m_fanOutlineHandle = FrameOutlineRegistry::get().add(&SweepFanOutline::outlines);

	// Last: the learning pipelines' operations. The factory keeps a name's
	// first creator, so another start of the plug-in changes nothing there.
	registerLearningOperations(ML::getCppOperationFactory());
	return Success;
}

}    // namespace Talvoren::US
