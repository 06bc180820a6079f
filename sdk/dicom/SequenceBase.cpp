/*
 * Looks the bound sequence up in the parent item again on each call, so the count shown follows
 * later changes to the data set.
 */
#include "sdk/dicom/SequenceBase.h"

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace Talvoren::Dicom {

SequenceBase::SequenceBase(ElementList& parent, const DcmTag& tag, Type type) : ElementBase(parent, tag, type, false) {}

SequenceBase::~SequenceBase() = default;

std::string SequenceBase::valueString() const
{
	DcmSequenceOfItems* s = sequence();
	return s ? std::to_string(s->card()) + " items" : std::string();
}

DcmSequenceOfItems* SequenceBase::sequence() const
{
	if (!item())
		return nullptr;
	DcmSequenceOfItems* s = nullptr;
	// A missing sequence gives an empty text in valueString, whereas one without items gives "0
	// items".
	if (item()->findAndGetSequence(dcmTag(), s, OFFalse, OFFalse).bad())
		return nullptr;
	return s;
}

}    // namespace Talvoren::Dicom
