#pragma once

#include "sdk/dicom/ElementBase.h"
#include "sdk/lib/Data.h"

#include <string>
#include <vector>

class DcmPixelData;

namespace Talvoren::Dicom {

/// An element read as a value of type T: `std::string`, `int`, `double`,
/// `std::vector<int>`, `std::vector<double>`, `DcmPixelData*` or
/// `Data::Modality`.
///
/// Reading never bends a value into the type: a number that does not fit
/// (an unsigned 32-bit value above the largest int, a fraction asked as an
/// int) or text that is not a number makes the element invalid, and `value`
/// gives the fallback. Numbers stored as text are parsed the same way in
/// every locale. Text drops DICOM's trailing padding (spaces, NUL). A
/// scalar reads the first of several values.
template <typename T>
class Element : public ElementBase
{
public:
	Element(ElementList& list, const DcmTag& tag, Type type = Optional, bool searchIntoSubItems = false)
		: ElementBase(list, tag, type, searchIntoSubItems)
	{
	}
	Element(DcmItem* item, const DcmTag& tag, Type type = Optional, bool searchIntoSubItems = false)
		: ElementBase(item, tag, type, searchIntoSubItems)
	{
	}

	/// The value, or T's empty value (0, "", {}, null) when it is not valid.
	T value() const { return value(T{}); }
	T value(const T& fallback) const
	{
		T v{};
		return read(v) ? v : fallback;
	}
	bool isValid() const override
	{
		T v{};
		return read(v);
	}

private:
	bool read(T& out) const;
};

template <>
bool Element<std::string>::read(std::string& out) const;
template <>
bool Element<int>::read(int& out) const;
template <>
bool Element<double>::read(double& out) const;
template <>
bool Element<std::vector<int>>::read(std::vector<int>& out) const;
template <>
bool Element<std::vector<double>>::read(std::vector<double>& out) const;
template <>
bool Element<DcmPixelData*>::read(DcmPixelData*& out) const;
template <>
bool Element<Data::Modality>::read(Data::Modality& out) const;

extern template class Element<std::string>;
extern template class Element<int>;
extern template class Element<double>;
extern template class Element<std::vector<int>>;
extern template class Element<std::vector<double>>;
extern template class Element<DcmPixelData*>;
extern template class Element<Data::Modality>;

/// The modality of a DICOM Modality text (table in docs/conventions.md);
/// `AnyModality` for texts it does not know.
Data::Modality modalityFromText(const std::string& text);

}    // namespace Talvoren::Dicom
