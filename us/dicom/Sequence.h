#pragma once

#include "sdk/core/Log.h"
#include "sdk/dicom/ElementList.h"
#include "sdk/dicom/SequenceBase.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Talvoren::Dicom {

/// A sequence element whose items are read into objects of one item class
/// T (a `SequenceItem` declaring its own elements). Item i is the i-th
/// item of the sequence in the file; errors recorded by an item reach this
/// sequence's error handlers.
template <typename T>
class Sequence : public SequenceBase
{
public:
	Sequence(ElementList& list, const DcmTag& tag, Type type) : SequenceBase(list, tag, type) { loadItems(); }
	~Sequence() override { m_items.clear(); }

	/// Rereads the items from the parent item. A parent without the
	/// sequence gives no items and no message.
	void loadItems()
	{
		m_items.clear();
		DcmSequenceOfItems* items = sequence();
		if (!items)
			return;
		const unsigned long count = items->card();
		for (unsigned long i = 0; i < count; ++i)
		{
			DcmItem* item = items->getItem(i);
			if (!item)
			{
				Log::log(Log::Error, "", "Failed to retrieve item from sequence");
				continue;
			}
			auto typed = std::make_unique<T>(*item);
			typed->registerErrorHandler([this](const Error& e) { registerError(e); });
			m_items.push_back(std::move(typed));
		}
	}

	/// False without items, or when an element of an item exists and holds
	/// a value it cannot read.
	bool isValid() const override
	{
		if (m_items.empty())
			return false;
		for (const auto& item : m_items)
			for (const ElementBase* element : item->elements())
				if (element->exists() && !element->isValid())
					return false;
		return true;
	}

	/// Records, item by item and element by element, a missing mandatory
	/// element (unless `ignoreMissing`) and an element holding a value it
	/// cannot read, naming this sequence.
	void checkErrors(bool ignoreMissing) override
	{
		const std::string where = " in sequence " + tag().name();
		for (const auto& item : m_items)
			for (const ElementBase* element : item->elements())
			{
				const bool exists = element->exists();
				if (!ignoreMissing && element->isMandatory() && !exists)
					registerError(Error(Error::Missing, Error::Severe, element->missingMessage() + where, element->tag()));
				if (exists && !element->isValid())
					registerError(Error(Error::Invalid, Error::Severe, element->invalidMessage() + where, element->tag()));
			}
	}

	int size() const { return static_cast<int>(m_items.size()); }
	/// Item i; out of range throws std::out_of_range.
	T& item(int i) const
	{
		if (i < 0 || i >= size())
			throw std::out_of_range("Sequence item " + std::to_string(i) + " of " + std::to_string(size()) + " requested.");
		return *m_items[static_cast<size_t>(i)];
	}
	T& operator[](int i) const { return item(i); }

private:
	std::vector<std::unique_ptr<T>> m_items;
};

}    // namespace Talvoren::Dicom
