// The phantom as a CT: Hounsfield units per tissue (air outside the body),
// the body label map on the same grid, the file read back as CT, and the
// start-pose offset.
#include "tests/host/HostProcess.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

using namespace Talvoren;
using namespace Talvoren::Tools;
using namespace Talvoren::Test;

TEST(PhantomCt, EveryTissueHasItsHounsfieldValueAndTheBodyExcludesTheAirAboveTheSkin)
{
	const Phantom phantom;
	auto ct = phantom.rasteriseHounsfield(2.0, FreehandRecording::phantomToReference());
	auto body = phantom.rasteriseBody(2.0, FreehandRecording::phantomToReference());
	auto tissues = phantom.rasteriseMedia(2.0, FreehandRecording::phantomToReference());
	ASSERT_EQ(ct->mem(0)->descriptor().pixelType(), Short);
	EXPECT_EQ(ct->modality(), Data::CT);
	EXPECT_EQ(body->modality(), Data::Label);
	EXPECT_EQ(ct->mem(0)->dimensions(), body->mem(0)->dimensions());
	EXPECT_TRUE(ct->matrix(0).isApprox(body->matrix(0)));
	EXPECT_TRUE(ct->matrix(0).isApprox(tissues->matrix(0)));
	// Medium numbers to Hounsfield values: one value per medium (skin and
	// fascia share soft tissue: 40 or 60; the shadow is bone).
	std::map<int, std::set<int>> seen;
	const MemImage& c = *ct->mem(0);
	const MemImage& m = *tissues->mem(0);
	const MemImage& b = *body->mem(0);
	for (int z = 0; z < c.slices(); ++z)
		for (int y = 0; y < c.height(); ++y)
			for (int x = 0; x < c.width(); ++x)
			{
				const int medium = static_cast<int>(m.valueAsDouble(x, y, z));
				seen[medium].insert(static_cast<int>(c.valueAsDouble(x, y, z)));
				EXPECT_EQ(b.valueAsDouble(x, y, z), medium == Phantom::mediumOf(Phantom::Tissue::Gel) ? 0.0 : 1.0);
			}
	EXPECT_EQ(seen[4], (std::set<int>{-1000}));    // air where the frames show gel
	EXPECT_EQ(seen[3], (std::set<int>{-100}));     // fat
	EXPECT_EQ(seen[8], (std::set<int>{45}));       // muscle
	EXPECT_EQ(seen[13], (std::set<int>{1200}));    // bone and its shadow
	EXPECT_EQ(seen[7], (std::set<int>{40}));       // blood
	EXPECT_EQ(seen[11], (std::set<int>{70}));      // inclusion
	EXPECT_EQ(seen[16], (std::set<int>{30}));      // lesion
	EXPECT_EQ(seen[12], (std::set<int>{40, 60}));  // skin, fascia
}

// A CT taken without the probe sees air above the skin, so its strongest
// edge near the surface is the skin's upper border, where the frames' echo
// starts. With the coupling gel read as water (0 HU) the skin's lower
// border (40 against the fat's -100) was the stronger one, a skin's
// thickness deeper than the echo.
TEST(PhantomCt, AboveTheSkinTheCtReadsAirAndItsStrongestEdgeIsTheSkinsUpperBorder)
{
	const Phantom phantom;
	auto ct = phantom.rasteriseHounsfield(1.0, FreehandRecording::phantomToReference(), Phantom::ctGridShift());
	const MemImage& c = *ct->mem(0);
	const Eigen::Matrix4d phantomToPixel =
	    (ct->matrix(0) * c.descriptor().pixelToImageMatrix()).inverse() * FreehandRecording::phantomToReference();
	auto at = [&](double x, double y, double z) {
		const Eigen::Vector3d p = (phantomToPixel * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
		const Eigen::Vector3i i = p.array().round().cast<int>();
		EXPECT_LT((p - i.cast<double>()).norm(), 1e-6) << "not a voxel centre";
		return c.valueAsDouble(i.x(), i.y(), i.z());
	};
	for (const Eigen::Vector2d& column : {Eigen::Vector2d(0, 0), Eigen::Vector2d(-30, 20), Eigen::Vector2d(25, -15)})
	{
		SCOPED_TRACE(::testing::Message() << "column x " << column.x() << ", z " << column.y());
		const double x = column.x(), z = column.y();
		// The skin (0 to 1.2 mm deep) lies between two rows of voxel centres.
		EXPECT_EQ(at(x, -7.5, z), -1000.0);
		EXPECT_EQ(at(x, -0.5, z), -1000.0);
		EXPECT_EQ(at(x, 0.5, z), Phantom::hounsfieldOf(Phantom::Tissue::Skin));
		EXPECT_EQ(at(x, 1.5, z), Phantom::hounsfieldOf(Phantom::Tissue::Fat));
		// Down to the fat's lower border the largest step is at the skin's top.
		double strongest = 0.0, where = 0.0;
		for (double y = -7.5; y + 1.0 < phantom.fasciaTop(x, z); y += 1.0)
			if (std::abs(at(x, y + 1.0, z) - at(x, y, z)) > strongest)
			{
				strongest = std::abs(at(x, y + 1.0, z) - at(x, y, z));
				where = y + 0.5;
			}
		EXPECT_EQ(where, 0.0);
	}
}

TEST(PhantomCt, TheCtReadsBackAsCtAndTheOffsetMovesItByExactlyThatPose)
{
	TemporaryDirectory folder;
	const std::string plain = (folder.path() / "plain").string(), moved = (folder.path() / "moved").string();
	ASSERT_EQ(runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", plain, "--frames", "2"}).exitCode, 0);
	const ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", moved, "--frames", "2", "--ct-offset", "12.5 -4 7 3 -10 25"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("ct.mha"), std::string::npos);

	std::string error;
	auto a = MetaImage::load(std::filesystem::path(plain) / "ct.mha", &error);
	auto b = MetaImage::load(std::filesystem::path(moved) / "ct.mha", &error);
	ASSERT_TRUE(a && b) << error;
	EXPECT_EQ(a->modality(), Data::CT);
	// The air outside the body survives the file: a signed type.
	double lowest = 0.0;
	const MemImage& values = *a->mem(0);
	for (int z = 0; z < values.slices(); ++z)
		for (int y = 0; y < values.height(); ++y)
			for (int x = 0; x < values.width(); ++x)
				lowest = std::min(lowest, values.valueAsDouble(x, y, z));
	EXPECT_EQ(lowest, -1000.0);
	const Eigen::Matrix4d offset = Pose::eulerToMat(std::vector<double>{12.5, -4, 7, 3, -10, 25});
	const Eigen::Matrix4d expected = offset * a->matrix(0);
	// Within the precision the file keeps.
	const Eigen::Matrix4d difference = b->matrix(0) - expected;
	const double translationError = difference.topRightCorner<3, 1>().cwiseAbs().maxCoeff();
	const double rotationError = difference.topLeftCorner<3, 3>().cwiseAbs().maxCoeff();
	EXPECT_LT(translationError, 1e-6);
	EXPECT_LT(rotationError, 1e-9);

	// The skin label map lies on the CT's grid, moved with it.
	auto skin = DataIO::load(std::filesystem::path(moved) / "skin.tvf", &error);
	ASSERT_TRUE(skin) << error;
	SharedImageSet* labels = skin->getImage();
	ASSERT_NE(labels, nullptr);
	EXPECT_EQ(labels->modality(), Data::Label);
	EXPECT_EQ(labels->mem(0)->dimensions(), b->mem(0)->dimensions());
	EXPECT_LT((labels->matrix(0) - b->matrix(0)).cwiseAbs().maxCoeff(), 1e-6);

	// The host reads it as CT.
	const ProcessResult info = runProcess(TALVOREN_HOST_EXECUTABLE, {"info", (std::filesystem::path(plain) / "ct.mha").string()});
	ASSERT_EQ(info.exitCode, 0) << info.err;
	EXPECT_NE(info.out.find("\"CT\""), std::string::npos) << info.out;
}
