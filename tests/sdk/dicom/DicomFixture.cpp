/*
 * Builds small DICOM files in memory with DCMTK so that tests can load them, or damage them first.
 * The constructor makes a complete ultrasound data set with a computed pixel pattern, the
 * chainable setters change single elements, and pixels() rewrites the pixel data together with the
 * elements that describe its layout. compress() converts the pixel data and records the transfer
 * syntax in m_syntax, which save() and bytes() then write with; pixel changes therefore belong
 * before it and pixelSequence() after it. Failing DCMTK writes are turned into exceptions by
 * check(), so a fixture that could not be built stops its test.
 */
#include "tests/sdk/dicom/DicomFixture.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace Talvoren::Test {

namespace {

// Throws with the name of the step and DCMTK's own text, for example "rows: ..."; a good condition
// passes silently.
void check(const OFCondition& c, const char* what)
{
	if (c.bad())
		throw std::runtime_error(std::string(what) + ": " + c.text());
}

}    // namespace

DicomFixture::DicomFixture(int width, int height, int frames)
{
	DcmDataset& d = dataset();
	check(d.putAndInsertString(DCM_SOPClassUID, frames > 1 ? UID_UltrasoundMultiframeImageStorage : UID_UltrasoundImageStorage), "SOP class");
	// The UIDs are constant, so all fixtures belong to one series unless a test overrides them
	// with text(). Tests of grouping rely on this.
	check(d.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.1.1"), "SOP instance");
	check(d.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.10.1.2"), "series");
	check(d.putAndInsertString(DCM_Modality, "US"), "modality");
	// The factors are widened before multiplying so that the product is not computed in int.
	std::vector<std::uint8_t> bytes(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(frames));
	// Frames follow one another, rows within a frame. With width 4 and height 3, pixel (3, 2) of
	// frame 1 lies at (1 * 3 + 2) * 4 + 3 = 23 and holds 3 + 4 + 3 = 10.
	for (int f = 0; f < frames; ++f)
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				bytes[(static_cast<size_t>(f) * static_cast<size_t>(height) + static_cast<size_t>(y)) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
					static_cast<std::uint8_t>((x + 2 * y + 3 * f) & 0xff);
	check(d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(height)), "rows");
	check(d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(width)), "columns");
	pixels(bytes, 1, 8, "MONOCHROME2", frames);
}

// Replaces an existing element of that tag. The value is not checked against the rest of the data
// set, which lets tests write contradictory headers.
DicomFixture& DicomFixture::text(const DcmTagKey& tag, const std::string& value)
{
	check(dataset().putAndInsertString(tag, value.c_str()), "text element");
	return *this;
}

DicomFixture& DicomFixture::uint16(const DcmTagKey& tag, std::uint16_t value)
{
	check(dataset().putAndInsertUint16(tag, value), "US element");
	return *this;
}

DicomFixture& DicomFixture::remove(const DcmTagKey& tag)
{
	// The result is ignored on purpose: removing a tag that is not there is no error.
	dataset().findAndDeleteElement(tag);
	return *this;
}

// Rows and Columns are left alone and the byte count is not compared with them, so the caller must
// supply data for the size given to the constructor.
DicomFixture& DicomFixture::pixels(const std::vector<std::uint8_t>& bytes, int samples, int bitsAllocated, const std::string& photometric, int frames,
	bool isSigned, int planar)
{
	DcmDataset& d = dataset();
	check(d.putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(samples)), "samples");
	check(d.putAndInsertString(DCM_PhotometricInterpretation, photometric.c_str()), "photometric");
	check(d.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(bitsAllocated)), "bits");
	// All allocated bits count as stored. A test that wants fewer, such as 12 of 16, must set Bits
	// Stored and High Bit after this call.
	check(d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bitsAllocated)), "bits stored");
	check(d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bitsAllocated - 1)), "high bit");
	check(d.putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0), "representation");
	// The element is deleted for one sample so that an earlier call with colour data leaves no
	// stale value behind. Number of Frames below is treated the same way.
	if (samples > 1)
		check(d.putAndInsertUint16(DCM_PlanarConfiguration, static_cast<Uint16>(planar)), "planar");
	else
		d.findAndDeleteElement(DCM_PlanarConfiguration);
	if (frames > 1)
		check(d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str()), "frames");
	else
		d.findAndDeleteElement(DCM_NumberOfFrames);
	// The 16-bit call counts words, not bytes: 6 bytes are 3 values, read in the byte order of the
	// host.
	if (bitsAllocated == 16)
		check(d.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(bytes.data()), static_cast<unsigned long>(bytes.size() / 2)),
			"pixels");
	else
		check(d.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size())), "pixels");
	return *this;
}

DcmItem* DicomFixture::addRegion(const Region& r)
{
	DcmItem* item = nullptr;
	// Item number -2 tells DCMTK to append a new item, so repeated calls add regions instead of
	// overwriting the last one.
	check(dataset().findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, item, -2), "region item");
	check(item->putAndInsertUint16(DCM_RegionSpatialFormat, static_cast<Uint16>(r.format)), "format");
	check(item->putAndInsertUint32(DCM_RegionLocationMinX0, static_cast<Uint32>(r.x0)), "x0");
	check(item->putAndInsertUint32(DCM_RegionLocationMinY0, static_cast<Uint32>(r.y0)), "y0");
	check(item->putAndInsertUint32(DCM_RegionLocationMaxX1, static_cast<Uint32>(r.x1)), "x1");
	check(item->putAndInsertUint32(DCM_RegionLocationMaxY1, static_cast<Uint32>(r.y1)), "y1");
	// Without a reference, both elements stay absent, which a reader can tell apart from a
	// reference at 0.
	if (r.withReference)
	{
		check(item->putAndInsertSint32(DCM_ReferencePixelX0, static_cast<Sint32>(r.rx)), "rx");
		check(item->putAndInsertSint32(DCM_ReferencePixelY0, static_cast<Sint32>(r.ry)), "ry");
	}
	check(item->putAndInsertUint16(DCM_PhysicalUnitsXDirection, static_cast<Uint16>(r.unitsX)), "units x");
	check(item->putAndInsertUint16(DCM_PhysicalUnitsYDirection, static_cast<Uint16>(r.unitsY)), "units y");
	check(item->putAndInsertFloat64(DCM_PhysicalDeltaX, r.dx), "dx");
	check(item->putAndInsertFloat64(DCM_PhysicalDeltaY, r.dy), "dy");
	// The item belongs to the data set; callers may change it but not delete it.
	return item;
}

void DicomFixture::compress(E_TransferSyntax syntax)
{
	// Codec registration is global to the process, so it happens once however many fixtures
	// compress, and is undone at exit.
	static std::once_flag once;
	std::call_once(once, [] {
		DJEncoderRegistration::registerCodecs();
		DcmRLEEncoderRegistration::registerCodecs();
		std::atexit([] {
			DJEncoderRegistration::cleanup();
			DcmRLEEncoderRegistration::cleanup();
		});
	});
	DJ_RPLossy lossy(95);
	// Quality 95 applies to baseline JPEG alone; other syntaxes get no parameter.
	const DcmRepresentationParameter* parameter = syntax == EXS_JPEGProcess1 ? &lossy : nullptr;
	check(dataset().chooseRepresentation(syntax, parameter), "compression");
	if (!dataset().canWriteXfer(syntax))
		throw std::runtime_error("The pixel data could not be compressed.");
	// Set last, so a failed compression leaves save() with the previous syntax.
	m_syntax = syntax;
}

// Returns null when pixel data is absent or has no compressed form. The sequence remains owned by
// the data set, so changes to its items are written by the next save().
DcmPixelSequence* DicomFixture::pixelSequence()
{
	DcmElement* element = nullptr;
	if (dataset().findAndGetElement(DCM_PixelData, element).bad())
		return nullptr;
	auto* pixels = dynamic_cast<DcmPixelData*>(element);
	E_TransferSyntax syntax = EXS_Unknown;
	const DcmRepresentationParameter* parameter = nullptr;
	DcmPixelSequence* sequence = nullptr;
	if (!pixels)
		return nullptr;
	pixels->getCurrentRepresentationKey(syntax, parameter);
	if (pixels->getEncapsulatedRepresentation(syntax, parameter, sequence).bad())
		return nullptr;
	return sequence;
}

std::filesystem::path DicomFixture::save(const std::filesystem::path& path)
{
	check(m_file.saveFile(OFFilename(path.c_str()), m_syntax), "save");
	return path;
}

std::vector<std::uint8_t> DicomFixture::bytes()
{
	static std::atomic<int> counter{0};
	// Process id and counter keep the name unique across test processes running side by side and
	// across calls within one.
	const std::filesystem::path path = std::filesystem::temp_directory_path() /
		("talvoren-fixture-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".dcm");
	save(path);
	std::ifstream in(path, std::ios::binary);
	std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::filesystem::remove(path);
	return data;
}

}    // namespace Talvoren::Test
