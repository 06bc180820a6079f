// Feeds arbitrary bytes to the DICOM loader with the region and GE raw-data
// extensions registered: the GE extension walks the private movie tree of
// the parsed data set and reads every frame of every SimplexMovie. It must
// refuse or load without crashing, leaking or reading out of bounds.
//
// Seeds come from the movie writer: LLVMFuzzerInitialize writes them into
// the first corpus folder named on the command line when they are missing.
#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/lib/OwningDataList.h"
#include "tools/phantom/GeMovieWriter.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/dicom/UltrasoundROIExtension.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Talvoren::Tools::GeMovieWriter;
using P = GeMovieWriter::Parameter;

// Byte i holds i * 7 modulo 256, so the pattern wraps (byte 36 is 252, byte 37 is 3). As 7 is odd,
// 256 bytes in a row all differ, and the same length gives the same bytes in every run.
std::vector<uint8_t> ramp(size_t n)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = static_cast<uint8_t>(i * 7);
	return v;
}

// Nests one block of frame data in one SimplexMovie, one Movie and one MovieGroup. The movie
// parameters go to the outer level and the simplex parameters to the inner one. The size of the
// data is not checked against the grid here, so callers must pass a matching length.
GeMovieWriter::MovieGroup group(std::vector<P> movie, std::vector<P> simplex, std::vector<uint8_t> data, bool words = false)
{
	GeMovieWriter::SimplexMovie s;
	s.parameters = std::move(simplex);
	s.frameData = {std::move(data)};
	s.words = words;
	GeMovieWriter::Movie m;
	m.parameters = std::move(movie);
	m.simplexMovies = {s};
	GeMovieWriter::MovieGroup g;
	g.movies = {m};
	return g;
}

// Builds an ordinary two-frame ultrasound image with one region, then lets the movie writer add
// the groups to the same data set before it is saved. The image and region attributes are the same
// in every seed; only the groups differ.
void writeSeed(const std::filesystem::path& path, const std::vector<GeMovieWriter::MovieGroup>& groups)
{
	DcmFileFormat file;
	DcmDataset& d = *file.getDataset();
	d.putAndInsertString(DCM_SOPClassUID, UID_UltrasoundMultiframeImageStorage);
	d.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.3.1");
	d.putAndInsertString(DCM_Modality, "US");
	d.putAndInsertString(DCM_Manufacturer, "GE Healthcare");
	d.putAndInsertUint16(DCM_Rows, 8);
	d.putAndInsertUint16(DCM_Columns, 16);
	d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	d.putAndInsertUint16(DCM_BitsAllocated, 8);
	d.putAndInsertUint16(DCM_BitsStored, 8);
	d.putAndInsertUint16(DCM_HighBit, 7);
	d.putAndInsertUint16(DCM_PixelRepresentation, 0);
	d.putAndInsertString(DCM_NumberOfFrames, "2");
	// 8 rows x 16 columns x 1 sample x 2 frames = 256 bytes; change this length together with the
	// attributes above.
	const std::vector<uint8_t> pixels = ramp(256);
	d.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	DcmItem* region = nullptr;
	// Item number -2 makes DCMTK append a new item and point region at it.
	d.findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, region, -2);
	region->putAndInsertUint16(DCM_RegionSpatialFormat, 1);
	region->putAndInsertUint32(DCM_RegionLocationMinX0, 1);
	region->putAndInsertUint32(DCM_RegionLocationMinY0, 1);
	region->putAndInsertUint32(DCM_RegionLocationMaxX1, 14);
	region->putAndInsertUint32(DCM_RegionLocationMaxY1, 7);
	region->putAndInsertUint16(DCM_PhysicalUnitsXDirection, 3);
	region->putAndInsertUint16(DCM_PhysicalUnitsYDirection, 3);
	region->putAndInsertFloat64(DCM_PhysicalDeltaX, 0.01);
	region->putAndInsertFloat64(DCM_PhysicalDeltaY, 0.01);
	GeMovieWriter::write(d, groups);
	file.saveFile(OFFilename(path.c_str()), EXS_LittleEndianExplicit);
}

void writeSeeds(const std::filesystem::path& folder)
{
	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	// ge-tissue.dcm stands for the whole set: while it exists, none of the four seeds is written,
	// so a changed seed needs that file deleted first. A folder that cannot be created is skipped
	// without stopping the run.
	if (ec || std::filesystem::exists(folder / "ge-tissue.dcm", ec))
		return;
	const std::vector<P> fan = {P::ints("GridSize", {8, 4}), P::flag("LinearScan", false), P::real("DepthStart", 0.0), P::real("DepthEnd", 0.004),
								P::origo({0.0, -0.001}), P::reals("VectorAngles", {-0.4, 0.4}), P::text("SampleType", "Tissue"), P::real("Tilt", 0.1)};
	// Three times the 8 x 4 grid: 96 bytes.
	writeSeed(folder / "ge-tissue.dcm", {group({P::flag("LeftRight", true)}, fan, ramp(3 * 32))});
	std::vector<P> iq = fan;
	iq.push_back(P::unsignedInt("SampleSize", 8));
	iq.push_back(P::signedInt("#txBeams", 2));
	iq.push_back(P::signedInt("#RawIQNumRTB", 2));
	// Index 6 is the SampleType entry of fan. The entries pushed above go to the end and do not
	// shift it, but a parameter inserted before SampleType in fan would.
	iq[6] = P::text("SampleType", "IQ");
	// 2 x 32 grid points x SampleSize 8 = 512 bytes, passed with the words flag set.
	writeSeed(folder / "ge-iq-words.dcm", {group({}, iq, ramp(2 * 32 * 8), true)});
	// One 4 x 3 x 2 grid at SampleSize 2: 48 bytes.
	writeSeed(folder / "ge-scanline-volume.dcm",
			  {group({}, {P::ints("GridSize", {4, 3, 2}), P::real("Width", 1.0), P::real("ElevationWidth", 0.5), P::unsignedInt("SampleSize", 2),
						  P::text("#SampleType", "Tissue(16)")},
					 ramp(48))});
	// Two groups in one file. The 24 bytes of the first match its movie-level sizes 4 x 3 x 2, not
	// its 1 x 1 grid; the 16 bytes of the second match its 4 x 4 grid.
	writeSeed(folder / "ge-post3d.dcm",
			  {group({P::text("#Echo3D.ThreeDType", "Post3D"), P::signedInt("#Echo3D_PP_Tolume0.SizeX", 4), P::signedInt("#Echo3D_PP_Tolume0.SizeY", 3),
					  P::signedInt("#Echo3D_PP_Tolume0.SizeZ", 2), P::real("#Echo3D_PP_Tolume0.X", 0.5)},
					 {P::ints("GridSize", {1, 1})}, ramp(24)),
			   group({}, {P::ints("#GridSize", {4, 4})}, ramp(16))});
}

}    // namespace

// libFuzzer calls this once, before it reads the corpus, so the extensions are in place for the
// first input and new seeds are picked up in the same run.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
	Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal + 1);
	Talvoren::Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Talvoren::Dicom::UltrasoundROIExtension>());
	Talvoren::Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Talvoren::Dicom::UltrasoundGEExtension>());
	// 64 << 20 is 67108864 bytes, or 64 MiB.
	Talvoren::Dicom::MultiFrameImageIOD::setMaxDecodedBytes(std::uint64_t(64) << 20);
	for (int i = 1; argc && argv && i < *argc; ++i)
		if ((*argv)[i][0] != '-')
		{
			writeSeeds((*argv)[i]);
			// Only the first argument that is no option gets seeds; further corpus folders stay as
			// they are.
			break;
		}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	// A std::runtime_error counts as a refusal. Any other exception, such as std::bad_alloc or
	// std::out_of_range, leaves this function and ends the run as a finding.
	try
	{
		auto list = Talvoren::Dicom::Loader::loadFromMemory(data, size, "input");
		(void)list;
	}
	catch (const std::runtime_error&)
	{
	}
	return 0;
}
