/*
 * Checks an operation that draws a random angle for an item and has its wrapped operation cut the
 * frame at that angle. The draw is stored in the wrapped operation's angles parameter, which is
 * where the tests read it after process. Tests of the draws and the settings use empty image sets,
 * skipped items or refused ranges, so they need no GPU context. The last test uses the GPU fixture
 * and compares a cut frame with the drawn angle.
 */
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/DataLogger.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/OperationException.h"
#include "sdk/ml/ParamException.h"
#include "tests/us/learning/LearningTestSupport.h"
#include "us/learning/RandomFrameFromVolumeOperation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

using RandomFrameFromVolume = LearningTest::LearningGlTest;

// Linear in the world position with a different weight per axis, so a step along any axis changes
// the value. The point (10, 20, 5) gives 50 + 10 + 10 - 5 = 65.
double randomFrameFromVolumeOperationRamp(const Eigen::Vector3d& p)
{
	return 50.0 + p.x() + 0.5 * p.y() - p.z();
}

/// An item whose image element the operation hands back as it is (it is
/// empty), so that only the draws are seen.
ML::DataItem drawOnlyItem()
{
	ML::DataItem item;
	item.set("image", std::make_shared<ML::DataElement>(std::make_shared<SharedImageSet>()));
	return item;
}

// Runs the operation on one item again and again and collects the angle left after each call. It
// suits a probability of 1: a skipped item leaves the previous angles in place, and these would be
// counted as a draw. One item is enough because its empty image set comes back unchanged.
std::vector<double> drawnAngles(RandomFrameFromVolumeOperation& operation, int items)
{
	std::vector<double> angles;
	ML::DataItem item = drawOnlyItem();
	for (int i = 0; i < items; ++i)
	{
		operation.process(item);
		EXPECT_EQ(operation.operation().angles->size(), 1u);
		angles.push_back(operation.operation().angles.value().front());
	}
	return angles;
}

}    // namespace

TEST(RandomFrameFromVolumeDraws, TheSameSeedGivesTheSameAngles)
{
	// Each run builds a new operation, so no engine state carries over and the seed alone decides
	// the sequence.
	auto run = [](unsigned seed) {
		RandomFrameFromVolumeOperation operation(Eigen::Vector2d(-30.0, 150.0));
		operation.seedRandomEngine(seed);
		return drawnAngles(operation, 20);
	};
	const std::vector<double> first = run(42);
	EXPECT_EQ(run(42), first);
	EXPECT_NE(run(7), first);
	for (double angle : first)
	{
		EXPECT_GE(angle, -30.0);
		// The upper bound is exclusive when the bounds differ. With equal bounds the one angle
		// itself is returned, as the next test shows.
		EXPECT_LT(angle, 150.0);
		// The round trip through float changes any double that has no exact single precision
		// value, so equality proves the draw was made in float.
		EXPECT_EQ(angle, static_cast<double>(static_cast<float>(angle))) << "drawn in single precision";
	}
}

TEST(RandomFrameFromVolumeDraws, ARangeOfOneAngleGivesThatAngleInSinglePrecision)
{
	for (const double a : {0.1, -37.3, 180.0})
	{
		RandomFrameFromVolumeOperation operation(Eigen::Vector2d(a, a));
		for (double angle : drawnAngles(operation, 5))
		{
			EXPECT_EQ(angle, static_cast<double>(static_cast<float>(a)));
			if (a == 0.1)
			{
				// 0.1 has no exact binary form, and its nearest float, about 0.1000000015, differs
				// from its nearest double. 180 is exact in both, so this check is limited to 0.1.
				EXPECT_NE(angle, 0.1);
			}
		}
	}
}

TEST(RandomFrameFromVolumeDraws, ProbabilityZeroNeverProcessesAndOneAlways)
{
	// A real volume: processing it would cut a frame (and need the GPU).
	auto volume = LearningTest::worldVolume(Eigen::Vector3i(8, 8, 8), 1.0, LearningTest::volumePose(), randomFrameFromVolumeOperationRamp);
	ML::DataItem item;
	item.set("image", std::make_shared<ML::DataElement>(volume));
	RandomFrameFromVolumeOperation never(Eigen::Vector2d(0.0, 180.0), 0.0);
	for (int i = 0; i < 10000; ++i)
		never.process(item);
	// The same pointer means the item still holds the original volume, not a copy or a cut frame.
	EXPECT_EQ(item.get("image")->images(), volume);
	// 60 is the wrapped operation's own default, so it is still there only if no draw has
	// overwritten it.
	EXPECT_EQ(never.operation().angles.value(), std::vector<double>{60.0}) << "no angle was drawn";

	RandomFrameFromVolumeOperation always(Eigen::Vector2d(0.0, 180.0), 1.0);
	always.seedRandomEngine(3);
	const std::vector<double> angles = drawnAngles(always, 10000);
	std::set<double> distinct(angles.begin(), angles.end());
	// Single precision draws may coincide by chance, so the bound lies below the 10000 items.
	EXPECT_GT(distinct.size(), 9000u) << "a new angle for every item";
}

TEST(RandomFrameFromVolumeDraws, AnItemWithoutElementsWarnsAndStillDraws)
{
	RandomFrameFromVolumeOperation operation(Eigen::Vector2d(10.0, 20.0));
	Log::CaptureSink log;
	ML::DataItem empty;
	operation.process(empty);
	EXPECT_TRUE(log.contains(Log::Warning, "Could not find a relevant data to randomize the random operation."));
	// Exactly one warning is expected for the item, logged under the operation's domain with the
	// prefix "ML.".
	EXPECT_EQ(log.entries(Log::Warning, "ML.RandomFrameFromVolumeOperation").size(), 1u);
	ASSERT_EQ(operation.operation().angles->size(), 1u);
	EXPECT_GE(operation.operation().angles.value()[0], 10.0);
	EXPECT_LT(operation.operation().angles.value()[0], 20.0);
}

TEST(RandomFrameFromVolumeSettings, SplitsTheSettingsAndNeverReportsTheAngles)
{
	RandomFrameFromVolumeOperation operation;
	EXPECT_EQ(operation.anglesRange.value(), Eigen::Vector2d::Zero());
	// The default the parameter reports is separate from the value it starts with, which is zero
	// for both bounds.
	EXPECT_EQ(operation.anglesRange.defaultValue(), Eigen::Vector2d(0.0, 180.0));
	EXPECT_EQ(operation.probability.value(), 1.0);
	EXPECT_EQ(operation.logDomain(), "RandomFrameFromVolumeOperation");
	EXPECT_EQ(operation.processingPolicy(), ML::ProcessingPolicy::Everything);
	EXPECT_FALSE(operation.operation().angles.isRequired()) << "the drawn angle is no setting a user must give";

	Properties settings;
	settings.setParamText("angles_range", "20 40");
	settings.setParamText("probability", "0.5");
	settings.setParamText("output_size", "64 32");
	settings.setParamText("rotation_axis", "1 0 0");
	settings.setParamText("angles", "5 6");
	// One set of settings serves both objects: angles_range and probability stay with the wrapper,
	// and the other keys reach the wrapped operation.
	EXPECT_TRUE(operation.configure(settings));
	EXPECT_EQ(operation.anglesRange.value(), Eigen::Vector2d(20.0, 40.0));
	EXPECT_EQ(operation.probability.value(), 0.5);
	EXPECT_EQ(operation.operation().outputSize.value(), Eigen::Vector2i(64, 32));
	EXPECT_EQ(operation.operation().rotationAxis.value(), Eigen::Vector3d(1.0, 0.0, 0.0));
	EXPECT_EQ(operation.operation().angles.value(), (std::vector<double>{5.0, 6.0}));

	const Properties written = operation.configuration();
	// The wrapped operation's keys come before the wrapper's own. The angles are left out although
	// 5 and 6 were just set, since they hold a draw and not a setting.
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"output_size", "rotation_axis", "probability", "angles_range"}));

	// The next processed item replaces the given angles by its draw.
	operation.probability = 1.0;
	// The probability must be back at 1 here. At 0.5 the item might be skipped, and the two given
	// angles would remain.
	ML::DataItem item = drawOnlyItem();
	operation.process(item);
	ASSERT_EQ(operation.operation().angles->size(), 1u);
	EXPECT_GE(operation.operation().angles.value()[0], 20.0);

	// Settings without angles are complete here, unlike for the plain operation.
	Properties withoutAngles;
	withoutAngles.setParamText("angles_range", "0 90");
	EXPECT_NO_THROW(operation.configure(withoutAngles));
	EXPECT_THROW(FrameFromVolumeOperation().configure(withoutAngles), ML::ParamException);
	// The range itself must be given.
	EXPECT_THROW(operation.configure(Properties()), ML::ParamException);
}

TEST(RandomFrameFromVolumeSettings, RefusesARangeThatCannotBeDrawnFrom)
{
	// Starting from a valid range lets each case also check that a refused setting leaves the old
	// value untouched.
	RandomFrameFromVolumeOperation operation(Eigen::Vector2d(10.0, 20.0));
	// A range beyond a whole turn either way draws angles no frame is cut at.
	for (const char* range : {"30 10", "0 1e40", "0 nan", "5", "-400 0", "0 1e30"})
	{
		// The texts cover different reasons: reversed bounds, a value too large for float (1e40),
		// one that is not a number, a single bound, and bounds that fit in float but exceed 360
		// degrees either way.
		SCOPED_TRACE(range);
		Properties bad;
		bad.setParamText("angles_range", range);
		EXPECT_THROW(operation.configure(bad), ML::ParamException);
		EXPECT_EQ(operation.anglesRange.value(), Eigen::Vector2d(10.0, 20.0));
	}
	// Set in code, the range is refused when an item comes, before any frame is cut.
	DataLogger::EnabledScope logger;
	// Direct assignment does not go through the check in configure, so the reversed range stays in
	// place until process tries to draw from it.
	operation.anglesRange = Eigen::Vector2d(90.0, 45.0);
	auto volume = LearningTest::worldVolume(Eigen::Vector3i(8, 8, 8), 1.0, LearningTest::volumePose(), randomFrameFromVolumeOperationRamp);
	ML::DataItem item;
	item.set("image", std::make_shared<ML::DataElement>(volume));
	try
	{
		operation.process(item);
		ADD_FAILURE() << "processed";
	}
	catch (const ML::OperationException& e)
	{
		EXPECT_NE(std::string(e.what()).find("The angle range 90 … 45 degrees cannot be drawn from: the lower bound exceeds the upper."),
			std::string::npos)
			<< e.what();
	}
	// Logging is switched on, so a cut would have left a sweep under this name, as the GPU test
	// below relies on. Its absence shows that the refusal came first.
	EXPECT_EQ(DataLogger::get().image("RefSweep"), nullptr);
	EXPECT_EQ(item.get("image")->images(), volume);
}

TEST_F(RandomFrameFromVolume, CutsTheFrameAtTheDrawnAngle)
{
	auto volume = LearningTest::worldVolume(Eigen::Vector3i(32, 32, 32), 2.0, LearningTest::volumePose(), randomFrameFromVolumeOperationRamp);
	LearningTest::attachProbeGeometry(*volume, 30.0, 120.0, false);
	// The label map shares size, spacing and pose with the image, so both cuts must yield the same
	// frame matrix. Its two labels meet at the world plane x = 12.
	auto labels = LearningTest::worldVolume(Eigen::Vector3i(32, 32, 32), 2.0, LearningTest::volumePose(),
		[](const Eigen::Vector3d& p) { return p.x() > 12.0 ? 2.0 : 1.0; }, Data::Label);
	// Each volume is placed by its own probe geometry: the label map carries the image's.
	LearningTest::attachProbeGeometry(*labels, 30.0, 120.0, false);
	ML::DataItem item;
	item.set("image", std::make_shared<ML::DataElement>(volume));
	item.set("label", std::make_shared<ML::DataElement>(labels, true));

	RandomFrameFromVolumeOperation operation(Eigen::Vector2d(0.0, 180.0));
	operation.seedRandomEngine(42);
	operation.operation().outputSize = Eigen::Vector2i(48, 40);
	operation.process(item);
	// The angle must be read before the operation is moved from further down.
	const double angle = operation.operation().angles.value().at(0);

	// Image and label map are cut at the same drawn angle.
	auto frame = item.get("image")->images();
	auto label = item.get("label")->images();
	ASSERT_NE(frame, nullptr);
	ASSERT_NE(label, nullptr);
	ASSERT_EQ(frame->size(), 1);
	ASSERT_EQ(label->size(), 1);
	EXPECT_EQ(label->modality(), Data::Label);
	EXPECT_TRUE(frame->matrix(0).isApprox(label->matrix(0), 1e-12));
	const auto sweep = std::dynamic_pointer_cast<const UltrasoundSweep>(DataLogger::get().image("RefSweep"));
	ASSERT_NE(sweep, nullptr);
	const Eigen::Matrix4d raw = sweep->tracking()->rawMatrix(0);
	// The expected turn is about the z axis by the drawn angle; 90 degrees would take the x axis
	// onto y. Only the rotation block is compared, so the frame's position plays no part.
	const Eigen::Matrix3d turn = Math::rotationMatrix(Eigen::Vector3d::UnitZ(), Math::degToRad(angle)).topLeftCorner<3, 3>();
	EXPECT_TRUE((raw.topLeftCorner<3, 3>().isApprox(turn, 1e-9)));

	// The wrapper moves with its wrapped operation.
	RandomFrameFromVolumeOperation moved(std::move(operation));
	EXPECT_EQ(moved.operation().outputSize.value(), Eigen::Vector2i(48, 40));
	// Only the range and the probability count as the wrapper's own parameters, while the
	// configuration also writes the two keys of the wrapped operation.
	EXPECT_EQ(moved.parameters().size(), 2u);
	EXPECT_EQ(moved.configuration().paramKeys(), (std::vector<std::string>{"output_size", "rotation_axis", "probability", "angles_range"}));
	// The first process call replaced both elements by single frames, so the volumes are put back
	// to give the moved operation something to cut.
	item.set("image", std::make_shared<ML::DataElement>(volume));
	item.set("label", std::make_shared<ML::DataElement>(labels, true));
	moved.process(item);
	EXPECT_EQ(item.get("image")->images()->size(), 1);
}
