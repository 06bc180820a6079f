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
#include <functional>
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
	// Medium numbers to Hounsfield values, in voxels whose neighbours all
	// hold the same medium (away from any interface): one value per medium
	// (skin and fascia share soft tissue: 40 or 60; the shadow is bone).
	// A voxel an interface crosses holds a mixture of the values on either
	// side, most of them no tissue's own value.
	std::map<int, std::set<int>> seen;
	const MemImage& c = *ct->mem(0);
	const MemImage& m = *tissues->mem(0);
	const MemImage& b = *body->mem(0);
	const std::map<int, std::set<int>> valuesOf = {{4, {-1000}}, {3, {-100}}, {8, {45}}, {13, {1200}}, {7, {40}}, {11, {70}}, {16, {30}}, {12, {40, 60}}};
	int mixed = 0;
	for (int z = 1; z + 1 < c.slices(); ++z)
		for (int y = 1; y + 1 < c.height(); ++y)
			for (int x = 1; x + 1 < c.width(); ++x)
			{
				const int medium = static_cast<int>(m.valueAsDouble(x, y, z));
				const int value = static_cast<int>(c.valueAsDouble(x, y, z));
				EXPECT_EQ(b.valueAsDouble(x, y, z), medium == Phantom::mediumOf(Phantom::Tissue::Gel) ? 0.0 : 1.0);
				bool interior = true;
				for (int dz = -1; dz <= 1; ++dz)
					for (int dy = -1; dy <= 1; ++dy)
						for (int dx = -1; dx <= 1; ++dx)
							interior = interior && static_cast<int>(m.valueAsDouble(x + dx, y + dy, z + dz)) == medium;
				if (interior)
					seen[medium].insert(value);
				else
					mixed += std::none_of(valuesOf.begin(), valuesOf.end(), [&](const auto& entry) { return entry.second.count(value) > 0; });
			}
	for (const auto& [medium, values] : valuesOf)
		if (medium != 12)    // skin and fascia are thinner than two voxels: no voxel lies inside them with all its neighbours
			EXPECT_EQ(seen[medium], values) << "medium " << medium;
	EXPECT_GT(mixed, 1000);    // the voxels by the interfaces hold their mixtures
}

// Each voxel holds the mean over its volume, so the amount of each tissue a
// column of voxels holds is the amount the phantom holds there, and an
// interface's depth follows from it wherever the grid's voxel borders lie.
// Sampled at the voxel centres the edge jumped to the nearest border, up to
// half a voxel from the interface, and moved with the grid.
TEST(PhantomCt, TheCtsEdgesLieAtTheInterfacesWhateverTheGridsPhase)
{
	const Phantom phantom;
	struct Interface
	{
		const char* name;
		double above, below;    // Hounsfield units on either side
		double from, to;        // depths (mm) between which the column holds only those two
		std::function<double(double, double)> depth;
	};
	const Interface interfaces[] = {
	    {"the skin's top", -1000.0, 40.0, -7.0, 0.1, [](double, double) { return 0.0; }},
	    {"the bone's surface", 45.0, 1200.0, 42.0, 55.0, [&](double x, double z) { return phantom.boneTop(x, z); }},
	};
	for (const double phase : {0.0, 0.25, 0.5, 0.8})
	{
		auto ct = phantom.rasteriseHounsfield(1.0, FreehandRecording::phantomToReference(), Eigen::Vector3d(0.0, phase, 0.0));
		const MemImage& c = *ct->mem(0);
		const Eigen::Matrix4d phantomToPixel =
		    (ct->matrix(0) * c.descriptor().pixelToImageMatrix()).inverse() * FreehandRecording::phantomToReference();
		const Eigen::Matrix4d pixelToPhantom = phantomToPixel.inverse();
		for (const Interface& f : interfaces)
			for (const Eigen::Vector2d& column : {Eigen::Vector2d(20, 20), Eigen::Vector2d(-30, 25), Eigen::Vector2d(25, -15)})
			{
				SCOPED_TRACE(::testing::Message() << f.name << ", grid moved " << phase << " mm deeper, column x " << column.x() << ", z " << column.y());
				const Eigen::Vector3i top = (phantomToPixel * Eigen::Vector4d(column.x(), f.from, column.y(), 1.0)).head<3>().array().round().cast<int>();
				const Eigen::Vector3i bottom = (phantomToPixel * Eigen::Vector4d(column.x(), f.to, column.y(), 1.0)).head<3>().array().round().cast<int>();
				ASSERT_EQ(top.x(), bottom.x());
				ASSERT_EQ(top.z(), bottom.z());
				// The voxels' x and z centres: the depth there (the bone's
				// surface is a plane, so its mean over a voxel is its depth
				// at the centre).
				const Eigen::Vector3d centre = (pixelToPhantom * Eigen::Vector4d(top.x(), top.y(), top.z(), 1.0)).head<3>();
				// The share of the upper side, voxel by voxel, adds up to
				// how far the interface lies below the first voxel's top.
				double upper = 0.0;
				for (int y = std::min(top.y(), bottom.y()); y <= std::max(top.y(), bottom.y()); ++y)
					upper += (f.below - c.valueAsDouble(top.x(), y, top.z())) / (f.below - f.above);
				const double firstTop = std::min((pixelToPhantom * Eigen::Vector4d(top.x(), top.y(), top.z(), 1.0)).y(),
				                                 (pixelToPhantom * Eigen::Vector4d(bottom.x(), bottom.y(), bottom.z(), 1.0)).y()) - 0.5;
				EXPECT_NEAR(firstTop + upper, f.depth(centre.x(), centre.z()), 0.07);
			}
	}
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
		// The skin ends 1.2 mm deep: the voxel from 1 to 2 mm holds a fifth
		// of it and four fifths of fat.
		EXPECT_NEAR(at(x, 1.5, z), 0.2 * Phantom::hounsfieldOf(Phantom::Tissue::Skin) + 0.8 * Phantom::hounsfieldOf(Phantom::Tissue::Fat), 9.0);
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

// The maps read each column's borders once and test the vessel, the
// inclusion and the lesion only near them: every voxel must still be what
// the phantom's own point functions give at its centre, on the plain bone and
// on one with a relief, the round structures' borders included.
TEST(PhantomCt, TheMapsHoldWhatThePointFunctionsGiveAtEveryVoxelCentre)
{
	Phantom::Shape ridged;
	ridged.boneDepth = 47.0;
	ridged.boneRelief = 6.0;
	ridged.fatDepth = 12.0;
	for (const Phantom::Shape& shape : {Phantom::Shape(), ridged})
	{
		SCOPED_TRACE(testing::Message() << "relief " << shape.boneRelief);
		const Phantom phantom(shape);
		const double spacing = 1.0;
		const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
		const auto media = phantom.rasteriseMedia(spacing, identity);
		const auto anatomy = phantom.rasteriseAnatomy(spacing, identity);
		const auto grey = phantom.rasterise(spacing, identity);
		const MemImage& m = *media->mem(0);
		const MemImage& a = *anatomy->mem(0);
		const MemImage& g = *grey->mem(0);
		ASSERT_EQ(m.dimensions(), g.dimensions());
		// The voxel centres: symmetric about the domain's centre, on whole
		// millimetres here.
		const Eigen::Vector3d first = Phantom::domain().center() - 0.5 * spacing * (m.dimensions().cast<double>() - Eigen::Vector3d::Ones());
		std::map<Phantom::Tissue, int> counts;
		int mismatches = 0;
		for (int z = 0; z < m.slices(); ++z)
			for (int y = 0; y < m.height(); ++y)
				for (int x = 0; x < m.width(); ++x)
				{
					const Eigen::Vector3d p = first + spacing * Eigen::Vector3d(x, y, z);
					const Phantom::Tissue t = phantom.tissue(p);
					++counts[t];
					const int expectedGrey = static_cast<int>(std::lround(std::clamp(phantom.echogenicity(p, spacing), 0.0, 255.0)));
					const bool bone = t == Phantom::Tissue::Bone || t == Phantom::Tissue::Shadow;
					if (m.valueAsDouble(x, y, z) != Phantom::mediumOf(t) || a.valueAsDouble(x, y, z) != (bone ? 1.0 : 0.0) ||
					    g.valueAsDouble(x, y, z) != expectedGrey)
						++mismatches;
				}
		EXPECT_EQ(mismatches, 0);
		// Each round structure is there, so its tests ran.
		for (Phantom::Tissue t : {Phantom::Tissue::Vessel, Phantom::Tissue::Inclusion, Phantom::Tissue::Lesion, Phantom::Tissue::Fascia})
			EXPECT_GT(counts[t], 50) << static_cast<int>(t);
	}
}
