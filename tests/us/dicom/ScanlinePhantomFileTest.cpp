/*
 * Has the phantom tool write Philips and GE Vivid DICOM files, converts them through the host and
 * checks the resulting scanlines and Cartesian volumes against the phantom they sample. Both tests
 * run the same function, driven by a small record of vendor strings. It moves from the raw file's
 * identifiers to the host's conversion into a native file, then to the host's text listing of that
 * file, and last to the voxels read in this process. The stages hand files on through one
 * temporary directory, so fatal assertions end the run as soon as a stage has nothing to pass on.
 */
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/phantom/ScanlineDicomFiles.h"
#include "us/processing/ScanConversion3D.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace Talvoren;
using Tools::ScanlineDicomFiles;

namespace {

struct Vendor
{
	const char* command;
	const char* file;
	const char* handler;
	const char* scanlineName;
	const char* cartesianName;
};

// The demo's vendor files, made by the command a user runs, loaded by the
// host with Cartesian output, and compared with the phantom they sample.
void checkVendorFile(const Vendor& vendor)
{
	Talvoren::Test::TemporaryDirectory dir;
	// The tool is told only the directory, so vendor.file must match the name it writes there.
	const auto made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {vendor.command, dir.path().string()});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const auto file = dir.path() / vendor.file;
	{
		// The identifiers every reader of the class looks for.
		DcmFileFormat dicom;
		ASSERT_TRUE(dicom.loadFile(OFFilename(file.c_str())).good());
		OFString study, series, instance, frames;
		EXPECT_TRUE(dicom.getDataset()->findAndGetOFString(DCM_StudyInstanceUID, study).good());
		EXPECT_FALSE(study.empty());
		// An identifier names one entity: the instance is neither the study nor the series.
		EXPECT_TRUE(dicom.getDataset()->findAndGetOFString(DCM_SeriesInstanceUID, series).good());
		EXPECT_TRUE(dicom.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, instance).good());
		EXPECT_FALSE(instance.empty());
		EXPECT_NE(instance, study);
		EXPECT_NE(instance, series);
		EXPECT_NE(study, series);
		// The standard frame count is 1, although the host lists two scanline frames below: the
		// volumes are not counted by this element.
		EXPECT_TRUE(dicom.getDataset()->findAndGetOFString(DCM_NumberOfFrames, frames).good());
		EXPECT_EQ(std::string(frames.c_str()), "1");
	}
	const auto tvf = dir.path() / "vol.tvf";
	// The second setting addresses a parameter of the vendor's handler, for Philips "Ultrasound
	// Philips/loadCartesian=1".
	const auto run = Talvoren::Test::runHost({"run", "Dicom.DicomIo", "--set", "location=" + file.string(), "--set",
	                                          std::string(vendor.handler) + "/loadCartesian=1", "-o", tvf.string()});
	ASSERT_EQ(run.exitCode, 0) << run.err;

	const auto info = Talvoren::Test::runHost({"info", tvf.string()});
	ASSERT_EQ(info.exitCode, 0) << info.err;
	const size_t scanlines = info.out.find(std::string("\"name\": \"") + vendor.scanlineName + "\"");
	const size_t cartesian = info.out.find(std::string("\"name\": \"") + vendor.cartesianName + "\"");
	ASSERT_NE(scanlines, std::string::npos) << info.out;
	ASSERT_NE(cartesian, std::string::npos) << info.out;
	EXPECT_LT(scanlines, cartesian);
	// Keeps the searches below to the text between the two names, so that an entry of the
	// Cartesian set further down cannot satisfy them.
	const std::string scanlinePart = info.out.substr(scanlines, cartesian - scanlines);
	for (const char* expected : {"\"frames\": 2", "\"size\": [128, 64, 48]", "\"FrameGeometry3D\"", "\"MetaData\"", "\"TagStoreDataComponent\""})
		EXPECT_NE(scanlinePart.find(expected), std::string::npos) << expected << " in\n" << scanlinePart;
	const bool philips = std::string(vendor.command) == "dicom-philips";
	// Only Philips files carry frame times and an ECG.
	EXPECT_EQ(scanlinePart.find("\"VitalsDataComponent\"") != std::string::npos, philips);
	EXPECT_EQ(scanlinePart.find("\"timestamps\": {") != std::string::npos, philips);

	TalvorenFile reader(tvf);
	auto loaded = reader.load();
	ASSERT_TRUE(loaded) << reader.error();
	auto sets = loaded->extractAllImages();
	ASSERT_EQ(sets.size(), 2u);
	const Tools::ScanlineVolumes3D probe = philips ? ScanlineDicomFiles::philipsProbe() : ScanlineDicomFiles::vividProbe();
	// The grid is computed afresh from the loaded scanlines. The host's volume must have the same
	// dimensions, and the same parameters then place its voxels for the correlation.
	US::ScanConversion3D conversion(sets[0].get());
	const US::ConversionParameters params = conversion.conversionParameters(*sets[0]->get(0));
	ASSERT_EQ(sets[1]->size(), ScanlineDicomFiles::volumes);
	ASSERT_EQ(sets[1]->mem(0)->dimensions(), params.dimensions);
	// The volumes differ only by the probe's move: the last one stands for all.
	for (int i = sets[1]->size() - 1; i < sets[1]->size(); ++i)
	{
		// Filled in by the correlation call. The lower bound on it keeps a high correlation over a
		// handful of voxels from passing.
		long long voxels = 0;
		const double correlation = probe.correlationWithPhantom(*sets[1]->mem(i), params, i, &voxels);
		std::printf("%s volume %d: correlation %.3f with the phantom over %lld voxels\n", vendor.file, i, correlation, voxels);
		EXPECT_GT(correlation, 0.9);
		EXPECT_GT(voxels, 100000);
	}

	const auto png = dir.path() / "cart.png";
	const auto view = Talvoren::Test::runHost({"view", tvf.string(), "-o", png.string()});
	ASSERT_EQ(view.exitCode, 0) << view.err;
	// file_size throws if the picture was not written, which fails the test as well; the picture's
	// content is not compared.
	EXPECT_GT(std::filesystem::file_size(png), 0u);
}

}    // namespace

TEST(ScanlinePhantomFile, PhilipsVolumesMatchThePhantom)
{
	checkVendorFile({"dicom-philips", "philips.dcm", "Ultrasound Philips", "Philips 3D scanlines", "Philips 3D volumes"});
}

TEST(ScanlinePhantomFile, GeVividVolumesMatchThePhantom)
{
	checkVendorFile({"dicom-vivid", "vivid.dcm", "Ultrasound GE Vivid 3D", "GE Vivid 3D scanlines", "GE Vivid 3D volumes"});
}
