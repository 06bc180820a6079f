/*
 * Renders each requested frame once and stores it in two forms in one DICOM dataset: as B-mode
 * pixels with an ultrasound region, and resampled along the fan's scanlines into a tissue and an
 * IQ movie. The fan is first turned from millimetres into pixels, because the region, the zero
 * mark and the sampling all build on those values. GeMovieWriter then adds the movie tree to the
 * same dataset, which has to happen before the file is saved. Failed DCMTK calls become
 * exceptions, and `write` turns these into false and a message.
 */
#include "tools/phantom/GeDicomFile.h"

#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/GeMovieWriter.h"

#include <algorithm>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Talvoren::Tools {

namespace {

// Throwing here lets the long run of insertions below go without a branch for each element; `what`
// names the failed step in the message.
void check(const OFCondition& c, const char* what)
{
	if (c.bad())
		throw std::runtime_error(std::string("Cannot write the ") + what + ": " + c.text());
}

}    // namespace

bool GeDicomFile::write(const FreehandRecording& recording, int frames, const std::filesystem::path& path, std::string* error)
{
	try
	{
		const ConvexProbe& probe = recording.probe();
		const int width = probe.width(), height = probe.height();
		const double spacing = probe.pixelSpacing();
		const Eigen::Vector3d apexImage = probe.apex();
		// Image coordinates have their origin at the image centre, so half of (width - 1) shifts
		// them to pixel indices: in an image 5 pixels wide, x = 0 falls on column 2.
		const Eigen::Vector2d apex(apexImage.x() / spacing + 0.5 * (width - 1), apexImage.y() / spacing + 0.5 * (height - 1));
		// The opening angle is used as the angle from the centre line to one side edge, so the fan
		// spans -half to +half, in radians.
		const double half = probe.openingAngle() * M_PI / 180.0;
		const double r = probe.shortRadius(), R = probe.longRadius();

		// The region hugs the fan, centred on the apex column; the fan's top
		// corners lie on its first row.
		const int halfWidth = static_cast<int>(std::ceil(R * std::sin(half) / spacing));
		const int centre = static_cast<int>(std::lround(apex.x()));
		// Both bounds are inclusive, hence the -1 on the right: centre 100 with a half width of 40
		// gives columns 60 to 139, which is 80 columns. The clamps keep the region within the
		// image.
		const int x0 = std::max(0, centre - halfWidth), x1 = std::min(width - 1, centre + halfWidth - 1);
		const int y0 = static_cast<int>(std::lround(apex.y() + r * std::cos(half) / spacing));
		const int y1 = std::min(height - 1, static_cast<int>(std::ceil(apex.y() + R / spacing)));
		// The near arc is lowest on the apex column, at r below the apex, while its corners lie at
		// r * cos(half). This row is therefore at or below y0.
		const int tipRow = static_cast<int>(std::lround(apex.y() + r / spacing));

		DcmFileFormat file;
		DcmDataset& d = *file.getDataset();
		// One frame gets the single-frame class and no frame count; two or more get the
		// multi-frame class, and NumberOfFrames further down.
		check(d.putAndInsertString(DCM_SOPClassUID, frames > 1 ? UID_UltrasoundMultiframeImageStorage : UID_UltrasoundImageStorage), "SOP class");
		check(d.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.2.1"), "SOP instance");
		check(d.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.2.3"), "study");
		check(d.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.10.2.2"), "series");
		check(d.putAndInsertString(DCM_Modality, "US"), "modality");
		check(d.putAndInsertString(DCM_Manufacturer, "GE Healthcare"), "manufacturer");
		check(d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(height)), "rows");
		check(d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(width)), "columns");
		check(d.putAndInsertUint16(DCM_SamplesPerPixel, 1), "samples");
		check(d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2"), "photometric");
		check(d.putAndInsertUint16(DCM_BitsAllocated, 8), "bits");
		check(d.putAndInsertUint16(DCM_BitsStored, 8), "bits stored");
		check(d.putAndInsertUint16(DCM_HighBit, 7), "high bit");
		check(d.putAndInsertUint16(DCM_PixelRepresentation, 0), "representation");
		if (frames > 1)
			check(d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str()), "frames");

		DcmItem* region = nullptr;
		// Item number -2 makes DCMTK append a new item; the dataset owns it, and `region` only
		// points to it.
		check(d.findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, region, -2), "region");
		check(region->putAndInsertUint16(DCM_RegionSpatialFormat, 1), "region format");
		check(region->putAndInsertUint32(DCM_RegionLocationMinX0, static_cast<Uint32>(x0)), "region");
		check(region->putAndInsertUint32(DCM_RegionLocationMinY0, static_cast<Uint32>(y0)), "region");
		check(region->putAndInsertUint32(DCM_RegionLocationMaxX1, static_cast<Uint32>(x1)), "region");
		check(region->putAndInsertUint32(DCM_RegionLocationMaxY1, static_cast<Uint32>(y1)), "region");
		check(region->putAndInsertSint32(DCM_ReferencePixelX0, 0), "reference");
		check(region->putAndInsertSint32(DCM_ReferencePixelY0, 0), "reference");
		check(region->putAndInsertUint16(DCM_PhysicalUnitsXDirection, 3), "units");
		check(region->putAndInsertUint16(DCM_PhysicalUnitsYDirection, 3), "units");
		// Unit code 3 stands for centimetres in DICOM, so the spacing in millimetres is divided by
		// 10: 0.3 mm becomes 0.03.
		check(region->putAndInsertFloat64(DCM_PhysicalDeltaX, spacing / 10.0), "delta");
		check(region->putAndInsertFloat64(DCM_PhysicalDeltaY, spacing / 10.0), "delta");

		const size_t frameBytes = size_t(width) * size_t(height);
		std::vector<uint8_t> pixels(frameBytes * size_t(frames));
		std::vector<uint8_t> tissue, iq;
		tissue.reserve(size_t(frames) * samples * scanlines);
		// An IQ sample takes 8 bytes, two floats, against one byte for tissue: 65536 against 8192
		// bytes per frame.
		iq.reserve(size_t(frames) * samples * scanlines * 8);
		for (int f = 0; f < frames; ++f)
		{
			std::vector<uint8_t> frame = recording.renderFrame(f);
			// The depth scale's zero mark, one row above the fan's top, at
			// the region's right edge.
			for (int x = x1 - 19; x <= x1; ++x)
				frame[size_t(tipRow - 1) * size_t(width) + size_t(x)] = 230;
			std::memcpy(pixels.data() + frameBytes * size_t(f), frame.data(), frameBytes);
			// Scanline j runs at the angle of column scanlines - 1 - j after the
			// quarter turn that puts scanlines down the image.
			for (int j = 0; j < scanlines; ++j)
			{
				// Scanline 0 lies at +half and scanline 63 at -half. `VectorAngles` below repeats
				// this formula, and the two must stay equal or the movies would be described with
				// the wrong angles.
				const double angle = -half + 2.0 * half * double(scanlines - 1 - j) / double(scanlines - 1);
				for (int k = 0; k < samples; ++k)
				{
					// Both arcs are included: k = 0 gives r and k = 127 gives R. With r = 40, R =
					// 167 and a spacing of 0.5, k = 1 is 41 mm, or 82 pixels from the apex.
					const double depth = (r + (R - r) * double(k) / double(samples - 1)) / spacing;
					// The angle is measured from the image's downward axis, so the sine moves
					// along columns and the cosine along rows; the nearest pixel is taken.
					const int px = static_cast<int>(std::lround(apex.x() + depth * std::sin(angle)));
					const int py = static_cast<int>(std::lround(apex.y() + depth * std::cos(angle)));
					// Samples that fall outside the image still get a value, 0, because a skipped
					// one would shift all later samples in the movie.
					const uint8_t v = px >= 0 && py >= 0 && px < width && py < height ? frame[size_t(py) * size_t(width) + size_t(px)] : 0;
					// Samples run fastest, then scanlines, then frames, in the order `GridSize`
					// names the first two.
					tissue.push_back(v);
					// With the second channel at zero, the magnitude of the pair equals the tissue
					// value of the same sample.
					const float pair[2] = {float(v), 0.0f};
					const auto* bytes = reinterpret_cast<const uint8_t*>(pair);
					iq.insert(iq.end(), bytes, bytes + 8);
				}
			}
		}
		check(d.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size())), "pixels");

		using P = GeMovieWriter::Parameter;
		std::vector<double> angles;
		for (int j = 0; j < scanlines; ++j)
			angles.push_back(-half + 2.0 * half * double(scanlines - 1 - j) / double(scanlines - 1));
		// Lengths are in metres and angles in radians. Depth counts from the near arc, and the
		// apex lies r before it: a fan from 40 to 160 mm gives a `DepthEnd` of 0.12 and an `Origo`
		// of -0.04.
		const std::vector<P> probeParameters = {
			P::ints("GridSize", {samples, scanlines}),
			P::real("DepthStart", 0.0),
			P::real("DepthEnd", (R - r) / 1000.0),
			P::real("Width", 2.0 * half),
			P::origo({0.0, -r / 1000.0}),
			P::reals("VectorAngles", angles),
			P::flag("LinearScan", false),
			P::real("Tilt", 0.0),
		};
		GeMovieWriter::SimplexMovie tissueMovie, iqMovie;
		tissueMovie.parameters = probeParameters;
		tissueMovie.parameters.push_back(P::text("SampleType", "Tissue"));
		// All frames go into one block, so its length is the frame count times 8192 bytes.
		// `tissue` is moved from and must not be read afterwards.
		tissueMovie.frameData = {std::move(tissue)};
		iqMovie.parameters = probeParameters;
		iqMovie.parameters.push_back(P::text("SampleType", "IQ"));
		// Must match the 8 bytes appended per sample in the loop above.
		iqMovie.parameters.push_back(P::unsignedInt("SampleSize", 8));
		iqMovie.frameData = {std::move(iq)};
		GeMovieWriter::Movie movie;
		movie.simplexMovies = {std::move(tissueMovie), std::move(iqMovie)};
		GeMovieWriter::MovieGroup group;
		group.movies = {std::move(movie)};
		GeMovieWriter::write(d, {group});

		// The explicit transfer syntax stores each element's value representation in the file, so
		// the private movie elements keep theirs without a dictionary entry.
		check(file.saveFile(OFFilename(path.c_str()), EXS_LittleEndianExplicit), "file");
		return true;
	}
	catch (const std::exception& e)
	{
		// The caller may pass null when only the result matters.
		if (error)
			*error = e.what();
		return false;
	}
}

}    // namespace Talvoren::Tools
