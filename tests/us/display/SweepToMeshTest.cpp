/*
 * Turns short synthetic sweeps into surface meshes and compares the result with geometry that can
 * be worked out by hand. straightSweep stacks frames 1 mm apart along z, so a fan of known area
 * swept over a known length has a known volume. run computes and takes the mesh out, giving null
 * when the algorithm refused. The tests go from the list of outline frames through vertex and face
 * counts to volumes and finally to refused input, where status and logged messages are checked as
 * well.
 */
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshDisplayOptions.h"
#include "sdk/lib/Selection.h"
#include "tests/us/display/FanGeometries.h"
#include "tests/us/display/SweepDisplayTestSupport.h"
#include "us/display/SweepToMeshAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Talvoren::US::Test {
namespace {

/// `n` frames of 80 × 80 pixels of 0.5 mm, frame f at z = f mm, with the
/// geometry given (a 20 × 25 mm linear fan by default).
std::unique_ptr<UltrasoundSweep> straightSweep(int n, std::unique_ptr<FrameGeometry> geometry = linearFan())
{
	// Since frame f lies at z = f, n frames span n - 1 mm: 11 frames make a body 10 mm long.
	auto sweep = makeSweep(n, 80, 80, 0.5, [](int, int, int) { return 100; }, [](int f) { return translation(0.0, 0.0, f); });
	sweep->setFrameGeometry(std::move(geometry));
	return sweep;
}

// Taking the output empties the algorithm, so each call computes afresh. That lets a test change
// the selection or a parameter between two calls on the same algorithm.
std::unique_ptr<Mesh> run(SweepToMeshAlgorithm& algorithm)
{
	algorithm.compute();
	return algorithm.takeOutput().extractFirst<Mesh>();
}

TEST(SweepToMesh, FrameLists)
{
	struct Case
	{
		int first, last, skip;
		std::vector<int> frames;
	};
	// For 5 to 20 with skip 4 the steps are 5, 9, 13 and 17; the next would be 21, past the end,
	// so 20 is appended.
	const Case cases[] = {
		{0, 10, 4, {0, 4, 8, 10}},    // the last frame is always appended
		{0, 8, 4, {0, 4, 8}},         // ... but not repeated
		{3, 7, 100, {3, 7}},          // a skip beyond the range: first and last
		{5, 20, 4, {5, 9, 13, 17, 20}},
		{6, 6, 4, {6}},
		{0, 10, 0, {}},    // never-ending lists are no lists
		{0, 10, -3, {}},
		{-1, -1, 4, {}},    // an empty selection
	};
	for (const Case& c : cases)
		EXPECT_EQ(SweepToMeshAlgorithm::frameList(c.first, c.last, c.skip), c.frames) << c.first << ".." << c.last << " skip " << c.skip;
}

TEST(SweepToMesh, ParametersAndCompatibility)
{
	auto sweep = straightSweep(3);
	SweepToMeshAlgorithm algorithm(sweep.get());
	EXPECT_EQ(algorithm.skipFrames.value(), 4);
	EXPECT_EQ(algorithm.skipFrames.label(), "Skip frames");
	EXPECT_EQ(algorithm.skipFrames.attribute("min"), "1");
	EXPECT_EQ(algorithm.skipFrames.attribute("max"), "250");
	EXPECT_TRUE(algorithm.useSelection.value());

	DataList one;
	one.add(sweep.get());
	EXPECT_TRUE(SweepToMeshAlgorithm::createCompatible(one));
	DataList two = one;
	// The same sweep added twice already makes the list unsuitable: entries count, even if they
	// are the same object.
	two.add(sweep.get());
	EXPECT_FALSE(SweepToMeshAlgorithm::createCompatible(two));
	auto untracked = straightSweep(3);
	// Index 0 is removed until nothing is left. The frames stay, so the refusal below comes from
	// the lack of tracking.
	while (untracked->numTracking() > 0)
		untracked->removeTracking(0);
	DataList bare;
	bare.add(untracked.get());
	EXPECT_FALSE(SweepToMeshAlgorithm::createCompatible(bare));
}

TEST(SweepToMesh, CountsCapsAndClosedSurface)
{
	// 11 frames with skip 4: outlines at 0, 4, 8 and 10.
	auto sweep = straightSweep(11);
	SweepToMeshAlgorithm algorithm(sweep.get());
	// With the selection ignored the range is the whole sweep, frames 0 to 10.
	algorithm.useSelection = false;
	auto mesh = run(algorithm);
	ASSERT_TRUE(mesh);
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	// The linear fan's corners are shared by its edges but kept once each.
	const int n = 4;
	const int k = 4;
	// Two cap centres plus four outlines of four corners give 18 vertices. Each of the three gaps
	// between outlines takes 2 * 4 triangles and each cap takes 4, so there are 24 + 8 = 32 faces.
	EXPECT_EQ(mesh->numberOfVertices(), 2 + k * n);
	EXPECT_EQ(mesh->numberOfFaces(), 2 * n * k);
	const Eigen::Vector3d corners[] = {{-10, -15, 0}, {10, -15, 0}, {10, 10, 0}, {-10, 10, 0}};
	for (const Eigen::Vector3d& corner : corners)
	{
		// Counting matches leaves open at which corner the outline starts, while asking for
		// exactly one also catches a corner stored twice.
		int found = 0;
		for (int i = 2; i < 2 + n; ++i)
			found += (mesh->vertex(i) - corner).norm() < 1e-4;
		EXPECT_EQ(found, 1) << corner.transpose() << " among " << mesh->vertex(2).transpose() << " / " << mesh->vertex(3).transpose() << " / "
		                    << mesh->vertex(4).transpose() << " / " << mesh->vertex(5).transpose();
	}
	EXPECT_TRUE(mesh->vertex(0).isApprox(Eigen::Vector3d(0, 0, 0)));
	EXPECT_TRUE(mesh->vertex(1).isApprox(Eigen::Vector3d(0, 0, 10)));
	// Outline k lies in frame F[k]'s plane.
	const int frames[] = {0, 4, 8, 10};
	// Outline blocks follow the two cap centres, n vertices each. Block 3 starts at vertex 14 and
	// lies at z = 10, not 12, because it is the appended last frame.
	for (int entry = 0; entry < k; ++entry)
		for (int j = 0; j < n; ++j)
			EXPECT_DOUBLE_EQ(mesh->vertex(2 + n * entry + j).z(), frames[entry]);
	EXPECT_TRUE(mesh->isClosed());
	// A straight sweep covers the fan's area along its path, outward-facing.
	EXPECT_NEAR(mesh->volume(), 20.0 * 25.0 * 10.0, 0.02 * 5000.0);
	EXPECT_EQ(mesh->faceNormals().size(), static_cast<size_t>(mesh->numberOfFaces()));
	const auto* options = mesh->components().get<MeshDisplayOptions>();
	ASSERT_TRUE(options);
	EXPECT_TRUE(options->useFaceNormals());
	// The output is handed over once.
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST(SweepToMesh, TheSelectionGivesTheRangeAndOneFrameGivesTheCapsOnly)
{
	auto sweep = straightSweep(30);
	// The selection's own skip is 0, so the spacing of the outlines comes from skipFrames, still
	// at its default of 4.
	sweep->setSelection(Selection::fromFirstLastSkip(5, 20, 0));
	SweepToMeshAlgorithm algorithm(sweep.get());
	auto mesh = run(algorithm);
	ASSERT_TRUE(mesh);
	EXPECT_EQ(mesh->numberOfVertices(), 2 + 5 * 4);    // frames 5, 9, 13, 17, 20
	EXPECT_TRUE(mesh->vertex(0).isApprox(Eigen::Vector3d(0, 0, 5)));
	EXPECT_TRUE(mesh->vertex(1).isApprox(Eigen::Vector3d(0, 0, 20)));
	EXPECT_NEAR(mesh->volume(), 500.0 * 15.0, 1e-3);

	// One frame gives k = 1 in the formulas above: 2 + 4 vertices and 8 faces, with no side walls.
	sweep->setSelection(Selection::fromFirstLastSkip(7, 7, 0));
	mesh = run(algorithm);
	ASSERT_TRUE(mesh);
	EXPECT_EQ(mesh->numberOfVertices(), 2 + 4);
	EXPECT_EQ(mesh->numberOfFaces(), 2 * 4);
	EXPECT_TRUE(mesh->isClosed());    // two caps back to back
}

TEST(SweepToMesh, FansOnEitherSideOfTheImageCentreKeepTheirOutline)
{
	struct Case
	{
		const char* name;
		std::function<std::unique_ptr<FrameGeometry>()> geometry;
		double area;
	};
	// A ring sector of 60 degrees between radii 10 and 14 mm covers 96 * pi / 6, about 50.3 square
	// millimetres. The fan below sets an opening angle of 30, which therefore counts to each side
	// of the middle.
	const double annulus = 60.0 / 360.0 * std::numbers::pi * (14.0 * 14.0 - 10.0 * 10.0);
	const Case cases[] = {
		{"convex around the centre", [] { return convexFan(); }, 60.0 / 360.0 * std::numbers::pi * (35.0 * 35.0 - 10.0 * 10.0)},
		{"shallow convex high in the picture",
		 [] {
			 auto g = fanInMillimetres<FrameGeometryConvex>({0.0, -19.0});
			 g->setShortRadius(10.0);
			 g->setLongRadius(14.0);
			 g->setOpeningAngle(30.0);
			 return std::unique_ptr<FrameGeometry>(std::move(g));
		 },
		 annulus},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = straightSweep(5, c.geometry());
		SweepToMeshAlgorithm algorithm(sweep.get());
		algorithm.useSelection = false;
		// Every frame gets an outline; five frames span 4 mm, hence the factor 4 in the expected
		// volume.
		algorithm.skipFrames = 1;
		auto mesh = run(algorithm);
		ASSERT_TRUE(mesh);
		EXPECT_TRUE(mesh->isClosed());
		// A self-crossing outline would cover a different area.
		EXPECT_NEAR(mesh->volume(), c.area * 4.0, 0.02 * c.area * 4.0);
	}
}

TEST(SweepToMesh, RefusedInputsGiveNoMesh)
{
	std::vector<std::string> messages;
	const int sink = Log::addSink([&](const Log::Entry& e) { messages.push_back(e.message); }, Log::Error);

	auto sweep = straightSweep(11);
	SweepToMeshAlgorithm algorithm(sweep.get());
	// The "min" attribute does not stop the assignment; compute itself turns the value down, with
	// InvalidInput instead of Error.
	algorithm.skipFrames = 0;
	EXPECT_FALSE(run(algorithm));
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);

	algorithm.skipFrames = 4;
	// A default selection holds no frame, and useSelection is still on, so there is nothing to
	// build from.
	sweep->setSelection(Selection());
	EXPECT_FALSE(run(algorithm));
	EXPECT_EQ(algorithm.status(), Algorithm::Error);

	// A fan that collapsed to a line has no inside.
	auto flat = linearFan(0.0);
	auto degenerate = straightSweep(3, std::move(flat));
	SweepToMeshAlgorithm onLine(degenerate.get());
	onLine.useSelection = false;
	EXPECT_FALSE(run(onLine));
	EXPECT_EQ(onLine.status(), Algorithm::Error);

	UltrasoundSweep empty;
	SweepToMeshAlgorithm onEmpty(&empty);
	EXPECT_FALSE(run(onEmpty));
	EXPECT_EQ(onEmpty.status(), Algorithm::Error);
	EXPECT_EQ(onEmpty.takeOutput().size(), 0);
	// The sink writes to a local vector, so it is removed before the ASSERT below, which could
	// leave the function early.
	Log::removeSink(sink);

	ASSERT_EQ(messages.size(), 4u);
	EXPECT_EQ(messages[0], "Skip frames must be at least 1, but it is 0.");
	EXPECT_EQ(messages[3], "Cannot create frame geometry on empty UltrasoundSweep");
}

}    // namespace
}    // namespace Talvoren::US::Test
