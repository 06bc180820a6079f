/*
 * Builds small DICOM datasets in memory and saves them as explicit little-endian files with known
 * contents. Saving creates an empty file object, lets fill put the tags into its dataset and hands
 * it to write, which throws if the file cannot be written. Calling fill alone serves a dataset
 * that the caller holds, with no file involved. Voxel bytes come from the fixtures' static value
 * functions, so a test can compute what it should read back.
 */
#include "tests/support/VendorDicomFixtures.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrul.h>

#include <stdexcept>

namespace Talvoren::Test {

namespace {

void common(DcmDataset& d, const char* sopClass)
{
	// One buffer serves both identifiers because the dataset copies the string on insertion. They
	// are generated anew on each call, so two fixtures with equal fields still differ here.
	char uid[100];
	d.putAndInsertString(DCM_SOPClassUID, sopClass);
	d.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	d.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
	d.putAndInsertString(DCM_Modality, "US");
}

void write(DcmFileFormat& file, const std::filesystem::path& path)
{
	if (file.saveFile(OFFilename(path.c_str()), EXS_LittleEndianExplicit).bad())
		throw std::runtime_error("Cannot write the fixture " + path.string());
}

}    // namespace

void EigenArtemisFixture::save(const std::filesystem::path& path) const
{
	DcmFileFormat file;
	fill(*file.getDataset());
	write(file, path);
}

void EigenArtemisFixture::fill(DcmDataset& d) const
{
	common(d, UID_UltrasoundMultiframeImageStorage);
	d.putAndInsertString(DCM_Manufacturer, manufacturer.c_str());
	d.putAndInsertString(DCM_ManufacturerModelName, model.c_str());
	if (!privateSpacing.empty())
	{
		d.putAndInsertString(DcmTag(0x1129, 0x0010, EVR_LO), "EIGEN_PRIVATE");
		// The creator in element 0010 reserves elements 1000 to 10FF of this group, which covers
		// 1016. After insert the dataset owns the element and deletes it.
		auto* element = new DcmDecimalString(DcmTag(0x1129, 0x1016, EVR_DS));
		element->putString(privateSpacing.c_str());
		d.insert(element, true);
	}
	if (!pixelSpacing.empty())
		d.putAndInsertString(DCM_PixelSpacing, pixelSpacing.c_str());
	d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(height));
	d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(width));
	d.putAndInsertUint16(DCM_BitsAllocated, 8);
	d.putAndInsertUint16(DCM_BitsStored, 8);
	d.putAndInsertUint16(DCM_HighBit, 7);
	d.putAndInsertUint16(DCM_PixelRepresentation, 0);
	d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	std::vector<Uint8> pixels(static_cast<size_t>(width) * height * frames);
	// Frames follow one another, rows within them: at 16 × 12, pixel (3, 2) of frame 1 is at (12 +
	// 2) · 16 + 3 = 227 and holds 3 + 6 + 7 = 16.
	for (int f = 0; f < frames; ++f)
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				pixels[(static_cast<size_t>(f) * height + y) * width + x] = value(x, y, f);
	d.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
}

void GeVividE9Fixture::save(const std::filesystem::path& path) const
{
	DcmFileFormat file;
	fill(*file.getDataset());
	write(file, path);
}

void GeVividE9Fixture::fill(DcmDataset& d) const
{
	common(d, UID_UltrasoundImageStorage);
	d.putAndInsertString(DCM_Manufacturer, "GE Vingmed Ultrasound");
	if (!creator.empty())
		d.putAndInsertString(DcmTag(0x7fe1, 0x0020, EVR_LO), creator.c_str());
	if (!size.empty())
	{
		auto* element = new DcmUnsignedLong(DcmTag(0x7fe1, 0x2003, EVR_UL));
		element->putUint32Array(size.data(), static_cast<unsigned long>(size.size()));
		d.insert(element, true);
	}
	if (!spacing.empty())
	{
		auto* element = new DcmFloatingPointDouble(DcmTag(0x7fe1, 0x2004, EVR_FD));
		element->putFloat64Array(spacing.data(), static_cast<unsigned long>(spacing.size()));
		d.insert(element, true);
	}
	// Starting from 1, an empty size still yields one byte per volume; the default gives 64 · 48 ·
	// 32 = 98304.
	std::uint64_t voxels = 1;
	for (std::uint32_t s : size)
		voxels *= s;
	auto* sequence = new DcmSequenceOfItems(DcmTag(0x7fe1, 0x2050, EVR_SQ));
	for (int v = 0; v < volumes; ++v)
	{
		auto* item = new DcmItem();
		auto* number = new DcmFloatingPointDouble(DcmTag(0x7fe1, 0x2051, EVR_FD));
		number->putFloat64(1.5 * v);
		item->insert(number, true);
		// A missing or negative entry falls back to the full voxel count, while 0 is kept and
		// gives an empty element. With voxelBytes {-1, 10} the three default volumes get 98304, 10
		// and 98304 bytes.
		const std::int64_t bytes = static_cast<size_t>(v) < voxelBytes.size() && voxelBytes[static_cast<size_t>(v)] >= 0
			? voxelBytes[static_cast<size_t>(v)]
			: static_cast<std::int64_t>(voxels);
		std::vector<Uint8> data(static_cast<size_t>(bytes));
		for (size_t i = 0; i < data.size(); ++i)
			data[i] = value(i, v);
		auto* element = new DcmOtherByteOtherWord(DcmTag(0x7fe1, 0x2053, EVR_OB));
		element->putUint8Array(data.data(), static_cast<unsigned long>(data.size()));
		item->insert(element, true);
		sequence->append(item);
	}
	d.insert(sequence, true);
}

}    // namespace Talvoren::Test
