// The cone phantom, its frames and its sweeps: what the cone calibration and
// the cone model are tested and trained on.
#include "tools/phantom/ConePhantom.h"
#include "tools/phantom/ConeRecording.h"

#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TypedImage.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

/// Mean grey value of the frame's pixels of each label, over the fan's pixels (labels 0 … 2).
std::array<double, 3> conePhantomMeanGreyByLabel(const ConeFrame& frame, const ConvexProbe& probe)
{
	// The label doubles as the index into both arrays, so a value above 2 would write past their
	// end.
	std::array<double, 3> sum{}, count{};
	for (int j = 0; j < probe.height(); ++j)
		for (int i = 0; i < probe.width(); ++i)
		{
			// Pixels outside the fan carry no echo and would distort the mean of whichever label
			// they have.
			if (!probe.insideFan(probe.imagePoint(i, j), 1.0))
				continue;
			const std::size_t at = static_cast<std::size_t>(j) * probe.width() + i;
			const int label = frame.labels->pointer()[at];
			sum[static_cast<std::size_t>(label)] += frame.image->pointer()[at];
			count[static_cast<std::size_t>(label)] += 1.0;
		}
	// A label without pixels gets -1 instead of a division by zero. The caller relies on this to
	// tell a structure that is out of view from one that is merely dark.
	for (std::size_t l = 0; l < 3; ++l)
		sum[l] = count[l] > 0.0 ? sum[l] / count[l] : -1.0;
	return sum;
}

}    // namespace

// Most points come in pairs on either side of a border, so a shifted or flipped border fails by
// name. The y axis points down: the plate's surface is at y = 0 and the cone rises to y = -20.
// Halfway up, at y = -10, the radius has shrunk from 10 to 5, so an offset of 4.5 is inside and
// one of 5.5 is outside.
TEST(ConePhantom, PointsAreLabelledAsTheCalibrationSeesThem)
{
	// One cone of height 20 and foot radius 10 at (5, 0): its tip is (5, -20, 0).
	const ConePhantom phantom({ConePhantom::Cone{Eigen::Vector2d(5.0, 0.0), 20.0, 10.0}}, 2.0, 50.0);
	struct Case
	{
		const char* what;
		Eigen::Vector3d point;
		ConePhantom::Label label;
	};
	const Case cases[] = {
	    {"plate surface", {-30.0, 0.5, 10.0}, ConePhantom::Plate},
	    {"bottom of the surface layer", {-30.0, 1.9, 10.0}, ConePhantom::Plate},
	    {"the plate's shadow below the layer", {-30.0, 2.5, 10.0}, ConePhantom::Background},
	    {"water above the plate", {-30.0, -0.5, 10.0}, ConePhantom::Background},
	    {"beside the plate's edge", {55.0, 0.5, 0.0}, ConePhantom::Background},
	    {"on the cone's axis, just below its tip", {5.0, -19.8, 0.0}, ConePhantom::Cones},
	    {"above the tip", {5.0, -20.2, 0.0}, ConePhantom::Background},
	    {"inside the cone halfway up", {5.0 + 4.5, -10.0, 0.0}, ConePhantom::Cones},
	    {"outside the cone halfway up", {5.0, -10.0, 5.5}, ConePhantom::Background},
	    {"plate under the cone's foot", {5.0, 1.0, 0.0}, ConePhantom::Plate},
	};
	for (const Case& c : cases)
		EXPECT_EQ(phantom.label(c.point), c.label) << c.what;
	EXPECT_TRUE(phantom.apex(0).isApprox(Eigen::Vector3d(5.0, -20.0, 0.0)));
	// The foot's radius is 10 about (5, 0) in x and z, so an offset of 9 along z is under the cone
	// and 10.5 is not.
	EXPECT_TRUE(phantom.underCone({5.0, 1.0, 9.0}));
	EXPECT_FALSE(phantom.underCone({5.0, 1.0, 10.5}));
}

TEST(ConePhantom, StandardPhantomHasFiveConesOfTheListedHeightsWithFeetApart)
{
	for (const double scale : {1.0, 2.0})
	{
		const ConePhantom phantom(scale);
		ASSERT_EQ(phantom.cones().size(), 5u);
		for (std::size_t i = 0; i < 5; ++i)
		{
			EXPECT_DOUBLE_EQ(phantom.cones()[i].height, ConePhantom::standardHeights()[i] * scale);
			// With j below i each of the ten pairs is compared once. The feet must leave a gap
			// wider than 1 at scale 1 and wider than 2 at scale 2, so enlarging the phantom cannot
			// bring the cones together.
			for (std::size_t j = 0; j < i; ++j)
				EXPECT_GT((phantom.cones()[i].base - phantom.cones()[j].base).norm(),
				          phantom.cones()[i].radius + phantom.cones()[j].radius + 1.0 * scale);
		}
	}
}

TEST(ConeRecording, FramesShowThePlateAndTheConesBrighterThanTheWater)
{
	ConeRecording::Settings settings;
	settings.frames = 11;
	const ConeRecording recording(settings);
	// The middle of a pass crosses the phantom's centre, between the cones; a
	// frame a quarter in crosses some of them.
	bool sawCones = false;
	// Of the 11 frames, 5 is the middle one, and 3 and 7 lie at equal distance on either side of
	// it.
	for (int sweep = 0; sweep < recording.sweeps(); ++sweep)
		for (const int f : {3, 5, 7})
		{
			SCOPED_TRACE(testing::Message() << "sweep " << sweep << " frame " << f);
			const ConeFrame frame = recording.renderFrame(sweep, f);
			const std::array<double, 3> grey = conePhantomMeanGreyByLabel(frame, recording.probe());
			// This also stops on the -1 of an absent plate, before that value could enter the
			// contrast check below.
			ASSERT_GT(grey[1], 0.0) << "no plate in view";
			EXPECT_GT(grey[1], grey[0] + 80.0);
			// Cones need not appear in each of these frames, so their contrast is checked where
			// they do; sawCones then keeps the test from passing without having checked it once.
			if (grey[2] >= 0.0)
			{
				sawCones = true;
				EXPECT_GT(grey[2], grey[0] + 25.0);
			}
		}
	EXPECT_TRUE(sawCones);
}

// Both recordings share seed and frame count and differ in scale alone. The pixel grid keeps its
// size while the spacing doubles, so pixel i shows the same spot of the phantom in both and the
// label maps can be compared index by index.
TEST(ConeRecording, ScaleMakesTheSameFramesWithLargerPixels)
{
	ConeRecording::Settings settings;
	settings.frames = 9;
	settings.seed = 5;
	const ConeRecording one(settings);
	settings.scale = 2.0;
	const ConeRecording two(settings);
	EXPECT_EQ(two.probe().width(), one.probe().width());
	EXPECT_EQ(two.probe().height(), one.probe().height());
	EXPECT_DOUBLE_EQ(two.probe().pixelSpacing(), 2.0 * one.probe().pixelSpacing());
	// Taking the difference of two tips cancels whatever offset the phantom has in the world,
	// leaving a distance that must double exactly.
	EXPECT_TRUE((two.apexInWorld(4) - two.apexInWorld(0)).isApprox(2.0 * (one.apexInWorld(4) - one.apexInWorld(0)), 1e-9));
	for (const int f : {2, 4, 6})
	{
		const ConeFrame a = one.renderFrame(1, f);
		const ConeFrame b = two.renderFrame(1, f);
		const std::size_t count = static_cast<std::size_t>(one.probe().width()) * one.probe().height();
		std::size_t differing = 0, labelled = 0;
		for (std::size_t i = 0; i < count; ++i)
		{
			// Adding a bool counts the pixels that meet the condition. The labelled count matters
			// too, since two empty maps would agree perfectly.
			differing += a.labels->pointer()[i] != b.labels->pointer()[i];
			labelled += a.labels->pointer()[i] != 0;
		}
		// Only rounding on the borders may differ.
		EXPECT_GT(labelled, 1000u);
		EXPECT_LT(differing, count / 2000) << "frame " << f;
	}
}

TEST(ConeRecording, CommandWritesSweepsThatImportOntoTheTruePosesWithTheirLabelMaps)
{
	Talvoren::Test::TemporaryDirectory folder;
	const Talvoren::Test::ProcessResult run = Talvoren::Test::runProcess(
	    TALVOREN_PHANTOM_EXECUTABLE, {"cones", folder.path().string(), "--sweeps", "2", "--frames", "6", "--seed", "3", "--calibration", "5,-55,12,85,3,-170"});
	ASSERT_EQ(run.exitCode, 0) << run.err;

	// These settings repeat the command line above, and the recording built from them is the
	// reference for the files. An option changed in one place has to change in the other, or poses
	// and labels no longer match.
	ConeRecording::Settings settings;
	settings.sweeps = 2;
	settings.frames = 6;
	settings.seed = 3;
	settings.calibration = {5, -55, 12, 85, 3, -170};
	const ConeRecording recording(settings);
	const std::unique_ptr<Properties> truth = PropertiesIO::readFile(folder.path() / "truth.xml");
	ASSERT_TRUE(truth);
	std::vector<double> apex;
	ASSERT_EQ(truth->subPropertiesList("Cone").size(), 5u);
	truth->subPropertiesList("Cone")[4]->param("apex", apex);
	ASSERT_EQ(apex.size(), 3u);
	EXPECT_LT((Eigen::Vector3d(apex[0], apex[1], apex[2]) - recording.apexInWorld(4)).norm(), 1e-9);

	const std::unique_ptr<Properties> importSettings = PropertiesIO::readFile(folder.path() / "import.xml");
	ASSERT_TRUE(importSettings);
	for (int s = 0; s < 2; ++s)
	{
		SCOPED_TRACE(s);
		US::FreehandUSFileIoAlgorithm importer;
		importer.configure(importSettings.get());
		// The location is set after configure, so the path chosen here is the one in force when
		// compute runs.
		importer.setLocation((folder.path() / ("sweep" + std::to_string(s) + ".mha")).string());
		importer.compute();
		std::unique_ptr<US::UltrasoundSweep> sweep = importer.takeOutput().extractFirst<US::UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		ASSERT_EQ(sweep->size(), 6);
		TalvorenFile file(folder.path() / ("sweep" + std::to_string(s) + "-labels.tvf"));
		std::unique_ptr<OwningDataList> loaded = file.load();
		ASSERT_TRUE(loaded) << file.error();
		std::unique_ptr<SharedImageSet> labels = loaded->extractFirstImage();
		ASSERT_TRUE(labels) << file.error();
		ASSERT_EQ(labels->size(), 6);
		EXPECT_EQ(labels->modality(), Data::Label);
		for (int f = 0; f < 6; ++f)
		{
			EXPECT_TRUE(sweep->matrix(f).isApprox(recording.imageToWorld(s, f), 1e-6)) << "frame " << f;
			EXPECT_TRUE(labels->matrix(f).isApprox(recording.imageToWorld(s, f), 1e-6)) << "frame " << f;
			// The frame must stay alive as long as expected is used, because that pointer is
			// borrowed from it.
			const ConeFrame rendered = recording.renderFrame(s, f);
			const auto* expected = rendered.labels.get();
			const auto* written = dynamic_cast<const TypedImage<std::uint8_t>*>(labels->get(f)->mem());
			// The cast gives null if the map was stored with another pixel type, so this must hold
			// before the bytes are compared.
			ASSERT_TRUE(written);
			ASSERT_EQ(written->width(), expected->width());
			EXPECT_TRUE(std::equal(expected->pointer(), expected->pointer() + expected->width() * expected->height(), written->pointer()));
		}
	}
}
