/*
 * Implements two lists of data pointers: DataList, which only refers to its items, and
 * OwningDataList, which also owns them. The owning list keeps raw pointers in m_items, where the
 * inherited lookups read them, and the owners in m_owned at the same indices. Its methods change
 * both vectors together, so index i names the same object in each. Extraction hands ownership to
 * the caller and closes the gap.
 */
#include "sdk/lib/DataList.h"

#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

namespace Talvoren {

DataList::DataList(std::initializer_list<Data*> items)
{
	for (Data* d : items)
		add(d);
}

DataList::DataList(std::vector<Data*> items)
{
	for (Data* d : items)
		add(d);
}

void DataList::add(Data* item)
{
	if (item)
		m_items.push_back(item);
}

bool DataList::matches(const Data& d, int kind, int modality)
{
	return (kind == Data::AnyKind || d.kind() == kind) && (modality == Data::AnyModality || d.modality() == modality);
}

SharedImageSet* DataList::getImage(int kind, int modality) const
{
	// The cast gives null for items of another type, so matches is asked about image sets only.
	for (Data* d : m_items)
		if (auto* set = dynamic_cast<SharedImageSet*>(d); set && matches(*set, kind, modality))
			return set;
	return nullptr;
}

std::vector<SharedImageSet*> DataList::getImages(int kind, int modality) const
{
	std::vector<SharedImageSet*> result;
	for (Data* d : m_items)
		if (auto* set = dynamic_cast<SharedImageSet*>(d); set && matches(*set, kind, modality))
			result.push_back(set);
	return result;
}

std::vector<TrackingSequence*> DataList::getTrackingSequences() const
{
	std::vector<TrackingSequence*> result;
	for (Data* d : m_items)
		if (auto* t = dynamic_cast<TrackingSequence*>(d))
			result.push_back(t);
	return result;
}

OwningDataList::~OwningDataList() { clear(); }

OwningDataList::OwningDataList(OwningDataList&& other) noexcept : DataList(std::move(other)), m_owned(std::move(other.m_owned))
{
	// DataList declares its copy operations and so has no implicit move: the base was copied, and
	// without this clear the source would still list items it no longer owns.
	other.m_items.clear();
	other.m_owned.clear();
}

OwningDataList& OwningDataList::operator=(OwningDataList&& other) noexcept
{
	if (&other == this)
		return *this;
	// Destroys the items held so far in clear's reverse order; the self-check above keeps this
	// from emptying the source.
	clear();
	m_items = std::move(other.m_items);
	m_owned = std::move(other.m_owned);
	other.m_items.clear();
	other.m_owned.clear();
	return *this;
}

void OwningDataList::add(std::unique_ptr<Data> item)
{
	if (!item)
		return;
	// The raw pointer must be taken first, because the move below empties item.
	m_items.push_back(item.get());
	m_owned.push_back(std::move(item));
}

std::unique_ptr<Data> OwningDataList::extract(int i)
{
	if (i < 0 || i >= size())
		return nullptr;
	std::unique_ptr<Data> result = std::move(m_owned[static_cast<size_t>(i)]);
	m_owned.erase(m_owned.begin() + i);
	m_items.erase(m_items.begin() + i);
	return result;
}

std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(int kind, int modality)
{
	for (int i = 0; i < size(); ++i)
	{
		auto* set = dynamic_cast<SharedImageSet*>(m_items[static_cast<size_t>(i)]);
		if (set && matches(*set, kind, modality))
			return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(extract(i).release()));
	}
	return nullptr;
}

std::vector<std::unique_ptr<SharedImageSet>> OwningDataList::extractAllImages(int kind, int modality)
{
	std::vector<std::unique_ptr<SharedImageSet>> result;
	for (int i = 0; i < size();)
	{
		// After a match i stays put, since extraction shifts the next item into its place: with
		// images at 0 and 1, both are taken at i = 0.
		auto* set = dynamic_cast<SharedImageSet*>(m_items[static_cast<size_t>(i)]);
		if (set && matches(*set, kind, modality))
			result.emplace_back(static_cast<SharedImageSet*>(extract(i).release()));
		else
			++i;
	}
	return result;
}

std::vector<std::unique_ptr<Data>> OwningDataList::extractAll()
{
	std::vector<std::unique_ptr<Data>> result = std::move(m_owned);
	m_owned.clear();
	m_items.clear();
	return result;
}

void OwningDataList::clear()
{
	m_items.clear();
	// Destroy in reverse order, as members would be.
	while (!m_owned.empty())
		m_owned.pop_back();
}

}    // namespace Talvoren
