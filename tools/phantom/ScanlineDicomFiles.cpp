/*
 * Writes two DICOM files from synthetic scanline volumes, one in the Philips layout and one in the
 * GE Vivid layout. Both writers follow the same path: create the volumes, mirror their bytes, fill
 * in the common attributes and a small ordinary image, add the vendor's private data with the
 * matching writer class, and save. The helpers throw when DCMTK refuses an element; the two public
 * writers catch that and report it as false with a message.
 */
#include "tools/phantom/ScanlineDicomFiles.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tools/phantom/GeMovieWriter.h"
#include "tools/phantom/PhilipsVolumeWriter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace Talvoren::Tools {

namespace {

// The probe of ScanlineVolumes3D: beams 20 to 100 mm, lateral -35 over 70
// degrees, elevational -30 over 60.
constexpr double startDepth = 20.0;
// The depths and angles here repeat the constants in ScanlineVolumes3D.cpp, which shape the
// volumes. Change both together, or the geometry stated in the files no longer fits the samples.
constexpr double endDepth = 100.0;
constexpr double lateralHalf = 35.0;
constexpr double elevationalHalf = 30.0;

double radians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

void check(const OFCondition& c, const char* what)
{
	if (c.bad())
		throw std::runtime_error(std::string("Cannot write the ") + what + ": " + c.text());
}

// Both files belong to one study and series (10.3.3 and 10.3.2); each file
// is an instance of its own, under an identifier no other entity has.
void putCommon(DcmDataset& d, const char* instance)
{
	check(d.putAndInsertString(DCM_SOPClassUID, UID_UltrasoundMultiframeImageStorage), "SOP class");
	check(d.putAndInsertString(DCM_SOPInstanceUID, instance), "SOP instance");
	check(d.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.3.3"), "study");
	check(d.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.10.3.2"), "series");
	check(d.putAndInsertString(DCM_Modality, "US"), "modality");
	check(d.putAndInsertString(DCM_PatientName, "Phantom^3D"), "patient");
}

/// A small screen capture, so that the file also holds an ordinary image.
void putScreenCapture(DcmDataset& d)
{
	constexpr int size = 32;
	// The multi-frame class needs the frame count, here the capture's one frame.
	check(d.putAndInsertString(DCM_NumberOfFrames, "1"), "frames");
	check(d.putAndInsertUint16(DCM_Rows, size), "rows");
	check(d.putAndInsertUint16(DCM_Columns, size), "columns");
	check(d.putAndInsertUint16(DCM_SamplesPerPixel, 1), "samples");
	check(d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2"), "photometric");
	check(d.putAndInsertUint16(DCM_BitsAllocated, 8), "bits");
	check(d.putAndInsertUint16(DCM_BitsStored, 8), "bits stored");
	check(d.putAndInsertUint16(DCM_HighBit, 7), "high bit");
	check(d.putAndInsertUint16(DCM_PixelRepresentation, 0), "representation");
	std::vector<uint8_t> pixels(size * size);
	// A ramp from left to right: column 0 is 0 and column 31 is 248, which still fits a byte.
	for (int i = 0; i < size * size; ++i)
		pixels[i] = static_cast<uint8_t>((i % size) * 8);
	check(d.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())), "pixels");
}

/// The bytes of volume i, mirrored along an axis (the readers mirror them back).
std::vector<uint8_t> mirroredBytes(const SharedImageSet& set, int i, int axis)
{
	// The copy relies on one byte per voxel and rows without gaps, as ScanlineVolumes3D::create()
	// makes them with its single-channel 8-bit images.
	const MemImage& image = *set.mem(i);
	const Eigen::Vector3i n = image.dimensions();
	const auto* data = static_cast<const uint8_t*>(image.data());
	std::vector<uint8_t> bytes(static_cast<size_t>(n.prod()));
	for (int z = 0; z < n.z(); ++z)
		for (int y = 0; y < n.y(); ++y)
		{
			// Axis 2 reverses the elevational slices and axis 1 the scanlines within each slice.
			// With 48 slices, output slice 0 is read from slice 47. Samples along a beam keep
			// their order, so whole lines can be copied at once.
			const int sz = axis == 2 ? n.z() - 1 - z : z;
			const int sy = axis == 1 ? n.y() - 1 - y : y;
			std::memcpy(bytes.data() + (size_t(z) * n.y() + y) * n.x(), data + (size_t(sz) * n.y() + sy) * n.x(), size_t(n.x()));
		}
	return bytes;
}

ScanlineVolumes3D::Settings settings(bool pyramid)
{
	ScanlineVolumes3D::Settings s;
	s.pyramid = pyramid;
	s.volumes = ScanlineDicomFiles::volumes;
	s.dimensions = Eigen::Vector3i(ScanlineDicomFiles::samples, ScanlineDicomFiles::lateral, ScanlineDicomFiles::elevational);
	// What a GE Vivid file implies: each lateral apex on the elevational one.
	if (!pyramid)
		s.zAxialMin = std::cos(radians(-lateralHalf)) * startDepth;
	// For the convex probe the value is cos(35°) * 20, about 16.38, which makes the probe's zdiff
	// zero. The pyramid probe leaves it unset and gets the default of ScanlineVolumes3D.
	return s;
}

bool save(DcmFileFormat& file, const std::filesystem::path& path, std::string* error)
{
	const OFCondition status = file.saveFile(OFFilename(path.c_str()), EXS_LittleEndianExplicit);
	// `error` is touched only on failure and may be null.
	if (status.bad() && error)
		*error = "Cannot write " + path.string() + ": " + status.text();
	return status.good();
}

}    // namespace

ScanlineVolumes3D ScanlineDicomFiles::philipsProbe()
{
	return ScanlineVolumes3D(settings(true));
}

ScanlineVolumes3D ScanlineDicomFiles::vividProbe()
{
	return ScanlineVolumes3D(settings(false));
}

bool ScanlineDicomFiles::writePhilips(const std::filesystem::path& path, std::string* error)
{
	// Errors from check() and from the block writer arrive as exceptions; they are turned into the
	// same false and message that save() gives.
	try
	{
		const auto set = philipsProbe().create(false);
		std::vector<std::vector<uint8_t>> volumeBytes;
		std::vector<int32_t> times;
		for (int i = 0; i < set->size(); ++i)
		{
			// This layout stores the elevational slices in reverse, while writeVivid() reverses
			// the scanlines (axis 1).
			volumeBytes.push_back(mirroredBytes(*set, i, 2));
			times.push_back(1000 * i);    // 20 volumes a second, in 1/20000 s
		}
		DcmFileFormat file;
		DcmDataset& d = *file.getDataset();
		putCommon(d, "1.2.826.0.1.3680043.10.3.1");
		putScreenCapture(d);
		PhilipsVolumeWriter::addBlock(d, "UDM_USD_DATATYPE_DIN_3D_ECHO",
			PhilipsVolumeWriter::makeBlock(PhilipsVolumeWriter::volumeEntries(volumeBytes, times), false));

		// One second of ECG at 100 Hz in long headers (microseconds): a beat
		// every 0.8 s, the heart rate changing once.
		std::vector<int16_t> signal, rate;
		std::vector<int32_t> ecgTimes;
		for (int i = 0; i < 100; ++i)
		{
			const double t = i * 0.01;
			const double phase = std::fmod(t, 0.8);
			// A bell curve that peaks at 1000, 0.2 s into each beat, and falls to 368 within 0.02
			// s. The last sample, at 0.99 s, is on the rise to the second peak and gives 779.
			signal.push_back(static_cast<int16_t>(std::lround(1000.0 * std::exp(-std::pow((phase - 0.2) / 0.02, 2.0)))));
			// 75 beats a minute match the period of 0.8 s, as 60 / 0.8 = 75; the 76 from sample 60
			// on changes only this value, not the signal.
			rate.push_back(i < 60 ? 75 : 76);
			// 10000 microseconds between samples are the 100 Hz; the long headers chosen below go
			// with this unit.
			ecgTimes.push_back(10000 * i);
		}
		PhilipsVolumeWriter::addBlock(d, "UDM_USD_DATATYPE_DIN_PHYSIO",
			PhilipsVolumeWriter::makeBlock(PhilipsVolumeWriter::ecgEntries(signal, rate, ecgTimes), true));

		// The private depths are 98 % of the true ones.
		PhilipsVolumeWriter::Geometry g;
		// This gives 19.6 and 98 instead of 20 and 100. `start2` stays 0, so the sum of the two
		// start values is the start depth.
		g.start1 = startDepth * 0.98;
		g.end = endDepth * 0.98;
		g.lateral1 = radians(-lateralHalf);
		g.lateral2 = radians(lateralHalf);
		// The elevational angles are read negated, so 30 and -30 degrees stand for a range from
		// -30 to 30; the lateral ones above keep their signs.
		g.elevation1 = radians(elevationalHalf);
		g.elevation2 = radians(-elevationalHalf);
		PhilipsVolumeWriter::addGeometry(d, g);
		return save(file, path, error);
	}
	catch (const std::exception& e)
	{
		if (error)
			*error = e.what();
		return false;
	}
}

bool ScanlineDicomFiles::writeVivid(const std::filesystem::path& path, std::string* error)
{
	try
	{
		const auto set = vividProbe().create(false);
		// The volumes lie back to back in one buffer: 2 * 128 * 64 * 48 = 786432 bytes.
		std::vector<uint8_t> frames;
		for (int i = 0; i < set->size(); ++i)
		{
			const auto bytes = mirroredBytes(*set, i, 1);
			frames.insert(frames.end(), bytes.begin(), bytes.end());
		}
		DcmFileFormat file;
		DcmDataset& d = *file.getDataset();
		putCommon(d, "1.2.826.0.1.3680043.10.3.4");
		putScreenCapture(d);
		using P = GeMovieWriter::Parameter;
		GeMovieWriter::SimplexMovie simplex;
		// Depths are given in metres here, 0.02 and 0.1, and the widths are full opening angles in
		// radians, about 1.222 for 70 degrees and 1.047 for 60. The grid size must match the order
		// of the bytes, samples fastest.
		simplex.parameters = {
			P::ints("GridSize", {samples, lateral, elevational}),
			P::real("DepthStart", startDepth / 1000.0),
			P::real("DepthEnd", endDepth / 1000.0),
			P::real("Width", radians(2.0 * lateralHalf)),
			P::real("ElevationWidth", radians(2.0 * elevationalHalf)),
			P::real("Tilt", 0.0),
			P::real("ElevationTilt", 0.0),
		};
		simplex.frameData = {std::move(frames)};
		GeMovieWriter::Movie movie;
		movie.simplexMovies.push_back(std::move(simplex));
		GeMovieWriter::MovieGroup group;
		group.movies.push_back(std::move(movie));
		GeMovieWriter::write(d, {group});
		return save(file, path, error);
	}
	catch (const std::exception& e)
	{
		if (error)
			*error = e.what();
		return false;
	}
}

}    // namespace Talvoren::Tools
