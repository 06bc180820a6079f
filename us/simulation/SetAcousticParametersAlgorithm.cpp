#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <typeinfo>

namespace Talvoren::US {

namespace {

// Only the exact class counts: a derived component has other semantics.
template <typename T>
T* exactComponent(const SharedImageSet& set)
{
	const DataComponentList& list = set.components();
	for (size_t i = 0; i < list.size(); ++i)
	{
		DataComponentBase* component = list.at(i);
		if (component && typeid(*component) == typeid(T))
			return static_cast<T*>(component);
	}
	return nullptr;
}

}    // namespace

SetAcousticParametersAlgorithm::SetAcousticParametersAlgorithm(SharedImageSet& labelMap) : m_labelMap(labelMap)
{
	const auto* labels = exactComponent<LabelDataComponent>(m_labelMap);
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
	if (set->modality() != Data::Label || !exactComponent<LabelDataComponent>(*set))
		return false;
	if (out)
		*out = new SetAcousticParametersAlgorithm(*set);
	return true;
}

void SetAcousticParametersAlgorithm::connectionToImageDC()
{
	auto* component = exactComponent<AcousticParametersDataComponent>(m_labelMap);
	if (m_subscription)
		m_subscription->disconnect();
	m_subscription.reset();
	if (!component)
		return;
	m_subscription = component->parameterChanged.connect([this](ParameterBase*) {
		if (auto* current = exactComponent<AcousticParametersDataComponent>(m_labelMap))
			m_copy = *current;
	});
	m_copy = *component;
}

void SetAcousticParametersAlgorithm::compute()
{
	auto* component = exactComponent<AcousticParametersDataComponent>(m_labelMap);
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
