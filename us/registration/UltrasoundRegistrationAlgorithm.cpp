#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/OptimizerSettingMeanings.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ImageRegistration.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/deformation/GlSweepStretchDeformation.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <sstream>

namespace Talvoren::US {

namespace {

constexpr const char* kRegistrationCategory = "US.UltrasoundRegistrationAlgorithm";

// The margin (mm) a sweep-stretch deformation adds on both sides of the sweep.
constexpr double kRegistrationStretchMargin = 40.0;
// Coarser than this no volume of a body keeps more than a handful of voxels.
constexpr double kRegistrationMaxSpacing = 100.0;
// The largest value of each setting that sums flags or names a mode, and
// the bounds of the sweep's spacing in percent: checked by `configure`,
// said by --help.
constexpr int kRegistrationMinRelativeSpacing = 1, kRegistrationMaxRelativeSpacing = 1000;
constexpr int kRegistrationMaxWeighting = 7, kRegistrationMaxCombination = 2, kRegistrationMaxInitialization = 2, kRegistrationMaxTransformation = 7;

/// Whether the key under `path` ("a/b/key") holds a value (see Properties::param).
bool registrationHasValue(const Properties& block, const std::string& path)
{
	const Properties* owner = &block;
	size_t start = 0;
	for (size_t slash; owner && (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
		owner = owner->subProperties(path.substr(start, slash - start));
	return owner && owner->hasParamValue(path.substr(start));
}

/// Empties every value of the tree; kinds and meanings stay.
void registrationClearValues(Properties& block)
{
	for (const std::string& key : block.paramKeys())
		block.setParamText(key, std::string());
	for (Properties* sub : block.subPropertiesList())
		registrationClearValues(*sub);
}

/// Writes the values of the block given into `described` (every key, in
/// its own order, with its meaning), so that a block printed reads back
/// and prints again as it was, whichever keys were given.
void registrationTakeValues(Properties& described, const Properties& given)
{
	for (const std::string& key : given.paramKeys())
		described.setParamText(key, given.paramText(key).value_or(""));
	for (const Properties* sub : given.subPropertiesList())
		registrationTakeValues(*described.subProperties(sub->name(), true), *sub);
}

std::shared_ptr<GlProbeDeformation> registrationProbeDeformation(const SharedImageSet& volume)
{
	return std::dynamic_pointer_cast<GlProbeDeformation>(volume.deformation(-1));
}

std::shared_ptr<GlSweepStretchDeformation> registrationStretchDeformation(const UltrasoundSweep* sweep)
{
	return sweep ? std::dynamic_pointer_cast<GlSweepStretchDeformation>(sweep->deformation(-1)) : nullptr;
}

/// The optimiser's settings that hold one value per parameter.
bool registrationIsOptimizerList(const std::string& key)
{
	return key == "step" || key == "lowerBounds" || key == "upperBounds" || key == "selection";
}

/// What a pass's list holds, in words that fit any number of parameters.
std::string registrationDescribeList(const std::string& key, const std::string& text)
{
	std::istringstream values(text);
	std::vector<std::string> all;
	for (std::string v; values >> v;)
		all.push_back(v);
	if (all.empty())
		return key == "step" ? "none: the method's first step, 1 for each parameter" : "none";
	if (std::all_of(all.begin(), all.end(), [&](const std::string& v) { return v == all.front(); }))
	{
		if (key == "selection")
			return all.front() == "1" ? "every parameter" : "no parameter";
		return all.front() + " for each parameter";
	}
	return text;
}

void registrationSetDeformationEverywhere(SharedImageSet& set, const std::shared_ptr<Deformation>& deformation)
{
	for (int i = 0; i < set.size(); ++i)
		set.setDeformation(deformation, i);
}

bool registrationIsVolumeKind(const Data* d)
{
	return d && (d->kind() == Data::SingleVolume || d->kind() == Data::VolumeSet);
}

// Every image of a multi-image set must be compatible with its first.
bool registrationImagesCompatible(const SharedImageSet& set)
{
	for (int i = 1; i < set.size(); ++i)
		if (!set.img(0) || !set.img(i) || !Image::compatible(*set.img(0), *set.img(i)))
			return false;
	return true;
}

/// The values of `from` at the keys `known` holds, at any depth, into `to`.
void registrationCopyKnown(const Properties& from, const Properties& known, Properties& to)
{
	for (const std::string& key : known.paramKeys())
		if (std::optional<std::string> text = from.paramText(key))
			to.setParamText(key, *text);
	for (const Properties* sub : known.subPropertiesList())
		if (const Properties* given = from.subProperties(sub->name()))
		{
			Properties copied(sub->name());
			registrationCopyKnown(*given, *sub, copied);
			if (!copied.isEmpty())
				to.addSubProperties(copied);
		}
}

}    // namespace

UltrasoundRegistrationAlgorithm::UltrasoundRegistrationAlgorithm(SharedImageSet& ultrasound, SharedImageSet& volume, const SharedImageSet* distanceVolume)
    : m_volume(volume)
    , m_distanceVolume(distanceVolume)
{
	m_sweep = dynamic_cast<UltrasoundSweep*>(&ultrasound);
	if (!m_sweep && registrationIsVolumeKind(&ultrasound))
		m_ultrasound = &ultrasound;

	LandmarkWeightingConfig& landmarks = p_landmarkWeighting.value();
	landmarks.landmarkFWHM.setRange(0.0, 1000.0);
	landmarks.landmarkFWHM.setLabel("Full width at half maximum");
	landmarks.landmarkFWHM.setAttribute("step", "1");
	landmarks.landmarkFWHM.setAttribute("decimals", "0");
	landmarks.landmarkFWHM.setAttribute("suffix", " mm");
	landmarks.scalingFactor.setRange(0.0, 1000.0);
	landmarks.scalingFactor.setLabel("Scaling factor");
	landmarks.scalingFactor.setAttribute("step", "0.05");
	landmarks.scalingFactor.setAttribute("decimals", "2");
	SegmentationWeightingConfig& segmentation = p_segmentationWeighting.value();
	segmentation.modelPath.setLabel("Model path");
	segmentation.modelPath.setParamType(10);
	segmentation.maxDistance.setRange(0.0, 1000.0);
	segmentation.maxDistance.setLabel("Max distance");
	segmentation.maxDistance.setAttribute("step", "0.1");
	segmentation.maxDistance.setAttribute("decimals", "1");
	segmentation.maxDistance.setAttribute("suffix", " mm");
	segmentation.strength.setRange(0.0, 1.0);
	segmentation.strength.setLabel("Strength");
	segmentation.strength.setAttribute("step", "0.01");
	segmentation.strength.setAttribute("decimals", "2");
	segmentation.scalingFactor.setRange(0.0, 1000.0);
	segmentation.scalingFactor.setLabel("Scaling factor");
	segmentation.scalingFactor.setAttribute("step", "0.05");
	segmentation.scalingFactor.setAttribute("decimals", "2");
	AdvancedConfig& advanced = p_advanced.value();
	advanced.lc2PatchRadius.setRange(1, 99);
	advanced.lc2PatchRadius.setLabel("LC2 patch radius");
	advanced.lc2PatchRadius.setAttribute("suffix", " px");
	advanced.considerVolumeMask.setLabel("Consider volume mask");

	// Help lines for the command line; the panel presents these settings itself.
	setSettingDescription("targetVolumeSpacing", "Spacing the CT/MR volume is reduced to (mm, above 0, at most 100)");
	setSettingDescription("relativeSweepSpacingPercent", "Spacing of the compounded ultrasound volume, in percent of targetVolumeSpacing (1 to 1000)");
	setSettingDescription("usIsMoving", "The ultrasound moves instead of the CT/MR volume");
	setSettingDescription("sliceBased", "Register the sweep's frames directly instead of a compounded volume");
	setSettingDescription("weightingMode", "Weight volume, sum of: 1 segmentation, 2 landmarks, 4 custom (0 to 7; 0 none)");
	setSettingDescription("weightingCombinationMode", "0 multiplication, 1 weighted geometric mean, 2 weighted arithmetic mean");
	setSettingDescription("initializationMode", "0 none, 1 prediction maps, 2 DISA global");
	setSettingDescription("probeCompression", "Model the tissue's compression under the probe");
	setSettingDescription("optimizeGatingOffset", "Optimise the temporal offset between gated series");
	setSettingDescription("transformationMode", "Passes, sum of: 1 translation search, 2 local rigid, 4 local affine (0 to 7)");
	setSettingDescription("resultFilename", "Table the results are appended to (empty: none)");
	setSettingDescription("caseName", "Name of the case in the result table");
	setSettingRange("targetVolumeSpacing", fmt::format("greater than 0 and at most {:g}", kRegistrationMaxSpacing));
	setSettingRange("relativeSweepSpacingPercent", fmt::format("between {} and {}", kRegistrationMinRelativeSpacing, kRegistrationMaxRelativeSpacing));
	setSettingRange("weightingMode", fmt::format("between 0 and {}", kRegistrationMaxWeighting));
	setSettingRange("weightingCombinationMode", fmt::format("between 0 and {}", kRegistrationMaxCombination));
	setSettingRange("initializationMode", fmt::format("between 0 and {}", kRegistrationMaxInitialization));
	setSettingRange("transformationMode", fmt::format("between 0 and {}", kRegistrationMaxTransformation));

	configureDefaults();

	if (registrationProbeDeformation(m_volume))
		p_probeCompression.setValue(true);
	p_optimizeGatingOffset.setValue(ultrasound.components().get<GatingMetadata>() != nullptr);
	if (m_sweep && !probeCompression() && registrationStretchDeformation(m_sweep))
	{
		p_sliceBased.setValue(true);
		p_probeCompression.setValue(true);
	}
	// Connected last: the values found on the data attach and remove nothing.
	p_probeCompression.changed.connect(this, [this] { onProbeCompressionChanged(); });
}

UltrasoundRegistrationAlgorithm::~UltrasoundRegistrationAlgorithm()
{
	disconnectAll();
	detachProviders();
	m_globalInit.reset();
	// Links first: they listen to the data released below.
	m_usLink.reset();
	m_volumeLink.reset();
}

std::string UltrasoundRegistrationAlgorithm::inputsDescription()
{
	return "a tracked sweep (or an ultrasound volume) and a CT or MR volume, and optionally a third volume of "
	       "one image of 32-bit float values that is neither CT, MR, ultrasound nor a label map (a distance map, "
	       "such as the anatomy's surface distance that US.SweepGlobalInit hands out for a label map)";
}

bool UltrasoundRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() < 2 || data.size() > 3)
		return false;
	UltrasoundSweep* sweep = nullptr;
	for (Data* d : data)
		if (auto* s = dynamic_cast<UltrasoundSweep*>(d); s && d->kind() == Data::ImageSet && d->modality() == Data::Ultrasound)
		{
			sweep = s;
			break;
		}
	for (Data* d : data)
		if (d != sweep && !(dynamic_cast<SharedImageSet*>(d) && registrationIsVolumeKind(d)))
			return false;

	SharedImageSet* ultrasound = nullptr;
	if (!sweep)
	{
		ultrasound = data.getImage(Data::SingleVolume, Data::Ultrasound);
		if (!ultrasound)
			ultrasound = data.getImage(Data::VolumeSet, Data::Ultrasound);
		if (!ultrasound || !registrationImagesCompatible(*ultrasound))
			return false;
	}
	SharedImageSet* volume = nullptr;
	for (auto [kind, modality] : {std::pair{Data::SingleVolume, Data::CT}, std::pair{Data::SingleVolume, Data::MR},
	                              std::pair{Data::VolumeSet, Data::CT}, std::pair{Data::VolumeSet, Data::MR}})
		if (!volume)
			volume = data.getImage(kind, modality);
	if (!volume || !registrationImagesCompatible(*volume))
		return false;

	SharedImageSet* third = nullptr;
	for (Data* d : data)
	{
		auto* set = dynamic_cast<SharedImageSet*>(d);
		if (!set || !registrationIsVolumeKind(d) || set->size() != 1)
			continue;
		const int m = d->modality();
		if (m == Data::CT || m == Data::MR || m == Data::Ultrasound || m == Data::Label)
			continue;
		if (set->img(-1) && set->img(-1)->descriptor().pixelType() == Float)
			third = set;
	}
	if (data.size() != 2 + (third ? 1 : 0))
		return false;
	if (out)
		*out = new UltrasoundRegistrationAlgorithm(sweep ? static_cast<SharedImageSet&>(*sweep) : *ultrasound, *volume, third);
	return true;
}

void UltrasoundRegistrationAlgorithm::setLandmarkWeighting(double fwhm)
{
	if (fwhm > 0.0)
	{
		p_weightingMode.setValue(p_weightingMode | LandmarkWeighting);
		p_landmarkWeighting->landmarkFWHM.setValue(fwhm);
	}
	else if (p_weightingMode & LandmarkWeighting)
	{
		Log::log(Log::Warning, kRegistrationCategory, "Landmark weighting FWHM must be positive. Fall back to default weighting.");
		p_weightingMode.setValue(0);
	}
}

void UltrasoundRegistrationAlgorithm::setUseLandmarkWeighting(double fwhm)
{
	if (fwhm > 0.0)
	{
		setLandmarkWeighting(fwhm);
		return;
	}
	Log::log(Log::Warning, kRegistrationCategory, "Landmark weighting FWHM must be positive. Fall back to default weighting.");
	p_weightingMode.setValue(0);
}

void UltrasoundRegistrationAlgorithm::setUseSegmentationWeighting(const std::string& modelPath, double maxDistance, double strength)
{
	if (!(maxDistance > 0.0) || !(strength >= 0.0 && strength <= 1.0) || !std::isfinite(maxDistance))
	{
		Log::log(Log::Error, kRegistrationCategory, "Segmentation weighting maxDistance must be non-negative and strength must be in [0, 1]");
		return;
	}
	p_weightingMode.setValue(p_weightingMode | SegmentationWeighting);
	SegmentationWeightingConfig& s = p_segmentationWeighting.value();
	s.modelPath.setValue(modelPath);
	s.strength.setValue(strength);
	s.maxDistance.setValue(maxDistance);
}

void UltrasoundRegistrationAlgorithm::setCustomWeighting(CustomWeightingFunction function)
{
	p_weightingMode.setValue(p_weightingMode | CustomWeighting);
	m_customWeighting = std::move(function);
}

void UltrasoundRegistrationAlgorithm::clearSegmentationWeighting()
{
	p_weightingMode.setValue(p_weightingMode & ~SegmentationWeighting);
}

void UltrasoundRegistrationAlgorithm::clearLandmarkWeighting()
{
	p_weightingMode.setValue(p_weightingMode & ~LandmarkWeighting);
}

void UltrasoundRegistrationAlgorithm::clearCustomWeighting()
{
	p_weightingMode.setValue(p_weightingMode & ~CustomWeighting);
	m_customWeighting = nullptr;
}

void UltrasoundRegistrationAlgorithm::setGlobalInit(bool on)
{
	if (!on)
		p_initializationMode.setValue(NoInitialization);
	else if (p_initializationMode == NoInitialization)
		p_initializationMode.setValue(m_mode ? PredictionMaps : DisaGlobal);
}

void UltrasoundRegistrationAlgorithm::setExtendedSearch(double range, int count)
{
	m_extendedSearchRange = range;
	m_extendedSearchCount = count;
}

void UltrasoundRegistrationAlgorithm::setDotProductSimilarity(bool)
{
	Log::log(Log::Error, kRegistrationCategory,
	         "Dot product similarity has been deprecated and is no longer supported. Use 'UltrasoundDISARegistrationAlgorithm' or the DISA "
	         "initialization mode instead");
}

void UltrasoundRegistrationAlgorithm::setKeepZerosDuringDownsampling(bool keep)
{
	if (!keep)
		Log::log(Log::Warning, kRegistrationCategory, "setKeepZerosDuringDownsampling(false) is deprecated. Keep zeros is always true now.");
}

void UltrasoundRegistrationAlgorithm::setSetMask(bool on)
{
	if (on)
		Log::log(Log::Warning, "", "SetMask is deprecated and always assumed false now.");
}

ParametricDeformation* UltrasoundRegistrationAlgorithm::deformation() const
{
	if (auto* d = dynamic_cast<ParametricDeformation*>(m_volume.deformation(-1).get()))
		return d;
	return m_sweep ? dynamic_cast<ParametricDeformation*>(m_sweep->deformation(-1).get()) : nullptr;
}

bool UltrasoundRegistrationAlgorithm::inputSupportsGatingOffsetOptimization() const
{
	if (!m_ultrasound || m_volume.size() < 2 || m_ultrasound->size() < 2)
		return false;
	if (const auto* g = m_volume.components().get<GatingMetadata>())
		return g->hasPhase(m_volume.size());
	if (const auto* g = m_ultrasound->components().get<GatingMetadata>())
		return g->hasPhase(m_ultrasound->size());
	return false;
}

void UltrasoundRegistrationAlgorithm::onProbeCompressionChanged()
{
	const bool on = probeCompression();
	if (!sliceBased())
	{
		if (!on)
		{
			registrationSetDeformationEverywhere(m_volume, nullptr);
			return;
		}
		std::shared_ptr<GlProbeDeformation> probe = registrationProbeDeformation(m_volume);
		if (!probe)
		{
			probe = std::make_shared<GlProbeDeformation>();
			registrationSetDeformationEverywhere(m_volume, probe);
		}
		if (m_sweep)
			probe->setProbeParameters(m_sweep);
		else if (m_ultrasound)
			probe->setProbeParameters(m_ultrasound);
		return;
	}
	if (on && m_sweep)
	{
		if (!registrationStretchDeformation(m_sweep))
			GlSweepStretchDeformation::createAndApply(*m_sweep, kRegistrationStretchMargin, m_distanceVolume);
		return;
	}
	if (m_sweep && m_sweep->deformation(-1))
		GlSweepStretchDeformation::remove(*m_sweep);
}

void UltrasoundRegistrationAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	const double oldSpacing = p_targetVolumeSpacing;
	const int oldRelative = p_relativeSweepSpacingPercent, oldWeighting = p_weightingMode;
	const int oldCombination = p_weightingCombinationMode, oldInitialization = p_initializationMode;
	Algorithm::configure(p);
	// These values size grids and pick code paths: a spacing of 0 or below
	// would silently skip the reduction and register at full resolution, a
	// huge one register on a grid of one voxel, and an unknown mode would
	// run as if it were another. A refused value keeps the previous one.
	const auto refuseUnless = [&](bool ok, const char* key, const std::string& value, const char* reason, auto restore) {
		if (ok)
			return;
		SettingRefusals::refuse(kRegistrationCategory, key, value, reason, SettingRefusals::AnyData);
		restore();
	};
	const double spacing = p_targetVolumeSpacing;
	refuseUnless(spacing > 0.0 && spacing <= kRegistrationMaxSpacing, "targetVolumeSpacing", fmt::format("{}", spacing),
	             "it must be above 0 and at most 100 mm", [&] { p_targetVolumeSpacing.setValue(oldSpacing); });
	const int relative = p_relativeSweepSpacingPercent;
	refuseUnless(relative >= kRegistrationMinRelativeSpacing && relative <= kRegistrationMaxRelativeSpacing, "relativeSweepSpacingPercent",
	             std::to_string(relative), "it must be between 1 and 1000",
	             [&] { p_relativeSweepSpacingPercent.setValue(oldRelative); });
	const int weighting = p_weightingMode;
	refuseUnless(weighting >= 0 && weighting <= kRegistrationMaxWeighting, "weightingMode", std::to_string(weighting),
	             "it must be between 0 and 7 (1 segmentation, 2 landmarks, 4 custom)", [&] { p_weightingMode.setValue(oldWeighting); });
	const int combination = p_weightingCombinationMode;
	refuseUnless(combination >= 0 && combination <= kRegistrationMaxCombination, "weightingCombinationMode", std::to_string(combination),
	             "it must be 0 (multiplication), 1 (weighted geometric mean) or 2 (weighted arithmetic mean)",
	             [&] { p_weightingCombinationMode.setValue(oldCombination); });
	const int initialization = p_initializationMode;
	refuseUnless(initialization >= 0 && initialization <= kRegistrationMaxInitialization, "initializationMode", std::to_string(initialization),
	             "it must be 0 (none), 1 (prediction maps) or 2 (DISA global)", [&] { p_initializationMode.setValue(oldInitialization); });

	// Older segmentation keys: a model path switches the weighting on. They
	// pass the same checks as the setter; what fails them leaves it off.
	std::string oldPath;
	if (p->param("usSegModelPath", oldPath) && !oldPath.empty())
	{
		const double strength = p->param<double>("usSegWeightStrength", 1.0);
		const double maxDistance = p->param<double>("usSegWeightMaxDist", 20.0);
		setUseSegmentationWeighting(oldPath, maxDistance, strength);
	}
	bool dotProduct = false;
	if (p->param("dotProductSimilarity", dotProduct) && dotProduct)
		setDotProductSimilarity(true);
	int transformation = 0;
	if (p->param("transformationMode", transformation))
	{
		if (transformation >= 0 && transformation <= kRegistrationMaxTransformation)
			m_mode = Flags<RegistrationMode>(transformation);
		else
			SettingRefusals::refuse(kRegistrationCategory, "transformationMode", std::to_string(transformation),
			                        "it must be between 0 and 7 (1 translation search, 2 local rigid, 4 local affine)", SettingRefusals::AnyData);
	}
	p->param("resultFilename", m_resultFilename);
	p->param("caseName", m_caseName);
	bool globalInitOn = false;
	if (p->param("globalInit", globalInitOn) && globalInitOn && p_initializationMode == NoInitialization)
		p_initializationMode.setValue(m_mode ? PredictionMaps : DisaGlobal);
	const Properties* registrationBlock = p->subProperties("Registration Algorithm");
	if (registrationBlock)
		m_registrationProperties = std::make_unique<Properties>(*registrationBlock);

	if (m_sweep)
	{
		if (const Properties* initBlock = p->subProperties("Sweep Init 3D"))
			replaceGlobalInitAlgorithm(*initBlock);
		if (const Properties* probeBlock = p->subProperties("ProbeCompressionModel"))
		{
			std::shared_ptr<GlProbeDeformation> probe = registrationProbeDeformation(m_volume);
			if (!probe)
				probe = std::make_shared<GlProbeDeformation>();
			std::vector<double> parameters;
			if (probeBlock->param("parameters", parameters) && !parameters.empty())
				probe->setParameters(parameters);
			probe->setProbeParameters(m_sweep);
			registrationSetDeformationEverywhere(m_volume, probe);
		}
		else if (const Properties* stretchBlock = p->subProperties("SweepStretchModel"))
		{
			if (!registrationStretchDeformation(m_sweep))
				GlSweepStretchDeformation::createAndApply(*m_sweep, kRegistrationStretchMargin, m_distanceVolume);
			std::vector<double> parameters;
			if (auto stretch = registrationStretchDeformation(m_sweep); stretch && stretchBlock->param("parameters", parameters) && !parameters.empty())
				stretch->setParameters(parameters);
		}
	}
	// Last: what the block's optimiser must fit depends on the passes and
	// the deformation read above.
	if (registrationBlock)
		checkRegistrationBlock(*registrationBlock);
}

bool UltrasoundRegistrationAlgorithm::blockOptimizerIsUsed() const
{
	const int mode = m_mode.value();
	return m_registrationProperties && m_registrationProperties->subProperties("Optimizer") && !sliceBased() &&
	       (mode == LocalRigid || mode == LocalAffine);
}

void UltrasoundRegistrationAlgorithm::checkRegistrationBlock(const Properties& block) const
{
	// Read now, on the caller's tree, by the same reader the pass uses, so
	// that a value the pass would refuse is refused while configuring, not
	// in the middle of a run.
	{
		SharedImageSet none1, none2;
		ImageRegistration reader(none1, none2);
		if (blockOptimizerIsUsed())
			reader.setOptimizer(buildRegistrationOptimizer(m_mode.value() == LocalAffine ? 2 : 1, 0));
		reader.configure(&block);
	}
	// The passes' similarity gives no gradient: a method that needs one
	// would fail the pass.
	int type = 0;
	if (const Properties* optimizer = block.subProperties("Optimizer");
	    blockOptimizerIsUsed() && optimizer && optimizer->param("type", type) && OptimizerNL::needsGradient(type))
		SettingRefusals::refuse(kRegistrationCategory, "type", optimizer->paramText("type").value_or(""),
		                        "the method needs the gradient of the similarity, which the registration does not compute; choose a "
		                        "derivative-free method such as 34 (BOBYQA) or 28 (Nelder-Mead)", SettingRefusals::AnyData);

	// Keys the passes overwrite or do not read: said, so that nobody takes a
	// run for one with them.
	const std::vector<std::string> accepted = AcceptedSettings::paths(ImageRegistration::acceptedSettings());
	std::vector<std::pair<std::string, std::string>> unused;    // path, why
	const int mode = m_mode.value();
	std::string whole;
	if (sliceBased())
		whole = "the slice-based passes (sliceBased) do not read this block";
	else if (mode == 0)
		whole = "no pass runs (transformationMode is 0)";
	for (const std::string& path : AcceptedSettings::paths(block))
	{
		if (std::find(accepted.begin(), accepted.end(), path) == accepted.end())
			continue;    // not a setting at all: the caller's check for unknown keys names it
		if (!registrationHasValue(block, path))
			continue;    // left empty: the pass's own, as printed
		if (!whole.empty())
			unused.emplace_back(path, whole);
		else if (path == "preprocessingOptions")
			unused.emplace_back(path, "every pass ignores ultrasound voxels of exactly 0 (option 16)");
		else if (path == "similarity/patchSize")
			unused.emplace_back(path, "the passes take the LC2 patch radius from advanced/lc2PatchRadius");
		else if (path == "similarity/useImg2Mask")
			unused.emplace_back(path, "the passes take it from advanced/considerVolumeMask");
		else if (path.starts_with("Optimizer/") && !blockOptimizerIsUsed())
			unused.emplace_back(path, fmt::format("with transformationMode {} each pass builds its own optimiser; the block's optimiser "
			                                      "is used only when transformationMode is 2 or 4 (a single local pass)",
			                                      mode));
	}
	// One line per reason, naming its keys.
	while (!unused.empty())
	{
		const std::string why = unused.front().second;
		std::vector<std::string> keys;
		for (auto it = unused.begin(); it != unused.end();)
			if (it->second == why)
			{
				keys.push_back(fmt::format("\"Registration Algorithm/{}\"", it->first));
				it = unused.erase(it);
			}
			else
				++it;
		SettingRefusals::notice(kRegistrationCategory, fmt::format("The setting{} {} {} not used: {}.", keys.size() == 1 ? "" : "s",
		                                                           fmt::join(keys, ", "), keys.size() == 1 ? "is" : "are", why));
	}
}

void UltrasoundRegistrationAlgorithm::addSettingsBeyondConfiguration(Properties& settings) const
{
	// Kept and read again when a pass makes its registration, so a mistyped
	// key in the block is found by comparing with this list rather than by
	// the reads. A configuration holding the block given keeps its values.
	// Every value is left empty, which reads as "the pass's own": a value
	// written here would be taken as given, and said to be unused wherever
	// the passes do not read it. The meanings say what each pass takes.
	Properties block = ImageRegistration::acceptedSettings();
	block.setName("Registration Algorithm");
	block.setParamAttribute("preprocessingOptions", "label", "Not used: every pass ignores ultrasound voxels of exactly 0");
	if (Properties* similarity = block.subProperties("similarity"))
	{
		similarity->setParamAttribute("mode", "label",
			"Similarity of the passes: 0 SAD, 1 SSD, 2 NCC, 3 LCC, 4 LC2, 5 NMI, 6 HIST; unless given, " +
				similarity->paramText("mode").value_or("") + " (LC2)");
		similarity->setParamAttribute("patchSize", "label", "Not used: the passes take advanced/lc2PatchRadius");
		similarity->setParamAttribute("useImg2Mask", "label", "Not used: the passes take advanced/considerVolumeMask");
	}
	if (Properties* optimizer = block.subProperties("Optimizer"))
	{
		// The values the local passes' own optimiser holds, which the block's
		// keys change one by one. The lists have one value per parameter,
		// and how many that is depends on the pass, the deformation and the
		// gating offset: one list written here would be of the wrong length
		// for the other pass, so they stay empty and their meaning says
		// what each pass takes.
		Properties rigid, affine;
		buildRegistrationOptimizer(1, 0)->configuration(&rigid);
		buildRegistrationOptimizer(2, 0)->configuration(&affine);
		for (const std::string& key : optimizer->paramKeys())
		{
			std::string prefix = "Optimiser of the pass, used when transformationMode is 2 or 4";
			for (const auto& [name, meaning] : optimizerSettingMeanings())
				if (name == key)
					prefix = meaning.substr(0, meaning.find(';')) + " (optimiser of the pass, used when transformationMode is 2 or 4)";
			const std::string inRigid = rigid.paramText(key).value_or(""), inAffine = affine.paramText(key).value_or("");
			if (registrationIsOptimizerList(key))
			{
				const std::string rigidUse = registrationDescribeList(key, inRigid), affineUse = registrationDescribeList(key, inAffine);
				optimizer->setParamText(key, "");
				optimizer->setParamAttribute(key, "label",
				                             prefix + "; unless given, the pass's own: " +
				                                 (rigidUse == affineUse ? rigidUse : "with transformationMode 2, " + rigidUse + "; with 4, " + affineUse));
				continue;
			}
			optimizer->setParamAttribute(key, "label",
				prefix + "; unless given, the pass's own: " + (inRigid == inAffine ? inRigid : "with transformationMode 2, " + inRigid + "; with 4, " + inAffine));
		}
	}
	registrationClearValues(block);
	if (Properties* given = settings.subProperties("Registration Algorithm"))
	{
		registrationTakeValues(block, *given);
		*given = block;
	}
	else
		settings.addSubProperties(block);
}

void UltrasoundRegistrationAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	Algorithm::configuration(p);
	// The default written is what a fresh algorithm holds (no pass), the
	// value --help gives: a settings file must not claim another.
	p->setParam("transformationMode", static_cast<int>(m_mode.value()), 0);
	p->setParam("resultFilename", m_resultFilename, std::string());
	p->setParam("caseName", m_caseName, std::string());
	// The block's settings as given, so that a configuration read back runs
	// as the one written; keys that are no setting stay behind.
	if (m_registrationProperties)
	{
		Properties block("Registration Algorithm");
		registrationCopyKnown(*m_registrationProperties, ImageRegistration::acceptedSettings(), block);
		if (!block.isEmpty())
			p->addSubProperties(block);
	}
	std::vector<double> parameters;
	if (auto probe = registrationProbeDeformation(m_volume))
	{
		probe->parameters(parameters);
		p->addSubProperties("ProbeCompressionModel")->setParam("parameters", parameters);
	}
	else if (auto stretch = registrationStretchDeformation(m_sweep))
	{
		stretch->parameters(parameters);
		p->addSubProperties("SweepStretchModel")->setParam("parameters", parameters);
	}
}


}    // namespace Talvoren::US
