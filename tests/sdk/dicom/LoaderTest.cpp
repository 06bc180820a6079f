/*
 * Runs Loader from files on disk or bytes in memory to finished image sets, and checks values,
 * geometry, times, grouping, hooks and error messages. Most inputs are written by DicomFixture
 * into a temporary directory, some damaged afterwards at chosen bytes. The pixel pattern x + 2y +
 * 3f, or a small table of raw bytes, gives the values to compare with. Extensions, loader hooks
 * and container factories are registered in IOD_Registry, which is global, so the DicomLoader
 * class clears it around each test. Failure tests catch the exception and look for the file, the
 * frame and the reason in its text.
 */
#include "sdk/core/Log.h"
#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomFixture.h"
#include "tests/support/TestSupport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;
using namespace Talvoren::Dicom;
using Talvoren::Test::DicomFixture;

namespace {

// Clearing on both sides keeps a test independent of what ran before. It also matters for
// lifetime: some hooks registered below refer to local variables of their test, and must be gone
// before another test loads anything.
class DicomLoader : public ::testing::Test
{
protected:
	void SetUp() override { IOD_Registry::clear(); }
	void TearDown() override { IOD_Registry::clear(); }

	// A second load in the same test needs another name, or it overwrites the first file.
	std::unique_ptr<OwningDataList> load(DicomFixture& fixture, const std::string& name = "fixture.dcm")
	{
		return Loader::load(fixture.save(m_dir / name));
	}

	Talvoren::Test::TemporaryDirectory m_dir;
};

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values)
{
	std::vector<std::uint8_t> out;
	for (int v : values)
		out.push_back(static_cast<std::uint8_t>(v));
	return out;
}

// Low byte first, as explicit little endian stores it: 1000 is 0x03E8 and becomes E8, 03. Negative
// 12-bit samples are given as their raw word.
std::vector<std::uint8_t> words(std::initializer_list<int> values)
{
	std::vector<std::uint8_t> out;
	for (int v : values)
	{
		out.push_back(static_cast<std::uint8_t>(v & 0xff));
		out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
	}
	return out;
}

/// Every value of frame 0, channels interleaved.
std::vector<double> values(const SharedImageSet& set)
{
	const MemImage* m = set.mem(0);
	std::vector<double> out;
	for (int y = 0; y < m->height(); ++y)
		for (int x = 0; x < m->width(); ++x)
			for (int c = 0; c < m->channels(); ++c)
				out.push_back(m->valueAsDouble(x, y, 0, c));
	return out;
}

}    // namespace

TEST_F(DicomLoader, PixelLayoutsBecomeTheirImageValues)
{
	struct Case
	{
		const char* name;
		std::vector<std::uint8_t> bytes;
		int samples, bits;
		const char* photometric;
		bool isSigned;
		int planar;
		// Kept apart from bits because the fixture always declares all allocated bits as stored.
		int bitsStored;
		int pixelType;
		// Colour is expected as interleaved RGB whatever the storage. Planes 1 4 | 2 5 | 3 6
		// become (1, 2, 3) and (4, 5, 6). The YBR pixel (76, 85, 255) gives red 76 + 1.402 * 127,
		// about 254, while green and blue come to about 0. In the 4:2:2 row, two luminances 128
		// and 76 share one neutral chroma pair, which gives two greys.
		std::vector<double> expected;    // 2 x 1 pixels
	};
	// MONOCHROME1 is inverted over the stored range: 7 becomes 255 - 7 = 248. With 12 of 16 bits,
	// bits above the stored ones are ignored: 0x1000 counts as 0 and inverts to 4095. For signed
	// data, bit 11 is the sign, so 0xF800 reads as -2048 and 0x07FF as 2047.
	const std::vector<Case> cases = {
		{"MONOCHROME2 8", bytesOf({7, 250}), 1, 8, "MONOCHROME2", false, 0, 8, PixelType::UByte, {7, 250}},
		{"MONOCHROME1 8", bytesOf({7, 250}), 1, 8, "MONOCHROME1", false, 0, 8, PixelType::UByte, {248, 5}},
		{"MONOCHROME2 8 signed", bytesOf({0x80, 0x7f}), 1, 8, "MONOCHROME2", true, 0, 8, PixelType::Byte, {-128, 127}},
		{"MONOCHROME2 16", words({1000, 65535}), 1, 16, "MONOCHROME2", false, 0, 16, PixelType::UShort, {1000, 65535}},
		{"MONOCHROME2 12 of 16 signed", words({0xF800, 0x07FF}), 1, 16, "MONOCHROME2", true, 0, 12, PixelType::Short, {-2048, 2047}},
		{"MONOCHROME1 12 of 16", words({0x1000, 0x0001}), 1, 16, "MONOCHROME1", false, 0, 12, PixelType::UShort, {4095, 4094}},
		{"RGB by pixel", bytesOf({1, 2, 3, 4, 5, 6}), 3, 8, "RGB", false, 0, 8, PixelType::UByte, {1, 2, 3, 4, 5, 6}},
		{"RGB by plane", bytesOf({1, 4, 2, 5, 3, 6}), 3, 8, "RGB", false, 1, 8, PixelType::UByte, {1, 2, 3, 4, 5, 6}},
		{"RGB 16", words({1, 2, 3, 60000, 5, 6}), 3, 16, "RGB", false, 0, 16, PixelType::UShort, {1, 2, 3, 60000, 5, 6}},
		{"YBR_FULL", bytesOf({128, 128, 128, 76, 85, 255}), 3, 8, "YBR_FULL", false, 0, 8, PixelType::UByte, {128, 128, 128, 254, 0, 0}},
		{"YBR_FULL by plane", bytesOf({128, 76, 128, 85, 128, 255}), 3, 8, "YBR_FULL", false, 1, 8, PixelType::UByte, {128, 128, 128, 254, 0, 0}},
		{"YBR_FULL_422", bytesOf({128, 76, 128, 128}), 3, 8, "YBR_FULL_422", false, 0, 8, PixelType::UByte, {128, 128, 128, 76, 76, 76}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DicomFixture f(2, 1);
		f.pixels(c.bytes, c.samples, c.bits, c.photometric, 1, c.isSigned, c.planar);
		// Must follow pixels(), which sets both elements from the allocated bits.
		f.uint16(DCM_BitsStored, static_cast<std::uint16_t>(c.bitsStored)).uint16(DCM_HighBit, static_cast<std::uint16_t>(c.bitsStored - 1));
		auto list = load(f);
		ASSERT_EQ(list->size(), 1);
		const SharedImageSet* set = list->getImages().front();
		ASSERT_EQ(set->size(), 1);
		EXPECT_EQ(set->img(0)->descriptor().pixelType(), c.pixelType);
		EXPECT_EQ(values(*set), c.expected);
	}
}

TEST_F(DicomLoader, PaletteColourBecomesEightBitRgb)
{
	DicomFixture f(3, 1);
	f.pixels(bytesOf({10, 11, 12}), 1, 8, "PALETTE COLOR");
	DcmDataset& d = f.dataset();
	// Three entries from value 10; 16-bit entries give their high byte.
	const Uint16 descriptor[3] = {3, 10, 16};
	const Uint16 red[3] = {0x0000, 0xff00, 0x8000}, green[3] = {0x1000, 0x2000, 0x3000}, blue[3] = {0xffff, 0x0100, 0x0000};
	for (const DcmTagKey& tag : {DCM_RedPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableDescriptor})
		d.putAndInsertUint16Array(tag, descriptor, 3);
	d.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, red, 3);
	d.putAndInsertUint16Array(DCM_GreenPaletteColorLookupTableData, green, 3);
	d.putAndInsertUint16Array(DCM_BluePaletteColorLookupTableData, blue, 3);
	auto list = load(f);
	// Value 10 selects entry 0, whose high bytes are 0x00, 0x10 and 0xff, giving 0, 16, 255. Value
	// 11 selects entry 1 and gives 255, 32, 1; value 12 gives 128, 48, 0.
	EXPECT_EQ(values(*list->getImages().front()), (std::vector<double>{0, 16, 255, 255, 32, 1, 128, 48, 0}));
}

TEST_F(DicomLoader, CompressedPixelsDecode)
{
	// RLE is lossless; baseline JPEG of a smooth ramp stays within a few levels.
	for (auto [syntax, tolerance] : {std::pair{EXS_RLELossless, 0.0}, std::pair{EXS_JPEGProcess1, 4.0}})
	{
		SCOPED_TRACE(syntax == EXS_RLELossless ? "RLE" : "JPEG");
		// Both fixtures hold the same pattern. Comparing with the loaded uncompressed twin leaves
		// compression as the only difference, and three frames show that each fragment reaches its
		// own image.
		DicomFixture f(16, 16, 3);
		DicomFixture original(16, 16, 3);
		f.compress(syntax);
		auto list = load(f, syntax == EXS_RLELossless ? "rle.dcm" : "jpeg.dcm");
		auto reference = load(original, "plain.dcm");
		const SharedImageSet* set = list->getImages().front();
		const SharedImageSet* plain = reference->getImages().front();
		ASSERT_EQ(set->size(), 3);
		for (int i = 0; i < 3; ++i)
			for (int y = 0; y < 16; ++y)
				for (int x = 0; x < 16; ++x)
				{
					ASSERT_NEAR(set->mem(i)->valueAsDouble(x, y), plain->mem(i)->valueAsDouble(x, y), tolerance) << i << " " << x << " " << y;
				}
	}
}

TEST_F(DicomLoader, ValueMappingSpacingModalityAndFrameTimes)
{
	DicomFixture f(4, 3, 3);
	f.text(DCM_RescaleSlope, "2").text(DCM_RescaleIntercept, "-100").text(DCM_PixelSpacing, "0.2\\0.3").text(DCM_FrameTime, "40");
	auto list = load(f);
	const SharedImageSet* set = list->getImages().front();
	const ImageDescriptor& d = set->img(0)->descriptor();
	// Slope 2 and intercept -100 turn the stored 10 into 2 * 10 - 100 = -80.
	EXPECT_DOUBLE_EQ(d.storageToOriginal(10), -80.0);
	EXPECT_DOUBLE_EQ(d.spacing().x(), 0.3);    // Pixel Spacing gives the row distance first
	EXPECT_DOUBLE_EQ(d.spacing().y(), 0.2);
	EXPECT_TRUE(d.isMetric());
	EXPECT_EQ(set->modality(), Data::Ultrasound);
	// Frame Time is in milliseconds and timestamps are in seconds, counted from the first frame.
	EXPECT_EQ(set->timestamps(), (std::vector<double>{0.0, 0.04, 0.08}));

	DicomFixture v(4, 3, 3);
	// The vector holds the increment before each frame, so 0, 10, 30 add up to 0, 10 and 40 ms. It
	// takes precedence over Frame Time, which would have given 0.04 for the second frame.
	v.text(DCM_FrameTimeVector, "0\\10\\30").text(DCM_FrameTime, "40").text(DCM_Modality, "CT");
	auto vector = load(v, "vector.dcm");
	EXPECT_EQ(vector->getImages().front()->timestamps(), (std::vector<double>{0.0, 0.01, 0.04}));
	EXPECT_EQ(vector->getImages().front()->modality(), Data::CT);

	// Without time or spacing elements, nothing is invented: no timestamps and no claim to metric
	// units.
	DicomFixture plain(4, 3);
	auto single = load(plain, "single.dcm");
	EXPECT_FALSE(single->getImages().front()->hasTimestamps());
	EXPECT_FALSE(single->getImages().front()->img(0)->descriptor().isMetric());
}

TEST_F(DicomLoader, BadInputIsRefusedWithAMessageNamingTheFile)
{
	struct Case
	{
		const char* name;
		// Writes the damaged file to the given path, so one case may use the fixture, edit its
		// fragments or write plain text.
		std::function<void(const std::filesystem::path&)> write;
		const char* message;
	};
	auto truncated = [](const std::filesystem::path& p) {
		DicomFixture f(32, 32, 4);
		f.save(p);
		// Four frames of 32 x 32 are 4096 bytes at the end of the file, so cutting 1500 ends
		// inside the pixel data and leaves the header whole.
		std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1500);
	};
	auto frames = [](const std::filesystem::path& p) {
		DicomFixture f(8, 8, 30);
		// The data holds 30 frames of 64 bytes, while the header now claims 100.
		f.text(DCM_NumberOfFrames, "100");
		f.save(p);
	};
	auto brokenJpeg = [](const std::filesystem::path& p) {
		DicomFixture f(16, 16, 3);
		f.compress(EXS_JPEGProcess1);
		DcmPixelSequence* sequence = f.pixelSequence();
		ASSERT_TRUE(sequence);
		DcmPixelItem* item = nullptr;
		// Item 0 is the offset table, so item 2 is frame 1 in the zero-based count of the
		// messages.
		sequence->getItem(item, 2);    // the second frame
		const char junk[] = "this is no JPEG stream";
		// A fragment must have even length. The text has 22 characters and is taken as it is; an
		// odd one would include its terminating zero as padding.
		item->putUint8Array(reinterpret_cast<const Uint8*>(junk), sizeof(junk) - 1 + (sizeof(junk) - 1) % 2);
		f.save(p);
	};
	auto rleOutside = [](const std::filesystem::path& p) {
		DicomFixture f(16, 16, 2);
		f.compress(EXS_RLELossless);
		DcmPixelItem* item = nullptr;
		f.pixelSequence()->getItem(item, 2);
		Uint8* bytes = nullptr;
		item->getUint8Array(bytes);
		// An RLE frame starts with a little-endian 32-bit segment count, followed by the offsets
		// from byte 4. These two bytes make the first offset at least 0xFFF0 = 65520. They are
		// changed in place, inside the item's own buffer.
		bytes[4] = 0xf0;    // the first segment's offset, far beyond the fragment
		bytes[5] = 0xff;
		f.save(p);
	};
	const std::vector<Case> cases = {
		{"RLE segment outside its fragment", rleOutside, "its RLE frame 1 has a segment outside the fragment"},
		{"not DICOM", [](const std::filesystem::path& p) { std::ofstream(p) << "P2 2 2 255 0 0 0 0"; }, "is not a DICOM file"},
		{"truncated in the pixel data", truncated, ""},
		{"Number of Frames beyond the data", frames, "Number of Frames 100 is beyond the data, which holds 30 frames"},
		{"broken JPEG item", brokenJpeg, "its JPEG frame 1 does not begin with a start-of-image marker"},
		{"unknown colour model", [](const std::filesystem::path& p) { DicomFixture(2, 2).text(DCM_PhotometricInterpretation, "HSV").save(p); },
			"Photometric Interpretation \"HSV\""},
		{"12 bits allocated", [](const std::filesystem::path& p) { DicomFixture(2, 2).uint16(DCM_BitsAllocated, 12).save(p); }, "12 bits allocated"},
		{"no pixel data", [](const std::filesystem::path& p) { DicomFixture(2, 2).remove(DCM_PixelData).save(p); },
			"Missing mandatory element: (7fe0,0010) PixelData"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const auto path = m_dir / (std::string(c.name) + ".dcm");
		c.write(path);
		// The exception is caught by hand because its text is checked. An exception of another
		// type is not accepted and fails the test.
		try
		{
			Loader::load(path);
			ADD_FAILURE() << "loaded";
		}
		catch (const std::runtime_error& e)
		{
			const std::string message = e.what();
			EXPECT_NE(message.find(path.string()), std::string::npos) << message;
			EXPECT_NE(message.find(c.message), std::string::npos) << message;
		}
	}
}

namespace {

/// The bytes of a compressed fragment (item 1 is frame 0).
std::vector<std::uint8_t> fragment(DicomFixture& f, unsigned long item)
{
	// The fixture must have been compressed before, as pixelSequence() gives null otherwise.
	DcmPixelItem* pixelItem = nullptr;
	Uint8* bytes = nullptr;
	if (f.pixelSequence()->getItem(pixelItem, item).bad() || pixelItem->getUint8Array(bytes).bad())
		return {};
	// Copied out, since the pointer refers to the buffer of the item, which setFragment later
	// replaces.
	return {bytes, bytes + pixelItem->getLength()};
}

void setFragment(DicomFixture& f, unsigned long item, std::vector<std::uint8_t> bytes)
{
	// Items need an even length, so an odd stream gains a zero byte. The vector was passed by
	// value and the caller's copy stays as it was.
	if (bytes.size() % 2)
		bytes.push_back(0);
	DcmPixelItem* pixelItem = nullptr;
	f.pixelSequence()->getItem(pixelItem, item);
	pixelItem->putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size()));
}

/// Where the marker 0xFF `code` starts in a stream.
size_t markerAt(const std::vector<std::uint8_t>& s, int code)
{
	// The bound i + 1 < size keeps the second byte in range and also holds for an empty stream.
	// The first match wins; without one the result is the size.
	for (size_t i = 0; i + 1 < s.size(); ++i)
		if (s[i] == 0xff && s[i + 1] == code)
			return i;
	return s.size();
}

}    // namespace

// DCMTK's decoder walks a frame's markers without bounds: a malformed stream
// made `talvoren info` spin for minutes. Each stream's structure is checked
// before it is handed over, and the loader says which frame is broken.
TEST_F(DicomLoader, MalformedJpegStreamsAreRefusedBeforeDecoding)
{
	using Mutation = std::function<void(std::vector<std::uint8_t>&)>;
	struct Case
	{
		const char* name;
		Mutation change;
		const char* message;
	};
	// The stream starts with SOI in bytes 0 and 1, the first segment's marker in 2 and 3 and its
	// length in 4 and 5. In the 0xC0 segment, the low byte of the width lies 8 bytes after the
	// marker, so 17 there contradicts the header. Renaming that marker to 0xE5 hides the frame
	// header from the scan. The cut is rounded to an even size, as a padding byte would otherwise
	// be added to it.
	const std::vector<Case> cases = {
		{"reserved marker after SOI", [](auto& s) { s.insert(s.begin() + 2, {0xff, 0x01}); }, "has the misplaced marker 0xFF01 at byte 2"},
		{"segment of length 0",
			[](auto& s) {
				// A length counts its own two bytes, so the smallest possible is 2. With 0, a
				// reader that adds the length to its position would not get past the segment.
				s[4] = 0;
				s[5] = 0;
			},
			"at byte 2 with a length of 0 bytes, shorter than its own length field"},
		{"segment beyond the stream",
			[](auto& s) {
				// 0xFFF0 is 65520, far more than a 16 x 16 frame takes.
				s[4] = 0xff;
				s[5] = 0xf0;
			},
			"with a length of 65520 bytes, beyond"},
		{"frame of another size", [](auto& s) { s[markerAt(s, 0xc0) + 8] = 17; }, "holds a frame of 17 x 16 pixels with 1 sample where the header says 16 x 16"},
		{"scan before the frame header", [](auto& s) { s[markerAt(s, 0xc0) + 1] = 0xe5; }, "before its frame header"},
		{"cut inside a marker", [](auto& s) { s.resize((markerAt(s, 0xc0) + 3) & ~size_t(1)); }, "ends inside the marker 0xFFC0"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DicomFixture f(16, 16, 3);
		f.compress(EXS_JPEGProcess1);
		// Item 3 is frame 2, the last one. The two before it are intact, so the message must name
		// the right frame and not just the first.
		std::vector<std::uint8_t> stream = fragment(f, 3);
		// Also catches the empty result of a failed fragment() before fixed offsets are written
		// to.
		ASSERT_GT(stream.size(), 100u);
		c.change(stream);
		setFragment(f, 3, stream);
		const auto path = m_dir / (std::string(c.name) + ".dcm");
		f.save(path);
		try
		{
			Loader::load(path);
			ADD_FAILURE() << "loaded";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_NE(std::string(e.what()).find("its JPEG frame 2 "), std::string::npos) << e.what();
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
		}
	}

	// The file the fuzzer found: its second frame has a TEM marker after its
	// APP0 segment. The load must end (ctest's time limit catches a spin).
	const auto spin = Talvoren::Test::sourcePath() / "fuzz/corpus/fuzz_dicom_load/jpeg-marker-spin.dcm";
	// Checked first, since a missing file would also throw and look like a refusal until the
	// message is compared.
	ASSERT_TRUE(std::filesystem::exists(spin));
	try
	{
		Loader::load(spin);
		ADD_FAILURE() << "loaded";
	}
	catch (const std::runtime_error& e)
	{
		// Byte 20 follows from two bytes of SOI and an APP0 segment of 18, its marker included.
		EXPECT_NE(std::string(e.what()).find("its JPEG frame 1 has the misplaced marker 0xFF01 at byte 20"), std::string::npos) << e.what();
	}
}

namespace {

/// Records what the loader hands it; throws on the second frame.
class RecordingExtension : public Extension
{
public:
	explicit RecordingExtension(std::vector<std::pair<int, int>>* calls) : m_calls(calls) {}
	// The copy carries the same pointer, so calls made on a clone are recorded in the test's
	// vector too.
	std::unique_ptr<Extension> clone() const override { return std::make_unique<RecordingExtension>(*this); }
	std::string name() const override { return "Recorder"; }
	std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) override
	{
		// Recorded before the throw, so the failing frame appears in the list as well.
		m_calls->emplace_back(frame.groupIndex, frame.indexInGroup);
		if (frame.indexInGroup == 1)
			throw std::runtime_error("no luck");
		std::vector<std::unique_ptr<SharedImageSet>> more;
		if (frame.indexInGroup == 0)
		{
			auto extra = std::make_unique<SharedImageSet>();
			extra->setName("extra");
			more.push_back(std::move(extra));
		}
		// Reached for each frame except index 1, so a group of three frames leaves two such
		// errors.
		registerError(Error(Error::Invalid, Error::Severe, "recorded"));
		return more;
	}

private:
	// Not owned. The vector must outlive the registration, clones included.
	std::vector<std::pair<int, int>>* m_calls;
};

}    // namespace

TEST_F(DicomLoader, ExtensionsSeeEveryFrameAndTheirFailuresLoseNothing)
{
	std::vector<std::pair<int, int>> calls;
	IOD_Registry::registerDefaultExtension(std::make_unique<RecordingExtension>(&calls));
	// Registration is by name: a second "Recorder" takes the place of the first. If both stayed,
	// each frame would be recorded twice.
	IOD_Registry::registerDefaultExtension(std::make_unique<RecordingExtension>(&calls));    // replaces the first
	EXPECT_EQ(IOD_Registry::defaultExtensionNames(), std::vector<std::string>{"Recorder"});

	DicomFixture f(4, 4, 3);
	const auto path = f.save(m_dir / "three.dcm");
	// Must exist before the load to see the messages written during it.
	Log::CaptureSink log;
	auto list = Loader::load(path);
	// Frame 2 is still offered after the extension threw on frame 1, and all three frames stay in
	// the image set.
	EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));
	ASSERT_EQ(list->size(), 2);
	EXPECT_EQ(list->getImages()[0]->size(), 3);
	EXPECT_EQ(list->getImages()[1]->name(), "extra");
	const auto errors = log.entries(Log::Error, "Dicom");
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0].message, "Extension 'Recorder' failed on " + path.string() + ": no luck");
	// Frames 0 and 2 each registered an error. These come out as warnings with the file in front,
	// while the thrown exception is logged as an error.
	EXPECT_EQ(log.entries(Log::Warning, "Dicom").size(), 2u);
	EXPECT_EQ(log.entries(Log::Warning, "Dicom").front().message, path.string() + ": recorded");
}

TEST_F(DicomLoader, SeriesAreGroupedByLayoutInInstanceOrderAndHooksAreAsked)
{
	std::vector<std::pair<int, int>> calls;
	IOD_Registry::registerDefaultExtension(std::make_unique<RecordingExtension>(&calls));
	int tests = 0, containers = 0;
	IOD_Registry::registerLoaderIOD([&](DcmDataset*, const std::string&) -> std::unique_ptr<IOD> {
		++tests;
		// Returning null declines the data set, and the loader carries on with its own way of
		// reading it. The counter shows that the hook is asked once per file.
		return nullptr;
	});
	IOD_Registry::registerContainerFactory([&](DcmDataset*, const std::string& name) -> std::unique_ptr<SharedImageSet> {
		++containers;
		auto set = std::make_unique<SharedImageSet>();
		// Keeps the name the factory was called with, so the test can see which file of a group it
		// stands for.
		set->properties().setParam("madeFor", name);
		return set;
	});

	// All three share the fixture's series UID. The third is 6 pixels wide and cannot join a set
	// of 4 x 4 images, so it forms a group of its own.
	DicomFixture second(4, 4), first(4, 4), other(6, 4);
	second.text(DCM_InstanceNumber, "2");
	first.text(DCM_InstanceNumber, "1");
	other.text(DCM_InstanceNumber, "3");
	// Filled with 1 because the usual pattern has 0 at (0, 0); the first image of the set then
	// shows which file it came from.
	first.pixels(std::vector<std::uint8_t>(16, 1), 1, 8, "MONOCHROME2");
	const auto paths = std::vector{second.save(m_dir / "b.dcm"), first.save(m_dir / "a.dcm"), other.save(m_dir / "c.dcm")};
	auto list = Loader::load(paths);
	const auto sets = list->getImages();
	ASSERT_EQ(sets.size(), 4u);    // two groups, then one further set for each
	EXPECT_EQ(sets[3]->name(), "extra");
	EXPECT_EQ(sets[0]->size(), 2);
	EXPECT_EQ(sets[0]->mem(0)->valueAsDouble(0, 0), 1.0);    // instance 1 first
	EXPECT_EQ(sets[1]->img(0)->width(), 6);
	EXPECT_EQ(tests, 3);
	EXPECT_EQ(containers, 2);
	// paths[1] is instance 1: the container is named after the first file in instance order, not
	// the first one passed in.
	EXPECT_EQ(sets[0]->properties().paramText("madeFor"), paths[1].string());
	// Indices run across the files of a group: {0, 1} is the second file, on which the extension
	// throws. A new group starts again at 0.
	EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}}));
}

TEST_F(DicomLoader, DataIoFindsRegisteredFormatsByExtensionAndMagic)
{
	DataIO::Format format = Loader::dataIoFormat();
	format.extensions = {".DCM"};    // registration lowers the case
	DataIO::registerFormat(format);
	DicomFixture f(4, 4);
	// With no extension in the name, the format has to be recognised by the content of the file.
	const auto noExtension = f.save(m_dir / "IMG0001");
	EXPECT_TRUE(DataIO::canLoad(noExtension));
	std::string error;
	auto list = DataIO::load(noExtension, &error);
	ASSERT_TRUE(list) << error;
	EXPECT_EQ(list->size(), 1);

	// The temporary stream closes at the end of the statement, so the text is on disk before the
	// load. Here the extension matches but the content does not.
	std::ofstream(m_dir / "notes.dcm") << "nothing";
	EXPECT_FALSE(DataIO::load(m_dir / "notes.dcm", &error));
	EXPECT_NE(error.find("is not a DICOM file"), std::string::npos) << error;
	EXPECT_FALSE(DataIO::load(m_dir / "notes.xyz", &error));
	// For an unknown extension the message lists the known ones, in the lower case that
	// registration produced.
	EXPECT_NE(error.find(".dcm"), std::string::npos) << error;
}

TEST_F(DicomLoader, LoadsFromMemory)
{
	DicomFixture f(5, 3, 2);
	const auto bytes = f.bytes();
	auto list = Loader::loadFromMemory(bytes.data(), bytes.size(), "memory");
	ASSERT_EQ(list->size(), 1);
	EXPECT_EQ(list->getImages().front()->size(), 2);
	// The last pixel of the second frame: x = 4, 2y = 4 and 3f = 3 make 11.
	EXPECT_EQ(list->getImages().front()->mem(1)->valueAsDouble(4, 2), 4 + 4 + 3);
	// A DICOM file begins with a 128-byte preamble before its "DICM" mark, so 100 bytes end before
	// the mark.
	EXPECT_THROW(Loader::loadFromMemory(bytes.data(), 100, "short"), std::runtime_error);
}
