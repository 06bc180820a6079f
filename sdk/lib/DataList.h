#pragma once

#include "sdk/lib/Data.h"

#include <vector>

namespace Talvoren {

class SharedImageSet;
class TrackingSequence;

/// An ordered list of data objects that it does not own: the selection an
/// algorithm is offered, or the inputs it is given.
///
/// Lookups by kind and modality take 0 for "any"; other values must match
/// the item's `kind()` and `modality()` exactly.
class DataList
{
public:
	DataList() = default;
	DataList(std::initializer_list<Data*> items);
	explicit DataList(std::vector<Data*> items);
	virtual ~DataList() = default;
	DataList(const DataList&) = default;
	DataList& operator=(const DataList&) = default;

	int size() const { return static_cast<int>(m_items.size()); }
	bool empty() const { return m_items.empty(); }
	/// Item i, or null out of range.
	Data* operator[](int i) const { return i >= 0 && i < size() ? m_items[static_cast<size_t>(i)] : nullptr; }
	Data* at(int i) const { return (*this)[i]; }
	const std::vector<Data*>& items() const { return m_items; }
	auto begin() const { return m_items.begin(); }
	auto end() const { return m_items.end(); }

	/// Appends an item (null is ignored).
	void add(Data* item);

	/// The first image set of the kind and modality, or null.
	SharedImageSet* getImage(int kind = Data::AnyKind, int modality = Data::AnyModality) const;
	/// Every image set of the kind and modality, in list order.
	std::vector<SharedImageSet*> getImages(int kind = Data::AnyKind, int modality = Data::AnyModality) const;
	/// Every tracking sequence, in list order.
	std::vector<TrackingSequence*> getTrackingSequences() const;

	/// Every item whose dynamic type is T or derived from it (and whose kind
	/// is `kind` unless that is 0), in list order.
	template <typename T>
	std::vector<T*> getAll(int kind = Data::AnyKind) const
	{
		std::vector<T*> result;
		for (Data* d : m_items)
		{
			if (kind != Data::AnyKind && d->kind() != kind)
				continue;
			if (T* t = dynamic_cast<T*>(d))
				result.push_back(t);
		}
		return result;
	}

	/// Whether an item matches a kind and a modality (0 for any).
	static bool matches(const Data& d, int kind, int modality);

protected:
	std::vector<Data*> m_items;
};

}    // namespace Talvoren
