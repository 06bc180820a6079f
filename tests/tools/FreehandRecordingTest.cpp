/*
 * Generates synthetic freehand ultrasound recordings and checks them against what comes back from
 * disk, against their own label maps and against the phantom they show. In the import tests a
 * recording is written to a temporary folder, the importer is configured with the recording's own
 * import settings, and the resulting sweep is compared with poses and pixels asked of the same
 * recording object again. That comparison needs rendering to be repeatable, which the seed test
 * covers. Other tests stay in memory and look at the phantom's shape, the path of the hand and the
 * score of a volume against the phantom.
 */
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/PhantomComparison.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestSupport.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstring>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

// Changes the frame count alone; the seed and the other settings keep their defaults. Two
// recordings made from equal arguments are therefore identical, which the seed and drift tests
// build on.
FreehandRecording::Settings small(int frames = 12)
{
	FreehandRecording::Settings s;
	s.frames = frames;
	return s;
}

}    // namespace

// The recording as the importer sees it: every frame where the generator put
// it (the tracker's shake cancels through the reference marker), the fan the
// pixels were drawn in, and the pixels themselves.
TEST(FreehandRecording, ImportsWithThePosesFanAndPixelsItWasMadeWith)
{
	// The probe's own pixels, and frames made narrow for small fixtures.
	for (const int frameWidth : {0, 128})
	{
		SCOPED_TRACE(frameWidth);
		Talvoren::Test::TemporaryDirectory folder;
		FreehandRecording::Settings settings = small();
		settings.frameWidth = frameWidth;
		const FreehandRecording recording(settings);
		std::string error;
		ASSERT_TRUE(recording.write(folder / "recording.mha", nullptr, &error)) << error;

		US::FreehandUSFileIoAlgorithm importer;
		// Kept as a named object because configure takes its address.
		const Properties importSettings = recording.importSettings();
		importer.configure(&importSettings);
		importer.setLocation((folder / "recording.mha").string());
		importer.compute();
		ASSERT_EQ(importer.status(), Algorithm::Success);
		auto sweep = importer.takeOutput().extractFirst<US::UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		// The 12 is the default frame count of small().
		ASSERT_EQ(sweep->size(), 12);

		const ConvexProbe& probe = recording.probe();
		if (frameWidth > 0)
		{
			// The same fan over fewer, coarser pixels.
			EXPECT_EQ(probe.width(), frameWidth);
			// Pixel count times spacing is the physical extent, which must match the default
			// probe's. Whole pixels cannot reproduce it exactly, hence the allowance of four of
			// the coarser pixels.
			EXPECT_NEAR(probe.width() * probe.pixelSpacing(), ConvexProbe().width() * ConvexProbe().pixelSpacing(), 4.0 * probe.pixelSpacing());
			EXPECT_NEAR(probe.height() * probe.pixelSpacing(), ConvexProbe().height() * ConvexProbe().pixelSpacing(), 4.0 * probe.pixelSpacing());
		}
		for (int i = 0; i < sweep->size(); ++i)
		{
			SCOPED_TRACE(i);
			EXPECT_LT((sweep->matrix(i) - recording.imageToWorld(i)).norm(), 1e-4) << sweep->matrix(i) << "\n\n" << recording.imageToWorld(i);
			const MemImage* frame = sweep->mem(i);
			ASSERT_TRUE(frame);
			// The size has to be settled first, since memcmp below reads as many bytes from the
			// imported frame as the rendered one has.
			ASSERT_EQ(frame->descriptor().dimensions(), Eigen::Vector3i(probe.width(), probe.height(), 1));
			EXPECT_DOUBLE_EQ(frame->descriptor().spacing().x(), probe.pixelSpacing());
			const auto pixels = recording.renderFrame(i);
			EXPECT_EQ(std::memcmp(frame->data(), pixels.data(), pixels.size()), 0);
			if (i > 0)
			{
				// Accepts steps between 0.0375 and 0.0425, around a nominal 25 frames per unit of
				// time.
				EXPECT_NEAR(sweep->timestamp(i) - sweep->timestamp(i - 1), 0.04, 0.0025);
			}
		}

		// The fan the plug-in reads from the settings is the one the pixels fill.
		const auto geometry = sweep->frameGeometry(US::CoordinateSystem::Pixel);
		ASSERT_TRUE(geometry);
		ASSERT_NE(geometry->asConvex(), nullptr);
		int disagreements = 0, inside = 0;
		const auto pixels = recording.renderFrame(0);
		for (int j = 0; j < probe.height(); ++j)
			for (int i = 0; i < probe.width(); ++i)
			{
				// Both sides are asked about the same pixel in different coordinates: insideFan
				// takes the point that imagePoint makes from the indices, while the geometry was
				// requested in pixel coordinates and takes the indices themselves.
				const bool fan = probe.insideFan(probe.imagePoint(i, j));
				inside += fan;
				disagreements += fan != geometry->contains(Eigen::Vector2d(i, j));
				if (!fan)
				{
					ASSERT_EQ(pixels[static_cast<size_t>(j * probe.width() + i)], 0) << i << ", " << j;
				}
			}
		// Two empty fans would agree everywhere, so the fan must also fill more than half of the
		// image.
		EXPECT_GT(inside, probe.width() * probe.height() / 2);
		// Integer division sets the limit: a frame 128 pixels wide may have 6 disagreements.
		EXPECT_LE(disagreements, probe.width() / 20) << "pixels on the fan's border may fall either way, no more";
	}
}

// Both probes: the recording imports with the field its pixels fill, and the
// label maps mark what the frames show: the bright bone surface (1) deep
// below the skin and the other bright structures (2), nothing outside the field.
TEST(FreehandRecording, LabelMapsMarkTheBoneSurfaceOfEitherProbe)
{
	for (const bool linear : {false, true})
	{
		SCOPED_TRACE(linear ? "linear" : "convex");
		Talvoren::Test::TemporaryDirectory folder;
		FreehandRecording::Settings settings = small(6);
		settings.linear = linear;
		const FreehandRecording recording(settings);
		std::string error;
		ASSERT_TRUE(recording.write(folder / "recording.mha", nullptr, &error)) << error;
		US::FreehandUSFileIoAlgorithm importer;
		const Properties importSettings = recording.importSettings();
		importer.configure(&importSettings);
		importer.setLocation((folder / "recording.mha").string());
		importer.compute();
		ASSERT_EQ(importer.status(), Algorithm::Success);
		auto sweep = importer.takeOutput().extractFirst<US::UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		const auto geometry = sweep->frameGeometry(US::CoordinateSystem::Pixel);
		ASSERT_TRUE(geometry);
		// The importer must recognise the probe's kind from the settings: asLinear gives null for
		// the convex probe and a geometry for the linear one.
		EXPECT_EQ(geometry->asLinear() != nullptr, linear);

		const ConvexProbe& probe = recording.probe();
		const auto labels = recording.labelSet(nullptr);
		ASSERT_EQ(labels->size(), 6);
		// The step of 5 visits frames 0 and 5, the first and the last of the six.
		for (int f = 0; f < 6; f += 5)
		{
			SCOPED_TRACE(f);
			EXPECT_TRUE(labels->matrix(f).isApprox(recording.recordedImageToWorld(f)));
			const auto* label = static_cast<const std::uint8_t*>(labels->mem(f)->data());
			const auto pixels = recording.renderFrame(f);
			double bone = 0.0, other = 0.0;
			int boneCount = 0, brightCount = 0, otherCount = 0, disagreements = 0, boneRows = 0, brightRows = 0;
			for (int j = 0; j < probe.height(); ++j)
				for (int i = 0; i < probe.width(); ++i)
				{
					const size_t k = static_cast<size_t>(j * probe.width() + i);
					const bool fan = probe.insideFan(probe.imagePoint(i, j));
					disagreements += fan != geometry->contains(Eigen::Vector2d(i, j));
					ASSERT_LE(label[k], 2);
					if (!fan)
					{
						ASSERT_EQ(label[k], 0) << i << ", " << j;
					}
					if (label[k] == 1)
					{
						bone += pixels[k];
						++boneCount;
						boneRows += j;
					}
					else if (label[k] == 2)
					{
						// Pixels of label 2 stay out of the sum for other, because these bright
						// structures would raise the grey level that the bone is measured against.
						++brightCount;
						brightRows += j;
					}
					else if (fan)
					{
						other += pixels[k];
						++otherCount;
					}
				}
			// Stopping here when a label is scarce also keeps the divisions below from dividing by
			// zero.
			ASSERT_GT(boneCount, probe.width());
			ASSERT_GT(brightCount, probe.width());
			EXPECT_GT(bone / boneCount, 2.0 * other / otherCount);
			// Row numbers grow with depth, so a larger mean row means deeper. Both quotients are
			// integer divisions, so the bone has to lie at least one whole row below the other
			// structures on average.
			EXPECT_GT(boneRows / boneCount, brightRows / brightCount);
			EXPECT_LE(disagreements, probe.width() / 10);
		}
	}
}

// The phantom's shape moves its bone and fat: the labelled bone band lies as
// much shallower as the bone was raised, and the frames' bright band with it.
TEST(FreehandRecording, ThePhantomShapeMovesTheBone)
{
	// Returns the mean depth of the bone label, as mean row times pixel spacing, and the mean grey
	// value under that label. It uses frame 1, the middle of three.
	const auto boneRow = [](const Phantom::Shape& shape) {
		FreehandRecording::Settings settings = small(3);
		settings.phantom = shape;
		const FreehandRecording recording(settings);
		const std::vector<std::uint8_t> labels = recording.renderLabels(1);
		const std::vector<std::uint8_t> pixels = recording.renderFrame(1);
		const int width = recording.probe().width();
		double rows = 0.0, grey = 0.0;
		int count = 0;
		for (std::size_t k = 0; k < labels.size(); ++k)
			if (labels[k] == FreehandRecording::BoneSurface)
			{
				// Dividing the index by the width drops the column: with a width of 100, index 250
				// lies in row 2.
				rows += static_cast<double>(k / static_cast<std::size_t>(width));
				grey += pixels[k];
				++count;
			}
		// An ASSERT would need a function returning void, so this check lets the lambda go on, and
		// std::max below guards the division when no bone was found.
		EXPECT_GT(count, width / 2);
		return std::make_pair(rows / std::max(count, 1) * recording.probe().pixelSpacing(), grey / std::max(count, 1));
	};
	Phantom::Shape raised;
	raised.boneDepth = 30.0;
	raised.fatDepth = 12.0;
	const auto [defaultDepth, defaultGrey] = boneRow(Phantom::Shape{});
	const auto [raisedDepth, raisedGrey] = boneRow(raised);
	// Depths are counted from the top row of the image, and that offset cancels in the difference.
	// Raising the bone to 30 must move it by about 17, so the expectation rests on a default bone
	// depth near 47 and has to follow if that changes.
	EXPECT_NEAR(defaultDepth - raisedDepth, 17.0, 1.5);
	EXPECT_GT(raisedGrey, 150.0);
	EXPECT_GT(defaultGrey, 150.0);
	// The point at y = 10 is fat with fatDepth 12 but not in the default shape, so this pair
	// notices if fatDepth has no effect.
	EXPECT_EQ(Phantom(raised).tissue(Eigen::Vector3d(0.0, 10.0, 0.0)), Phantom::Tissue::Fat);
	EXPECT_NE(Phantom().tissue(Eigen::Vector3d(0.0, 10.0, 0.0)), Phantom::Tissue::Fat);
}

TEST(FreehandRecording, TheSeedFixesTheRecording)
{
	const FreehandRecording a(small(3)), b(small(3));
	FreehandRecording::Settings other = small(3);
	other.seed += 1;
	const FreehandRecording c(other);
	EXPECT_EQ(a.renderFrame(2), b.renderFrame(2));
	// Equal seeds must give bitwise equal poses, hence the exact comparison; for the other seed
	// isApprox demands more than a difference in the last digits.
	EXPECT_TRUE(a.imageToWorld(2) == b.imageToWorld(2));
	EXPECT_NE(a.renderFrame(2), c.renderFrame(2));
	EXPECT_FALSE(a.imageToWorld(2).isApprox(c.imageToWorld(2)));
}

// The hand moves on, never back: every frame's fan lies wholly ahead of the
// one before it, at a plausible speed, so the frames never cross.
TEST(FreehandRecording, TheSweepNeverFoldsBack)
{
	const FreehandRecording recording(FreehandRecording::Settings{});
	const ConvexProbe& probe = recording.probe();
	const double angle = probe.openingAngle() * std::numbers::pi / 180.0;
	std::vector<Eigen::Vector3d> corners;
	// Collects the fan's four corners: both radii at both edges. The opening angle is applied to
	// either side of the y axis, so it counts from the middle of the fan to its edge.
	for (const double r : {probe.shortRadius(), probe.longRadius()})
		for (const double side : {-1.0, 1.0})
			corners.push_back(probe.apex() + r * Eigen::Vector3d(side * std::sin(angle), std::cos(angle), 0.0));
	for (int i = 1; i < recording.frames(); ++i)
	{
		const Eigen::Matrix4d before = recording.imageToWorld(i - 1);
		const Eigen::Matrix4d after = recording.imageToWorld(i);
		const Eigen::Vector3d normal = before.block<3, 1>(0, 2).normalized();
		for (const Eigen::Vector3d& c : corners)
		{
			// Signed distance of the corner from the plane of the frame before, measured along
			// that frame's z axis. It turns negative where a corner falls behind, even if the
			// frame's centre moved on, so a tilt that makes frames cross is caught too.
			const double ahead = normal.dot((after * c.homogeneous()).head<3>() - before.block<3, 1>(0, 3));
			EXPECT_GT(ahead, 0.05) << "frame " << i;
			EXPECT_LT(ahead, 0.8) << "frame " << i;
		}
	}
}

TEST(PhantomComparison, ScoresThePhantomItselfHighAndOthersLowOverTheCoveredVoxels)
{
	const FreehandRecording recording(small(40));
	std::vector<Eigen::Matrix4d> frames;
	for (int i = 0; i < recording.frames(); ++i)
		frames.push_back(recording.imageToWorld(i));
	const Eigen::Matrix4d placement = FreehandRecording::phantomToReference();
	const auto phantom = recording.phantom().rasterise(1.0, placement);

	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift(0, 3) = 6.0;
	const auto same = recording.phantom().rasterise(1.0, placement);
	// Multiplying on the right moves the phantom along its own axes before it is placed: 6 along x
	// here, 500 along z for the volume that the frames miss.
	const auto shifted = recording.phantom().rasterise(1.0, placement * shift);
	auto flat = recording.phantom().rasterise(1.0, placement);
	// Gives each byte the same value, so the volume has no variance. Its correlation would be 0
	// divided by 0, and compare is expected to report 0 for it.
	std::memset(flat->mem(0)->data(), 100, flat->mem(0)->byteSize());
	Eigen::Matrix4d far = Eigen::Matrix4d::Identity();
	far(2, 3) = 500.0;
	const auto elsewhere = recording.phantom().rasterise(1.0, placement * far);

	std::string error;
	const auto itself = PhantomComparison::compare(*same, *phantom, frames, recording.probe(), 1.0, &error);
	ASSERT_TRUE(itself) << error;
	EXPECT_GT(itself->correlation, 0.999);
	EXPECT_GT(itself->coveredVoxels, 1000);
	// The frames sweep through part of the volume, so a score taken over the whole of it would
	// show up here as too many covered voxels.
	EXPECT_LT(itself->coveredVoxels, itself->voxels / 2);

	const auto moved = PhantomComparison::compare(*shifted, *phantom, frames, recording.probe(), 1.0, &error);
	ASSERT_TRUE(moved) << error;
	EXPECT_LT(moved->correlation, 0.8);

	const auto constant = PhantomComparison::compare(*flat, *phantom, frames, recording.probe(), 1.0, &error);
	ASSERT_TRUE(constant) << error;
	EXPECT_EQ(constant->correlation, 0.0);

	// With no voxel covered there is nothing to score, so compare must return an empty result and
	// name the reason in error.
	EXPECT_FALSE(PhantomComparison::compare(*elsewhere, *phantom, frames, recording.probe(), 1.0, &error));
	EXPECT_NE(error.find("covers none"), std::string::npos) << error;
}

// A drift recorded into the poses, and taken out again by the sweep motion
// settings that the guide's drift page gives on the command line.
TEST(FreehandRecording, DriftGrowsAlongTheSweepAndSweepMotionTakesItOut)
{
	Talvoren::Test::TemporaryDirectory folder;
	// Writes and imports one recording with the given drift. Seed and frame count are the same on
	// both calls, so the two sweeps differ by the drift alone, and the file name keeps the second
	// from overwriting the first.
	auto import = [&](const Eigen::Vector3d& drift) {
		FreehandRecording::Settings settings = small(6);
		settings.drift = drift;
		const FreehandRecording recording(settings);
		const auto path = folder / (drift.isZero() ? "clean.mha" : "drifted.mha");
		std::string error;
		EXPECT_TRUE(recording.write(path, nullptr, &error)) << error;
		US::FreehandUSFileIoAlgorithm importer;
		const Properties importSettings = recording.importSettings();
		importer.configure(&importSettings);
		importer.setLocation(path.string());
		importer.compute();
		return importer.takeOutput().extractFirst<US::UltrasoundSweep>();
	};
	auto clean = import(Eigen::Vector3d::Zero());
	auto drifted = import(Eigen::Vector3d(0, 3, 0));
	ASSERT_TRUE(clean && drifted);
	const int n = clean->size();
	for (int i = 0; i < n; ++i)
	{
		Eigen::Matrix4d share = Eigen::Matrix4d::Identity();
		// The drift grows linearly from 0 at the first frame to 3 at the last: over six frames 0,
		// 0.6, 1.2, 1.8, 2.4 and 3. As share is multiplied on the right, it acts along the image's
		// own y axis.
		share(1, 3) = 3.0 * i / (n - 1);
		EXPECT_LT((drifted->matrix(i) - clean->matrix(i) * share).cwiseAbs().maxCoeff(), 1e-6) << i;
	}

	// The motion works on the drifted sweep itself, whose matrices are read again after compute.
	US::SweepMotion motion(*drifted);
	Properties settings;
	settings.setParam("replace", 1.0);
	settings.setParam("addMotion", true);
	Properties* simple = settings.addSubProperties("SimpleMotion");
	// The opposite of the recorded drift. With distributeSymmetrically off the correction follows
	// the same ramp, nothing at the first frame and the full -3 at the last, so the two cancel
	// frame by frame.
	simple->setParam("parameters", std::vector<double>{0, -3, 0, 0, 0, 0});
	simple->setParam("distributeSymmetrically", false);
	motion.configure(&settings);
	motion.compute();
	ASSERT_EQ(motion.status(), Algorithm::Success);
	for (int i = 0; i < n; ++i)
	{
		EXPECT_LT((drifted->matrix(i).block<3, 1>(0, 3) - clean->matrix(i).block<3, 1>(0, 3)).norm(), 1e-6) << i;
	}
}
