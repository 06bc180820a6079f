#pragma once

#include "sdk/dicom/ElementBase.h"
#include "sdk/dicom/ErrorRecorder.h"

class DcmSequenceOfItems;

namespace Talvoren::Dicom {

/// A sequence element of a module or item: an element bound to its parent
/// item and tag that records the errors of its items. The typed sequences
/// built on it read the items into objects of their own.
class SequenceBase : public ElementBase, public ErrorRecorder
{
public:
	SequenceBase(ElementList& parent, const DcmTag& tag, Type type);
	~SequenceBase() override;

	/// Reports the items' problems to this sequence's recorder.
	void checkErrors(bool ignoreMissing) override = 0;
	/// The number of items.
	std::string valueString() const override;

protected:
	/// The sequence in the parent item itself (no search into sub-items,
	/// no copy), or null.
	DcmSequenceOfItems* sequence() const;
};

}    // namespace Talvoren::Dicom
