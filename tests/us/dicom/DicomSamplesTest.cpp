/*
 * Loads ultrasound DICOM files and compares the result with fixed numbers, with DCMTK's rendering
 * and with raw palette data. The in-process tests go through Loader::load and read size, spacing,
 * region and times from the first image set. The host tests start the program and search its
 * output for exact fragments, so a change in number formatting or wording breaks them. Damaged
 * inputs are written into a temporary directory just before the run, and one loop applies the same
 * exit code and message checks to them.
 */
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"
#include "tests/sdk/dicom/DicomFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/us/dicom/RegionTestSupport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;
using namespace Talvoren::Dicom;
using Talvoren::Test::DicomFixture;

namespace {

using DicomSampleData = Talvoren::Test::WithRegionExtension;
using Talvoren::Test::dicomRoi;
using Talvoren::Test::referencePixel;

/// The largest difference between frame 0 and DCMTK's own 8-bit RGB rendering of it.
double differenceToDcmtkRendering(const std::filesystem::path& path, const SharedImageSet& set)
{
	// Starts at frame 0 and takes one frame, so a 30-frame sample is not decoded whole.
	DicomImage image(path.c_str(), CIF_UsePartialAccessToPixelData, 0, 1);
	EXPECT_EQ(image.getStatus(), EIS_Normal) << DicomImage::getString(image.getStatus());
	// Eight bits, frame 0, colours interleaved by pixel. The buffer belongs to image, so it has to
	// be read before the function returns.
	const auto* rgb = static_cast<const std::uint8_t*>(image.getOutputData(8, 0, 0));
	// A failed rendering gives null; the huge value then breaks the callers' limit of 1.0 instead
	// of the loop reading through the pointer.
	if (!rgb)
		return 1e9;
	const MemImage* frame = set.mem(0);
	// Needs a three-channel frame of the same size as the rendering. Channel c of pixel (x, y)
	// sits at (y * width + x) * 3 + c: green of pixel (2, 1) in a 320-wide frame is at (320 + 2) *
	// 3 + 1 = 967.
	double worst = 0.0;
	for (int y = 0; y < frame->height(); ++y)
		for (int x = 0; x < frame->width(); ++x)
			for (int c = 0; c < 3; ++c)
				worst = std::max(worst, std::abs(frame->valueAsDouble(x, y, 0, c) - rgb[(static_cast<size_t>(y) * frame->width() + x) * 3 + c]));
	return worst;
}

}    // namespace

TEST_F(DicomSampleData, JpegYbrSampleLoadsWithItsRegionAndFrameTimes)
{
	TALVOREN_NEEDS_SAMPLES("dicom-us/examples_ybr_color.dcm");
	const auto path = Talvoren::Test::sampleFile("dicom-us/examples_ybr_color.dcm");
	auto list = Loader::load(path);
	// Fatal, because front() of an empty list is undefined; the frame count below guards img(0) in
	// the same way.
	ASSERT_EQ(list->size(), 1);
	const SharedImageSet& set = *list->getImages().front();
	ASSERT_EQ(set.size(), 30);
	const ImageDescriptor& d = set.img(0)->descriptor();
	EXPECT_EQ(d.width(), 320);
	EXPECT_EQ(d.height(), 240);
	EXPECT_EQ(d.channels(), 3);
	EXPECT_EQ(d.pixelType(), PixelType::UByte);
	EXPECT_NEAR(d.spacing().x(), 0.5104970559477806, 1e-12);
	EXPECT_NEAR(d.spacing().y(), 0.5104970559477806, 1e-12);
	// The corner (595, 414) lies outside the 320 x 240 frame: the region is expected unclipped.
	EXPECT_EQ(dicomRoi(set), Eigen::Vector4i(84, 31, 595, 414));
	EXPECT_EQ(referencePixel(set), Eigen::Vector2i(0, 0));
	EXPECT_EQ(set.properties().paramText("topDown"), "1");
	EXPECT_EQ(set.modality(), Data::Ultrasound);
	const auto times = set.timestamps();
	ASSERT_EQ(times.size(), 30u);
	EXPECT_EQ(times.front(), 0.0);
	// Thirty frames have 29 intervals, and 29 * 0.033333 = 0.966657.
	EXPECT_NEAR(times.back(), 0.966657, 1e-9);
	// One level per channel is left for rounding in the colour conversion.
	EXPECT_LE(differenceToDcmtkRendering(path, set), 1.0);
}

TEST_F(DicomSampleData, PaletteSampleLoadsThePalettesColours)
{
	TALVOREN_NEEDS_SAMPLES("dicom-us/examples_palette.dcm");
	const auto path = Talvoren::Test::sampleFile("dicom-us/examples_palette.dcm");
	auto list = Loader::load(path);
	ASSERT_EQ(list->size(), 1);
	const SharedImageSet& set = *list->getImages().front();
	ASSERT_EQ(set.size(), 1);
	const MemImage& frame = *set.mem(0);
	EXPECT_EQ(frame.width(), 800);
	EXPECT_EQ(frame.height(), 350);
	EXPECT_EQ(frame.channels(), 3);
	EXPECT_NEAR(frame.descriptor().spacing().x(), 0.26228787661969977, 1e-12);
	EXPECT_NEAR(frame.descriptor().spacing().y(), 0.26228787661969977, 1e-12);
	// The region bounds beyond the image stay as the file stores them.
	EXPECT_EQ(dicomRoi(set), Eigen::Vector4i(120, 60, 800, 518));
	EXPECT_EQ(referencePixel(set), Eigen::Vector2i(340, 36));
	EXPECT_FALSE(set.hasTimestamps());
	EXPECT_EQ(set.modality(), Data::Ultrasound);

	// Each pixel is its palette entry, read here straight from the file.
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(path.c_str()).good());
	// These pointers refer to memory inside the data set, so file has to stay alive until the
	// comparison is done.
	const Uint8* indices = nullptr;
	const Uint16* lut[3] = {};
	ASSERT_TRUE(file.getDataset()->findAndGetUint8Array(DCM_PixelData, indices).good());
	// Listed in the order of the frame's channels, since c indexes both.
	const DcmTagKey tables[3] = {DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData, DCM_BluePaletteColorLookupTableData};
	for (int c = 0; c < 3; ++c)
	{
		ASSERT_TRUE(file.getDataset()->findAndGetUint16Array(tables[c], lut[c]).good());
	}
	// Table entries have 16 bits; dividing by 257 maps 65535 to 255 and 32896 to 128. The pixel
	// value is used directly as the table position, which takes for granted uncompressed one-byte
	// pixels, 800 to a row, and tables that start at pixel value 0.
	double worst = 0.0;
	for (int y = 0; y < 350; ++y)
		for (int x = 0; x < 800; ++x)
			for (int c = 0; c < 3; ++c)
				worst = std::max(worst, std::abs(frame.valueAsDouble(x, y, 0, c) - lut[c][indices[y * 800 + x]] / 257.0));
	// A limit of one level accepts a rounded quotient as well as a truncated one.
	EXPECT_LE(worst, 1.0);
	EXPECT_LE(differenceToDcmtkRendering(path, set), 1.0);
}

TEST(DicomHostSampleData, InfoShowsTheSamplesThroughTheInstalledPlugins)
{
	TALVOREN_NEEDS_SAMPLES("dicom-us/examples_ybr_color.dcm", "dicom-us/examples_palette.dcm");
	const auto ybr = Talvoren::Test::sampleFile("dicom-us/examples_ybr_color.dcm");
	const auto r = Talvoren::Test::runHost({"info", ybr.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The fragment 0.96665 leaves off the last digit, so it matches 0.966657 whatever digits
	// follow.
	for (const char* expected : {"\"frames\": 30", "\"channels\": 3", "\"size\": [320, 240, 1]", "\"spacing\": [0.5104970559477806, 0.5104970559477806, 1]",
			 "\"dicomRoi\": \"84 31 595 414\"", "\"UltrasoundReferencePixel\": \"0 0\"", "\"topDown\": 1", "\"count\": 30", "\"last\": 0.96665",
			 "\"modality\": \"ultrasound\"", "\"id\": \"ImageInfoDataComponent\""})
		EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;

	const auto palette = Talvoren::Test::sampleFile("dicom-us/examples_palette.dcm");
	const auto p = Talvoren::Test::runHost({"info", palette.string()});
	ASSERT_EQ(p.exitCode, 0) << p.err;
	for (const char* expected : {"\"size\": [800, 350, 1]", "\"dicomRoi\": \"120 60 800 518\"", "\"UltrasoundReferencePixel\": \"340 36\"", "\"timestamps\": null"})
	{
		EXPECT_NE(p.out.find(expected), std::string::npos) << expected << " in\n" << p.out;
	}

	Talvoren::Test::TemporaryDirectory dir;
	const auto v = Talvoren::Test::runHost({"view", ybr.string(), "-o", (dir / "frame.png").string()});
	EXPECT_EQ(v.exitCode, 0) << v.err;
	EXPECT_TRUE(std::filesystem::exists(dir / "frame.png"));
}

TEST(DicomHost, BadInputsGiveAMessageNamingTheFileAndStatus3)
{
	Talvoren::Test::TemporaryDirectory dir;
	// write creates the input at the path it is given; message is a fragment expected on the error
	// stream.
	struct Case
	{
		const char* name;
		std::function<void(const std::filesystem::path&)> write;
		const char* message;
	};
	const std::vector<Case> cases = {
		{"not DICOM", [](const std::filesystem::path& p) { std::ofstream(p) << "ID,x,y\n1,2,3\n"; }, "is not a DICOM file"},
		{"truncated in the pixel data",
			[](const std::filesystem::path& p) {
				// Four frames of 64 x 64 samples take at least 16384 bytes, so cutting 5000 from
				// the end leaves the header whole and the pixel data short.
				DicomFixture(64, 64, 4).save(p);
				std::filesystem::resize_file(p, std::filesystem::file_size(p) - 5000);
			},
			""},
		{"Number of Frames 100 over 30 frames of data", [](const std::filesystem::path& p) { DicomFixture(8, 8, 30).text(DCM_NumberOfFrames, "100").save(p); },
			"Number of Frames 100 is beyond the data"},
		{"a broken JPEG item",
			[](const std::filesystem::path& p) {
				DicomFixture f(16, 16, 2);
				// Compression has to come first: uncompressed pixel data has no sequence of items
				// to pick from.
				f.compress(EXS_JPEGProcess1);
				DcmPixelItem* item = nullptr;
				// Item 0 is the basic offset table, so item 1 carries the data of frame 0, the
				// frame named in the message.
				f.pixelSequence()->getItem(item, 1);
				const Uint8 junk[6] = {'b', 'r', 'o', 'k', 'e', 'n'};
				item->putUint8Array(junk, 6);
				f.save(p);
			},
			"its JPEG frame 0 does not begin with a start-of-image marker"},
		// What the fuzzer found: the decoder spun on it for minutes.
		{"a JPEG frame whose markers made the decoder spin",
			[](const std::filesystem::path& p) {
				// The bytes come from the fuzz corpus in the source tree, so this case needs that
				// file to stay there.
				std::filesystem::copy_file(Talvoren::Test::sourcePath() / "fuzz/corpus/fuzz_dicom_load/jpeg-marker-spin.dcm", p);
			},
			"its JPEG frame 1 has the misplaced marker 0xFF01 at byte 20"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The case name doubles as the file name, so names must be unique and valid in a path;
		// copy_file fails on an existing target.
		const auto path = dir / (std::string(c.name) + ".dcm");
		c.write(path);
		const auto r = Talvoren::Test::runHost({"info", path.string()});
		EXPECT_EQ(r.exitCode, 3);
		EXPECT_NE(r.err.find("Cannot read " + path.string()), std::string::npos) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		// A failed read must not leave a partial report on standard output.
		EXPECT_EQ(r.out.find("\"data\""), std::string::npos) << r.out;
	}

	// A region element holding text costs the region, not the image.
	DicomFixture f(8, 2);
	DcmItem* item = f.addRegion({});
	// PhysicalDeltaX is a double in the DICOM dictionary; stored as a long string, it cannot be
	// read as one.
	auto* text = new DcmLongString(DcmTag(0x0018, 0x602C, EVR_LO));
	text->putString("wide");
	// OFTrue replaces an element already stored under the tag. The item takes ownership of text,
	// so nothing is deleted here.
	item->insert(text, OFTrue);
	const auto path = f.save(dir / "region text.dcm");
	const auto r = Talvoren::Test::runHost({"info", path.string()});
	// Success, a warning that names the element, no region and still one frame: the damage stays
	// confined to the region.
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.err.find(path.string() + ": Element has invalid value: (0018,602c) PhysicalDeltaX (wide)"), std::string::npos) << r.err;
	EXPECT_EQ(r.out.find("dicomRoi"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"frames\": 1"), std::string::npos) << r.out;
}
