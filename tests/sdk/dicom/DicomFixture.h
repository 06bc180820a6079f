#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class DcmPixelSequence;

namespace Talvoren::Test {

/// Small DICOM files written with DCMTK for the tests: an image data set
/// whose elements the test then changes as it needs.
class DicomFixture
{
public:
	/// An 8-bit MONOCHROME2 image of `frames` frames of width × height whose
	/// pixel (x, y) of frame f holds (x + 2y + 3f) mod 256.
	DicomFixture(int width, int height, int frames = 1);

	DcmDataset& dataset() { return *m_file.getDataset(); }

	/// Sets a text element (VR from the dictionary).
	DicomFixture& text(const DcmTagKey& tag, const std::string& value);
	DicomFixture& uint16(const DcmTagKey& tag, std::uint16_t value);
	/// Replaces the pixel data with these bytes and the layout elements.
	DicomFixture& pixels(const std::vector<std::uint8_t>& bytes, int samples, int bitsAllocated, const std::string& photometric,
		int frames = 1, bool isSigned = false, int planar = 0);
	DicomFixture& remove(const DcmTagKey& tag);

	/// One region of the Sequence of Ultrasound Regions.
	struct Region
	{
		int format = 1;
		long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
		long rx = 0, ry = 0;
		bool withReference = true;
		int unitsX = 3, unitsY = 3;
		double dx = 0.01, dy = 0.01;
	};
	/// Appends a region item (the sequence is made on first use); returns it.
	DcmItem* addRegion(const Region& region);

	/// Compresses the pixel data (JPEG baseline or RLE lossless).
	void compress(E_TransferSyntax syntax);

	/// The compressed fragments of the pixel data (after `compress`), or null.
	DcmPixelSequence* pixelSequence();

	/// Writes the file (explicit little endian unless compressed).
	std::filesystem::path save(const std::filesystem::path& path);
	/// The file's bytes.
	std::vector<std::uint8_t> bytes();

private:
	DcmFileFormat m_file;
	E_TransferSyntax m_syntax = EXS_LittleEndianExplicit;
};

}    // namespace Talvoren::Test
