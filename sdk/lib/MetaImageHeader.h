#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Talvoren {

/// The header of a MetaImage file (`.mha`, `.mhd`): every "key = value" line
/// in file order, and the standard fields interpreted and checked.
///
/// Callers that read format extensions (per-frame fields of sequence files,
/// orientation tags, ...) walk `fields()`; nothing of the header is dropped.
/// A header is only handed out after `parse` has checked it, so the typed
/// accessors always describe an image whose size fits in 64 bits.
class MetaImageHeader
{
public:
	struct Field
	{
		std::string key;
		std::string value;
		bool operator==(const Field&) const = default;
	};

	enum class ElementType
	{
		Char,
		UChar,
		Short,
		UShort,
		Int,
		UInt,
		Float,
		Double
	};

	/// The largest pixel block a header may announce (bytes, all channels and frames).
	static constexpr std::uint64_t maximumPixelBytes = std::uint64_t(1) << 36;
	/// The largest header text that is searched for its end.
	static constexpr std::uint64_t maximumHeaderBytes = std::uint64_t(256) << 20;
	/// How far the directions of the image axes (the transform matrix's
	/// columns) may stray from unit length, and the cosine of their angles
	/// from 0, and still count as unit and orthogonal: the rounding of
	/// matrices written with four or more digits.
	static constexpr double directionTolerance = 1e-3;

	/// Parses and checks a header text. The text ends with the "ElementDataFile"
	/// line (anything after it is ignored). Returns nothing and fills `error`
	/// with a sentence naming the problem when the header is unusable.
	static std::optional<MetaImageHeader> parse(std::string_view text, std::string& error);

	/// Where the pixel data of a header with "ElementDataFile = LOCAL" starts in
	/// `bytes`: just after the line of "ElementDataFile". Nothing when the bytes
	/// hold no complete "ElementDataFile" line.
	static std::optional<std::size_t> findHeaderEnd(std::string_view bytes);

	/// Builds a header for writing; the fields follow in the usual order.
	static MetaImageHeader make(const std::vector<std::int64_t>& sizes, ElementType type, int channels);

	const std::vector<Field>& fields() const { return m_fields; }

	/// A per-frame field of a sequence file: "Seq_Frame0012_ProbeToTrackerTransform"
	/// is frame 12, name "ProbeToTrackerTransform".
	struct FrameField
	{
		std::int64_t frame = 0;
		std::string_view name;
	};
	/// The frame number and name of a per-frame key, or nothing for other keys.
	static std::optional<FrameField> parseFrameFieldKey(std::string_view key);
	/// The value of the first field with this key (exact spelling), or null.
	const std::string* value(std::string_view key) const;
	/// Sets the first field with this key, or appends it before "ElementDataFile".
	/// Returns false and changes nothing when the header would no longer be valid.
	bool setValue(std::string_view key, std::string value);
	/// Appends a field before "ElementDataFile" even when the key exists.
	void addField(std::string key, std::string value);
	/// The header as text, one "key = value" line per field, "ElementDataFile" last.
	std::string toText() const;

	int dimensions() const { return static_cast<int>(m_sizes.size()); }
	const std::vector<std::int64_t>& sizes() const { return m_sizes; }
	ElementType elementType() const { return m_elementType; }
	int channels() const { return m_channels; }
	const std::vector<double>& spacing() const { return m_spacing; }
	const std::vector<double>& offset() const { return m_offset; }
	/// Row-major, dimensions() × dimensions().
	const std::vector<double>& transformMatrix() const { return m_transform; }
	bool isCompressed() const { return m_compressed; }
	/// The byte count of the compressed stream, when the header gives it.
	std::optional<std::uint64_t> compressedSize() const { return m_compressedSize; }
	bool isBigEndian() const { return m_bigEndian; }
	/// "LOCAL" or the name of the data file as written in the header.
	const std::string& dataFile() const { return m_dataFile; }
	bool hasLocalData() const { return m_dataFile == "LOCAL"; }
	/// Bytes to skip at the start of a separate data file; -1: the data is at its end.
	std::int64_t headerSize() const { return m_headerSize; }

	static std::size_t elementSize(ElementType type);
	static const char* elementTypeName(ElementType type);
	std::size_t elementSize() const { return elementSize(m_elementType); }
	std::uint64_t pixelCount() const;
	/// Bytes of the uncompressed pixel data (all channels).
	std::uint64_t pixelBytes() const;

private:
	std::string interpret();

	std::vector<Field> m_fields;
	std::vector<std::int64_t> m_sizes;
	ElementType m_elementType = ElementType::UChar;
	int m_channels = 1;
	std::vector<double> m_spacing;
	std::vector<double> m_offset;
	std::vector<double> m_transform;
	bool m_compressed = false;
	std::optional<std::uint64_t> m_compressedSize;
	bool m_bigEndian = false;
	std::string m_dataFile = "LOCAL";
	std::int64_t m_headerSize = 0;
};

}    // namespace Talvoren
