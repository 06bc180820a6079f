// Compounding the sweep for the registration: the transducer-side crop of
// linear sweeps, the spacing rule, and the sweep left as it was found.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/CroppingMask.h"
#include "sdk/lib/Mask.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/FrameGeometryConvex.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Registration = UltrasoundRegistrationAlgorithm;

namespace {

// The CT is the fixed partner of the registrations; the tests vary the sweep and check what
// compoundSweep() does to its masks and spacing. In all tests but the last, a compoundingOverride
// takes the place of the real compounding, so masks can be inspected while it runs and again after
// it returns.
class UltrasoundRegistrationCompoundingTest : public RegistrationGlTest
{
protected:
	std::unique_ptr<SharedImageSet> ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
};

// What the compounding saw of the frames' masks.
struct CompoundingSeen
{
	int framesWithMask = 0;
	// Stays true when no frame has a mask, so it only means something together with
	// framesWithMask.
	bool shared = true;
	// -1 stands for "no CroppingMask on frame 0"; 0 would be a real border that cuts nothing.
	Eigen::Vector3i low = Eigen::Vector3i::Constant(-1), high = Eigen::Vector3i::Constant(-1);
	int keptRows = -1;
	double spacing = 0.0;
};

// The callback writes through a reference, so seen must outlive the compoundSweep() call.
// framesWithMask is added to and not reset, so use a fresh CompoundingSeen for each run.
std::function<std::unique_ptr<SharedImageSet>(UltrasoundSweep&, double)> compoundingRecorder(CompoundingSeen& seen)
{
	return [&seen](UltrasoundSweep& s, double spacing) {
		seen.spacing = spacing;
		for (int i = 0; i < s.size(); ++i)
			if (s.mask(i))
			{
				++seen.framesWithMask;
				seen.shared = seen.shared && s.mask(i) == s.mask(0);
			}
		// The cast gives null for a missing mask as well as for another mask type; low and high
		// then keep their -1.
		if (auto crop = std::dynamic_pointer_cast<CroppingMask>(s.mask(0)))
		{
			seen.low = crop->lowBorder();
			seen.high = crop->highBorder();
			std::unique_ptr<TypedImage<uint8_t>> kept = crop->createExplicitMask(*s.get(0));
			seen.keptRows = 0;
			// One column is enough to count rows, because the expected crop has no border in x.
			for (int y = 0; y < kept->height(); ++y)
				seen.keptRows += kept->at(3, y) != 0 ? 1 : 0;
		}
		// A small dummy volume makes the compounding count as successful.
		return makeVolume({4, 4, 4}, Eigen::Vector3d::Ones(), Data::Ultrasound);
	};
}

}    // namespace

TEST_F(UltrasoundRegistrationCompoundingTest, LinearSweepsLoseTwoAndAHalfMillimetresOnTheTransducerSide)
{
	struct Case
	{
		double rowSpacing;
		int rows;
		bool topDown;
	};
	// 2.5 mm / 0.1 mm gives 25 rows. 2.5 / 0.3 is 8.33 and gives 8 rows, or 2.4 mm, so the partial
	// row is kept in the image.
	const Case cases[] = {{0.1, 25, true}, {0.1, 25, false}, {0.3, 8, true}, {0.3, 8, false}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.rowSpacing) + (c.topDown ? " top-down" : " bottom-up"));
		auto sweep = makeSweep(5, c.rowSpacing, 64, 40);
		// The property decides the side: top-down images lose rows at the low y border, the others
		// at the high one.
		sweep->properties().setParam("topDown", c.topDown);
		Registration r(*sweep, *ct, nullptr);
		CompoundingSeen seen;
		r.compoundingOverride = compoundingRecorder(seen);
		Log::CaptureSink log;
		std::unique_ptr<SharedImageSet> volume = r.compoundSweep();
		ASSERT_NE(volume, nullptr);
		EXPECT_EQ(volume->name(), "registration sweep");
		EXPECT_EQ(seen.framesWithMask, sweep->size());
		EXPECT_TRUE(seen.shared);
		EXPECT_EQ(seen.low, c.topDown ? Eigen::Vector3i(0, c.rows, 0) : Eigen::Vector3i::Zero());
		EXPECT_EQ(seen.high, c.topDown ? Eigen::Vector3i::Zero() : Eigen::Vector3i(0, c.rows, 0));
		// Of the 40 rows, 15 remain at 0.1 mm and 32 at 0.3 mm.
		EXPECT_EQ(seen.keptRows, 40 - c.rows);
		// One message per compounding, not one per frame. Its text says "top" for bottom-up sweeps
		// too.
		EXPECT_EQ(log.entries(Log::Info, "US.UltrasoundRegistrationAlgorithm").size(), 1u);
		EXPECT_TRUE(log.contains(Log::Info, "Cropping top of ultrasound images"));
		for (int i = 0; i < sweep->size(); ++i)
			EXPECT_EQ(sweep->mask(i), nullptr) << i;
	}
}

TEST_F(UltrasoundRegistrationCompoundingTest, ConvexMaskedAndDegenerateSweepsAreCompoundedUnchanged)
{
	struct Case
	{
		const char* what;
		std::function<void(UltrasoundSweep&)> prepare;
		bool keepsOwnMask;
	};
	auto ownMask = std::make_shared<ExplicitMask>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(UByte, 64, 64, 1, 1)));
	// Reasons to skip the crop. The single mask sits on frame 2 while frame 0 has none, so looking
	// at frame 0 alone would miss it. A row spacing of zero gives no finite number of rows for 2.5
	// mm.
	const Case cases[] = {
		{"convex", [](UltrasoundSweep& s) {
			 auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
			 convex->setShortRadius(10);
			 convex->setLongRadius(60);
			 convex->setOpeningAngle(60);
			 s.setFrameGeometry(std::move(convex));
		 },
		 false},
		{"mask on every frame", [&](UltrasoundSweep& s) { for (int i = 0; i < s.size(); ++i) s.setMask(ownMask, i); }, true},
		{"mask on one frame only", [&](UltrasoundSweep& s) { s.setMask(ownMask, 2); }, true},
		{"zero row spacing", [](UltrasoundSweep& s) { for (int i = 0; i < s.size(); ++i) s.get(i)->setSpacing(Eigen::Vector3d(0.5, 0.0, 1.0), true); }, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweep = makeSweep(5, 0.1);
		c.prepare(*sweep);
		// Holding the pointers lets the later check compare identity: the same mask objects must
		// be back, not equal copies.
		std::vector<std::shared_ptr<Mask>> before;
		for (int i = 0; i < sweep->size(); ++i)
			before.push_back(sweep->mask(i));
		Registration r(*sweep, *ct, nullptr);
		CompoundingSeen seen;
		r.compoundingOverride = compoundingRecorder(seen);
		Log::CaptureSink log;
		EXPECT_NE(r.compoundSweep(), nullptr);
		EXPECT_FALSE(log.contains(Log::Info, "Cropping top"));
		EXPECT_EQ(seen.low, Eigen::Vector3i::Constant(-1)) << "no crop applied";
		for (int i = 0; i < sweep->size(); ++i)
			EXPECT_EQ(sweep->mask(i), before[size_t(i)]) << i;
	}
}

TEST_F(UltrasoundRegistrationCompoundingTest, TheSpacingIsNeverCoarserThanTwiceThePixelSize)
{
	struct Case
	{
		double target;
		int percent;
		double pixel, expected;
	};
	// With 0.3 pixels, a target of 1.0 is capped at 2 × 0.3 = 0.6; at 70 % the result is the mean
	// (0.3 + 0.7) / 2 = 0.5; at 50 % it is the reduced target 0.5 itself. With 0.6 pixels, 1.0
	// lies below the cap of 1.2 and stays.
	const Case cases[] = {
		{1.0, 100, 0.3, 0.6}, {1.0, 70, 0.3, 0.5}, {1.0, 50, 0.3, 0.5}, {2.0, 100, 0.3, 0.6}, {1.0, 100, 0.6, 1.0}, {0.5, 100, 0.1, 0.2},
	};
	auto sweep = makeSweep(2, 0.3);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.target) + " at " + std::to_string(c.percent) + " %, pixel " + std::to_string(c.pixel));
		Registration r(*sweep, *ct, nullptr);
		r.setTargetVolumeSpacing(c.target);
		r.setRelativeSweepSpacing(c.percent);
		EXPECT_NEAR(r.compoundingSpacing(c.pixel, c.pixel), c.expected, 1e-12);
	}
	// The spacing reaches the compounding.
	Registration r(*sweep, *ct, nullptr);
	// 70 % of the default target 1.0, as in the second case above.
	r.setRelativeSweepSpacing(70);
	CompoundingSeen seen;
	r.compoundingOverride = compoundingRecorder(seen);
	r.compoundSweep();
	EXPECT_NEAR(seen.spacing, 0.5, 1e-12);
}

TEST_F(UltrasoundRegistrationCompoundingTest, AFailingCompoundingGivesNothingAndPutsTheMasksBack)
{
	auto sweep = makeSweep(5, 0.1);
	Registration r(*sweep, *ct, nullptr);
	// The crop must already be in place when the callback throws; otherwise the check for restored
	// masks below would prove nothing.
	r.compoundingOverride = [](UltrasoundSweep& s, double) -> std::unique_ptr<SharedImageSet> {
		EXPECT_NE(s.mask(0), nullptr);
		throw std::runtime_error("no GPU memory");
	};
	Log::CaptureSink log;
	// The exception must not leave compoundSweep(): the caller gets null and the exception's text
	// goes to the error log.
	EXPECT_EQ(r.compoundSweep(), nullptr);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), nullptr) << i;
	EXPECT_TRUE(log.contains(Log::Error, "no GPU memory"));
	// Data preparation then ends with false and no weights.
	EXPECT_FALSE(r.prepareData());
	EXPECT_EQ(r.usWeightVolume(), nullptr);
}

TEST_F(UltrasoundRegistrationCompoundingTest, TheGpuCompoundingHonoursTheCrop)
{
	// 20 frames of 64 × 40 pixels of 0.3 mm: 8 rows at the transducer are left out.
	auto sweep = makeSweep(20, 0.3, 64, 40);
	sweep->properties().setParam("topDown", true);
	Registration r(*sweep, *ct, nullptr);
	// Exactly twice the pixel size, where the mean is expected and not the target itself.
	r.setTargetVolumeSpacing(0.6);
	std::unique_ptr<SharedImageSet> cropped = r.compoundSweep();
	ASSERT_NE(cropped, nullptr);
	EXPECT_EQ(cropped->name(), "registration sweep");
	EXPECT_NEAR(cropped->img(0)->descriptor().spacing().x(), 0.45, 1e-9);    // (0.3 + 0.6) / 2
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), nullptr);

	// The cropped volume holds no data where the top rows would have gone:
	// compare with the same sweep behind its own (empty) mask.
	auto full = std::make_shared<CroppingMask>(Eigen::Vector3i(64, 40, 1));
	// A mask of the sweep's own switches the automatic crop off, and this one has no borders, so
	// all 40 rows are compounded.
	for (int i = 0; i < sweep->size(); ++i)
		sweep->setMask(full, i);
	std::unique_ptr<SharedImageSet> whole = r.compoundSweep();
	ASSERT_NE(whole, nullptr);
	auto nonZero = [](SharedImageSet& v) {
		const MemImage* m = v.mem(0);
		size_t n = 0;
		for (int z = 0; z < m->slices(); ++z)
			for (int y = 0; y < m->height(); ++y)
				for (int x = 0; x < m->width(); ++x)
					n += m->valueAsDouble(x, y, z) != 0.0 ? 1 : 0;
		return n;
	};
	EXPECT_LT(nonZero(*cropped), nonZero(*whole));
	// 32 of 40 rows are kept, about 80 %, so 60 % leaves a margin for voxels at the edges.
	// Multiplying before dividing keeps the integer arithmetic from losing the fraction early.
	EXPECT_GT(nonZero(*cropped), nonZero(*whole) * 6 / 10);
}
