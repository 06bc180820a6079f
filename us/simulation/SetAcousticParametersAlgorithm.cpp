#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

namespace Talvoren::US {

SetAcousticParametersAlgorithm::SetAcousticParametersAlgorithm(SharedImageSet& labelMap) : m_labelMap(labelMap)
{
	// Components are found by their exact class (DataComponentList::get).
	const auto* labels = m_labelMap.components().get<LabelDataComponent>();
	connectionToImageDC();
	if (labels)
		m_copy.updateLabels(*labels);
	else
		Log::log(Log::Error, "", "Error creating SetAcousticParametersAlgorithm: sharedImageSet doe not contain LabelDataComponent.");
}

SetAcousticParametersAlgorithm::~SetAcousticParametersAlgorithm()
{
	if (m_subscription)
		m_subscription->disconnect();
}

bool SetAcousticParametersAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	const auto images = data.getImages();
	if (images.size() != static_cast<size_t>(data.size()) || images.size() != 1)
		return false;
	SharedImageSet* set = images.front();
	if (set->modality() != Data::Label || !set->components().get<LabelDataComponent>())
		return false;
	if (out)
		*out = new SetAcousticParametersAlgorithm(*set);
	return true;
}

void SetAcousticParametersAlgorithm::connectionToImageDC()
{
	auto* component = m_labelMap.components().get<AcousticParametersDataComponent>();
	if (m_subscription)
		m_subscription->disconnect();
	m_subscription.reset();
	if (!component)
		return;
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
