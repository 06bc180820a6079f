/*
 * Checks the operation that cuts 2D frames out of a 3D volume at given angles about an axis. The
 * volumes are filled from functions of world position, so the right grey value of an output pixel
 * follows from its world coordinates. Poses are checked twice: on the returned frames and on the
 * sweep found in the DataLogger, whose registration, raw matrix and calibration multiply to the
 * frame's matrix. The tests that reslice use the GL fixture; the two settings tests at the end do
 * without it and cover refused input and the reading of settings from text.
 */
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/DataLogger.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/OperationException.h"
#include "sdk/ml/ParamException.h"
#include "tests/us/learning/LearningTestSupport.h"
#include "us/learning/FrameFromVolumeOperation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::LearningTest::LearningGlTest;

namespace {

using FrameFromVolume = LearningGlTest;

// Takes a world position in mm. The three slopes differ in size, and one in sign, so swapped or
// mirrored axes change the value: (10, 4, 8) gives 100 + 20 - 6 + 6 = 120, while (4, 10, 8) gives
// 99.
double frameFromVolumeOperationRamp(const Eigen::Vector3d& p)
{
	return 100.0 + 2.0 * p.x() - 1.5 * p.y() + 0.75 * p.z();
}

// Returns null when the logger has no image of this name or when it is not an UltrasoundSweep; a
// test relies on the null to show that nothing was resliced.
std::shared_ptr<const UltrasoundSweep> loggedSweep()
{
	return std::dynamic_pointer_cast<const UltrasoundSweep>(DataLogger::get().image("RefSweep"));
}

// Collects the distinct grey values of all frames, rounded to whole numbers, so small float errors
// do not count as new values but a blend such as 4.6 shows up as 5. Every frame must have its
// pixels in memory, as the pointer is not checked.
std::set<int> valuesOf(SharedImageSet& set)
{
	std::set<int> values;
	for (int f = 0; f < set.size(); ++f)
	{
		const MemImage* mem = set.mem(f);
		for (int y = 0; y < mem->height(); ++y)
			for (int x = 0; x < mem->width(); ++x)
				values.insert(static_cast<int>(std::lround(mem->valueAsDouble(x, y))));
	}
	return values;
}

}    // namespace

TEST_F(FrameFromVolume, PlacesTheFramesBelowTheProbeAsHighAsTheBeamsAreLong)
{
	// None attaches nothing to the volume, while WithoutConvexPart attaches a geometry that lacks
	// its convex part. Both must fall back to the volume's own extent.
	enum class Geometry
	{
		None,
		WithoutConvexPart,
		Convex,
		Pyramid
	};
	struct Case
	{
		const char* name;
		Geometry geometry;
		double start;
		double end;
		Eigen::Vector3d translation;    // of the placement before the per-frame turn
		// Expected frame height in mm: the beam length 120 - 30 = 90 with a usable geometry,
		// otherwise the volume's 40 slices of 1.5 mm = 60. The second case passes beam limits too,
		// but they must have no effect.
		double depth;
	};
	// Worked numbers of the geometry below (lateral −40° over 60°,
	// elevational −20° over 50°, zAxialMin 8 mm) and of the defaults.
	const Case cases[] = {
		{"no probe geometry: the volume's z extent", Geometry::None, 0.0, 0.0, Eigen::Vector3d::Zero(), 60.0},
		{"a geometry without its convex part", Geometry::WithoutConvexPart, 30.0, 120.0, Eigen::Vector3d::Zero(), 60.0},
		{"convex", Geometry::Convex, 30.0, 120.0, Eigen::Vector3d(18.046047981652233, -8.295416957205642, 10.97343496835309), 90.0},
		{"pyramid", Geometry::Pyramid, 30.0, 120.0, Eigen::Vector3d(18.046047981652233, -9.478791400459876, 24.951209222534075), 90.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto volume = LearningTest::worldVolume(Eigen::Vector3i(32, 32, 40), 1.5, LearningTest::volumePose(), frameFromVolumeOperationRamp);
		if (c.geometry != Geometry::None)
			LearningTest::attachProbeGeometry(*volume, c.start, c.end, c.geometry == Geometry::Pyramid, c.geometry != Geometry::WithoutConvexPart);
		// With the angle 0 the per-frame turn is the identity, so the raw matrix shows the bare
		// placement and its rotation part can be compared with the identity.
		FrameFromVolumeOperation operation({0.0});
		operation.outputSize = Eigen::Vector2i(64, 48);
		auto frames = operation.processImages(volume);
		ASSERT_NE(frames, nullptr);
		ASSERT_EQ(frames->size(), 1);

		const auto sweep = loggedSweep();
		ASSERT_NE(sweep, nullptr);
		const TrackingSequence* tracking = sweep->tracking();
		ASSERT_NE(tracking, nullptr);
		EXPECT_TRUE(tracking->name().empty());
		EXPECT_FALSE(sweep->useTimestamps());
		// The volume's pose is kept in the registration, apart from the raw matrices, so these
		// stay relative to the volume whatever its position in the world.
		EXPECT_TRUE(tracking->registration().isApprox(LearningTest::volumePose(), 1e-12));
		// A quarter turn about x lays the image's rows along the z axis of the placement, the
		// direction in which the depth is measured.
		EXPECT_TRUE(tracking->calibration().isApprox(Math::rotationMatrix(Eigen::Vector3d::UnitX(), -Math::pi / 2), 1e-12));
		const Eigen::Matrix4d placement = tracking->rawMatrix(0);
		EXPECT_TRUE((placement.topLeftCorner<3, 3>().isIdentity(1e-12)));
		EXPECT_LT((placement.block<3, 1>(0, 3) - c.translation).norm(), 1e-9) << placement.block<3, 1>(0, 3).transpose();

		// 48 rows cover the depth; the pixels are square.
		const ImageDescriptor& desc = frames->get(0)->descriptor();
		EXPECT_EQ(desc.dimensions(), Eigen::Vector3i(64, 48, 1));
		// The pixel pitch follows from the height alone: 90 / 48 = 1.875 mm or 60 / 48 = 1.25 mm.
		// The width of 64 pixels only decides how far the frame reaches sideways.
		EXPECT_NEAR(desc.spacing().y(), c.depth / 48, 1e-12);
		EXPECT_NEAR(desc.spacing().x(), c.depth / 48, 1e-12);
		EXPECT_NEAR(desc.spacing().y() * desc.height(), c.depth, 1e-9);
		EXPECT_TRUE(frames->matrix(0).isApprox(LearningTest::volumePose() * placement * tracking->calibration(), 1e-9));
	}
}

// The volume is 24 x 4 = 96 mm deep, so a height of 90 mm can only come from the geometry and not
// from the fallback to the volume's extent. The operation is left at its defaults as well: one
// angle and 256 x 256 pixels.
TEST_F(FrameFromVolume, DefaultGeometryGivesFramesNinetyMillimetresHigh)
{
	// The probe geometry's defaults: beams from 50 to 140 mm.
	auto volume = LearningTest::worldVolume(Eigen::Vector3i(24, 24, 24), 4.0, Eigen::Matrix4d::Identity(), frameFromVolumeOperationRamp);
	auto geometry = std::make_unique<FrameGeometry3D>();
	geometry->convex = FrameGeometryConvex3D();
	volume->components().add(std::move(geometry));
	FrameFromVolumeOperation operation;
	auto frames = operation.processImages(volume);
	ASSERT_NE(frames, nullptr);
	ASSERT_EQ(frames->size(), 1);
	const ImageDescriptor& desc = frames->get(0)->descriptor();
	EXPECT_EQ(desc.dimensions(), Eigen::Vector3i(256, 256, 1));
	EXPECT_DOUBLE_EQ(desc.spacing().x(), 90.0 / 256);
	EXPECT_DOUBLE_EQ(desc.spacing().y(), 90.0 / 256);
	// The single default angle is 60 degrees, not 0, yet the translation has no sideways part: the
	// turn is applied before the shift and leaves the frame's origin where it is.
	EXPECT_LT((loggedSweep()->tracking()->rawMatrix(0).block<3, 1>(0, 3) - Eigen::Vector3d(0.0, 0.0, 13.616959114220165)).norm(), 1e-9);
}

TEST_F(FrameFromVolume, EachAngleTurnsItsFrameAboutTheAxis)
{
	auto volume = LearningTest::worldVolume(Eigen::Vector3i(32, 32, 32), 2.0, LearningTest::volumePose(), frameFromVolumeOperationRamp);
	LearningTest::attachProbeGeometry(*volume, 30.0, 120.0, false);
	struct Case
	{
		std::vector<double> angles;
		Eigen::Vector3d axis;
	};
	// The second axis has length 3 and must act by its direction only. Its angles also start away
	// from 0, so the expected turns are 75 and 230 degrees, not the listed values.
	const Case cases[] = {
		{{0.0, 90.0}, Eigen::Vector3d::UnitZ()},
		{{-30.0, 45.0, 200.0}, Eigen::Vector3d(1.0, 2.0, 2.0)},
	};
	for (const Case& c : cases)
	{
		FrameFromVolumeOperation operation(c.angles);
		operation.rotationAxis = c.axis;
		operation.outputSize = Eigen::Vector2i(40, 30);
		auto frames = operation.processImages(volume);
		ASSERT_NE(frames, nullptr);
		ASSERT_EQ(frames->size(), static_cast<int>(c.angles.size()));
		const TrackingSequence* tracking = loggedSweep()->tracking();
		// Ties the logged sweep to this pass of the loop: the cases have two and three angles, so
		// a sweep left from the first would fail here in the second.
		ASSERT_EQ(tracking->size(), frames->size());
		for (int i = 1; i < frames->size(); ++i)
		{
			// Frame i is frame 0 turned by the difference of their angles about the axis.
			const Eigen::Matrix4d turn = tracking->rawMatrix(0).inverse() * tracking->rawMatrix(i);
			const double degrees = c.angles[size_t(i)] - c.angles[0];
			EXPECT_TRUE(turn.isApprox(Math::rotationMatrix(c.axis, Math::degToRad(degrees)), 1e-9)) << i << "\n" << turn;
			const Eigen::Matrix4d expected = LearningTest::volumePose() * tracking->rawMatrix(i) * tracking->calibration();
			EXPECT_TRUE(frames->matrix(i).isApprox(expected, 1e-9));
		}
	}
	// With the default axis, 90° turns the frame's normal into its former lateral direction.
	FrameFromVolumeOperation quarter({0.0, 90.0});
	auto frames = quarter.processImages(volume);
	const Eigen::Matrix3d first = frames->matrix(0).topLeftCorner<3, 3>();
	const Eigen::Matrix3d second = frames->matrix(1).topLeftCorner<3, 3>();
	// The volume's pose is rigid and keeps angles, so these world directions can be compared
	// directly: the lateral columns are perpendicular after 90 degrees while the row direction
	// stays the same.
	EXPECT_NEAR(first.col(0).dot(second.col(0)), 0.0, 1e-9);
	EXPECT_NEAR(first.col(1).dot(second.col(1)), 1.0, 1e-9) << "both run down the probe's axis";
}

TEST_F(FrameFromVolume, EveryPixelHoldsTheRampAtItsWorldPosition)
{
	// Linear interpolation reproduces a linear ramp exactly, so every pixel
	// whose world position lies within the volume shows the ramp there.
	const Eigen::Vector3i dims(64, 64, 64);
	const double spacing = 1.25;
	auto volume = LearningTest::worldVolume(dims, spacing, LearningTest::volumePose(), frameFromVolumeOperationRamp);
	LearningTest::attachProbeGeometry(*volume, 30.0, 100.0, false);
	// Leads from world to voxel indices: first back through the volume's pose, then from
	// millimetres to voxels. It is used below to leave out pixels outside the volume.
	const Eigen::Matrix4d worldToPixel = volume->get(0)->descriptor().imageToPixelMatrix() * LearningTest::volumePose().inverse();
	double low = 1e300, high = -1e300;
	// A linear function takes its extremes over a box at the corners, so eight samples give the
	// full range. The bits of the counter pick the side per axis: corner 5 is binary 101 and gives
	// the voxel (63, 0, 63).
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3d pixel((corner & 1) * (dims.x() - 1), (corner >> 1 & 1) * (dims.y() - 1), (corner >> 2) * (dims.z() - 1));
		const double v = frameFromVolumeOperationRamp((LearningTest::volumePose() * volume->get(0)->descriptor().pixelToImage(pixel).homogeneous()).head<3>());
		low = std::min(low, v);
		high = std::max(high, v);
	}

	FrameFromVolumeOperation operation({0.0, 37.0, 90.0, 143.0});
	operation.outputSize = Eigen::Vector2i(96, 80);
	operation.rotationAxis = Eigen::Vector3d(0.2, -0.1, 1.0);
	auto frames = operation.processImages(volume);
	ASSERT_NE(frames, nullptr);
	ASSERT_EQ(frames->size(), 4);
	int compared = 0;
	double worst = 0.0;
	for (int f = 0; f < frames->size(); ++f)
	{
		const MemImage* mem = frames->mem(f);
		ASSERT_NE(mem, nullptr);
		for (int y = 0; y < mem->height(); ++y)
			for (int x = 0; x < mem->width(); ++x)
			{
				const Eigen::Vector3d world = LearningTest::worldOfPixel(*frames, f, x, y);
				const Eigen::Vector3d voxel = (worldToPixel * world.homogeneous()).head<3>();
				// Keeps voxel positions from 0.5 to 62.5 out of 0 to 63. Nearer to the border or
				// beyond it, the sampled value may depend on the handling of the edge instead of
				// the ramp.
				if ((voxel.array() < 0.5).any() || (voxel.array() > dims.cast<double>().array() - 1.5).any())
					continue;
				worst = std::max(worst, std::abs(mem->valueAsDouble(x, y) - frameFromVolumeOperationRamp(world)));
				++compared;
			}
	}
	// The limit is 7680 of the 30720 pixels, counted over the four frames together. Without it, a
	// run in which no pixel met the volume would leave worst at 0 and pass.
	EXPECT_GT(compared, 4 * 96 * 80 / 4) << "a good share of every frame lies in the volume";
	// The tolerance scales with the range of the ramp in this volume, and it applies to the worst
	// pixel, so a single misplaced one is enough to fail.
	EXPECT_LT(worst, 1e-3 * (high - low));
}

TEST_F(FrameFromVolume, LabelMapsKeepTheirLabelsAndOtherVolumesAreInterpolated)
{
	// Blocks of the labels 3 and 7 on 0: nearest sampling gives no value between them.
	auto blocks = [](const Eigen::Vector3d& p) { return p.x() > 2.0 ? 7.0 : (p.y() > -3.0 ? 3.0 : 0.0); };
	// The same voxels are cut twice and only the modality differs, so a difference in the
	// resulting values comes from the sampling chosen for it.
	for (const Data::Modality modality : {Data::Label, Data::Ultrasound})
	{
		SCOPED_TRACE(int(modality));
		auto volume = LearningTest::worldVolume(Eigen::Vector3i(40, 40, 40), 1.0, LearningTest::volumePose(), blocks, modality);
		FrameFromVolumeOperation operation({10.0, 100.0});
		operation.outputSize = Eigen::Vector2i(64, 64);
		auto frames = operation.processImages(volume);
		ASSERT_NE(frames, nullptr);
		const std::set<int> values = valuesOf(*frames);
		// Both blocks must be hit in either mode; otherwise the checks on the set of values would
		// say little about the borders between them.
		EXPECT_TRUE(values.count(3) && values.count(7));
		if (modality == Data::Label)
		{
			EXPECT_EQ(values, (std::set<int>{0, 3, 7}));
			EXPECT_EQ(frames->modality(), Data::Label);
		}
		else
			EXPECT_GT(values.size(), 3u) << "linear sampling blends the blocks";
	}
}

TEST_F(FrameFromVolume, NullAndEmptyInputComeBackUnchanged)
{
	FrameFromVolumeOperation operation;
	EXPECT_EQ(operation.processImages(nullptr), nullptr);
	auto empty = std::make_shared<SharedImageSet>();
	// Compares the pointers: the very same set must come back, not an empty copy.
	EXPECT_EQ(operation.processImages(empty), empty);
	EXPECT_EQ(loggedSweep(), nullptr) << "nothing was resliced";
}

TEST(FrameFromVolumeSettings, RefusesWhatCannotGiveFramesBeforeReslicing)
{
	// A plain TEST has no fixture to prepare the logger. The scope has to last to the end of the
	// test, because the check for an empty logger below means something only while logging is on.
	DataLogger::EnabledScope logger;
	auto volume = LearningTest::worldVolume(Eigen::Vector3i(8, 8, 8), 1.0, LearningTest::volumePose(), frameFromVolumeOperationRamp);
	struct Case
	{
		const char* name;
		// Receives both the operation and the input, so a case can spoil a setting or the volume's
		// geometry.
		std::function<void(FrameFromVolumeOperation&, SharedImageSet&)> change;
		// Only a part of the error text; it is searched for in the whole message.
		std::string message;
	};
	// These values are assigned directly and do not pass through configure, so processImages has
	// to check them itself. The axis of 1e-300 is not zero, but its squared length of 1e-600 is
	// below the smallest double and becomes 0, so it cannot be normalised.
	const Case cases[] = {
		{"no width", [](FrameFromVolumeOperation& o, SharedImageSet&) { o.outputSize = Eigen::Vector2i(0, 256); },
			"The output size 0 x 256 cannot be made: each side must lie between 1 and 16384 pixels."},
		{"too high", [](FrameFromVolumeOperation& o, SharedImageSet&) { o.outputSize = Eigen::Vector2i(64, 16385); },
			"The output size 64 x 16385 cannot be made"},
		{"a zero axis", [](FrameFromVolumeOperation& o, SharedImageSet&) { o.rotationAxis = Eigen::Vector3d::Zero(); },
			"The rotation axis (0, 0, 0) has no direction"},
		{"an axis too short to normalise", [](FrameFromVolumeOperation& o, SharedImageSet&) { o.rotationAxis = Eigen::Vector3d(1e-300, 0.0, 0.0); },
			"The rotation axis (1e-300, 0, 0) has no direction"},
		{"no angles", [](FrameFromVolumeOperation& o, SharedImageSet&) { o.angles = std::vector<double>{}; }, "The list of angles is empty"},
		{"an angle that is no number", [](FrameFromVolumeOperation& o, SharedImageSet&) { o.angles = std::vector<double>{0.0, std::nan("")}; },
			"The angle nan is not a finite number of degrees."},
		{"an angle beyond a turn", [](FrameFromVolumeOperation& o, SharedImageSet&) { o.angles = std::vector<double>{0.0, 1e308}; },
			"The list of angles cannot be used: each angle must lie between -360 and 360 degrees, not 1e+308."},
		{"beams ending before they start", [](FrameFromVolumeOperation&, SharedImageSet& v) { LearningTest::attachProbeGeometry(v, 80.0, 60.0, false); },
			"ends its beams at 60 mm, which does not lie beyond their start at 80 mm: its frames would have no height."},
		{"beams without length", [](FrameFromVolumeOperation&, SharedImageSet& v) { LearningTest::attachProbeGeometry(v, 50.0, 50.0, true); },
			"ends its beams at 50 mm, which does not lie beyond their start at 50 mm"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Must happen in each pass, so that names found after a refusal can only come from this
		// case.
		DataLogger::get().clear();
		// Each case works on its own clone, so a geometry attached in one does not reach the next.
		auto input = std::shared_ptr<SharedImageSet>(volume->clone());
		FrameFromVolumeOperation operation;
		c.change(operation, *input);
		try
		{
			operation.processImages(input);
			// Reached only when nothing was thrown. An exception of another type is not caught
			// below and fails the test as well.
			ADD_FAILURE() << "processed";
		}
		catch (const ML::OperationException& e)
		{
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
			EXPECT_EQ(e.operation(), "FrameFromVolumeOperation");
		}
		EXPECT_TRUE(DataLogger::get().names().empty()) << "refused before the frames were placed";
	}

	// A single image is no volume to cut frames from.
	auto flat = LearningTest::worldVolume(Eigen::Vector3i(8, 8, 1), 1.0, LearningTest::volumePose(), frameFromVolumeOperationRamp);
	FrameFromVolumeOperation operation;
	EXPECT_THROW(operation.processImages(flat), ML::OperationException);

	// Boxes and points are refused with their own sentences.
	try
	{
		operation.processBoxes(std::make_shared<ML::BoundingBoxSet>());
		ADD_FAILURE();
	}
	catch (const ML::OperationException& e)
	{
		EXPECT_STREQ(e.what(), "This operation does not support bounding boxes yet.");
	}
	try
	{
		operation.processPoints(std::make_shared<ML::KeypointSet>());
		ADD_FAILURE();
	}
	catch (const ML::OperationException& e)
	{
		EXPECT_STREQ(e.what(), "This operation does not support points yet.");
	}
}

TEST(FrameFromVolumeSettings, ReadsItsSettingsAndRefusesOnesItCannotUse)
{
	FrameFromVolumeOperation operation({10.0, 20.0});
	// The constructor's angles replace the value only; the default stays at 60.
	EXPECT_EQ(operation.angles.value(), (std::vector<double>{10.0, 20.0}));
	EXPECT_EQ(operation.angles.defaultValue(), std::vector<double>{60.0});
	EXPECT_EQ(operation.processingPolicy(), ML::ProcessingPolicy::Everything);
	EXPECT_EQ(operation.logDomain(), "FrameFromVolumeOperation");
	// The comparison includes the order of the keys, so a new or moved parameter has to be entered
	// here too.
	EXPECT_EQ(operation.configuration().paramKeys(), (std::vector<std::string>{"output_size", "angles", "rotation_axis"}));

	Properties settings;
	settings.setParamText("angles", "0 45 90");
	settings.setParamText("output_size", "128 96");
	settings.setParamText("rotation_axis", "0 1");
	EXPECT_TRUE(operation.configure(settings));
	EXPECT_EQ(operation.angles.value(), (std::vector<double>{0.0, 45.0, 90.0}));
	EXPECT_EQ(operation.outputSize.value(), Eigen::Vector2i(128, 96));
	// Two numbers were given for three components: the last one is repeated, which turns "0 1"
	// into (0, 1, 1).
	EXPECT_EQ(operation.rotationAxis.value(), Eigen::Vector3d(0.0, 1.0, 1.0));

	struct Case
	{
		const char* key;
		const char* text;
		const char* message;
	};
	// Two kinds of refusal appear here: text that does not parse, such as 256.5 for a whole number
	// or four values for an axis, and text that parses to an unusable value. A lone "0" belongs to
	// the second kind, as it fills the whole axis with zeros. The axis of 1e300 fails because its
	// squared length overflows to infinity.
	const Case refused[] = {
		{"output_size", "0 256", "Parameter 'output_size' cannot take the value '0 256': each side must lie between 1 and 16384 pixels"},
		{"output_size", "256 99999", "each side must lie between 1 and 16384 pixels"},
		{"output_size", "256.5 256", "Parameter 'output_size' could not be parsed, please check the syntax"},
		{"angles", "", "Parameter 'angles' cannot take the value '': at least one angle is needed"},
		{"angles", "0 inf", "the values must be finite numbers"},
		{"angles", "zero", "Parameter 'angles' could not be parsed"},
		// Beyond a whole turn the rotation had no finite value: the poses came out as NaN.
		{"angles", "0 1e308", "Parameter 'angles' cannot take the value '0 1e308': each angle must lie between -360 and 360 degrees"},
		{"angles", "-361", "each angle must lie between -360 and 360 degrees"},
		{"rotation_axis", "0", "Parameter 'rotation_axis' cannot take the value '0': the axis needs a direction"},
		{"rotation_axis", "1 2 3 4", "Parameter 'rotation_axis' could not be parsed"},
		{"rotation_axis", "1e-300 0 0", "Parameter 'rotation_axis' cannot take the value '1e-300 0 0': the axis needs a direction"},
		{"rotation_axis", "1e300 1e300 1e300", "the axis needs a direction"},
	};
	for (const Case& c : refused)
	{
		SCOPED_TRACE(std::string(c.key) + "=" + c.text);
		FrameFromVolumeOperation copy(operation);
		Properties bad;
		// Angles are mandatory, so a valid value goes in first; otherwise the cases for other keys
		// could fail for want of it. In the cases for angles the next call replaces it.
		bad.setParamText("angles", "5");
		bad.setParamText(c.key, c.text);
		try
		{
			copy.configure(bad);
			ADD_FAILURE() << "accepted";
		}
		catch (const ML::ParamException& e)
		{
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
		}
		// The copy started with 128 x 96 from the accepted settings. A refused size must not be
		// stored, and a refusal of another key must not reset the size to its default.
		EXPECT_EQ(copy.outputSize.value(), Eigen::Vector2i(128, 96));
	}
	// "angles" must be given.
	Properties none;
	// The operation already holds angles from the earlier configure, but they do not stand in for
	// the absent key.
	EXPECT_THROW(operation.configure(none), ML::ParamException);
}
