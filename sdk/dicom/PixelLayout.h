#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Talvoren {
class MemImage;
}

namespace Talvoren::Dicom {

/// How the pixels of one frame are stored, and their conversion into a
/// memory image:
/// - MONOCHROME2 as stored, MONOCHROME1 inverted within the stored bits,
///   8 or 16 bits, signed or not (bits outside Bits Stored dropped, signed
///   values sign-extended);
/// - RGB in both planar configurations, 8 or 16 bits;
/// - YBR_FULL and YBR_FULL_422 (8 bits) as 8-bit RGB;
/// - PALETTE COLOR (8- or 16-bit indices, 8- or 16-bit entries) as 8-bit
///   RGB, 16-bit entries taking their high byte.
struct PixelLayout
{
	enum class Colour
	{
		Monochrome1,
		Monochrome2,
		Rgb,
		YbrFull,
		YbrFull422,
		Palette
	};

	int rows = 0;
	int columns = 0;
	int samples = 1;
	int bitsAllocated = 8;
	int bitsStored = 8;
	int highBit = 7;
	bool isSigned = false;
	bool planar = false;
	Colour colour = Colour::Monochrome2;

	/// Palette entries per channel (red, green, blue), the first stored
	/// value they map, and the bits of an entry (8 or 16).
	std::array<std::vector<std::uint16_t>, 3> palette;
	int paletteFirst = 0;
	int paletteBits = 16;

	/// The colour model named by a Photometric Interpretation text; false
	/// for one this reader does not know.
	static bool colourFromText(const std::string& text, Colour& colour);

	/// Bytes of one frame as stored uncompressed (YBR_FULL_422 shares its
	/// chroma between two pixels).
	std::uint64_t storedFrameBytes() const;
	/// Bytes of one frame as a decoder hands it over (every sample of every pixel).
	std::uint64_t decodedFrameBytes() const;
	int outputPixelType() const;
	int outputChannels() const;

	/// Empty when the layout can be read, else why not (a full sentence).
	std::string problem() const;

	/// Converts one frame of `bytes` bytes, stored as `source` says (the
	/// colour model a decoder reports may differ from the file's), into
	/// slice `slice` of the image, whose pixel type and channels must be
	/// `outputPixelType` and `outputChannels`. Throws std::runtime_error
	/// when the bytes are too few.
	void convert(const std::uint8_t* bytes, std::uint64_t size, Colour source, MemImage& image, int slice) const;
};

}    // namespace Talvoren::Dicom
