/*
 * Looks a tag up in a DCMTK item and words the messages for a missing or invalid value. An element
 * built on a list takes its item from there and registers itself, and its destructor removes it
 * again, so the list must outlive its elements. Lookups go through find, which searches anew on
 * each call.
 */
#include "sdk/dicom/ElementBase.h"

#include "sdk/dicom/ElementList.h"

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace Talvoren::Dicom {

ElementBase::ElementBase(ElementList& list, const DcmTag& tag, Type type, bool searchIntoSubItems)
	: m_list(&list), m_item(list.item()), m_tag(tag), m_type(type), m_searchIntoSubItems(searchIntoSubItems)
{
	// The derived part does not exist yet, so the list must not call isValid from addElement.
	list.addElement(this);
}

ElementBase::ElementBase(DcmItem* item, const DcmTag& tag, Type type, bool searchIntoSubItems)
	: m_item(item), m_tag(tag), m_type(type), m_searchIntoSubItems(searchIntoSubItems)
{
}

ElementBase::~ElementBase()
{
	if (m_list)
		m_list->removeElement(this);
}

bool ElementBase::isMandatory() const
{
	// The condition can only relax a Mandatory element; an Optional one stays optional whatever it
	// says.
	return m_type == Mandatory && (!m_condition || m_condition());
}

bool ElementBase::exists() const
{
	return find() != nullptr;
}

DcmElement* ElementBase::find() const
{
	// A null item counts as holding no elements.
	if (!m_item)
		return nullptr;
	DcmElement* element = nullptr;
	if (m_item->findAndGetElement(m_tag, element, m_searchIntoSubItems ? OFTrue : OFFalse).bad())
		return nullptr;
	return element;
}

std::string ElementBase::valueString() const
{
	DcmElement* element = find();
	if (!element)
		return {};
	std::string text;
	// DCMTK would give the bytes of these VRs as hexadecimal text, so they are taken as characters
	// directly.
	if (element->getVR() == EVR_UN || element->getVR() == EVR_OB)
	{
		Uint8* bytes = nullptr;
		if (element->getUint8Array(bytes).good() && bytes)
			text.assign(reinterpret_cast<const char*>(bytes), element->getLength());
	}
	else
	{
		OFString value;
		if (element->getOFStringArray(value, OFFalse).good())
			text = value.c_str();
	}
	while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
		text.pop_back();
	return text;
}

std::string ElementBase::missingMessage() const
{
	const TagProxy t = tag();
	return "Missing mandatory element: " + t.text() + " " + t.name();
}

std::string ElementBase::invalidMessage() const
{
	const TagProxy t = tag();
	return "Element has invalid value: " + t.text() + " " + t.name() + " (" + valueString() + ")";
}

}    // namespace Talvoren::Dicom
