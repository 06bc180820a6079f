/*
 * Checks how two vendor formats of ultrasound DICOM turn into volumes. Some cases fill a
 * DcmDataset from a fixture and call the IOD class directly, which exposes its frames, groups and
 * errors before a volume is built. Others save the fixture to a temporary folder and read it back
 * through Dicom::Loader, relying on the hooks that SetUp puts into the registry. The last case
 * runs the host with command-line arguments. Expected voxels come from the fixtures' static value
 * functions.
 */
#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VendorDicomFixtures.h"
#include "us/dicom/DicomEigenArtemisIOD.h"
#include "us/dicom/DicomGeVividE9IOD.h"
#include "us/dicom/UltrasoundDicomRegistration.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::Test::EigenArtemisFixture;
using Talvoren::Test::GeVividE9Fixture;
using Talvoren::Test::TemporaryDirectory;

namespace {

/// The plug-in's DICOM hooks, alone in the registry.
class VendorVolumes : public ::testing::Test
{
protected:
	// The registry is static and outlives a test, so it is emptied before registering; entries
	// left by another test could otherwise take part in loading.
	void SetUp() override
	{
		Dicom::IOD_Registry::clear();
		registerUltrasoundDicom();
	}
	void TearDown() override { Dicom::IOD_Registry::clear(); }
	TemporaryDirectory folder;
};

Eigen::Vector3d translation(const Eigen::Matrix4d& m)
{
	return m.block<3, 1>(0, 3);
}

}    // namespace

TEST_F(VendorVolumes, EigenFramesStackAlongYWithThePoseRows)
{
	struct Case
	{
		const char* what;
		std::string privateSpacing, pixelSpacing;
		double slice;
		bool warns;
	};
	for (const Case& c : {Case{"agreeing spacings", "0.2", "0.2\\0.2", 0.2, false},
			 Case{"contradicting private spacing", "0.25", "0.2\\0.2", 0.2, true}, Case{"frames not metric", "0.3", "", 0.3, false}})
	{
		SCOPED_TRACE(c.what);
		EigenArtemisFixture fixture;
		fixture.privateSpacing = c.privateSpacing;
		fixture.pixelSpacing = c.pixelSpacing;
		DcmDataset dataset;
		fixture.fill(dataset);
		auto iod = DicomEigenArtemisIOD::canLoad(&dataset, "eigen");
		ASSERT_TRUE(iod);
		// Capturing starts after canLoad, so the warning count covers loading and sorting alone.
		Log::CaptureSink log;
		const auto groups = iod->sortAndGroupFrames(iod->loadFrames());
		ASSERT_EQ(groups.size(), 1u);
		ASSERT_EQ(groups[0].size(), 5u);
		for (size_t i = 0; i < 5; ++i)
		{
			const auto& f = groups[0][i];
			EXPECT_EQ(f.frameNumber, static_cast<int>(i));
			EXPECT_TRUE(f.matrixSet);
			EXPECT_TRUE(f.imageDescriptor.isMetric());
			EXPECT_TRUE(f.imageDescriptor.spacing().isApprox(Eigen::Vector3d(c.slice, c.slice, 1.0)));
			Eigen::Matrix4d expected;
			// Four numbers make a row. Read by columns, image x runs along world -z, image y along
			// +x and the normal along -y, while the positions grow along +y about the middle
			// frame: at 0.2 spacing frame 0 lies at y = (0 - 2) × 0.2 = -0.4 and frame 4 at +0.4.
			expected << 0, 1, 0, 0, 0, 0, -1, (static_cast<double>(i) - 2.0) * c.slice, -1, 0, 0, 0, 0, 0, 0, 1;
			EXPECT_TRUE(f.matrix.isApprox(expected, 1e-12)) << f.matrix;
		}
		// isApprox is relative to the norm of the whole matrix; this bounds the first frame's
		// offset as an absolute distance.
		EXPECT_NEAR(groups[0][0].matrix(1, 3), -2 * c.slice, 1e-12);
		const auto warnings = log.entries(Log::Warning);
		if (c.warns)
		{
			ASSERT_EQ(warnings.size(), 1u);
			EXPECT_EQ(warnings[0].message, "Contradicting spacing, 0.2 in image plane, 0.25 in private tag");
			EXPECT_EQ(warnings[0].category, "");
		}
		else
			EXPECT_TRUE(warnings.empty());
	}
}

TEST_F(VendorVolumes, EigenFileLoadsAsOneVolume)
{
	EigenArtemisFixture fixture;
	const auto path = folder / "eigen.dcm";
	fixture.save(path);
	auto list = Dicom::Loader::load(path);
	ASSERT_EQ(list->size(), 1);
	const SharedImageSet& set = *list->getImages().front();
	ASSERT_EQ(set.size(), 1);
	const MemImage& volume = *set.mem(0);
	EXPECT_EQ(volume.descriptor().dimensions(), Eigen::Vector3i(16, 12, 5));
	EXPECT_TRUE(volume.descriptor().spacing().isApprox(Eigen::Vector3d(0.2, 0.2, 0.2)));
	// The frames' normal is -y while they are stacked along +y: the volume
	// takes them in reverse so that its axes stay right-handed.
	for (int k = 0; k < 5; ++k)
		EXPECT_EQ(volume.valueAsDouble(3, 2, k), EigenArtemisFixture::value(3, 2, 4 - k)) << k;
	// A determinant of +1 rules out a mirrored pose, which would give -1. The translation is zero
	// because the frames lie evenly about the origin, from y = -0.4 to 0.4.
	const Eigen::Matrix4d pose = set.matrix(0);
	EXPECT_NEAR((pose.block<3, 3>(0, 0).determinant()), 1.0, 1e-12);
	EXPECT_TRUE(translation(pose).isZero(1e-12));
	// Voxel (3, 2) of slice k sits where frame 4 - k put that pixel.
	const Eigen::Vector3d image = volume.descriptor().pixelToImage(Eigen::Vector3d(3, 2, 1));
	const Eigen::Vector3d world = (pose * image.homogeneous()).head<3>();
	const Eigen::Vector3d frameImage = volume.descriptor().pixelToImage(Eigen::Vector3d(3, 2, 2));
	Eigen::Matrix4d frame3;
	// Slice 1 holds frame 4 - 1 = 3, which lies at y = (3 - 2) × 0.2 = 0.2. A frame is flat, so
	// its pixel enters with z = 0.
	frame3 << 0, 1, 0, 0, 0, 0, -1, 0.2, -1, 0, 0, 0, 0, 0, 0, 1;
	EXPECT_TRUE(world.isApprox((frame3 * Eigen::Vector4d(frameImage.x(), frameImage.y(), 0, 1)).head<3>(), 1e-9));
}

// A null result means declined. Names must match in case and length, trailing spaces aside: DICOM
// pads text to an even length, so the five letters of Eigen are stored with a space. The private
// spacing must also be present and greater than zero.
TEST_F(VendorVolumes, EigenTestDeclinesOtherFiles)
{
	struct Case
	{
		const char* manufacturer;
		const char* model;
		const char* spacing;
		bool taken;
	};
	for (const Case& c : {Case{"Eigen", "Artemis", "0.2", true}, Case{"Eigen ", "Artemis ", "0.2", true}, Case{"EIGEN", "Artemis", "0.2", false},
			 Case{"Eigen2", "Artemis", "0.2", false}, Case{"Eigen", "Artemis2", "0.2", false}, Case{"Eigen", "Artemis", "", false},
			 Case{"Eigen", "Artemis", "0", false}, Case{"Eigen", "Artemis", "-0.2", false}})
	{
		SCOPED_TRACE(std::string(c.manufacturer) + "|" + c.model + "|" + c.spacing);
		EigenArtemisFixture fixture;
		fixture.manufacturer = c.manufacturer;
		fixture.model = c.model;
		fixture.privateSpacing = c.spacing;
		DcmDataset dataset;
		fixture.fill(dataset);
		EXPECT_EQ(DicomEigenArtemisIOD::canLoad(&dataset, "x") != nullptr, c.taken);
	}
}

// Three volumes in one file come out as three image sets of one volume, in the order of the
// fixture's index v.
TEST_F(VendorVolumes, E9ItemsLoadAsVolumesOfTheirOwn)
{
	GeVividE9Fixture fixture;
	const auto path = folder / "e9.dcm";
	fixture.save(path);
	auto list = Dicom::Loader::load(path);
	ASSERT_EQ(list->size(), 3);
	for (int v = 0; v < 3; ++v)
	{
		const SharedImageSet& set = *list->getImages()[static_cast<size_t>(v)];
		ASSERT_EQ(set.size(), 1);
		const MemImage& volume = *set.mem(0);
		ASSERT_EQ(volume.descriptor().dimensions(), Eigen::Vector3i(64, 48, 32));
		EXPECT_TRUE(volume.descriptor().spacing().isApprox(Eigen::Vector3d(0.5, 0.5, 0.7), 1e-12));
		EXPECT_TRUE(volume.descriptor().isMetric());
		const auto* bytes = static_cast<const std::uint8_t*>(volume.data());
		// One flag gives one failure per volume instead of up to 64 × 48 × 32 = 98304. Comparing
		// by the running index i checks the voxel order too.
		bool equal = true;
		for (std::uint64_t i = 0; i < volume.byteSize() && equal; ++i)
			equal = bytes[i] == GeVividE9Fixture::value(i, v);
		EXPECT_TRUE(equal) << "volume " << v;
	}
}

TEST_F(VendorVolumes, E9ShortVoxelElementFailsThatVolumeAlone)
{
	// DICOM pads values to an even length, so the shortest shortfall a file
	// can hold below an even voxel count is two bytes.
	GeVividE9Fixture fixture;
	// The middle element holds 98304 - 2 = 98302 bytes; -1 leaves an element complete, as the
	// checks on volumes 0 and 2 show.
	fixture.voxelBytes = {-1, 64 * 48 * 32 - 2, -1};
	DcmDataset dataset;
	fixture.fill(dataset);
	auto iod = DicomGeVividE9IOD::canLoad(&dataset, "e9");
	ASSERT_TRUE(iod);
	auto groups = iod->sortAndGroupFrames(iod->loadFrames());
	ASSERT_EQ(groups.size(), 3u);
	Log::CaptureSink log;
	std::vector<std::unique_ptr<MemImage>> volumes;
	for (size_t g = 0; g < groups.size(); ++g)
	{
		ASSERT_EQ(groups[g].size(), 32u);
		// No Loader is involved, so the test numbers the groups itself. Loading the first of the
		// 32 frames brings in the whole volume.
		groups[g][0].groupIndex = static_cast<int>(g);
		auto image = MemImage::create(groups[g][0].imageDescriptor);
		iod->loadFrameData(groups[g][0], *image, 0);
		volumes.push_back(std::move(image));
	}
	// The failure is recorded and logged once but not thrown, so the loop still reaches volume 2.
	ASSERT_EQ(iod->errors().size(), 1u);
	EXPECT_EQ(iod->errors()[0].message, "Invalid size of pixel data.");
	EXPECT_EQ(iod->errors()[0].code, Dicom::Error::Invalid);
	EXPECT_EQ(iod->errors()[0].type, Dicom::Error::Notice);
	ASSERT_EQ(log.entries(Log::Error).size(), 1u);
	EXPECT_EQ(log.entries(Log::Error)[0].message, "Failed to retrieve pixel data");
	// The descriptor taken from the frames has spacing 1; loadFrameData sets 0.5, 0.5, 0.7 when it
	// delivers the voxels. A volume whose voxels are refused therefore keeps spacing 1 and zero
	// bytes.
	EXPECT_EQ(volumes[1]->descriptor().spacing(), Eigen::Vector3d::Ones());
	EXPECT_EQ(static_cast<const std::uint8_t*>(volumes[1]->data())[5], 0);
	for (int v : {0, 2})
	{
		EXPECT_TRUE(volumes[static_cast<size_t>(v)]->descriptor().spacing().isApprox(Eigen::Vector3d(0.5, 0.5, 0.7), 1e-12));
		EXPECT_EQ(static_cast<const std::uint8_t*>(volumes[static_cast<size_t>(v)]->data())[5], GeVividE9Fixture::value(5, v));
	}

	// Slices past the first leave the image as it is.
	auto image = MemImage::create(groups[0][0].imageDescriptor);
	iod->loadFrameData(groups[0][3], *image, 3);
	EXPECT_EQ(static_cast<const std::uint8_t*>(image->data())[5], 0);
	EXPECT_EQ(image->descriptor().spacing(), Eigen::Vector3d::Ones());
	EXPECT_THROW(iod->savePixelData(SharedImageSet()), std::logic_error);
}

// An unusable size costs the volume, an unusable spacing just the spacing, which stays at 1.
// 65535^3 is about 2.8 × 10^14 voxels, more than 32 bits can count, so the product needs 64 bits
// to compare correctly with the 10 bytes present.
TEST_F(VendorVolumes, E9SizeAndSpacingAreCheckedBeforeUse)
{
	struct Case
	{
		const char* what;
		std::vector<std::uint32_t> size;
		std::vector<double> spacing;
		std::vector<std::int64_t> voxelBytes;
		int volumes;
		const char* warning;
	};
	for (const Case& c : {Case{"two size values", {64, 48}, {0.0005, 0.0005, 0.0007}, {}, 0, "is not three positive values; no volume"},
			 Case{"a zero size", {64, 0, 32}, {0.0005, 0.0005, 0.0007}, {}, 0, "is not three positive values; no volume"},
			 Case{"65535^3 over 10 bytes", {65535, 65535, 65535}, {0.0005, 0.0005, 0.0007}, {10, 10, 10}, 0, "more than its voxel elements hold"},
			 Case{"two spacing values", {8, 6, 4}, {0.0005, 0.0005}, {}, 3, "keeps its default spacing"},
			 Case{"a negative spacing", {8, 6, 4}, {0.0005, -0.0005, 0.0007}, {}, 3, "keeps its default spacing"}})
	{
		SCOPED_TRACE(c.what);
		GeVividE9Fixture fixture;
		fixture.size = c.size;
		fixture.spacing = c.spacing;
		fixture.voxelBytes = c.voxelBytes;
		const auto path = folder / "e9.dcm";
		fixture.save(path);
		// A new sink per round keeps a warning from an earlier case from satisfying this one.
		Log::CaptureSink log;
		if (c.volumes == 0)
		{
			EXPECT_THROW(Dicom::Loader::load(path), std::runtime_error);
		}
		else
		{
			auto list = Dicom::Loader::load(path);
			ASSERT_EQ(list->size(), c.volumes);
			EXPECT_EQ(list->getImages().front()->img(0)->descriptor().spacing(), Eigen::Vector3d::Ones());
		}
		EXPECT_TRUE(log.contains(Log::Warning, c.warning));
	}
}

// The accepted creator has 31 characters, so DICOM pads it to 32 with a space, which the second
// row covers. Another number, another group name and an empty creator are declined.
TEST_F(VendorVolumes, E9TestDeclinesForeignCreators)
{
	for (const auto& [creator, taken] : std::vector<std::pair<std::string, bool>>{{"GEMS_Ultrasound_VolumeGroup_001", true},
			 {"GEMS_Ultrasound_VolumeGroup_001 ", true}, {"GEMS_Ultrasound_VolumeGroup_002", false}, {"GEMS_Ultrasound_MovieGroup_001", false},
			 {"", false}})
	{
		SCOPED_TRACE(creator);
		GeVividE9Fixture fixture;
		fixture.creator = creator;
		DcmDataset dataset;
		fixture.fill(dataset);
		EXPECT_EQ(DicomGeVividE9IOD::canLoad(&dataset, "x") != nullptr, taken);
	}
}

TEST(VendorVolumesHost, InfoAndViewShowVolumes)
{
	TemporaryDirectory folder;
	const auto eigen = folder / "eigen.dcm";
	EigenArtemisFixture().save(eigen);
	GeVividE9Fixture e9;
	e9.size = {16, 12, 8};
	e9.volumes = 2;
	const auto e9Path = folder / "e9.dcm";
	e9.save(e9Path);
	for (const auto& [path, count] : std::vector<std::pair<std::filesystem::path, int>>{{eigen, 1}, {e9Path, 2}})
	{
		SCOPED_TRACE(path.filename().string());
		auto r = Talvoren::Test::runHost({"info", path.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		// Whitespace around the colon is optional in the pattern, so the count does not depend on
		// how the JSON is laid out.
		const std::regex volumeKind("\"kind\"\\s*:\\s*\"volume\"");
		EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), volumeKind), std::sregex_iterator()), count) << r.out;
		const auto png = folder / (path.stem().string() + ".png");
		r = Talvoren::Test::runHost({"view", path.string(), "-o", png.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		// file_size throws if the file is missing; the bound shows that something was written, not
		// that the picture is right.
		EXPECT_TRUE(std::filesystem::file_size(png) > 100);
	}
	// The DICOM plug-in's own import algorithm reads the same volumes.
	const auto tvf = folder / "e9.tvf";
	auto r = Talvoren::Test::runHost({"run", "Dicom.DicomIo", "--set", "location=" + e9Path.string(), "-o", tvf.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = Talvoren::Test::runHost({"info", tvf.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("\"size\": [16, 12, 8]"), std::string::npos) << r.out;
	// A missing input has to fail with a reason on the error stream; the exact exit code is left
	// open.
	r = Talvoren::Test::runHost({"run", "Dicom.DicomIo", "--set", "location=" + (folder / "missing.dcm").string()});
	EXPECT_NE(r.exitCode, 0);
	EXPECT_NE(r.err.find("there is no such file"), std::string::npos) << r.err;
}
