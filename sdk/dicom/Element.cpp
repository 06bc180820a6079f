#include "sdk/dicom/Element.h"

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace Talvoren::Dicom {

namespace {

/// One stored number: exact integers stay integers, so that a 64-bit value
/// is never rounded through a double before its range is checked.
struct Number
{
	// When set, i holds the exact value and d its nearest double; otherwise only d counts.
	bool integral = false;
	long long i = 0;
	double d = 0.0;
};

std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && (text.front() == ' ' || text.front() == '\0'))
		text.remove_prefix(1);
	while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
		text.remove_suffix(1);
	return text;
}

std::optional<Number> parseNumber(std::string_view text)
{
	text = trimmed(text);
	// from_chars accepts no leading plus sign, though DICOM number texts may carry one.
	if (!text.empty() && text.front() == '+')
		text.remove_prefix(1);
	if (text.empty())
		return std::nullopt;
	const char* begin = text.data();
	const char* end = text.data() + text.size();
	Number n;
	// The whole text must be consumed: "12" is integral, while "1e3" stops at the e and is read
	// below as the double 1000. A whole number beyond 64 bits also falls through to the double.
	if (auto [p, ec] = std::from_chars(begin, end, n.i); ec == std::errc() && p == end)
	{
		n.integral = true;
		n.d = static_cast<double>(n.i);
		return n;
	}
	// isfinite rejects "inf" and "nan", which from_chars accepts.
	if (auto [p, ec] = std::from_chars(begin, end, n.d, std::chars_format::general); ec == std::errc() && p == end && std::isfinite(n.d))
		return n;
	return std::nullopt;
}

// UN counts as text here, so numbers parses its raw bytes as written digits.
bool isTextVr(DcmEVR vr)
{
	switch (vr)
	{
		case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS: case EVR_LO:
		case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UC: case EVR_UI: case EVR_UR:
		case EVR_UT: case EVR_UN: return true;
		default: return false;
	}
}

/// The element's text: its whole value for text VRs (values separated by
/// backslashes), the raw bytes of an element whose VR is unknown.
std::optional<std::string> rawText(DcmElement& element)
{
	if (element.getVR() == EVR_UN)
	{
		Uint8* bytes = nullptr;
		// An empty element is valid empty text, not a failure.
		if (element.getLength() == 0)
			return std::string();
		if (element.getUint8Array(bytes).bad() || !bytes)
			return std::nullopt;
		return std::string(reinterpret_cast<const char*>(bytes), element.getLength());
	}
	OFString value;
	if (element.getOFStringArray(value, OFFalse).bad())
		return std::nullopt;
	return std::string(value.c_str(), value.length());
}

/// The element's numbers (only the first when `firstOnly`); nothing when
/// any of them cannot be read.
std::optional<std::vector<Number>> numbers(DcmElement& element, bool firstOnly)
{
	std::vector<Number> out;
	const DcmEVR vr = element.getVR();
	if (isTextVr(vr))
	{
		const auto text = rawText(element);
		if (!text)
			return std::nullopt;
		std::string_view rest(*text);
		while (true)
		{
			const size_t cut = rest.find('\\');
			const auto n = parseNumber(rest.substr(0, cut));
			// One unreadable part, even an empty one, rejects the whole list. "1\x" therefore
			// fails as a list, but gives 1 with firstOnly, because the loop stops before the x.
			if (!n)
				return std::nullopt;
			out.push_back(*n);
			if (cut == std::string_view::npos || firstOnly)
				break;
			rest.remove_prefix(cut + 1);
		}
		return out;
	}
	const unsigned long count = firstOnly ? std::min(element.getVM(), 1UL) : element.getVM();
	for (unsigned long pos = 0; pos < count; ++pos)
	{
		Number n;
		OFCondition ok = EC_IllegalCall;
		switch (vr)
		{
			case EVR_US: { Uint16 v = 0; ok = element.getUint16(v, pos); n = {true, v, double(v)}; break; }
			case EVR_SS: { Sint16 v = 0; ok = element.getSint16(v, pos); n = {true, v, double(v)}; break; }
			case EVR_UL: { Uint32 v = 0; ok = element.getUint32(v, pos); n = {true, static_cast<long long>(v), double(v)}; break; }
			case EVR_SL: { Sint32 v = 0; ok = element.getSint32(v, pos); n = {true, v, double(v)}; break; }
			case EVR_SV: { Sint64 v = 0; ok = element.getSint64(v, pos); n = {true, static_cast<long long>(v), double(v)}; break; }
			case EVR_UV:
			{
				Uint64 v = 0;
				ok = element.getUint64(v, pos);
				// A value above the signed range, such as 2^63, does not fit i, so it is kept as a
				// double, which toInt later refuses.
				if (v > static_cast<Uint64>(std::numeric_limits<long long>::max()))
					n = {false, 0, double(v)};
				else
					n = {true, static_cast<long long>(v), double(v)};
				break;
			}
			case EVR_FL: { Float32 v = 0; ok = element.getFloat32(v, pos); n = {false, 0, double(v)}; break; }
			case EVR_FD: { Float64 v = 0; ok = element.getFloat64(v, pos); n = {false, 0, v}; break; }
			default: return std::nullopt;
		}
		if (ok.bad() || (!n.integral && !std::isfinite(n.d)))
			return std::nullopt;
		out.push_back(n);
	}
	// An element without values is a failure, so a returned list holds at least one number; the
	// scalar reads rely on this when they call front().
	if (out.empty())
		return std::nullopt;
	return out;
}

std::optional<int> toInt(const Number& n)
{
	if (n.integral)
	{
		if (n.i < std::numeric_limits<int>::min() || n.i > std::numeric_limits<int>::max())
			return std::nullopt;
		return static_cast<int>(n.i);
	}
	// 3.0 becomes 3, while 3.5 is refused and not rounded. The range is tested before the cast
	// because converting a double that int cannot hold is undefined.
	if (std::trunc(n.d) != n.d || n.d < std::numeric_limits<int>::min() || n.d > std::numeric_limits<int>::max())
		return std::nullopt;
	return static_cast<int>(n.d);
}

template <typename T, typename Convert>
bool readList(DcmElement* element, std::vector<T>& out, bool firstOnly, Convert convert)
{
	if (!element)
		return false;
	const auto values = numbers(*element, firstOnly);
	if (!values)
		return false;
	// Filled aside and moved over only when every number converts, so a failure leaves out as it
	// was.
	std::vector<T> result;
	result.reserve(values->size());
	for (const Number& n : *values)
	{
		const std::optional<T> v = convert(n);
		if (!v)
			return false;
		result.push_back(*v);
	}
	out = std::move(result);
	return true;
}

std::optional<double> toDouble(const Number& n)
{
	return n.integral ? static_cast<double>(n.i) : n.d;
}

bool readText(DcmElement* element, std::string& out)
{
	if (!element)
		return false;
	auto text = rawText(*element);
	if (!text)
		return false;
	while (!text->empty() && (text->back() == ' ' || text->back() == '\0'))
		text->pop_back();
	out = std::move(*text);
	return true;
}

}    // namespace

template <>
bool Element<std::string>::read(std::string& out) const
{
	return readText(find(), out);
}

template <>
bool Element<int>::read(int& out) const
{
	std::vector<int> v;
	if (!readList(find(), v, true, toInt))
		return false;
	out = v.front();
	return true;
}

template <>
bool Element<double>::read(double& out) const
{
	std::vector<double> v;
	if (!readList(find(), v, true, toDouble))
		return false;
	out = v.front();
	return true;
}

template <>
bool Element<std::vector<int>>::read(std::vector<int>& out) const
{
	return readList(find(), out, false, toInt);
}

template <>
bool Element<std::vector<double>>::read(std::vector<double>& out) const
{
	return readList(find(), out, false, toDouble);
}

template <>
bool Element<DcmPixelData*>::read(DcmPixelData*& out) const
{
	// The cast gives null for an absent element as well as for one of another class. The pixel
	// data is not copied, so the pointer is valid only as long as the element in the data set.
	auto* pixels = dynamic_cast<DcmPixelData*>(find());
	if (!pixels)
		return false;
	out = pixels;
	return true;
}

template <>
bool Element<Data::Modality>::read(Data::Modality& out) const
{
	std::string text;
	// Empty text is invalid, whereas an unknown text is valid and gives AnyModality.
	if (!readText(find(), text) || text.empty())
		return false;
	out = modalityFromText(text);
	return true;
}

// The specialisations of read must be declared before these lines, which emit the members that the
// header marks extern.
template class Element<std::string>;
template class Element<int>;
template class Element<double>;
template class Element<std::vector<int>>;
template class Element<std::vector<double>>;
template class Element<DcmPixelData*>;
template class Element<Data::Modality>;

Data::Modality modalityFromText(const std::string& text)
{
	// The comparison is exact after trimming: " CT " gives CT, but "ct" gives AnyModality.
	const std::string_view t = trimmed(text);
	if (t == "US" || t == "IVUS")
		return Data::Ultrasound;
	if (t == "CT")
		return Data::CT;
	if (t == "MR")
		return Data::MR;
	if (t == "CR" || t == "DX" || t == "XA" || t == "RF" || t == "MG" || t == "IO" || t == "PX" || t == "RG")
		return Data::XRay;
	if (t == "SEG")
		return Data::Label;
	return Data::AnyModality;
}

}    // namespace Talvoren::Dicom
