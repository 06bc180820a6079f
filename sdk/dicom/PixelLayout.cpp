/*
 * Describes how a frame's pixels are stored and converts them into 8- or 16-bit image values, one
 * channel for monochrome and three interleaved ones for colour. Once the fields are filled,
 * problem() must return an empty text before convert is called, because the shifts, palette
 * lookups and sample indices there rely on its limits. convert takes the colour model of the bytes
 * apart from the layout's own, since a decoder may have changed it; the layout's model still
 * decides the output type and channels.
 */
#include "sdk/dicom/PixelLayout.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Talvoren::Dicom {

namespace {

std::uint8_t clampByte(double v)
{
	// Rounds first, then limits: 240.2 gives 240 and -3.2 gives 0. Casting a double outside the
	// byte range directly would be undefined.
	return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

void ybrToRgb(int y, int cb, int cr, std::uint8_t* rgb)
{
	// Full-range YCbCr with 128 as neutral chroma. Y 100, Cb 128, Cr 228 gives red 240.2, green
	// 28.6 and blue 100, stored as 240, 29 and 100.
	rgb[0] = clampByte(y + 1.402 * (cr - 128));
	rgb[1] = clampByte(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128));
	rgb[2] = clampByte(y + 1.772 * (cb - 128));
}

template <typename Stored>
Stored readSample(const std::uint8_t* bytes, std::uint64_t index)
{
	// Copied rather than read through a cast pointer, since the bytes need not be aligned for
	// Stored. The index counts samples, not bytes.
	Stored v;
	std::memcpy(&v, bytes + index * sizeof(Stored), sizeof(Stored));
	return v;
}

}    // namespace

bool PixelLayout::colourFromText(const std::string& text, Colour& colour)
{
	// DICOM pads text to an even length, so "RGB " must match too. An unknown text returns false
	// and leaves `colour` as it was.
	std::string t = text;
	while (!t.empty() && (t.back() == ' ' || t.back() == '\0'))
		t.pop_back();
	if (t == "MONOCHROME1")
		colour = Colour::Monochrome1;
	else if (t == "MONOCHROME2")
		colour = Colour::Monochrome2;
	else if (t == "RGB")
		colour = Colour::Rgb;
	else if (t == "YBR_FULL")
		colour = Colour::YbrFull;
	else if (t == "YBR_FULL_422")
		colour = Colour::YbrFull422;
	else if (t == "PALETTE COLOR")
		colour = Colour::Palette;
	else
		return false;
	return true;
}

std::uint64_t PixelLayout::storedFrameBytes() const
{
	const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
	// Two pixels share one Cb and one Cr, which makes 4 bytes a pair: a 4 x 2 frame stores 16
	// bytes where full samples would take 24.
	if (colour == Colour::YbrFull422)
		return pixels * 2;
	return pixels * static_cast<std::uint64_t>(samples) * static_cast<std::uint64_t>(bitsAllocated / 8);
}

std::uint64_t PixelLayout::decodedFrameBytes() const
{
	// Each factor is widened before multiplying, because rows times columns alone can exceed an
	// int.
	return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(samples) *
		static_cast<std::uint64_t>(bitsAllocated / 8);
}

int PixelLayout::outputPixelType() const
{
	switch (colour)
	{
		case Colour::Monochrome1:
		case Colour::Monochrome2:
			if (bitsAllocated == 8)
				return isSigned ? PixelType::Byte : PixelType::UByte;
			return isSigned ? PixelType::Short : PixelType::UShort;
		case Colour::Rgb: return bitsAllocated == 8 ? PixelType::UByte : PixelType::UShort;
		// YBR and palette pixels end up as 8-bit RGB, even when the palette index or its entries
		// have 16 bits.
		default: return PixelType::UByte;
	}
}

int PixelLayout::outputChannels() const
{
	return colour == Colour::Monochrome1 || colour == Colour::Monochrome2 ? 1 : 3;
}

std::string PixelLayout::problem() const
{
	if (rows <= 0 || columns <= 0)
		return fmt::format("its image size {} x {} is not positive", columns, rows);
	if (bitsAllocated != 8 && bitsAllocated != 16)
		return fmt::format("its pixels have {} bits allocated; 8 and 16 can be read", bitsAllocated);
	// High Bit may not lie below Bits Stored less one, which keeps the shift in convert from going
	// negative.
	if (bitsStored < 1 || bitsStored > bitsAllocated || highBit < bitsStored - 1 || highBit >= bitsAllocated)
		return fmt::format("its Bits Stored {} and High Bit {} do not fit {} bits allocated", bitsStored, highBit, bitsAllocated);
	const bool monochrome = colour == Colour::Monochrome1 || colour == Colour::Monochrome2;
	if (monochrome || colour == Colour::Palette)
	{
		if (samples != 1)
			return fmt::format("it has {} samples per pixel for a one-sample colour model", samples);
	}
	else
	{
		if (samples != 3)
			return fmt::format("it has {} samples per pixel for a three-sample colour model", samples);
		if (isSigned)
			return "its colour samples are signed";
	}
	// ybrToRgb works around a neutral value of 128, which holds for 8-bit samples only.
	if ((colour == Colour::YbrFull || colour == Colour::YbrFull422) && bitsAllocated != 8)
		return "its YBR colour has more than 8 bits";
	// Chroma is stored for each pair of pixels, so an odd row would leave a pixel without its
	// partner.
	if (colour == Colour::YbrFull422 && columns % 2 != 0)
		return "its YBR_FULL_422 rows have an odd number of pixels";
	if (colour == Colour::Palette)
	{
		// convert limits an index to the last entry of the table, which needs at least one entry.
		if (palette[0].empty() || palette[1].empty() || palette[2].empty())
			return "its colour palette is missing or empty";
		if (paletteBits != 8 && paletteBits != 16)
			return fmt::format("its palette entries have {} bits; 8 and 16 can be read", paletteBits);
	}
	return {};
}

void PixelLayout::convert(const std::uint8_t* bytes, std::uint64_t size, Colour source, MemImage& image, int slice) const
{
	const bool subsampled = source == Colour::YbrFull422 && size < decodedFrameBytes();
	const std::uint64_t needed = subsampled ? storedFrameBytes() : decodedFrameBytes();
	if (size < needed)
		throw std::runtime_error(fmt::format("a frame holds {} bytes of the {} its {} x {} pixels need", size, needed, columns, rows));

	const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
	const int channels = outputChannels();
	// Counted in values, not bytes; the output pointers below are typed before the slice offset is
	// added.
	const std::uint64_t valuesPerSlice = pixels * static_cast<std::uint64_t>(channels);
	// With 12 bits stored and high bit 15 the shift is 4 and the mask 0xfff, so a raw 0xABC0 reads
	// as 0xABC. With high bit 11 the shift is 0.
	const int shift = highBit + 1 - bitsStored;
	const std::uint32_t mask = bitsStored >= 32 ? 0xffffffffu : ((1u << bitsStored) - 1u);

	auto stored = [&](std::uint64_t index) -> std::uint32_t {
		const std::uint32_t raw = bitsAllocated == 8 ? bytes[index] : readSample<std::uint16_t>(bytes, index);
		return (raw >> shift) & mask;
	};

	// Colour: the sample index of channel c of pixel p, in either planar layout.
	auto sampleIndex = [&](std::uint64_t p, int c) { return planar ? static_cast<std::uint64_t>(c) * pixels + p : p * 3 + static_cast<std::uint64_t>(c); };

	if (colour == Colour::Palette)
	{
		auto* out = static_cast<std::uint8_t*>(image.data()) + static_cast<std::uint64_t>(slice) * valuesPerSlice;
		for (std::uint64_t p = 0; p < pixels; ++p)
		{
			long index = static_cast<long>(stored(p));
			// Turns the masked bits back into a negative index: 240 with 8 bits stored becomes
			// -16, which is entry 0 when paletteFirst is -16.
			if (isSigned && (index & (1L << (bitsStored - 1))))
				index -= (1L << bitsStored);
			index -= paletteFirst;
			for (int c = 0; c < 3; ++c)
			{
				const auto& lut = palette[static_cast<size_t>(c)];
				// Values before the first mapped one take the first entry and those past the end
				// the last. With 256 entries from 100 on, pixel 50 uses entry 0 and pixel 400
				// entry 255.
				const std::uint16_t entry = lut[static_cast<size_t>(std::clamp<long>(index, 0, static_cast<long>(lut.size()) - 1))];
				// 16-bit entries keep their high byte: 0xFF80 becomes 0xFF.
				out[p * 3 + static_cast<std::uint64_t>(c)] = paletteBits == 16 ? static_cast<std::uint8_t>(entry >> 8) : static_cast<std::uint8_t>(entry);
			}
		}
		return;
	}

	if (channels == 1)
	{
		const bool invert = colour == Colour::Monochrome1;
		// Only when every bit is used, nothing is shifted and nothing inverted do the stored
		// values equal the output and can be copied whole.
		const bool plain = shift == 0 && bitsStored == bitsAllocated && !invert;
		if (bitsAllocated == 8)
		{
			auto* out = static_cast<std::uint8_t*>(image.data()) + static_cast<std::uint64_t>(slice) * valuesPerSlice;
			if (plain)
			{
				std::memcpy(out, bytes, pixels);
				return;
			}
			for (std::uint64_t p = 0; p < pixels; ++p)
			{
				std::uint32_t v = stored(p);
				// Inverted within the stored bits and before the sign is extended, so signed
				// values mirror too: 0x05 in 8 bits becomes 0xFA, that is -6.
				if (invert)
					v = mask - v;
				if (isSigned && bitsStored < 32 && (v & (1u << (bitsStored - 1))))
					v |= ~mask;
				out[p] = static_cast<std::uint8_t>(v);
			}
			return;
		}
		auto* out = static_cast<std::uint16_t*>(image.data()) + static_cast<std::uint64_t>(slice) * valuesPerSlice;
		if (plain)
		{
			std::memcpy(out, bytes, pixels * 2);
			return;
		}
		for (std::uint64_t p = 0; p < pixels; ++p)
		{
			std::uint32_t v = stored(p);
			if (invert)
				v = mask - v;
			// Fills the bits above the sign bit: with 12 bits stored, 0x800 becomes 0xF800, which
			// is -2048 as a short.
			if (isSigned && (v & (1u << (bitsStored - 1))))
				v |= ~mask;
			out[p] = static_cast<std::uint16_t>(v);
		}
		return;
	}

	if (source == Colour::Rgb && bitsAllocated == 16)
	{
		auto* out = static_cast<std::uint16_t*>(image.data()) + static_cast<std::uint64_t>(slice) * valuesPerSlice;
		// Values are not stretched to the full range: 12-bit samples stay within 0 to 4095.
		for (std::uint64_t p = 0; p < pixels; ++p)
			for (int c = 0; c < 3; ++c)
				out[p * 3 + static_cast<std::uint64_t>(c)] = static_cast<std::uint16_t>(stored(sampleIndex(p, c)));
		return;
	}
	{
		auto* out = static_cast<std::uint8_t*>(image.data()) + static_cast<std::uint64_t>(slice) * valuesPerSlice;
		if (source == Colour::Rgb)
		{
			// Interleaved samples that fill their bytes already have the output's form. Planar
			// ones are gathered below: of 100 pixels, the green of pixel 0 is at index 100.
			if (!planar && shift == 0 && bitsStored == 8)
			{
				std::memcpy(out, bytes, pixels * 3);
				return;
			}
			for (std::uint64_t p = 0; p < pixels; ++p)
				for (int c = 0; c < 3; ++c)
					out[p * 3 + static_cast<std::uint64_t>(c)] = static_cast<std::uint8_t>(stored(sampleIndex(p, c)));
			return;
		}
		if (subsampled)
		{
			// Y0 Y1 Cb Cr for each pair of pixels.
			for (std::uint64_t pair = 0; pair < pixels / 2; ++pair)
			{
				// 4 bytes in make 6 bytes out: pair 1 reads bytes 4 to 7 and writes 6 to 11. Both
				// pixels use the same Cb and Cr.
				const std::uint8_t* q = bytes + pair * 4;
				ybrToRgb(q[0], q[2], q[3], out + pair * 6);
				ybrToRgb(q[1], q[2], q[3], out + pair * 6 + 3);
			}
			return;
		}
		for (std::uint64_t p = 0; p < pixels; ++p)
			ybrToRgb(int(stored(sampleIndex(p, 0))), int(stored(sampleIndex(p, 1))), int(stored(sampleIndex(p, 2))), out + p * 3);
		return;
	}


}

}    // namespace Talvoren::Dicom
