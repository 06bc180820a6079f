#pragma once

#include "sdk/lib/DataList.h"

#include <memory>
#include <vector>

namespace Talvoren {

class SharedImageSet;

/// A data list that owns its items: what an algorithm hands over in
/// `takeOutput`. The caller takes items out with the `extract` functions;
/// whatever stays is destroyed with the list.
class OwningDataList : public DataList
{
public:
	OwningDataList() = default;
	~OwningDataList() override;
	OwningDataList(OwningDataList&& other) noexcept;
	OwningDataList& operator=(OwningDataList&& other) noexcept;
	OwningDataList(const OwningDataList&) = delete;
	OwningDataList& operator=(const OwningDataList&) = delete;

	/// Takes over an item (null is ignored).
	void add(std::unique_ptr<Data> item);

	/// Takes item i out of the list; null out of range.
	std::unique_ptr<Data> extract(int i);
	/// Takes out the first item of dynamic type T (or derived); null if none.
	template <typename T>
	std::unique_ptr<T> extractFirst()
	{
		for (int i = 0; i < size(); ++i)
			if (dynamic_cast<T*>(m_items[static_cast<size_t>(i)]))
				return std::unique_ptr<T>(static_cast<T*>(extract(i).release()));
		return nullptr;
	}
	/// Takes out the first image set of the kind and modality (0: any).
	std::unique_ptr<SharedImageSet> extractFirstImage(int kind = Data::AnyKind, int modality = Data::AnyModality);
	/// Takes out every image set of the kind and modality, in list order.
	std::vector<std::unique_ptr<SharedImageSet>> extractAllImages(int kind = Data::AnyKind, int modality = Data::AnyModality);
	/// Takes out everything, in list order.
	std::vector<std::unique_ptr<Data>> extractAll();

	/// Destroys every item.
	void clear();

private:
	std::vector<std::unique_ptr<Data>> m_owned;
};

}    // namespace Talvoren
