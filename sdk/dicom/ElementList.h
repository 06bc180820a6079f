#pragma once

#include "sdk/dicom/ErrorRecorder.h"

#include <vector>

class DcmItem;

namespace Talvoren::Dicom {

class ElementBase;

/// The elements that a module or sequence item declares on one DCMTK item,
/// in the order they were declared, and the check of them all.
class ElementList : public ErrorRecorder
{
public:
	explicit ElementList(DcmItem* item) : m_item(item) {}
	ElementList(const ElementList&) = delete;
	ElementList& operator=(const ElementList&) = delete;
	~ElementList() override;

	/// The item the elements are read from (null for an empty list).
	DcmItem* item() const { return m_item; }
	const std::vector<ElementBase*>& elements() const { return m_elements; }

	/// Elements built on the list join and leave it themselves.
	void addElement(ElementBase* element);
	void removeElement(ElementBase* element);

	/// Records a missing mandatory element (unless `ignoreMissing`) and an
	/// element holding a value it cannot read, in declaration order; the
	/// errors of sequences' items come in at the sequence's place.
	virtual void checkErrors(bool ignoreMissing = false);

private:
	DcmItem* m_item = nullptr;
	std::vector<ElementBase*> m_elements;
};

}    // namespace Talvoren::Dicom
