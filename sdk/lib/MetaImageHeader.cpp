/*
 * Reads, checks, edits and writes the text header of a MetaImage. The header lives twice in the
 * object: as the ordered list of text fields, and as typed members that `interpret` derives from
 * it. `parse` fills the list and interprets it once; `make` sets both sides directly; `setValue`
 * changes a field and interprets again, while `addField` touches only the list. The
 * "ElementDataFile" field must exist and stay last, since the search for the header's end, the
 * parser and the output all treat it as the end of the header.
 */
#include "sdk/lib/MetaImageHeader.h"

#include <fmt/format.h>

#include <Eigen/Dense>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace Talvoren {

namespace {

/// Why the directions of the image axes (the transform matrix, column by
/// column, of `n` × `n` numbers) cannot place the image's voxels, or empty.
/// Only the spatial axes (at most three) count: a further one is time. The
/// directions' lengths are no fault here: the image's reader takes them as
/// unit directions, and says so.
std::string directionProblem(const std::vector<double>& t, std::size_t n)
{
	// With four axes, only the upper left 3 × 3 part of the 4 × 4 numbers is taken, though the
	// stride below stays `n`.
	const Eigen::Index k = static_cast<Eigen::Index>(std::min<std::size_t>(n, 3));
	Eigen::MatrixXd d(k, k);
	for (Eigen::Index c = 0; c < k; ++c)
		for (Eigen::Index r = 0; r < k; ++r)
			d(r, c) = t[static_cast<std::size_t>(c) * n + static_cast<std::size_t>(r)];
	if (!d.allFinite())
		return "holds a value that is not a finite number";
	// The determinant is compared with the product of the lengths, so scale does not matter:
	// directions of length 2 along three axes give 8 against 8, a ratio of 1, while directions
	// nearly in one plane come near 0. The test for a positive product catches a zero direction,
	// which would otherwise divide by zero in the cosine below.
	double lengths = 1.0;
	for (Eigen::Index c = 0; c < k; ++c)
		lengths *= d.col(c).norm();
	if (!(lengths > 0.0) || std::abs(d.determinant()) <= 1e-6 * lengths)
		return "is singular: its columns, the directions of the image axes, do not span the space, so the voxels have no place";
	for (Eigen::Index a = 0; a < k; ++a)
		for (Eigen::Index b = a + 1; b < k; ++b)
		{
			// Dividing by both lengths leaves the angle alone: a cosine of 0.5 is reported as 60
			// degrees. Rounding can push the quotient slightly past 1, where `acos` gives NaN,
			// hence the clamp in the message.
			const double cosine = d.col(a).dot(d.col(b)) / (d.col(a).norm() * d.col(b).norm());
			if (std::abs(cosine) > MetaImageHeader::directionTolerance)
				return fmt::format("does not hold orthogonal directions: the directions of image axes {} and {} (its columns) meet at {:.4g} degrees, "
				                   "not 90",
				                   a, b, std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / 3.14159265358979323846);
		}
	return {};
}

constexpr std::string_view dataFileKey = "ElementDataFile";
constexpr int maximumChannels = 1024;

// Returns a view into the caller's text. Dropping '\r' lets headers with Windows line ends parse
// like others.
std::string_view trim(std::string_view s)
{
	const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
	while (!s.empty() && isSpace(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && isSpace(s.back()))
		s.remove_suffix(1);
	return s;
}

// Runs of blanks and tabs count as one separator, so no word is empty. The words are views and
// live only as long as the text behind `s`.
std::vector<std::string_view> words(std::string_view s)
{
	std::vector<std::string_view> out;
	std::size_t i = 0;
	while (i < s.size())
	{
		while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
			++i;
		const std::size_t start = i;
		while (i < s.size() && s[i] != ' ' && s[i] != '\t')
			++i;
		if (i > start)
			out.push_back(s.substr(start, i - start));
	}
	return out;
}

// The whole word must be a number: "12abc" fails because parsing stops before its end.
// `from_chars` takes no leading plus sign, so it is removed first. Infinity and NaN are refused
// for floating-point types, and a minus sign fails for unsigned ones.
template <typename T>
bool parseNumber(std::string_view word, T& out)
{
	if (!word.empty() && word.front() == '+')
		word.remove_prefix(1);
	const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
	if (ec != std::errc() || end != word.data() + word.size())
		return false;
	if constexpr (std::is_floating_point_v<T>)
		return std::isfinite(out);
	return true;
}

// Exactly `count` numbers are needed, neither fewer nor more. On failure `out` may already be
// resized and partly overwritten, so the caller must discard the object it belongs to.
template <typename T>
bool parseList(std::string_view value, std::size_t count, std::vector<T>& out)
{
	const auto w = words(value);
	if (w.size() != count)
		return false;
	out.resize(count);
	for (std::size_t i = 0; i < count; ++i)
		if (!parseNumber(w[i], out[i]))
			return false;
	return true;
}

// The length is compared first, because `std::equal` with three iterators would read past a
// shorter `b`. `std::tolower` is undefined for negative values, hence the casts.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
	       });
}

// An empty optional marks a value that is neither, so that callers can report it instead of taking
// it for false.
std::optional<bool> parseBool(std::string_view value)
{
	value = trim(value);
	if (equalsIgnoringCase(value, "true") || value == "1")
		return true;
	if (equalsIgnoringCase(value, "false") || value == "0")
		return false;
	return std::nullopt;
}

struct TypeName
{
	MetaImageHeader::ElementType type;
	const char* name;
	std::size_t size;
};

// The one place tying type, header name and bytes per number together; `interpret` accepts just
// the names listed here.
constexpr std::array<TypeName, 8> typeNames = {{
	{MetaImageHeader::ElementType::Char, "MET_CHAR", 1},
	{MetaImageHeader::ElementType::UChar, "MET_UCHAR", 1},
	{MetaImageHeader::ElementType::Short, "MET_SHORT", 2},
	{MetaImageHeader::ElementType::UShort, "MET_USHORT", 2},
	{MetaImageHeader::ElementType::Int, "MET_INT", 4},
	{MetaImageHeader::ElementType::UInt, "MET_UINT", 4},
	{MetaImageHeader::ElementType::Float, "MET_FLOAT", 4},
	{MetaImageHeader::ElementType::Double, "MET_DOUBLE", 8},
}};

// Writes the shortest digits that read back as the same double, so a header from `make` gives
// equal members when `setValue` interprets its text again.
std::string joinNumbers(const std::vector<double>& values)
{
	std::string out;
	for (double v : values)
	{
		if (!out.empty())
			out += ' ';
		out += fmt::format("{}", v);
	}
	return out;
}

}    // namespace

std::size_t MetaImageHeader::elementSize(ElementType type)
{
	for (const auto& t : typeNames)
		if (t.type == type)
			return t.size;
	return 1;
}

const char* MetaImageHeader::elementTypeName(ElementType type)
{
	for (const auto& t : typeNames)
		if (t.type == type)
			return t.name;
	return "MET_UCHAR";
}

// Multiplies without an overflow check; `interpret` tests the running product of the sizes before
// it relies on this.
std::uint64_t MetaImageHeader::pixelCount() const
{
	std::uint64_t n = 1;
	for (auto s : m_sizes)
		n *= static_cast<std::uint64_t>(s);
	return n;
}

std::uint64_t MetaImageHeader::pixelBytes() const
{
	return pixelCount() * static_cast<std::uint64_t>(m_channels) * elementSize();
}

// Gives the position just behind the newline of the data file line: 34 for "NDims =
// 2\nElementDataFile = LOCAL\n", 10 bytes and then 24. Without that closing newline the result is
// empty, as the value might be cut off; `parse` does accept a last line without one.
std::optional<std::size_t> MetaImageHeader::findHeaderEnd(std::string_view bytes)
{
	std::size_t lineStart = 0;
	while (lineStart < bytes.size())
	{
		const std::size_t newline = bytes.find('\n', lineStart);
		if (newline == std::string_view::npos)
			return std::nullopt;
		const auto line = trim(bytes.substr(lineStart, newline - lineStart));
		const auto eq = line.find('=');
		if (eq != std::string_view::npos && trim(line.substr(0, eq)) == dataFileKey)
			return newline + 1;
		lineStart = newline + 1;
	}
	return std::nullopt;
}

// Splits the text into fields up to and including the data file line and leaves what follows
// unread. Fields keep their order, and unknown or repeated keys are kept too. On success `error`
// is left empty.
std::optional<MetaImageHeader> MetaImageHeader::parse(std::string_view text, std::string& error)
{
	MetaImageHeader header;
	std::size_t lineStart = 0;
	int lineNumber = 0;
	bool sawDataFile = false;
	while (lineStart < text.size() && !sawDataFile)
	{
		std::size_t newline = text.find('\n', lineStart);
		if (newline == std::string_view::npos)
			newline = text.size();
		const auto raw = text.substr(lineStart, newline - lineStart);
		lineStart = newline + 1;
		++lineNumber;
		const auto line = trim(raw);
		if (line.empty())
			continue;
		// Pixel bytes taken for header text soon hold a zero byte, which gives a clearer message
		// than a missing equals sign.
		if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\0'; }))
		{
			error = fmt::format("Line {} of the MetaImage header holds binary data; the header is damaged or the file is not a MetaImage.", lineNumber);
			return std::nullopt;
		}
		// Only the first equals sign splits the line, so a value may contain more of them.
		const auto eq = line.find('=');
		if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty())
		{
			error = fmt::format("Line {} of the MetaImage header is not of the form 'key = value'.", lineNumber);
			return std::nullopt;
		}
		Field field{std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1)))};
		sawDataFile = field.key == dataFileKey;
		header.m_fields.push_back(std::move(field));
	}
	if (!sawDataFile)
	{
		error = "The MetaImage header has no 'ElementDataFile' line, so it does not say where its pixel data is.";
		return std::nullopt;
	}
	error = header.interpret();
	if (!error.empty())
		return std::nullopt;
	return header;
}

// "Seq_Frame0012_Timestamp" gives frame 12 and "Timestamp". The prefix holds an underscore itself
// and must go before the search for the next one. A key without digits ("Seq_Frame_X"), without a
// name ("Seq_Frame3_") or with a negative number is refused. The digits may be of any length, so
// frame 10000 works as well as 0001.
std::optional<MetaImageHeader::FrameField> MetaImageHeader::parseFrameFieldKey(std::string_view key)
{
	constexpr std::string_view prefix = "Seq_Frame";
	if (key.substr(0, prefix.size()) != prefix)
		return std::nullopt;
	key.remove_prefix(prefix.size());
	const auto underscore = key.find('_');
	if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == key.size())
		return std::nullopt;
	std::int64_t number = 0;
	const auto [end, ec] = std::from_chars(key.data(), key.data() + underscore, number);
	if (ec != std::errc() || end != key.data() + underscore || number < 0)
		return std::nullopt;
	return FrameField{number, key.substr(underscore + 1)};
}

// The first field with exactly this key wins over later ones. The pointer leads into `m_fields`
// and may dangle once a field is added.
const std::string* MetaImageHeader::value(std::string_view key) const
{
	for (const auto& f : m_fields)
		if (f.key == key)
			return &f.value;
	return nullptr;
}

// Fills the typed members from the fields and returns the first fault as a message, or an empty
// string. A fault leaves the members half updated: `parse` then drops the header, and `setValue`
// works on a copy. The number of dimensions comes first because every list is measured against it.
std::string MetaImageHeader::interpret()
{
	// Takes the first name in the order given here, not in the order of the file, so "Offset"
	// beats "Position" wherever they stand.
	const auto firstOf = [this](std::initializer_list<std::string_view> keys) -> const std::string* {
		for (auto k : keys)
			if (const auto* v = value(k))
				return v;
		return nullptr;
	};

	if (const auto* objectType = value("ObjectType"); objectType && !equalsIgnoringCase(*objectType, "Image"))
		return fmt::format("The MetaImage holds an object of type '{}'; only images can be read.", *objectType);

	const auto* nDims = value("NDims");
	int dims = 0;
	if (!nDims)
		return "The MetaImage header has no 'NDims' field.";
	if (!parseNumber(trim(*nDims), dims) || dims < 1 || dims > 4)
		return fmt::format("The MetaImage header gives 'NDims = {}'; only 1 to 4 dimensions are supported.", *nDims);

	const auto* dimSize = value("DimSize");
	if (!dimSize)
		return "The MetaImage header has no 'DimSize' field.";
	if (!parseList(*dimSize, static_cast<std::size_t>(dims), m_sizes))
		return fmt::format("The MetaImage field 'DimSize = {}' does not hold {} whole numbers.", *dimSize, dims);
	// Tested after each factor: four sizes of 2^31 multiply to 2^124, which wraps to 0 in 64 bits
	// and would pass a single test at the end.
	std::uint64_t pixels = 1;
	for (auto s : m_sizes)
	{
		if (s < 1 || s > (std::int64_t(1) << 31))
			return fmt::format("The MetaImage field 'DimSize = {}' holds a size that is not between 1 and 2^31.", *dimSize);
		pixels *= static_cast<std::uint64_t>(s);    // ≤ 2^124 cannot happen: checked per step below
		if (pixels > maximumPixelBytes)
			return fmt::format("The MetaImage field 'DimSize = {}' announces more pixels than can be loaded.", *dimSize);
	}

	const auto* type = value("ElementType");
	if (!type)
		return "The MetaImage header has no 'ElementType' field.";
	// Type names must match exactly, case included, unlike the object type and the booleans.
	const auto found = std::find_if(typeNames.begin(), typeNames.end(), [&](const TypeName& t) { return *type == t.name; });
	if (found == typeNames.end())
		return fmt::format("The MetaImage element type '{}' is not supported (MET_CHAR, MET_UCHAR, MET_SHORT, MET_USHORT, MET_INT, MET_UINT, MET_FLOAT and MET_DOUBLE are).", *type);
	m_elementType = found->type;

	if (const auto* channels = value("ElementNumberOfChannels"))
		if (!parseNumber(trim(*channels), m_channels) || m_channels < 1 || m_channels > maximumChannels)
			return fmt::format("The MetaImage field 'ElementNumberOfChannels = {}' is not a channel count between 1 and {}.", *channels, maximumChannels);
	if (pixelBytes() > maximumPixelBytes)
		return fmt::format("The MetaImage announces {} bytes of pixel data, more than the {} that can be loaded.", pixelBytes(), maximumPixelBytes);

	if (const auto* binary = value("BinaryData"))
	{
		const auto b = parseBool(*binary);
		if (!b)
			return fmt::format("The MetaImage field 'BinaryData = {}' is neither True nor False.", *binary);
		if (!*b)
			return "The MetaImage stores its pixels as text ('BinaryData = False'), which is not supported.";
	}
	if (const auto* msb = firstOf({"BinaryDataByteOrderMSB", "ElementByteOrderMSB"}))
	{
		const auto b = parseBool(*msb);
		if (!b)
			return fmt::format("The MetaImage byte-order field '{}' is neither True nor False.", *msb);
		m_bigEndian = *b;
	}
	if (const auto* compressed = value("CompressedData"))
	{
		const auto b = parseBool(*compressed);
		if (!b)
			return fmt::format("The MetaImage field 'CompressedData = {}' is neither True nor False.", *compressed);
		m_compressed = *b;
	}
	// Needs `m_compressed` from the step above; for uncompressed data the field is passed over,
	// whatever it holds.
	if (const auto* compressedSize = value("CompressedDataSize"); compressedSize && m_compressed)
	{
		std::uint64_t n = 0;
		if (!parseNumber(trim(*compressedSize), n) || n == 0)
			return fmt::format("The MetaImage field 'CompressedDataSize = {}' is not a positive byte count.", *compressedSize);
		m_compressedSize = n;
	}

	const std::size_t n = static_cast<std::size_t>(dims);
	if (const auto* spacing = firstOf({"ElementSpacing", "ElementSize"}))
	{
		if (!parseList(*spacing, n, m_spacing))
			return fmt::format("The MetaImage spacing '{}' does not hold {} numbers.", *spacing, dims);
		// A spacing of 0 would put all pixels of an axis in one place, and a negative one would
		// mirror the axis.
		if (std::any_of(m_spacing.begin(), m_spacing.end(), [](double s) { return !(s > 0.0); }))
			return fmt::format("The MetaImage spacing '{}' holds a value that is not positive.", *spacing);
	}
	else
		m_spacing.assign(n, 1.0);
	if (const auto* offset = firstOf({"Offset", "Position", "Origin"}))
	{
		if (!parseList(*offset, n, m_offset))
			return fmt::format("The MetaImage offset '{}' does not hold {} numbers.", *offset, dims);
	}
	else
		m_offset.assign(n, 0.0);
	if (const auto* matrix = firstOf({"TransformMatrix", "Rotation", "Orientation"}))
	{
		if (!parseList(*matrix, n * n, m_transform))
			return fmt::format("The MetaImage transform matrix '{}' does not hold {} numbers.", *matrix, n * n);
		if (const std::string why = directionProblem(m_transform, n); !why.empty())
			return fmt::format("The MetaImage transform matrix '{}' {}.", *matrix, why);
	}
	else
	{
		// Without a matrix the image axes are the world axes: ones at every (n + 1)th number.
		m_transform.assign(n * n, 0.0);
		for (std::size_t i = 0; i < n; ++i)
			m_transform[i * n + i] = 1.0;
	}
	if (const auto* headerSize = value("HeaderSize"))
		if (!parseNumber(trim(*headerSize), m_headerSize) || m_headerSize < -1)
			return fmt::format("The MetaImage field 'HeaderSize = {}' is not a byte count.", *headerSize);

	// Dereferenced without a test, so the field has to exist: `parse` stops earlier without it,
	// and `make` always writes it.
	m_dataFile = *value(dataFileKey);
	if (m_dataFile.empty())
		return "The MetaImage field 'ElementDataFile' is empty.";
	// The pixels must come from one source, so a list of files or a numbered pattern such as
	// "slice%03d.raw" is refused.
	if (m_dataFile == "LIST" || m_dataFile.find('%') != std::string::npos)
		return fmt::format("The MetaImage names its data as '{}'; lists and patterns of data files are not supported.", m_dataFile);
	return {};
}

// Sets members and fields to the same defaults: unit spacing, zero offset, identity directions,
// uncompressed little-endian data. Nothing is checked here; sizes, channels and type are first
// tested when `setValue` interprets the fields.
MetaImageHeader MetaImageHeader::make(const std::vector<std::int64_t>& sizes, ElementType type, int channels)
{
	MetaImageHeader h;
	h.m_sizes = sizes;
	h.m_elementType = type;
	h.m_channels = channels;
	const std::size_t n = sizes.size();
	h.m_spacing.assign(n, 1.0);
	h.m_offset.assign(n, 0.0);
	h.m_transform.assign(n * n, 0.0);
	for (std::size_t i = 0; i < n; ++i)
		h.m_transform[i * n + i] = 1.0;
	std::string dimSize;
	for (auto s : sizes)
		dimSize += (dimSize.empty() ? "" : " ") + std::to_string(s);
	h.m_fields = {
		{"ObjectType", "Image"},
		{"NDims", std::to_string(n)},
		{"BinaryData", "True"},
		{"BinaryDataByteOrderMSB", "False"},
		{"CompressedData", "False"},
		{"TransformMatrix", joinNumbers(h.m_transform)},
		{"Offset", joinNumbers(h.m_offset)},
		{"ElementSpacing", joinNumbers(h.m_spacing)},
		{"DimSize", dimSize},
		{"ElementNumberOfChannels", std::to_string(channels)},
		{"ElementType", elementTypeName(type)},
		{std::string(dataFileKey), "LOCAL"},
	};
	return h;
}

// Inserts before the data file line to keep that one last. The typed members are not updated and
// an existing key is not replaced, so keys that `interpret` reads belong in `setValue`.
void MetaImageHeader::addField(std::string key, std::string value)
{
	auto pos = std::find_if(m_fields.begin(), m_fields.end(), [](const Field& f) { return f.key == dataFileKey; });
	m_fields.insert(pos, Field{std::move(key), std::move(value)});
}

// Tries the change on a copy and takes it over only if the whole header still interprets. With
// three dimensions, "ElementSpacing" set to "0 1 1" returns false and leaves the header as it was.
// A missing key is added.
bool MetaImageHeader::setValue(std::string_view key, std::string value)
{
	MetaImageHeader changed = *this;
	auto it = std::find_if(changed.m_fields.begin(), changed.m_fields.end(), [&](const Field& f) { return f.key == key; });
	if (it != changed.m_fields.end())
		it->value = std::move(value);
	else
		changed.addField(std::string(key), std::move(value));
	if (!changed.interpret().empty())
		return false;
	*this = std::move(changed);
	return true;
}

// The data file line is written apart and last, from `m_dataFile`, since a reader takes whatever
// follows it for pixel data.
std::string MetaImageHeader::toText() const
{
	std::string out;
	for (const auto& f : m_fields)
		if (f.key != dataFileKey)
			out += f.key + " = " + f.value + "\n";
	out += std::string(dataFileKey) + " = " + m_dataFile + "\n";
	return out;
}

}    // namespace Talvoren
