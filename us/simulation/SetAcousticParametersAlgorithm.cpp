/*
 * Holds a working copy of a label map's acoustic parameters that is filled on construction,
 * changed by callers or `configure`, and committed by `compute`. A subscription to the map's
 * component refreshes the copy on each change signal, and this replaces edits not yet committed.
 * Without such a component there is no subscription until `compute` adds one and connects to it.
 */
#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <utility>

namespace Talvoren::US {

SetAcousticParametersAlgorithm::SetAcousticParametersAlgorithm(SharedImageSet& labelMap) : m_labelMap(labelMap)
{
	// Components are found by their exact class (DataComponentList::get).
	const auto* labels = m_labelMap.components().get<LabelDataComponent>();
	// Must come before `updateLabels` below: it overwrites the whole copy with the map's
	// component, so labels merged earlier would be lost.
	connectionToImageDC();
	// One block per label of the map, named by its pixel value: a map made
	// for help has none, so the blocks are described by their pattern.
	setSettingDescription("Label_*/ultrasoundMedium",
		"one block per label of the map (Label_3: pixel value 3); the medium the simulation gives the label, a whole number "
		"(1 background ... 17 air, 0 undefined)");
	setSettingRange("Label_*/ultrasoundMedium", fmt::format("between 0 and {}", int(lastMedium)));
	for (const auto& [key, meaning] : {std::pair{"SoundSpeed_m_s", "the label's speed of sound, m/s, a number"},
	         std::pair{"AcousticImpedance_g_cm2s", "the label's acoustic impedance, g/(cm2 s), a number"},
	         std::pair{"AttenuationCoeff_dB_MHzcm", "the label's attenuation, dB/(MHz cm), a number"}})
	{
		setSettingDescription(std::string("Label_*/") + key, meaning);
		setSettingRange(std::string("Label_*/") + key, "at least 0");
	}
	if (labels)
		m_copy.updateLabels(*labels);
	else
		Log::log(Log::Error, "", "Error creating SetAcousticParametersAlgorithm: sharedImageSet doe not contain LabelDataComponent.");
}

SetAcousticParametersAlgorithm::~SetAcousticParametersAlgorithm()
{
	// The callback captures `this`, so the connection has to end before the members it writes to
	// are gone.
	if (m_subscription)
		m_subscription->disconnect();
}

bool SetAcousticParametersAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	const auto images = data.getImages();
	// Comparing the two sizes also turns down a list that holds one image plus data of another
	// kind.
	if (images.size() != static_cast<size_t>(data.size()) || images.size() != 1)
		return false;
	SharedImageSet* set = images.front();
	if (set->modality() != Data::Label || !set->components().get<LabelDataComponent>())
		return false;
	// A null `out` makes this a pure compatibility test; otherwise the caller receives a newly
	// allocated algorithm.
	if (out)
		*out = new SetAcousticParametersAlgorithm(*set);
	return true;
}

void SetAcousticParametersAlgorithm::connectionToImageDC()
{
	auto* component = m_labelMap.components().get<AcousticParametersDataComponent>();
	if (m_subscription)
		m_subscription->disconnect();
	// Cleared before the early return, so a map without the component leaves no stale
	// subscription.
	m_subscription.reset();
	if (!component)
		return;
	// The component is looked up again on each signal instead of capturing the pointer found
	// above.
	m_subscription = component->parameterChanged.connect([this](ParameterBase*) {
		if (auto* current = m_labelMap.components().get<AcousticParametersDataComponent>())
			m_copy = *current;
	});
	m_copy = *component;
}

void SetAcousticParametersAlgorithm::compute()
{
	auto* component = m_labelMap.components().get<AcousticParametersDataComponent>();
	if (!component)
		component = m_labelMap.components().add(std::make_unique<AcousticParametersDataComponent>());
	*component = m_copy;
	// A component added just now has no subscription yet, so later changes to it would not reach
	// the copy.
	connectionToImageDC();
	setStatus(0);
	outputChanged.emitSignal();
}

void SetAcousticParametersAlgorithm::configure(const Properties* p)
{
	m_copy.configureEntries(p);
}

void SetAcousticParametersAlgorithm::configuration(Properties* p) const
{
	m_copy.configuration(p);
}

}    // namespace Talvoren::US
