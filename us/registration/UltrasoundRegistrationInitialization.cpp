// The registration's global initialisation and what it reads from its
// penalty providers.
#include "sdk/core/Log.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

namespace {

constexpr const char* kInitializationCategory = "US.UltrasoundRegistrationAlgorithm";

}    // namespace

SweepGlobalInitAlgorithm* UltrasoundRegistrationAlgorithm::globalInitAlgorithm()
{
	if (!m_sweep)
		return nullptr;
	if (!m_globalInit)
	{
		try
		{
			m_globalInit = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, m_volume, nullptr);
		}
		catch (const std::exception& e)
		{
			Log::log(Log::Error, kInitializationCategory, std::string("The global initialisation cannot work on this sweep: ") + e.what());
			return nullptr;
		}
		m_globalInit->useSkinSurface.setValue(true);
		m_globalInit->usePredMap.setValue(true);
		// This registration takes no label or anatomy map, so the global
		// initialisation's own advice (a third input) does not apply here.
		m_globalInit->setSkinLabelMapAdvice(
			"the prediction-map start (initializationMode=1) builds the volume's skin model, which needs the plug-in that "
			"segments the skin (\"Seg.SkinSegmentation\"); this registration takes no label map. Place the sweep first with "
			"US.SweepGlobalInit and the volume's anatomy map as its third input, then register with initializationMode=0, "
			"or start from learned features with initializationMode=2.");
	}
	return m_globalInit.get();
}

void UltrasoundRegistrationAlgorithm::replaceGlobalInitAlgorithm(const Properties& block)
{
	if (!m_sweep)
		return;
	std::unique_ptr<SweepGlobalInitAlgorithm> created;
	try
	{
		created = std::make_unique<SweepGlobalInitAlgorithm>(*m_sweep, m_volume, nullptr);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kInitializationCategory, std::string("The global initialisation cannot work on this sweep: ") + e.what());
		return;
	}
	created->configure(&block);
	// The old one detaches itself from any registration it served as it goes.
	m_globalInit = std::move(created);
}

PointsOnImage* UltrasoundRegistrationAlgorithm::providerSweepPoints() const
{
	if (auto* landmarks = dynamic_cast<SweepPointCorrAlgorithm*>(m_errorFunction))
		return landmarks->sweepPoints().get();
	if (auto* global = dynamic_cast<SweepGlobalInitAlgorithm*>(m_errorFunction))
	{
		// With a landmark algorithm attached, its landmarks are the ones the
		// global provider's landmark term judges.
		if (SweepPointCorrAlgorithm* landmarks = global->pointCorrAlgorithm())
			return landmarks->sweepPoints().get();
		return global->sweepPoints();
	}
	return nullptr;
}

bool UltrasoundRegistrationAlgorithm::hasLandmarks() const
{
	if (dynamic_cast<SweepPointCorrAlgorithm*>(m_errorFunction))
		return true;
	auto* global = dynamic_cast<SweepGlobalInitAlgorithm*>(m_errorFunction);
	if (!global)
		return false;
	if (global->pointCorrAlgorithm())
		return true;
	const PointsOnImage* points = global->sweepPoints();
	return points && points->selectedSize() > 0;
}

void UltrasoundRegistrationAlgorithm::removePenaltyProvider(ErrorFunction* provider)
{
	if (!provider)
		return;
	if (auto* global = dynamic_cast<SweepGlobalInitAlgorithm*>(m_errorFunction); global && static_cast<ErrorFunction*>(global) != provider)
		if (SweepPointCorrAlgorithm* landmarks = global->pointCorrAlgorithm(); landmarks && static_cast<ErrorFunction*>(landmarks) == provider)
			global->setPointCorrAlgorithm(nullptr);
	if (m_errorFunction != provider)
		return;
	detachProviders();
	m_errorFunction = nullptr;
}

void UltrasoundRegistrationAlgorithm::detachProviders()
{
	// The provider keeps a pointer back to this registration; cut it so that
	// it never calls a registration that is gone.
	detachPenaltyProvider(*this, m_errorFunction);
}

bool UltrasoundRegistrationAlgorithm::runInitialization()
{
	if (p_initializationMode == DisaGlobal)
	{
		SharedImageSet* weights = p_weightingMode != 0 ? m_usWeightVolume.get() : nullptr;
		std::unique_ptr<UltrasoundDISARegistrationAlgorithm> disa;
		if (m_sweep)
			disa = std::make_unique<UltrasoundDISARegistrationAlgorithm>(*m_sweep, m_volume, weights);
		else
			disa = std::make_unique<UltrasoundDISARegistrationAlgorithm>(*m_ultrasound, m_volume, weights);
		disa->setProgress(progress());
		disa->p_spacing.setValue(targetVolumeSpacing());
		disa->p_mode.setValue(UltrasoundDISARegistrationAlgorithm::GlobalRegistration);
		disa->p_probeDeformation.setValue(probeCompression());
		// Landmark pairs live on a sweep: on an image set the search would refuse to run.
		disa->p_considerPointCorrespondences.setValue(m_sweep != nullptr);
		if (disaInitializationOverride)
			disaInitializationOverride(*disa);
		else
			disa->compute();
		// A test's stand-in that computes nothing leaves the status unknown.
		if (disa->status() == Success || (disaInitializationOverride && disa->status() == Unknown))
			return true;
		Log::log(Log::Warning, kInitializationCategory,
			"The learned-feature initialisation (initializationMode=2) failed, so the registration did not run.");
		return false;
	}
	if (p_initializationMode == PredictionMaps)
	{
		SweepGlobalInitAlgorithm* global = globalInitAlgorithm();
		if (!global)
			return true;
		global->setProgress(progress());
		global->usePredMap.setValue(true);
		global->useSkinSurface.setValue(true);
		global->compute();
		if (global->status() == Success)
			return true;
		// The passes from the unplaced start would end wherever that start
		// leads and report success: the user asked for a placed start. The
		// step's own error says why (and is what the host repeats).
		Log::log(Log::Warning, kInitializationCategory,
			"The prediction-map initialisation (initializationMode=1) could not run, so the registration did not run.");
		return false;
	}
	return true;
}

}    // namespace Talvoren::US
