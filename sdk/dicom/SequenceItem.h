#pragma once

#include "sdk/dicom/ElementList.h"

class DcmItem;

namespace Talvoren::Dicom {

/// One item of a sequence; classes derived from it declare the item's
/// elements as members built on it.
class SequenceItem : public ElementList
{
public:
	explicit SequenceItem(DcmItem& item) : ElementList(&item), m_dataset(item) {}
	~SequenceItem() override = default;

	DcmItem& dataset() const { return m_dataset; }

private:
	DcmItem& m_dataset;
};

}    // namespace Talvoren::Dicom
