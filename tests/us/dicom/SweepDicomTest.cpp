/*
 * Checks that a tracked ultrasound sweep survives being written as a multi-frame DICOM file and
 * read back, and which data is refused, warned about or loaded as a plain image set. Helpers build
 * a synthetic sweep from a few options and compare two sets by pixels, times and the world
 * positions of frame corners. Fixture tests refill the global IOD registry before they save or
 * load. Several of them write one good file and edit it through DCMTK, so that each case starts
 * from a loadable sweep. The host tests convert in another process and register the hooks here to
 * read its output back.
 */
#include "sdk/core/Log.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "us/dicom/Sequence.h"
#include "us/dicom/UltrasoundDicomRegistration.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::Test::TemporaryDirectory;

namespace {

// The multi-frame grayscale secondary capture classes, for 8-bit and for 16-bit pixels.
constexpr const char* byteClass = "1.2.840.10008.5.1.4.1.1.7.2";
constexpr const char* wordClass = "1.2.840.10008.5.1.4.1.1.7.3";

class SweepDicom : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The registry is shared by the whole process and refuses a second writer under a name
		// already taken, so it has to be empty before the registration. TearDown empties it again
		// for the tests that follow.
		Dicom::IOD_Registry::clear();
		registerUltrasoundDicom();
		DataIO::registerFormat(Dicom::Loader::dataIoFormat());
	}
	void TearDown() override { Dicom::IOD_Registry::clear(); }
	TemporaryDirectory folder;
};

// The defaults give a moving five-frame sweep of 8-bit, single-channel images with an identity
// calibration; a test names just what it changes.
struct SweepOptions
{
	int pixelType = PixelType::UByte;
	int channels = 1;
	int frames = 5;
	// Drops the shift and turn from frame to frame, so that all raw poses are equal.
	bool samePose = false;
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
};

/// Frames of 20 × 16 pixels at (0.3, 0.2) mm, tracked along a turning path.
std::unique_ptr<UltrasoundSweep> makeSweep(const SweepOptions& o)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	sweep->setName("probe sweep");
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < o.frames; ++i)
	{
		ImageDescriptor d(o.pixelType, 20, 16, 1, o.channels);
		d.setSpacing(Eigen::Vector3d(0.3, 0.2, 1.0), true);
		auto image = MemImage::create(d);
		// The pattern stays within 0 to 199 and so fits a byte. For x = 19, y = 15, frame 4,
		// channel 0 the sum is 133 + 195 + 116 = 444, stored as 44. UShort frames add 40000, which
		// lies above the signed 16-bit range and would show up if the pixels were read back as
		// signed. The step of 29 per frame makes swapped frames differ.
		for (int y = 0; y < 16; ++y)
			for (int x = 0; x < 20; ++x)
				for (int c = 0; c < o.channels; ++c)
					image->setValueFromDouble((x * 7 + y * 13 + i * 29 + c) % 200 + (o.pixelType == PixelType::UShort ? 40000 : 0), x, y, 0, c);
		// Frames are 40 ms apart with up to 2 µs of jitter: frame 2 is at 12.580002 s. Storing
		// times only to the millisecond would therefore fail the comparison. Image and pose get
		// the same time, so each pose belongs to its frame.
		const double t = 12.5 + 0.04 * i + 1e-6 * (i % 3);
		sweep->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))), t);
		// Each frame moves by 1.7 mm in x and 0.3 mm in z and turns by 4 degrees about a tilted
		// axis: frame 4 is at (6.8, 20, -33.8), turned by 16 degrees. With samePose only the fixed
		// offset and the fixed tilt of 0.4 rad about x remain.
		Eigen::Affine3d raw = Eigen::Translation3d(o.samePose ? 0.0 : 1.7 * i, 20.0, -35.0 + (o.samePose ? 0 : 0.3 * i)) *
			Eigen::AngleAxisd((o.samePose ? 0 : 4.0 * i) * M_PI / 180, Eigen::Vector3d(0.2, 1, 0.3).normalized()) *
			Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX());
		tracking->add(raw.matrix(), t);
	}
	// Kept apart from the raw poses, as a real probe calibration is; a test's scale or shear
	// enters the frame poses through it.
	tracking->setCalibration(o.calibration);
	sweep->addTracking(std::move(tracking));
	return sweep;
}

Eigen::Matrix4d scaledCalibration()
{
	// The scaling is the rightmost factor and so acts first, along the image axes. The axes stay
	// perpendicular and only their lengths change, which makes this a scale that can move into the
	// pixel spacing without any loss.
	Eigen::Affine3d c = Eigen::Translation3d(3, -41, 7) * Eigen::AngleAxisd(1.1, Eigen::Vector3d(1, 2, 3).normalized()) * Eigen::Scaling(1.08, 0.93, 1.0);
	return c.matrix();
}

/// The world positions of a frame's four corner pixels.
std::vector<Eigen::Vector3d> corners(const SharedImageSet& set, int i)
{
	// Pixels go through the spacing first and the matrix second. A scale that has moved from the
	// matrix into the spacing thus gives the same points, which comparing the matrices alone would
	// not show.
	const ImageDescriptor& d = set.img(i)->descriptor();
	std::vector<Eigen::Vector3d> points;
	for (int y : {0, d.height() - 1})
		for (int x : {0, d.width() - 1})
			points.push_back((set.matrix(i) * d.pixelToImage(Eigen::Vector3d(x, y, 0)).homogeneous()).head<3>());
	return points;
}

double largestCornerDistance(const SharedImageSet& a, const SharedImageSet& b)
{
	// Matches frames by index over the length of a, so b needs at least as many frames; callers
	// compare the sizes or know them to be equal. The result is in millimetres.
	double worst = 0;
	for (int i = 0; i < a.size(); ++i)
	{
		const auto ca = corners(a, i), cb = corners(b, i);
		for (size_t k = 0; k < ca.size(); ++k)
			worst = std::max(worst, (ca[k] - cb[k]).norm());
	}
	return worst;
}

bool samePixels(const SharedImageSet& a, const SharedImageSet& b)
{
	if (a.size() != b.size())
		return false;
	for (int i = 0; i < a.size(); ++i)
	{
		// Compares raw bytes and not types: signed and unsigned frames with equal bytes pass,
		// which is why expectSameSweep checks the pixel type as well. The size test comes first to
		// keep memcmp within both buffers.
		const MemImage* ma = a.mem(i);
		const MemImage* mb = b.mem(i);
		if (ma->byteSize() != mb->byteSize() || std::memcmp(ma->data(), mb->data(), ma->byteSize()) != 0)
			return false;
	}
	return true;
}

/// Checks the loaded sweep against the one written.
void expectSameSweep(const SharedImageSet& original, const SharedImageSet& loaded, double cornerTolerance)
{
	// A fatal assertion returns from this helper only, not from the test that called it. The one
	// on the size protects the loops below, which index both sets by the original's frames.
	ASSERT_TRUE(dynamic_cast<const UltrasoundSweep*>(&loaded));
	ASSERT_EQ(loaded.size(), original.size());
	EXPECT_TRUE(samePixels(original, loaded));
	EXPECT_EQ(loaded.img(0)->descriptor().pixelType(), original.img(0)->descriptor().pixelType());
	ASSERT_TRUE(loaded.hasTimestamps());
	for (int i = 0; i < original.size(); ++i)
		EXPECT_NEAR(loaded.timestamp(i), original.timestamp(i), 1e-6) << i;
	EXPECT_LE(largestCornerDistance(original, loaded), cornerTolerance);
	const auto& tracked = dynamic_cast<const TrackedSharedImageSet&>(loaded);
	// One stream with one pose per frame: the tracking is rebuilt from the frame poses in the
	// file.
	ASSERT_EQ(tracked.numTracking(), 1);
	EXPECT_EQ(tracked.tracking()->size(), original.size());
}

}    // namespace

TEST_F(SweepDicom, WrittenSweepLoadsBackTheSame)
{
	for (int type : {PixelType::UByte, PixelType::UShort, PixelType::Short})
	{
		SCOPED_TRACE(type);
		auto sweep = makeSweep({.pixelType = type, .calibration = scaledCalibration()});
		const auto path = folder / "sweep.dcm";
		std::string error;
		// Collects from warnings upwards: scale without shear has to be written without one.
		Log::CaptureSink log(Log::Warning);
		ASSERT_TRUE(DataIO::save(DataList{sweep.get()}, path, &error)) << error;
		EXPECT_EQ(log.count(Log::Warning), 0u);

		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		OFString sopClass;
		file.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass);
		// UShort and Short share the word class, so the sign of the pixels has to come back from
		// elsewhere in the file; expectSameSweep checks that it does.
		EXPECT_EQ(sopClass.c_str(), std::string(type == PixelType::UByte ? byteClass : wordClass));

		auto loaded = DataIO::load(path, &error);
		ASSERT_TRUE(loaded) << error;
		ASSERT_EQ(loaded->size(), 1);
		const SharedImageSet& set = *loaded->getImages().front();
		// Word frames come back as the sweep they were written as.
		expectSameSweep(*sweep, set, 1e-6);
		// The pose's scale went into the spacing.
		EXPECT_NEAR(set.img(0)->descriptor().spacing().x(), 0.3 * 1.08, 1e-12);
		// DICOM orientations are unit vectors, so the lengths of the axes end up here: 0.3 · 1.08
		// = 0.324 mm in x and 0.2 · 0.93 = 0.186 mm in y.
		EXPECT_NEAR(set.img(0)->descriptor().spacing().y(), 0.2 * 0.93, 1e-12);
		EXPECT_EQ(set.modality(), Data::Ultrasound);
	}
}

TEST_F(SweepDicom, ShearIsWarnedWithTheLargestError)
{
	Eigen::Matrix4d shear = Eigen::Matrix4d::Identity();
	// Adds a tenth of y to x. The image's y axis becomes (0.1, 1, 0), of length √1.01 ≈ 1.005, and
	// no longer meets the x axis at a right angle. The length can go into the spacing, the tilt
	// cannot.
	shear(0, 1) = 0.1;
	auto sweep = makeSweep({.calibration = shear});
	Log::CaptureSink log(Log::Warning);
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{sweep.get()}, folder / "shear.dcm", &error)) << error;
	// Corners move by hy · |(0.1, 1) − (0, √1.01)| with hy = 7.5 · 0.2 mm.
	const double expected = 1.5 * std::hypot(0.1, 1.0 - std::sqrt(1.01));
	// For 16 rows of 0.2 mm the half height is 1.5 mm, so the expected shift is about 1.5 ·
	// 0.10012 = 0.1502 mm. All frames share the calibration and still make one warning, not one
	// each.
	const auto warnings = log.entries(Log::Warning, "DICOM");
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0].message,
		fmt::format("The frame poses of 'probe sweep' hold shear that DICOM cannot store; frame corners move by up to {:.6g} mm.", expected));
	auto loaded = DataIO::load(folder / "shear.dcm");
	ASSERT_TRUE(loaded);
	// The reloaded corners must be off by the very amount announced, so the warning gives the
	// actual displacement and not merely a bound.
	EXPECT_NEAR(largestCornerDistance(*sweep, *loaded->getImages().front()), expected, 1e-9);
}

TEST_F(SweepDicom, FramesTheSopClassCannotHoldAreRefused)
{
	struct Case
	{
		int type, channels;
		const char* sopClass;
		const char* message;
	};
	for (const Case& c : {Case{PixelType::Float, 1, wordClass, "its frames hold 1 channel of float"},
			 Case{PixelType::UInt, 1, wordClass, "its frames hold 1 channel of uint32"},
			 Case{PixelType::UByte, 3, byteClass, "its frames hold 3 channels of uint8"}})
	{
		SCOPED_TRACE(c.message);
		auto sweep = makeSweep({.pixelType = c.type, .channels = c.channels});
		// A class is named even for frames it cannot hold, since the choice looks at the pixel
		// type alone; the refusal comes from save.
		EXPECT_EQ(sweepWriterSopClass(*sweep), c.sopClass);
		const auto path = folder / "refused.dcm";
		std::string error;
		EXPECT_FALSE(DataIO::save(DataList{sweep.get()}, path, &error));
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
		EXPECT_FALSE(std::filesystem::exists(path));
		// The folder must stay empty, so a refused save may not leave a partial or temporary file
		// under another name either.
		EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
	}
}

TEST_F(SweepDicom, OnePoseForAllFramesGivesNoSweepContainer)
{
	auto sweep = makeSweep({.samePose = true});
	const auto path = folder / "still.dcm";
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{sweep.get()}, path, &error)) << error;
	auto loaded = DataIO::load(path, &error);
	ASSERT_TRUE(loaded) << error;
	ASSERT_EQ(loaded->size(), 1);
	const SharedImageSet& set = *loaded->getImages().front();
	// Tested against the tracked base type, so that a set with tracking of any kind would fail
	// here, not only a sweep.
	EXPECT_FALSE(dynamic_cast<const TrackedSharedImageSet*>(&set));
	EXPECT_EQ(set.size(), 5);
	EXPECT_TRUE(samePixels(*sweep, set));
	// The shared pose itself is still kept: the plain set's frames lie where the sweep's were.
	EXPECT_LE(largestCornerDistance(*sweep, set), 1e-6);
}

// Every frame of a sweep is placed where its item says, or the data is no
// sweep: an edited file loads as a plain image set and a warning names the
// frame that has no pose of its own.
TEST_F(SweepDicom, AFrameWithoutAReadablePoseMakesThePlainImageSetAndIsNamed)
{
	// Twenty frames let the cases damage the first, a middle and the last one.
	auto sweep = makeSweep({.frames = 20});
	const auto path = folder / "sweep.dcm";
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{sweep.get()}, path, &error)) << error;
	auto item = [](DcmDataset& d, int i) {
		DcmItem* it = nullptr;
		d.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, it, i);
		return it;
	};
	// Gives the first item of one macro's sequence within frame i's per-frame item. The result is
	// dereferenced right away, so the macro has to be present in the data set.
	auto macroItem = [&](DcmDataset& d, int i, const DcmTagKey& macro) {
		DcmItem* it = nullptr;
		item(d, i)->findAndGetSequenceItem(macro, it, 0);
		return it;
	};
	struct Case
	{
		const char* what;
		std::function<void(DcmDataset&)> change;
		std::string warning;    // empty: loads as a sweep without one
	};
	// Messages count frames from 0 and items from 1, so frame 5 is item 6. Each orientation breaks
	// one rule: (1, 0, 0) and (0.6, 0.8, 0) both have length 1, but acos(0.6) is 53.13 degrees,
	// while the row of length 1.01 is perpendicular to its column. For the NaN position only the
	// start of the message is compared, so its reason is left open.
	const std::vector<Case> cases = {
		{"as written", [](DcmDataset&) {}, ""},
		{"no Plane Position", [&](DcmDataset& d) { item(d, 5)->findAndDeleteElement(DCM_PlanePositionSequence); },
			"frame 5 (per-frame item 6 of 20) has no Plane Position"},
		{"row = column", [&](DcmDataset& d) { macroItem(d, 5, DCM_PlaneOrientationSequence)->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\1\\0\\0"); },
			"frame 5 (per-frame item 6 of 20) has a degenerate Image Orientation (Patient) \"1\\0\\0\\1\\0\\0\""},
		{"a zero row", [&](DcmDataset& d) { macroItem(d, 7, DCM_PlaneOrientationSequence)->putAndInsertString(DCM_ImageOrientationPatient, "0\\0\\0\\0\\1\\0"); },
			"frame 7 (per-frame item 8 of 20) has a degenerate Image Orientation"},
		{"row and column at 53 degrees",
			[&](DcmDataset& d) { macroItem(d, 9, DCM_PlaneOrientationSequence)->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0.6\\0.8\\0"); },
			"frame 9 (per-frame item 10 of 20) has an Image Orientation (Patient) \"1\\0\\0\\0.6\\0.8\\0\" whose row and column meet at 53.13 degrees, not 90"},
		{"a row of length 1.01",
			[&](DcmDataset& d) { macroItem(d, 9, DCM_PlaneOrientationSequence)->putAndInsertString(DCM_ImageOrientationPatient, "1.01\\0\\0\\0\\1\\0"); },
			"frame 9 (per-frame item 10 of 20) has an Image Orientation (Patient) \"1.01\\0\\0\\0\\1\\0\" whose row and column are not of length 1"},
		{"a position of 1e300", [&](DcmDataset& d) { macroItem(d, 19, DCM_PlanePositionSequence)->putAndInsertString(DCM_ImagePositionPatient, "0\\1e300\\0"); },
			"frame 19 (per-frame item 20 of 20) has an Image Position (Patient) of \"0\\1e300\\0\", beyond 1e+06 mm"},
		{"no orientation", [&](DcmDataset& d) { item(d, 0)->findAndDeleteElement(DCM_PlaneOrientationSequence); },
			"frame 0 (per-frame item 1 of 20) has no Plane Orientation"},
		{"a NaN position", [&](DcmDataset& d) { macroItem(d, 5, DCM_PlanePositionSequence)->putAndInsertString(DCM_ImagePositionPatient, "nan\\0\\0"); },
			"frame 5 (per-frame item 6 of 20) has "},
		{"19 items for 20 frames",
			[](DcmDataset& d) {
				// Drops the last item but leaves the frame count at 20, so frame 19 is described
				// by no item. DCMTK hands a removed item back to the caller, who has to delete it.
				DcmSequenceOfItems* s = nullptr;
				d.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, s);
				delete s->remove(s->card() - 1);
			},
			"it has 19 per-frame items for 20 frames"},
		{"a spacing of 0", [&](DcmDataset& d) { macroItem(d, 5, DCM_PixelMeasuresSequence)->putAndInsertString(DCM_PixelSpacing, "0\\0"); },
			"frame 5 (per-frame item 6 of 20) has a Pixel Spacing of \"0\\0\", not two positive numbers"},
		{"no Pixel Measures", [&](DcmDataset& d) { item(d, 7)->findAndDeleteElement(DCM_PixelMeasuresSequence); },
			"frame 7 (per-frame item 8 of 20) has no Pixel Measures (Pixel Spacing)"},
		{"a spacing of 1e300", [&](DcmDataset& d) { macroItem(d, 7, DCM_PixelMeasuresSequence)->putAndInsertString(DCM_PixelSpacing, "1e300\\1e300"); },
			"frame 7 (per-frame item 8 of 20) has a Pixel Spacing of \"1e300\\1e300\", not two positive numbers of at most 1000 mm"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Read anew for each case, so that edits do not add up.
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		c.change(*file.getDataset());
		const auto edited = folder / "edited.dcm";
		ASSERT_TRUE(file.saveFile(edited.c_str(), EXS_LittleEndianExplicit).good());
		Log::CaptureSink log(Log::Warning);
		auto loaded = DataIO::load(edited, &error);
		ASSERT_TRUE(loaded) << error;
		// The loader logs under "Dicom", whereas the writer's messages in the other tests are
		// looked up under "DICOM".
		const auto warnings = log.entries(Log::Warning, "Dicom");
		if (c.warning.empty())
		{
			ASSERT_EQ(loaded->size(), 1);
			expectSameSweep(*sweep, *loaded->getImages().front(), 1e-6);
			EXPECT_TRUE(warnings.empty());
			continue;
		}
		for (const SharedImageSet* set : loaded->getImages())
			EXPECT_FALSE(dynamic_cast<const TrackedSharedImageSet*>(set)) << "no sweep, no tracking";
		// Said once, however many sets the frames' layouts make.
		ASSERT_EQ(warnings.size(), 1u);
		EXPECT_NE(warnings[0].message.find("edited.dcm: not loaded as a sweep but as a plain image set, since "), std::string::npos)
			<< warnings[0].message;
		EXPECT_NE(warnings[0].message.find(c.warning), std::string::npos) << warnings[0].message;
		// Every pixel is still there.
		int frames = 0;
		// An edited spacing can split the frames into several sets, so the frames are summed over
		// all of them.
		for (const SharedImageSet* set : loaded->getImages())
			frames += set->size();
		EXPECT_EQ(frames, 20);
	}

	// A frame of a spacing of its own splits the sweep by layout: the frames
	// on either side stay sweeps, the lone frame is no sweep of one frame.
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(path.c_str()).good());
	// Unlike the spacings in the table, 0.25 mm is a valid value, so the frame keeps a usable
	// pose. It merely differs from the 0.3 by 0.2 mm of its neighbours.
	macroItem(*file.getDataset(), 7, DCM_PixelMeasuresSequence)->putAndInsertString(DCM_PixelSpacing, "0.25\\0.25");
	const auto edited = folder / "edited.dcm";
	ASSERT_TRUE(file.saveFile(edited.c_str(), EXS_LittleEndianExplicit).good());
	Log::CaptureSink log(Log::Warning);
	auto loaded = DataIO::load(edited, &error);
	ASSERT_TRUE(loaded) << error;
	std::vector<std::pair<int, bool>> sets;    // size, a sweep
	for (const SharedImageSet* set : loaded->getImages())
		sets.emplace_back(set->size(), dynamic_cast<const UltrasoundSweep*>(set) != nullptr);
	// Frames 0 to 6, frame 7 alone, and frames 8 to 19: 7 + 1 + 12 = 20.
	EXPECT_EQ(sets, (std::vector<std::pair<int, bool>>{{7, true}, {1, false}, {12, true}}));
	const auto warnings = log.entries(Log::Warning);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_NE(warnings[0].message.find("edited.dcm: frame 7 differs in layout from the frames beside it and is loaded as an image of its own"),
	          std::string::npos)
		<< warnings[0].message;
}

using SweepDicomSampleData = SweepDicom;

TEST_F(SweepDicomSampleData, SampleColourFileStaysAPlainImageSet)
{
	TALVOREN_NEEDS_SAMPLES("dicom-us/examples_ybr_color.dcm");
	auto list = Dicom::Loader::load(Talvoren::Test::sampleFile("dicom-us/examples_ybr_color.dcm"));
	ASSERT_EQ(list->size(), 1);
	// The sweep hooks are registered by SetUp at this point, so the file stays a plain set
	// although they are present.
	EXPECT_FALSE(dynamic_cast<const UltrasoundSweep*>(list->getImages().front()));
}

// Part of what the plug-in registers, over data sets DCMTK holds: the
// sweep test, the writer's SOP classes, the writer registration and the
// per-frame groups' error check.
TEST_F(SweepDicom, RegistrationsOnDcmtkFixtures)
{
	auto sweep = makeSweep({});
	const auto path = folder / "base.dcm";
	ASSERT_TRUE(DataIO::save(DataList{sweep.get()}, path));
	auto item = [](DcmDataset& d, unsigned long i) {
		DcmItem* it = nullptr;
		d.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, it, static_cast<int>(i));
		return it;
	};
	// Overwrites the image position of frame i; the coordinates are separated by backslashes, as
	// in the file.
	auto position = [&](DcmDataset& d, unsigned long i, const char* value) {
		DcmItem* plane = nullptr;
		item(d, i)->findAndGetSequenceItem(DCM_PlanePositionSequence, plane, 0);
		plane->putAndInsertString(DCM_ImagePositionPatient, value);
	};
	struct Case
	{
		const char* what;
		std::function<void(DcmDataset&)> change;
		// The answer expected from isUltrasoundDicomDataset for the edited data set.
		bool sweep;
	};
	// The rows vary the frame count, the match of pixel size and class, the modality and the
	// per-frame positions. A missing pixel representation is accepted, a missing bits allocated is
	// not. Signed pixels are tried here under the byte class only.
	const std::vector<Case> cases = {
		{"as written", [](DcmDataset&) {}, true},
		{"one frame", [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "1"); }, false},
		{"16 bits allocated under the byte class", [](DcmDataset& d) { d.putAndInsertUint16(DCM_BitsAllocated, 16); }, false},
		{"16 bits allocated under the word class",
			[](DcmDataset& d) {
				// Only the header elements change and the pixel data stays as written, so the
				// answer rests on the header.
				d.putAndInsertUint16(DCM_BitsAllocated, 16);
				d.putAndInsertString(DCM_SOPClassUID, wordClass);
			},
			true},
		{"32 bits allocated under the word class",
			[](DcmDataset& d) {
				d.putAndInsertUint16(DCM_BitsAllocated, 32);
				d.putAndInsertString(DCM_SOPClassUID, wordClass);
			},
			false},
		{"signed pixels", [](DcmDataset& d) { d.putAndInsertUint16(DCM_PixelRepresentation, 1); }, false},
		{"no pixel representation", [](DcmDataset& d) { d.findAndDeleteElement(DCM_PixelRepresentation); }, true},
		{"no bits allocated", [](DcmDataset& d) { d.findAndDeleteElement(DCM_BitsAllocated); }, false},
		{"CT", [](DcmDataset& d) { d.putAndInsertString(DCM_Modality, "CT"); }, false},
		{"no per-frame groups", [](DcmDataset& d) { d.findAndDeleteElement(DCM_PerFrameFunctionalGroupsSequence); }, false},
		{"one per-frame item",
			[](DcmDataset& d) {
				DcmSequenceOfItems* s = nullptr;
				d.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, s);
				// The frame count still says 5, so the single item left over is what decides here.
				while (s->card() > 1)
					delete s->remove(s->card() - 1);
			},
			false},
		{"one position everywhere",
			[&](DcmDataset& d) {
				// The orientations still turn by 4 degrees per frame, so equal positions are
				// enough for a no, whatever the orientations do.
				for (unsigned long i = 0; i < 5; ++i)
					position(d, i, "1\\2\\3");
			},
			false},
		{"only the last position differs",
			[&](DcmDataset& d) {
				for (unsigned long i = 0; i < 4; ++i)
					position(d, i, "1\\2\\3");
				// Half a millimetre in the last of five frames: a check that compared only the
				// first few positions would miss it.
				position(d, 4, "1\\2\\3.5");
			},
			true},
		// A frame without a pose of its own makes the data no sweep, however
		// the others differ.
		{"a position with fewer values", [&](DcmDataset& d) {
			 for (unsigned long i = 0; i < 5; ++i)
				 position(d, i, "1\\2\\3");
			 position(d, 2, "1\\2");
		 }, false},
		{"an unreadable position", [&](DcmDataset& d) { position(d, 3, "1\\x\\3"); }, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		c.change(*file.getDataset());
		// Works on the edited data set in memory; nothing is saved or loaded as images here.
		EXPECT_EQ(isUltrasoundDicomDataset(file.getDataset()), c.sweep);
	}
	EXPECT_FALSE(isUltrasoundDicomDataset(nullptr));

	// SOP classes by pixel size; nothing for a set that is no sweep.
	EXPECT_EQ(sweepWriterSopClass(SharedImageSet()), "");
	// A sweep without frames has no pixel type to go by and still gets the byte class.
	EXPECT_EQ(sweepWriterSopClass(UltrasoundSweep()), byteClass);
	EXPECT_EQ(sweepWriterSopClass(*makeSweep({})), byteClass);
	EXPECT_EQ(sweepWriterSopClass(*makeSweep({.pixelType = PixelType::Short})), wordClass);

	// A second writer under the name is refused; so is one without its function.
	{
		Log::CaptureSink log;
		// SetUp has already registered a writer under this very name.
		EXPECT_FALSE(registerEnhancedMultiFrameWriter("Enhanced Multi-Frame UltrasoundSweep", true, &sweepWriterSopClass));
		EXPECT_FALSE(registerEnhancedMultiFrameWriter("No SOP class", true, {}));
		const auto errors = log.entries(Log::Error, "DICOM");
		ASSERT_EQ(errors.size(), 2u);
		EXPECT_EQ(errors[0].message, "There is already a writer with that name: Enhanced Multi-Frame UltrasoundSweep");
		EXPECT_EQ(errors[1].message, "The DICOM writer 'No SOP class' has no SOP-class function and is not registered.");
		const auto writers = Dicom::IOD_Registry::writers();
		// Neither refusal may disturb the writer registered first.
		ASSERT_EQ(writers.size(), 1u);
		EXPECT_EQ(writers[0].name, "Enhanced Multi-Frame UltrasoundSweep");
		EXPECT_TRUE(writers[0].flag);
	}

	// The per-frame groups' error check reports an unreadable value with or
	// without the flag, which only silences missing mandatory elements.
	for (bool ignoreMissing : {false, true})
	{
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(path.c_str()).good());
		position(*file.getDataset(), 1, "abc");
		Dicom::ElementList parent(file.getDataset());
		Dicom::Sequence<Dicom::EnhancedMultiFrameImageIOD::FunctionalGroupMacro> groups(
			parent, DCM_PerFrameFunctionalGroupsSequence, Dicom::ElementBase::Optional);
		// An unreadable value does not drop its item: all five are there, and only the validity
		// reports the damage.
		EXPECT_EQ(groups.size(), 5);
		EXPECT_FALSE(groups.isValid());
		groups.checkErrors(ignoreMissing);
		// Exactly one error in both passes. With ignoreMissing false, this also shows that the
		// written file lacks no mandatory element in any of its five items.
		ASSERT_EQ(groups.errors().size(), 1u);
		EXPECT_EQ(groups.errors()[0].code, Dicom::Error::Invalid);
		EXPECT_EQ(groups.errors()[0].message,
			"Element has invalid value: (0020,0032) ImagePositionPatient (abc) in sequence PerFrameFunctionalGroupsSequence");
	}
}

TEST(SweepDicomIod, SavePixelDataOfALoaderIodThrows)
{
	// Loader-only IODs are never asked to write: the registry's writers are.
	DcmDataset dataset;
	Dicom::EnhancedMultiFrameImageIOD reader(&dataset, "reader");
	EXPECT_FALSE(reader.save());
	UltrasoundSweep empty;
	// Throwing makes a call on an IOD that cannot write visible, where returning quietly would
	// leave pixels unwritten.
	EXPECT_THROW(reader.savePixelData(empty), std::runtime_error);
}

TEST(SweepDicomIod, FrameDateTimesRoundTripToTheMicrosecond)
{
	// Seconds count from the start of 1970. The values cover the smallest step, the last
	// microsecond of a day, where rounding up would change the date, a large value with six
	// decimals, and a time before 1970: -3600.25 is 22:59:59.75 on 31 December 1969.
	for (double seconds : {0.0, 12.5, 0.000001, 86399.999999, 1.7e9 + 0.123456, -3600.25})
	{
		const std::string text = Dicom::EnhancedMultiFrameImageIOD::dateTimeFromSeconds(seconds);
		const auto back = Dicom::EnhancedMultiFrameImageIOD::secondsFromDateTime(text);
		ASSERT_TRUE(back) << text;
		EXPECT_NEAR(*back, seconds, 1e-6) << text;
	}
	EXPECT_EQ(Dicom::EnhancedMultiFrameImageIOD::dateTimeFromSeconds(12.5), "19700101000012.500000");
	// Empty, a year cut short, month 13, a letter among the seconds, and no digits at all: each
	// gives an empty result and not a guessed time.
	for (const char* bad : {"", "20", "20201301000000", "2020010100000x", "abc"})
		EXPECT_FALSE(Dicom::EnhancedMultiFrameImageIOD::secondsFromDateTime(bad)) << bad;
	EXPECT_TRUE(Dicom::EnhancedMultiFrameImageIOD::secondsFromDateTime("20200101"));
	// Fewer than six decimals and an offset from UTC are accepted; only the parsing is checked
	// here, not the resulting time.
	EXPECT_TRUE(Dicom::EnhancedMultiFrameImageIOD::secondsFromDateTime("20200101120000.5+0100"));
}

/// Loads what the host wrote, in this process: the native file with the
/// plug-in's sweep block and the DICOM file with its hooks.
void loadNativeAndDicom(const std::filesystem::path& tvf, const std::filesystem::path& dcm, OwningDataList& native, OwningDataList& dicom)
{
	// The host tests have no fixture to set up the registry, so it is cleared and filled here;
	// clearing first also allows repeated calls.
	Dicom::IOD_Registry::clear();
	registerUltrasoundDicom();
	DataIO::registerFormat(Dicom::Loader::dataIoFormat());
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	std::string error;
	// Both files are loaded before either output is assigned, so a failed load leaves both lists
	// as they were. The lists are output parameters because a function with fatal assertions has
	// to return void.
	auto a = DataIO::load(tvf, &error);
	ASSERT_TRUE(a) << error;
	auto b = DataIO::load(dcm, &error);
	ASSERT_TRUE(b) << error;
	native = std::move(*a);
	dicom = std::move(*b);
}

// The round trip a user makes: a phantom recording imported straight into a
// DICOM file, checked by DCMTK's and pydicom's readers and loaded back.
TEST(SweepDicomHost, PhantomRecordingRoundTripsThroughDicom)
{
	TemporaryDirectory folder;
	const int frames = 12;
	auto r = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", std::to_string(frames)});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::string config = (folder / "scan/import.xml").string(), recording = "location=" + (folder / "scan/recording.mha").string();
	const auto tvf = folder / "sweep.tvf", dcm = folder / "sweep.dcm";
	// The same import runs twice and only the output differs, so the native file can serve as the
	// reference for the DICOM file.
	for (const auto& output : {tvf, dcm})
	{
		r = Talvoren::Test::runHost({"run", "US.FreehandUSFileIo", "--config", config, "--set", recording, "-o", output.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;
	}

	r = Talvoren::Test::runProcess("/usr/bin/dcmftest", {dcm.string()});
	EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("yes"), std::string::npos) << r.out;
	// -Un keeps dcmdump from replacing known UIDs by their names, so the class appears as the
	// bracketed number searched for below.
	r = Talvoren::Test::runProcess("/usr/bin/dcmdump", {"-Un", dcm.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find(std::string("(0008,0016) UI [") + byteClass + "]"), std::string::npos) << r.out.substr(0, 2000);
	// One per-frame item per frame, each with its plane position.
	size_t items = 0;
	// Each search starts one character after the last hit. A position in the shared groups would
	// add one to the count, so 12 hits mean that positions are stored per frame only.
	for (size_t at = r.out.find("PlanePositionSequence"); at != std::string::npos; at = r.out.find("PlanePositionSequence", at + 1))
		++items;
	EXPECT_EQ(items, static_cast<size_t>(frames));
	EXPECT_NE(r.out.find(fmt::format("(5200,9230) SQ (Sequence with explicit length #={})", frames)), std::string::npos);

	// pydicom (the system's Python) reads the frame count and the pixels.
	const auto pixels = folder / "pixels.raw";
	// With -c, Python's argv[0] is the option itself, so the two paths arrive as argv[1] and
	// argv[2].
	r = Talvoren::Test::runProcess("/usr/bin/python3",
		{"-c", "import sys, pydicom; d = pydicom.dcmread(sys.argv[1]); print(d.NumberOfFrames); open(sys.argv[2], 'wb').write(d.PixelData)",
			dcm.string(), pixels.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(std::stoi(r.out), frames);

	r = Talvoren::Test::runHost({"info", dcm.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The host reads the file with its own registrations, before any are made in this process.
	EXPECT_NE(r.out.find("\"type\": \"UltrasoundSweep\""), std::string::npos) << r.out;

	OwningDataList original, loaded;
	// A fatal failure inside the helper would not stop this test by itself, and the lists would be
	// empty when front() is called.
	ASSERT_NO_FATAL_FAILURE(loadNativeAndDicom(tvf, dcm, original, loaded));
	const SharedImageSet& a = *original.getImages().front();
	const SharedImageSet& b = *loaded.getImages().front();
	expectSameSweep(a, b, 1e-6);
	// Corner positions cannot tell a spacing from a scale in the matrix, so the in-plane spacing
	// is compared separately.
	EXPECT_TRUE(a.img(0)->descriptor().spacing().head<2>().isApprox(b.img(0)->descriptor().spacing().head<2>(), 1e-9));
	std::ifstream in(pixels, std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// Frames lie back to back, with frame i starting at i times the size of one frame. The check
	// of the total keeps the comparisons below inside the buffer.
	ASSERT_EQ(bytes.size(), static_cast<size_t>(frames) * a.mem(0)->byteSize());
	for (int i = 0; i < frames; ++i)
		EXPECT_EQ(std::memcmp(bytes.data() + i * a.mem(0)->byteSize(), a.mem(i)->data(), a.mem(i)->byteSize()), 0) << i;
	// Done by hand, as there is no fixture to do it after the test.
	Dicom::IOD_Registry::clear();
}

// A recording whose calibration holds scale keeps its frame corners.
TEST(SweepDicomHostSampleData, SpinePhantomRecordingRoundTrips)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	TemporaryDirectory folder;
	const auto recording = Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha");
	const auto tvf = folder / "sweep.tvf", dcm = folder / "sweep.dcm";
	for (const auto& output : {tvf, dcm})
	{
		auto r = Talvoren::Test::runHost({"run", "US.FreehandUSFileIo", "--set", "location=" + recording.string(), "-o", output.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;
	}
	OwningDataList original, loaded;
	ASSERT_NO_FATAL_FAILURE(loadNativeAndDicom(tvf, dcm, original, loaded));
	// Pins the sample's frame count, so that an import losing the same frames in both outputs
	// cannot pass the comparison.
	ASSERT_EQ(original.getImages().front()->size(), 21);
	// A thousandth of a millimetre is allowed here, against a millionth for the generated phantom
	// recording.
	expectSameSweep(*original.getImages().front(), *loaded.getImages().front(), 1e-3);
	Dicom::IOD_Registry::clear();
}
