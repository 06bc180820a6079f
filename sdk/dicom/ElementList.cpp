/*
 * Holds pointers to elements it does not own and checks them in the order they were added.
 * Problems go to registerError, which stores them and calls the handlers, so a sequence's errors
 * travel up through each enclosing list.
 */
#include "sdk/dicom/ElementList.h"

#include "sdk/dicom/ElementBase.h"
#include "sdk/dicom/SequenceBase.h"

#include <algorithm>

namespace Talvoren::Dicom {

ElementList::~ElementList() = default;

void ElementList::addElement(ElementBase* element)
{
	if (element && std::find(m_elements.begin(), m_elements.end(), element) == m_elements.end())
		m_elements.push_back(element);
}

void ElementList::removeElement(ElementBase* element)
{
	std::erase(m_elements, element);
}

void ElementList::checkErrors(bool ignoreMissing)
{
	for (ElementBase* element : m_elements)
	{
		const bool exists = element->exists();
		if (!exists)
		{
			if (!ignoreMissing && element->isMandatory())
				registerError(Error(Error::Missing, Error::Severe, element->missingMessage(), element->tag()));
			continue;
		}
		if (auto* sequence = dynamic_cast<SequenceBase*>(element))
		{
			// The handler lives only for this one check; left registered, it would forward the
			// sequence's errors twice on the next.
			const int handle = sequence->registerErrorHandler([this](const Error& e) { registerError(e); });
			sequence->checkErrors(ignoreMissing);
			sequence->unregisterErrorHandler(handle);
			continue;
		}
		if (!element->isValid())
			registerError(Error(Error::Invalid, Error::Severe, element->invalidMessage(), element->tag()));
	}
}

}    // namespace Talvoren::Dicom
