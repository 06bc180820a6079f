// The probe against the skin: the skin distance volume, the body and sweep
// measurements and their table, the deformation it attaches, and runs that
// lack what they need.
#include "tests/us/registration/RegistrationTestSupport.h"
#include "tests/us/registration/SkinSegmentationStandIn.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DenseDeformation.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Table.h"
#include "tests/support/PixelsLeftUnread.h"
#include "tests/support/TestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cmath>
#include <filesystem>
#include <optional>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

constexpr double kDegree = 3.141592653589793 / 180.0;

// 64³ voxels of 1 mm; the body is the slab of rows 20 to 39, so the upper
// skin lies between rows 19 and 20, at y = −12 in image coordinates, and the
// depth below it is y + 12 down to the slab's middle (y = −2).
constexpr int kTopRow = 20;
constexpr int kBottomRow = 39;
constexpr double kSkinY = -12.0;

bool inBody(int y)
{
	return y >= kTopRow && y <= kBottomRow;
}

std::unique_ptr<SharedImageSet> makeCt(const Eigen::Vector3i& dims = {64, 64, 64}, const Eigen::Vector3d& spacing = {1, 1, 1})
{
	auto ct = makeVolume<int16_t>(dims, spacing, Data::CT, turnedPose(), [](int, int y, int) { return inBody(y) ? 40.0 : -1000.0; });
	ct->setName("slab CT");
	return ct;
}

std::unique_ptr<SharedImageSet> makeSkin(const SharedImageSet& ct, int pixelType = UByte) { return skinOfCt(ct, pixelType); }

/// Frames placed in the volume's image coordinates: frame i turned by
/// angles[i] degrees about the volume's z axis, its probe point (the middle
/// of its top edge, or the convex fan's offset) at probes[i].
struct FramePlan
{
	std::vector<Eigen::Vector3d> probes;
	std::vector<double> angles;

	Eigen::Matrix4d local(int i) const
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angles[size_t(i)] * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		m.block<3, 1>(0, 3) = probes[size_t(i)] - m.topLeftCorner<3, 3>() * Eigen::Vector3d(0.0, -16.0, 0.0);
		return m;
	}
	/// The skin distance (positive outside the body) of a frame point.
	double skin(int i, const Eigen::Vector2d& point) const { return -((local(i) * Eigen::Vector4d(point.x(), point.y(), 0, 1)).y() - kSkinY); }
};

/// Frames of 64 × 64 pixels of 0.5 mm (32 mm square), linear over the whole
/// frame or convex with the probe point where the fan's near arc meets its centre line.
std::unique_ptr<UltrasoundSweep> makePlannedSweep(const SharedImageSet& volume, const FramePlan& plan, bool convex = false)
{
	auto sweep = Talvoren::US::Test::makeFieldSweep(static_cast<int>(plan.probes.size()), [&](int i) -> Eigen::Matrix4d { return volume.matrix(0) * plan.local(i); });
	sweep->setModality(Data::Ultrasound);
	if (convex)
		sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Image, sweep->mem(0)->descriptor(), Eigen::Vector2d(0.0, -16.0),
		                                                         30.0, 10.0, 40.0, true));
	return sweep;
}

class ProbeDeformationTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::TemporaryDirectory m_folder;
};

}    // namespace

TEST_F(ProbeDeformationTest, AcceptsACtOrMrVolumeWithASweepAndALabelMapOnTheVolumesGrid)
{
	auto ct = makeCt({16, 16, 16});
	auto mr = makeCt({16, 16, 16});
	mr->setModality(Data::MR);
	auto usVolume = makeCt({16, 16, 16});
	usVolume->setModality(Data::Ultrasound);
	auto sweep = makeSweep(3);
	auto skin = makeSkin(*ct);
	auto otherGrid = makeSkin(*makeCt({16, 16, 15}));
	auto wideSkin = makeSkin(*makeCt({16, 16, 16}, {1.0, 1.0, 1.5}));
	auto shortSkin = makeSkin(*ct, UShort);
	struct Case
	{
		const char* name;
		DataList data;
		bool accepted;
	};
	const Case cases[] = {
	    {"CT and sweep", {ct.get(), sweep.get()}, true},
	    {"MR and sweep", {mr.get(), sweep.get()}, true},
	    {"sweep first", {sweep.get(), ct.get()}, true},
	    {"with its label map", {ct.get(), sweep.get(), skin.get()}, true},
	    {"ultrasound volume", {usVolume.get(), sweep.get()}, false},
	    {"no sweep", {ct.get(), mr.get()}, false},
	    {"label map of other slices", {ct.get(), sweep.get(), otherGrid.get()}, false},
	    {"label map of other spacing", {ct.get(), sweep.get(), wideSkin.get()}, false},
	    {"label map of 16-bit values", {ct.get(), sweep.get(), shortSkin.get()}, false},
	    {"four items", {ct.get(), sweep.get(), skin.get(), mr.get()}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Algorithm* made = nullptr;
		EXPECT_EQ(ProbeDeformationAlgorithm::createCompatible(c.data, &made), c.accepted);
		std::unique_ptr<Algorithm> owned(made);
		EXPECT_EQ(owned != nullptr, c.accepted);
		if (auto* probe = dynamic_cast<ProbeDeformationAlgorithm*>(owned.get()))
		{
			EXPECT_EQ(probe->sweep(), sweep.get());
			EXPECT_EQ(probe->labelMap(), c.data.size() == 3 ? skin.get() : nullptr);
			EXPECT_EQ(&probe->volume(), c.data.getImage(Data::SingleVolume, Data::CT) ? ct.get() : mr.get());
		}
	}
	// Offered from the layouts alone: volumes whose pixels are not in memory
	// (made in the window, they lie on the GPU) are not read to be offered.
	std::vector<std::shared_ptr<int>> counts;
	for (SharedImageSet* set : {ct.get(), skin.get(), otherGrid.get(), shortSkin.get()})
		counts.push_back(Talvoren::Test::leavePixelsUnread(*set));
	EXPECT_TRUE(ProbeDeformationAlgorithm::createCompatible({ct.get(), sweep.get(), skin.get()}));
	EXPECT_FALSE(ProbeDeformationAlgorithm::createCompatible({ct.get(), sweep.get(), otherGrid.get()}));
	EXPECT_FALSE(ProbeDeformationAlgorithm::createCompatible({ct.get(), sweep.get(), shortSkin.get()}));
	for (const auto& count : counts)
		EXPECT_EQ(*count, 0);
}

// 10,001 body voxels over 10 slices of 1 × 1 × 2 mm: 1,000 whole voxels a
// slice, 10 cm²; the volume 2 cm high. The file has one row, its columns in
// the order they were measured.
TEST_F(ProbeDeformationTest, BodyAndSweepMeasurementsGoIntoOneRowOfTheResultFile)
{
	auto ct = makeVolume<int16_t>({101, 100, 10}, {1.0, 1.0, 2.0}, Data::CT, turnedPose(),
	                              [](int x, int y, int z) { return (z * 100 + y) * 101 + x < 10001 ? 7.0 : -900.0; });
	ct->setName("ten slices");
	auto skin = makeSkin(*ct);
	auto sweep = makeSweep(5);
	ProbeDeformationAlgorithm probe(*ct, sweep.get(), skin.get());
	const auto file = m_folder.path() / "skin.csv";
	probe.resultFilename = file.string();
	Log::CaptureSink log;
	probe.compute();
	ASSERT_EQ(probe.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(Log::Info, "Mean axial body area 10 cm², volume height 2 cm, mean intensity 7"));

	const CsvTable table = CsvTable::read(file);
	ASSERT_EQ(table.rowCount(), 1u);
	std::vector<std::string> expected = {"name", "Mean area", "Vol height", "Mean Int.", "Sweep Ctr X", "Sweep Ctr Y", "Sweep Ctr Z"};
	for (const char* measure : {"Skin D.", "X angle", "Y angle", "Z angle"})
		for (const char* suffix : {" center", " mean", " min", " max", " sd"})
			expected.push_back(std::string(measure) + suffix);
	EXPECT_EQ(table.columnNames(), expected);
	EXPECT_EQ(table.delimiter(), ';');
	EXPECT_EQ(table.text(0, 0), "ten slices");
	EXPECT_DOUBLE_EQ(table.number(0, 1), 10.0);
	EXPECT_DOUBLE_EQ(table.number(0, 2), 2.0);
	EXPECT_DOUBLE_EQ(table.number(0, 3), 7.0);
	EXPECT_EQ(log.entries(Log::Info, "").size(), 5u);

	// A cancelled run appends no row and fails.
	{
		ProbeDeformationAlgorithm cancelled(*ct, sweep.get(), skin.get());
		cancelled.resultFilename = file.string();
		Progress progress;
		progress.cancel();
		cancelled.setProgress(&progress);
		cancelled.compute();
		cancelled.setProgress(nullptr);
		EXPECT_EQ(cancelled.status(), Algorithm::Error);
		EXPECT_EQ(CsvTable::read(file).rowCount(), 1u);
	}

	// Without a result file the sweep is not measured and nothing is written.
	std::filesystem::remove(file);
	ProbeDeformationAlgorithm quiet(*ct, sweep.get(), skin.get());
	quiet.compute();
	EXPECT_EQ(quiet.status(), Algorithm::Success);
	EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ProbeDeformationTest, WithoutALabelMapTheRunFailsAndWritesNothing)
{
	auto ct = makeCt({16, 16, 16});
	auto sweep = makeSweep(3);
	auto deformation = std::make_shared<DenseDeformation>(2, 2, 2);
	ct->setDeformation(deformation, -1);
	for (const bool segmentationRegistered : {false, true})
	{
		SCOPED_TRACE(segmentationRegistered ? "the segmentation yields nothing" : "no segmentation");
		std::optional<SkinSegmentationRegistration> registration;
		if (segmentationRegistered)
			registration.emplace(true);
		ProbeDeformationAlgorithm probe(*ct, sweep.get());
		const auto file = m_folder.path() / "skin.csv";
		probe.resultFilename = file.string();
		Log::CaptureSink log;
		probe.compute();
		EXPECT_EQ(probe.status(), Algorithm::Error);
		ASSERT_EQ(log.entries(Log::Error).size(), 1u);
		EXPECT_NE(log.entries(Log::Error)[0].message.find("No skin label map"), std::string::npos);
		EXPECT_EQ(log.contains(Log::Warning, "Could not compute skin segmentation - missing algorithm"), !segmentationRegistered);
		EXPECT_FALSE(std::filesystem::exists(file));
		EXPECT_EQ(probe.distanceVolume(), nullptr);
		EXPECT_EQ(probe.labelMap(), nullptr);
		EXPECT_TRUE(probe.takeOutput().empty());
		EXPECT_EQ(ct->deformation(-1), deformation);
	}
}

// A map of body only, or of air only, has no skin: the run fails and says
// so instead of ending without a status.
TEST_F(ProbeDeformationTest, ALabelMapWithoutSkinFailsTheRunAndWritesNothing)
{
	auto ct = makeCt({16, 16, 16});
	auto sweep = makeSweep(3);
	for (const double label : {0.0, 1.0})
	{
		SCOPED_TRACE(label);
		auto skin = makeVolume<uint8_t>({16, 16, 16}, {1, 1, 1}, Data::Label, ct->matrix(0), [&](int, int, int) { return label; });
		ProbeDeformationAlgorithm probe(*ct, sweep.get(), skin.get());
		const auto file = m_folder.path() / "skin.csv";
		probe.resultFilename = file.string();
		Log::CaptureSink log;
		probe.compute();
		EXPECT_EQ(probe.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::Error, "The skin label map gives no skin to measure against"));
		EXPECT_FALSE(std::filesystem::exists(file));
		EXPECT_EQ(probe.distanceVolume(), nullptr);
	}
}

// A label map on the volume's grid but moved 3 mm along the volume's y axis
// is read where it lies: its skin is 3 mm deeper in the CT, so the probe on
// the CT's skin lies 3 mm outside it, and three of its twenty body rows fall
// on the CT's air (−1000 HU) below the body (40 HU).
TEST_F(ProbeDeformationTest, ALabelMapInAnotherPoseIsReadWhereItLies)
{
	auto ct = makeCt();
	auto skin = makeSkin(*ct);
	auto movedSkin = makeSkin(*ct);
	Eigen::Matrix4d moved = ct->matrix(0);
	moved.block<3, 1>(0, 3) += moved.topLeftCorner<3, 3>() * Eigen::Vector3d(0.0, 3.0, 0.0);
	movedSkin->setMatrix(moved, 0);
	const FramePlan plan{{{-4, kSkinY, -5}, {0, kSkinY, 0}, {4, kSkinY, 5}}, {0, 0, 0}};
	auto sweep = makePlannedSweep(*ct, plan);
	struct Case
	{
		const char* name;
		SharedImageSet* labels;
		double skinDistance;
		double meanIntensity;
	};
	const Case cases[] = {{"in the volume's pose", skin.get(), 0.0, 40.0},
	                      {"moved 3 mm", movedSkin.get(), 3.0, (17 * 40.0 + 3 * -1000.0) / 20.0}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Algorithm* made = nullptr;
		ASSERT_TRUE(ProbeDeformationAlgorithm::createCompatible({ct.get(), sweep.get(), c.labels}, &made));
		std::unique_ptr<Algorithm> probe(made);
		const auto file = m_folder.path() / (std::string(c.name) + ".csv");
		Properties settings;
		settings.setParam("resultFilename", file.string());
		probe->configure(&settings);
		probe->compute();
		ASSERT_EQ(probe->status(), Algorithm::Success);
		const CsvTable table = CsvTable::read(file);
		ASSERT_EQ(table.rowCount(), 1u);
		EXPECT_NEAR(table.number(0, table.column("Skin D. mean")), c.skinDistance, 1e-6);
		EXPECT_NEAR(table.number(0, table.column("Skin D. max")), c.skinDistance, 1e-6);
		EXPECT_NEAR(table.number(0, table.column("Y angle mean")), 0.0, 1e-3);
		EXPECT_NEAR(table.number(0, table.column("Mean Int.")), c.meanIntensity, 1e-9);
		// Twenty rows of 64 voxels of 1 mm² a slice either way.
		EXPECT_NEAR(table.number(0, table.column("Mean area")), 12.8, 1e-9);
	}
}

TEST_F(ProbeDeformationTest, AResultFileThatCannotBeWrittenFailsTheRun)
{
	auto ct = makeCt({32, 32, 32});
	auto skin = makeSkin(*ct);
	auto sweep = makeSweep(3);
	ProbeDeformationAlgorithm probe(*ct, sweep.get(), skin.get());
	const auto file = m_folder.path() / "missing folder" / "skin.csv";
	probe.resultFilename = file.string();
	Log::CaptureSink log;
	probe.compute();
	EXPECT_EQ(probe.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "skin.csv"));
	EXPECT_FALSE(std::filesystem::exists(file));
}

// The own segmentation is handed out once; the next run makes a new one but
// keeps the distance volume of the first. The caller's map is never handed out.
TEST_F(ProbeDeformationTest, ComputeTakeOutputAndComputeAgain)
{
	SkinSegmentationRegistration registration;
	auto ct = makeCt({32, 32, 32});
	auto sweep = makeSweep(3);
	ProbeDeformationAlgorithm probe(*ct, sweep.get());
	probe.compute();
	ASSERT_EQ(probe.status(), Algorithm::Success);
	EXPECT_EQ(SkinSegmentationStandIn::runs, 1);
	EXPECT_EQ(SkinSegmentationStandIn::resampleSpacing, 2.0);
	const SharedImageSet* firstMap = probe.labelMap();
	const std::shared_ptr<SharedImageSet> distances = probe.distanceVolume();
	ASSERT_NE(firstMap, nullptr);
	ASSERT_NE(distances, nullptr);
	EXPECT_TRUE(distances->matrix(0).isApprox(ct->matrix(0)));

	OwningDataList first = probe.takeOutput();
	ASSERT_EQ(first.size(), 1);
	EXPECT_EQ(first.getImage(), firstMap);
	EXPECT_EQ(probe.labelMap(), nullptr);
	EXPECT_TRUE(probe.takeOutput().empty());

	probe.compute();
	EXPECT_EQ(probe.status(), Algorithm::Success);
	EXPECT_EQ(SkinSegmentationStandIn::runs, 2);
	EXPECT_EQ(probe.distanceVolume(), distances);
	OwningDataList second = probe.takeOutput();
	ASSERT_EQ(second.size(), 1);
	EXPECT_NE(second.getImage(), nullptr);
	EXPECT_NE(second.getImage(), first.getImage());

	auto skin = makeSkin(*ct);
	ProbeDeformationAlgorithm given(*ct, sweep.get(), skin.get());
	given.compute();
	EXPECT_EQ(given.status(), Algorithm::Success);
	EXPECT_EQ(SkinSegmentationStandIn::runs, 2);
	EXPECT_TRUE(given.takeOutput().empty());
	EXPECT_EQ(given.labelMap(), skin.get());
}

TEST_F(ProbeDeformationTest, SetEnabledReplacesKeepsAndRemovesTheVolumesDeformation)
{
	auto ct = makeCt({32, 32, 32});
	auto skin = makeSkin(*ct);
	auto sweep = makeSweep(3);
	ct->setDeformation(std::make_shared<DenseDeformation>(2, 2, 2), -1);
	ProbeDeformationAlgorithm probe(*ct, sweep.get(), skin.get());

	probe.setEnabled(true, 2);
	auto attached = std::dynamic_pointer_cast<GlProbeDeformation>(ct->deformation(-1));
	ASSERT_NE(attached, nullptr);
	EXPECT_EQ(attached->mode(), 2);
	ASSERT_NE(probe.distanceVolume(), nullptr);
	EXPECT_EQ(attached->distanceVolume(), probe.distanceVolume().get());
	EXPECT_EQ(attached->probeSweep(), sweep.get());
	EXPECT_EQ(probe.deformation(), attached.get());

	probe.setEnabled(true, 0);
	EXPECT_EQ(ct->deformation(-1), attached);
	EXPECT_EQ(attached->mode(), 0);

	probe.setEnabled(false, 0);
	EXPECT_EQ(ct->deformation(-1), nullptr);
	EXPECT_EQ(probe.deformation(), nullptr);
	// The deformation outlives the algorithm.
	probe.setEnabled(true, 3);
	{
		ProbeDeformationAlgorithm gone(*ct, sweep.get(), skin.get());
	}
	EXPECT_NE(std::dynamic_pointer_cast<GlProbeDeformation>(ct->deformation(-1)), nullptr);
}

namespace {

struct StatisticsRun
{
	std::vector<double> result;
	Table table{false, true};
	double column(const std::string& name) const
	{
		const std::vector<double> values = table.column(name);
		return values.size() == 1 ? values[0] : std::nan("");
	}
};

StatisticsRun measure(const SharedImageSet& ct, const FramePlan& plan, bool convex, bool meanAbsolute = false)
{
	auto labels = makeSkin(ct);
	auto sweep = makePlannedSweep(ct, plan, convex);
	ProbeDeformationAlgorithm probe(const_cast<SharedImageSet&>(ct), sweep.get(), labels.get());
	probe.compute();
	StatisticsRun run;
	run.result = probe.computeStatistics(&run.table, meanAbsolute);
	return run;
}

}    // namespace

// The table's skin distance is each frame's at the face's centre, for a
// linear face as for any other: its middle entry, like the angles' and the
// sweep centre, is frame 2's of five and frame 1's of four. The penalty figure
// weighs a linear face's ends too (centre, left, right of every frame).
TEST_F(ProbeDeformationTest, DistancesAnglesAndTheSweepCentreFollowTheFrames)
{
	auto ct = makeCt();
	struct Case
	{
		const char* name;
		FramePlan plan;
		int middle;
	};
	const std::vector<Case> cases = {
	    {"five frames", {{{-6, -14, -10}, {-3, -11, -5}, {0, -12.5, 0}, {3, -15, 5}, {6, -13.5, 10}}, {-4, 0, 4, 8, 12}}, 2},
	    {"four frames", {{{-6, -14, -10}, {-3, -11, -5}, {0, -12.5, 0}, {3, -15, 5}}, {-4, 6, 4, 8}}, 1},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const StatisticsRun run = measure(*ct, c.plan, false);
		ASSERT_EQ(run.result.size(), 2u);
		std::vector<double> distances, centres;
		double ySum = 0.0;
		for (int i = 0; i < static_cast<int>(c.plan.probes.size()); ++i)
		{
			for (const Eigen::Vector2d& point : {Eigen::Vector2d(0, -16), Eigen::Vector2d(-16, -16), Eigen::Vector2d(16, -16)})
				distances.push_back(c.plan.skin(i, point));
			centres.push_back(c.plan.skin(i, Eigen::Vector2d(0, -16)));
			ySum += std::abs(c.plan.angles[size_t(i)]);
		}
		const auto [low, high] = std::minmax_element(distances.begin(), distances.end());
		const auto [centreLow, centreHigh] = std::minmax_element(centres.begin(), centres.end());
		EXPECT_NEAR(run.column("Skin D. center"), centres[size_t(c.middle)], 1e-4);
		EXPECT_NEAR(run.column("Skin D. mean"), std::accumulate(centres.begin(), centres.end(), 0.0) / double(centres.size()), 1e-4);
		EXPECT_NEAR(run.column("Skin D. min"), *centreLow, 1e-4);
		EXPECT_NEAR(run.column("Skin D. max"), *centreHigh, 1e-4);
		EXPECT_NEAR(run.result[0], std::max(std::abs(*high - 5.0), std::abs(*low - 5.0)), 1e-4);
		// Turned about the volume's z axis by a: the x axis leans a towards
		// the outward normal, the y axis a away from it, z stays across it.
		EXPECT_NEAR(run.column("X angle center"), c.plan.angles[size_t(c.middle)], 1e-3);
		EXPECT_NEAR(run.column("Y angle mean"), ySum / double(c.plan.probes.size()), 1e-3);
		EXPECT_NEAR(run.result[1], ySum / double(c.plan.probes.size()), 1e-3);
		EXPECT_NEAR(run.column("Z angle max"), 0.0, 1e-3);
		const Eigen::Vector3d centre = c.plan.local(c.middle).block<3, 1>(0, 3);
		EXPECT_NEAR(run.column("Sweep Ctr X"), centre.x(), 1e-6);
		EXPECT_NEAR(run.column("Sweep Ctr Y"), centre.y(), 1e-6);
		EXPECT_NEAR(run.column("Sweep Ctr Z"), centre.z(), 1e-6);
	}
}

// Distances from −1 to 7 mm: max(|7 − 5|, |−1 − 5|) = 6 for a linear probe,
// max(|7 − 20|, |−1 − 20|) = 21 for a convex one; or the mean of their sizes.
TEST_F(ProbeDeformationTest, TheSkinDistanceFigureOfLinearAndConvexSweeps)
{
	auto ct = makeCt();
	const FramePlan plan{{{0, kSkinY + 1, -5}, {2, kSkinY - 3, 0}, {4, kSkinY - 7, 5}}, {0, 0, 0}};
	struct Case
	{
		const char* name;
		bool convex;
		bool meanAbsolute;
		double figure;
	};
	for (const Case& c : {Case{"linear", false, false, 6.0}, Case{"convex", true, false, 21.0}, Case{"linear, absolute", false, true, 11.0 / 3.0},
	                      Case{"convex, absolute", true, true, 11.0 / 3.0}})
	{
		SCOPED_TRACE(c.name);
		const StatisticsRun run = measure(*ct, plan, c.convex, c.meanAbsolute);
		ASSERT_EQ(run.result.size(), 2u);
		EXPECT_NEAR(run.result[0], c.figure, 1e-4);
		// Straight into the skin: every angle 0.
		EXPECT_NEAR(run.result[1], 0.0, 1e-3);
		for (const char* column : {"X angle max", "X angle min", "Y angle max", "Z angle max", "Z angle min"})
			EXPECT_NEAR(run.column(column), 0.0, 1e-3) << column;
		EXPECT_NEAR(run.column("Skin D. mean"), 3.0, 1e-4);
	}
}

TEST_F(ProbeDeformationTest, StatisticsWithoutWhatTheyNeed)
{
	auto ct = makeCt({32, 32, 32});
	auto skin = makeSkin(*ct);
	auto sweep = makeSweep(3);
	UltrasoundSweep empty;
	ProbeDeformationAlgorithm probe(*ct, sweep.get(), skin.get());
	EXPECT_TRUE(probe.computeStatistics(nullptr, false).empty()) << "no distance volume yet";
	probe.compute();
	EXPECT_EQ(probe.computeStatistics(nullptr, false).size(), 2u);
	probe.setSweep(&empty);
	EXPECT_EQ(probe.computeStatistics(nullptr, false), (std::vector<double>{100.0, 0.0}));
	probe.setSweep(nullptr);
	EXPECT_TRUE(probe.computeStatistics(nullptr, false).empty());

	// Pre-scan frames with a fan in pixels of no scan-converted image: no
	// millimetres to measure in, so no figures, and the caller goes on.
	auto prescan = makeSweep(3);
	prescan->components().getOrCreate<UltrasoundMetadata>().scanConverted = false;
	auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(32, 0));
	prescan->setFrameGeometry(std::move(fan));
	probe.setSweep(prescan.get());
	Log::CaptureSink log;
	Table table(false, true);
	EXPECT_TRUE(probe.computeStatistics(&table, false).empty());
	EXPECT_EQ(log.entries(Log::Error).size(), 1u);
	EXPECT_TRUE(log.contains(Log::Error, "millimetres"));
	EXPECT_EQ(table.columnCount(), 0);
}

// A probe point beyond the grid's far corner is read at the corner, where
// every forward step leaves the grid: no gradient, so X 0, Y 90, Z 0, and a
// distance that grows by the way back to the corner.
TEST_F(ProbeDeformationTest, NoGradientBeyondTheGridsCorner)
{
	auto ct = makeCt();
	const FramePlan plan{{{40, 40, 40}}, {0}};
	const StatisticsRun run = measure(*ct, plan, true);
	EXPECT_EQ(run.column("X angle center"), 0.0);
	EXPECT_EQ(run.column("Y angle center"), 90.0);
	EXPECT_EQ(run.column("Z angle center"), 0.0);
	// Row 63 lies outside the body, 23.5 mm below the slab's lower face: the
	// corner reads -23.5, and the point lies 8.5·√3 mm beyond it.
	EXPECT_NEAR(run.column("Skin D. center"), 23.5 + 8.5 * std::sqrt(3.0), 1e-4);
}

// Beyond the grid the distance grows by the way back onto it, away from the
// skin on the border's side; the gradient is taken at the border. A point on
// the last voxel plane reads that plane.
TEST(ProbeDeformationStatisticsTest, LookupOutsideTheGridAndOnItsLastPlane)
{
	ImageDescriptor desc(Float, 4, 5, 6);
	desc.setSpacing(Eigen::Vector3d(1.0, 2.0, 0.5), true);
	auto image = std::make_shared<TypedImage<float>>(desc);
	// Depth grows along y: rows 0 and 1 lie outside the body.
	for (int z = 0; z < 6; ++z)
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 4; ++x)
				image->at(x, y, z) = static_cast<float>(2.0 * y - 3.0 + 0.25 * x + 0.5 * z);
	auto value = [](const Eigen::Vector3d& pixel) { return 2.0 * pixel.y() - 3.0 + 0.25 * pixel.x() + 0.5 * pixel.z(); };
	struct Case
	{
		const char* name;
		Eigen::Vector3d pixel;    // where the point lies, in (unclamped) pixels
		Eigen::Vector3d border;   // where the lookup reads
		double distance;
		Eigen::Vector3d gradient;
	};
	const Eigen::Vector3d inside(1.5, 2.5, 2.5);
	const Eigen::Vector3d slope(0.25 / 1.0, 2.0 / 2.0, 0.5 / 0.5);
	const std::vector<Case> cases = {
	    {"inside", inside, inside, value(inside), slope},
	    // 10 mm above the top row, outside the body: farther out, not nearer.
	    {"10 mm above, outside", {1.0, -5.0, 2.0}, {1.0, 0.0, 2.0}, value({1.0, 0.0, 2.0}) - 10.0, slope},
	    {"10 mm below, inside", {1.0, 9.0, 2.0}, {1.0, 4.0, 2.0}, value({1.0, 4.0, 2.0}) + 10.0, {0.25, 0.0, 1.0}},
	    {"last planes", {3.0, 4.0, 5.0}, {3.0, 4.0, 5.0}, value({3.0, 4.0, 5.0}), Eigen::Vector3d::Zero()},
	    {"beyond a corner", {5.0, 4.0, 5.0}, {3.0, 4.0, 5.0}, value({3.0, 4.0, 5.0}) + 2.0, Eigen::Vector3d::Zero()},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Eigen::Vector3d q = desc.pixelToImage(c.pixel);
		Eigen::Vector3d g;
		EXPECT_NEAR(ProbeDeformationAlgorithm::lookupSkinDistance(*image, 1.0, q, &g), c.distance, 1e-5);
		EXPECT_TRUE(q.isApprox(desc.pixelToImage(c.border), 1e-9)) << q.transpose();
		EXPECT_NEAR((g - c.gradient).norm(), 0.0, 1e-5) << g.transpose();
	}
}

namespace {

/// The other plug-in's liver detection, faked: a map of 100³ voxels of 1 mm,
/// every one liver, its centre `centre` mm from the volume's in the volume's
/// axes; of 16-bit values when asked.
class FakeLiverDetection : public Algorithm
{
public:
	static inline bool sixteenBit = false;
	static inline Eigen::Vector3d centre = Eigen::Vector3d(10.0, -20.0, 5.0);

	explicit FakeLiverDetection(SharedImageSet* volume) : m_volume(volume) {}
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		SharedImageSet* volume = data.size() == 1 ? data.getImage() : nullptr;
		if (!volume)
			return false;
		if (out)
			*out = new FakeLiverDetection(volume);
		return true;
	}
	void compute() override
	{
		Eigen::Matrix4d pose = m_volume->matrix(0);
		pose.block<3, 1>(0, 3) += pose.topLeftCorner<3, 3>() * centre;
		m_output = sixteenBit ? makeVolume<uint16_t>({100, 100, 100}, {1, 1, 1}, Data::Label, pose)
		                      : makeVolume<uint8_t>({100, 100, 100}, {1, 1, 1}, Data::Label, pose);
	}
	OwningDataList takeOutput() override
	{
		OwningDataList list;
		if (m_output)
			list.add(std::move(m_output));
		return list;
	}

private:
	SharedImageSet* m_volume;
	std::unique_ptr<SharedImageSet> m_output;
};

class FakeLiverFactory : public AlgorithmFactory
{
public:
	FakeLiverFactory() : AlgorithmFactory("Seg") { registerAlgorithm<FakeLiverDetection>("LiverDetection", "Test;Liver"); }
};

}    // namespace

// 10⁶ liver voxels of 1 mm: 1 litre, its centre in the volume's coordinates;
// only for an abdominal fusion, with the setting on and a sweep to judge by.
TEST_F(ProbeDeformationTest, TheLiverOfAnAbdominalFusion)
{
	auto factory = std::make_unique<FakeLiverFactory>();
	const AlgorithmFactory* registered = factory.get();
	FactoryRegistry::get().registerFactories(std::move(factory), nullptr);
	// 250 × 200 × 160 mm: an abdomen.
	auto ct = makeCt({50, 40, 32}, {5.0, 5.0, 5.0});
	auto skin = makeSkin(*ct);
	const FramePlan plan{{{0, -40, 0}, {0, -40, 5}, {0, -40, 10}}, {0, 0, 0}};
	auto convex = makePlannedSweep(*ct, plan, true);
	auto linear = makePlannedSweep(*ct, plan, false);
	struct Case
	{
		const char* name;
		UltrasoundSweep* sweep;
		bool useLiverSeg;
		bool sixteenBit;
		bool centre;
		bool volume;
	};
	for (const Case& c : {Case{"abdominal fusion", convex.get(), true, false, true, true},
	                      Case{"liver map of 16-bit values", convex.get(), true, true, true, false},
	                      Case{"setting off", convex.get(), false, false, false, false},
	                      Case{"linear probe", linear.get(), true, false, false, false}, Case{"no sweep", nullptr, true, false, false, false}})
	{
		SCOPED_TRACE(c.name);
		FakeLiverDetection::sixteenBit = c.sixteenBit;
		ProbeDeformationAlgorithm probe(*ct, c.sweep, skin.get());
		probe.useLiverSeg = c.useLiverSeg;
		const auto file = m_folder.path() / (std::string(c.name) + ".csv");
		probe.resultFilename = file.string();
		Log::CaptureSink log;
		probe.compute();
		ASSERT_EQ(probe.status(), Algorithm::Success);
		const CsvTable table = CsvTable::read(file);
		EXPECT_EQ(table.column("Liver volume") >= 0, c.volume);
		EXPECT_EQ(table.column("Liver Ctr X") >= 0, c.centre);
		EXPECT_EQ(log.contains(Log::Info, "Liver volume 1 liters"), c.volume);
		if (c.volume)
			EXPECT_NEAR(table.number(0, table.column("Liver volume")), 1.0, 1e-12);
		if (c.centre)
		{
			EXPECT_NEAR(table.number(0, table.column("Liver Ctr X")), 10.0, 1e-6);
			EXPECT_NEAR(table.number(0, table.column("Liver Ctr Y")), -20.0, 1e-6);
			EXPECT_NEAR(table.number(0, table.column("Liver Ctr Z")), 5.0, 1e-6);
			// The liver columns follow the body's.
			EXPECT_LT(table.column("Mean Int."), table.column("Liver Ctr X"));
		}
	}
	FactoryRegistry::get().removeAlgorithmFactory(registered);
}
