// The phantom as a CT: Hounsfield units per tissue, the body label map on
// the same grid, the file read back as CT, and the start-pose offset.
#include "tests/host/HostProcess.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace Talvoren;
using namespace Talvoren::Tools;
using namespace Talvoren::Test;

TEST(PhantomCt, EveryTissueHasItsHounsfieldValueAndTheBodyExcludesTheGel)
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
	EXPECT_EQ(seen[4], (std::set<int>{0}));        // gel
	EXPECT_EQ(seen[3], (std::set<int>{-100}));     // fat
	EXPECT_EQ(seen[8], (std::set<int>{45}));       // muscle
	EXPECT_EQ(seen[13], (std::set<int>{1200}));    // bone and its shadow
	EXPECT_EQ(seen[7], (std::set<int>{40}));       // blood
	EXPECT_EQ(seen[11], (std::set<int>{70}));      // inclusion
	EXPECT_EQ(seen[16], (std::set<int>{30}));      // lesion
	EXPECT_EQ(seen[12], (std::set<int>{40, 60}));  // skin, fascia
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
