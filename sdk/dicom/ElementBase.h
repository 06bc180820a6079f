#pragma once

#include "sdk/dicom/TagProxy.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <functional>
#include <string>

class DcmElement;
class DcmItem;

namespace Talvoren::Dicom {

class ElementList;

/// One element of a data set as a module or item declares it: its tag,
/// whether the data set must hold it, and the item it is looked up in.
///
/// An element built on an `ElementList` joins the list's `elements` for as
/// long as it lives; one built on a DCMTK item stands alone. The element
/// reads the item each time it is asked, so it always sees the item's
/// current value. Virtual operations in this order: the destructor, `tag`,
/// `isMandatory`, `exists`, `isValid`, `checkErrors`, `valueString`.
class ElementBase
{
public:
	enum Type : int
	{
		Optional = 0,
		Mandatory = 1
	};

	/// `searchIntoSubItems` looks the tag up in the items of sequences too
	/// (the first match wins); otherwise only directly in the item.
	ElementBase(ElementList& list, const DcmTag& tag, Type type, bool searchIntoSubItems);
	ElementBase(DcmItem* item, const DcmTag& tag, Type type, bool searchIntoSubItems);
	ElementBase(const ElementBase&) = delete;
	ElementBase& operator=(const ElementBase&) = delete;
	virtual ~ElementBase();

	virtual TagProxy tag() const { return TagProxy(m_tag); }
	/// Mandatory by type, and by the condition when one is set.
	virtual bool isMandatory() const;
	/// Whether the item holds the element (possibly empty).
	virtual bool exists() const;
	/// Whether the element exists and its value reads as the element's type.
	virtual bool isValid() const = 0;
	/// Elements that hold other elements (sequences) report their contents'
	/// errors to their own recorder; a plain element has nothing to report.
	virtual void checkErrors(bool ignoreMissing) {}
	/// The stored value as text, trailing padding removed; empty when absent.
	virtual std::string valueString() const;

	/// Makes a mandatory element mandatory only while the condition holds
	/// (an element needed only in some data sets).
	void setCondition(std::function<bool()> condition) { m_condition = std::move(condition); }

	DcmItem* item() const { return m_item; }
	const DcmTag& dcmTag() const { return m_tag; }
	Type type() const { return m_type; }

	/// "Missing mandatory element: (0018,6012) RegionSpatialFormat"
	std::string missingMessage() const;
	/// "Element has invalid value: (0018,6012) RegionSpatialFormat (abc)"
	std::string invalidMessage() const;

protected:
	/// The DCMTK element in the item, or null.
	DcmElement* find() const;

private:
	ElementList* m_list = nullptr;
	DcmItem* m_item = nullptr;
	DcmTag m_tag;
	Type m_type = Optional;
	bool m_searchIntoSubItems = false;
	std::function<bool()> m_condition;
};

}    // namespace Talvoren::Dicom
