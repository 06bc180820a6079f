/*
 * Pins down how display settings come about, which values they accept and how they survive a file.
 * Options hang on a data set as a component made at the first get, when window and level are
 * derived from the pixels or, for label maps, from the largest class. Later changes come through
 * setters or a Properties block, where an unusable entry is passed over and the rest still
 * applies. Further tests cover the conversion to the normalized values the GPU reads and the
 * interpolation of transfer functions.
 */
#include "sdk/core/Log.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/display/GlUtils.h"
#include "sdk/display/TransferFunction.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <limits>

using namespace Talvoren;
using DisplayOptionsOptions2d = LazyInstantiatedDataComponent<DisplayOptions2d, Data>;
using Options3d = LazyInstantiatedDataComponent<DisplayOptions3d, Data>;

namespace {

// Stored values run from 20 at the first voxel to 20 + 3 + 20 + 100 = 143 at the last. Shift and
// scale leave them untouched and change only what they mean as original values.
std::unique_ptr<SharedImageSet> ramp(int pixelType, double shift = 0.0, double scale = 1.0)
{
	ImageDescriptor descriptor(pixelType, Eigen::Vector3i(4, 3, 2));
	descriptor.setShiftScale(shift, scale);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	for (int z = 0; z < 2; ++z)
		for (int y = 0; y < 3; ++y)
			for (int x = 0; x < 4; ++x)
				image->setValueFromDouble(20 + x + 10 * y + 100 * z, x, y, z);
	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	return set;
}

}    // namespace

TEST(DisplayOptions, FirstWindowSpansTheDataAndEightBitDataKeepsItsValues)
{
	struct Case
	{
		int pixelType;
		double shift, scale;
		double window, level;
	};
	// Window is maximum minus minimum, 143 - 20 = 123, and level their middle, 163 / 2 = 81.5.
	// With shift 10 and scale 2 the ends become 20 / 2 - 10 = 0 and 143 / 2 - 10 = 61.5. Unsigned
	// bytes take their full range of 0 to 255 whatever they hold.
	const Case cases[] = {
	    // stored values 20 … 143
	    {GL_UNSIGNED_SHORT, 0, 1, 123, 81.5},
	    {GL_FLOAT, 0, 1, 123, 81.5},
	    {GL_UNSIGNED_SHORT, 10, 2, 61.5, 30.75},    // original = stored / scale - shift: 0 … 61.5
	    {GL_UNSIGNED_BYTE, 0, 1, 255, 127.5},
	};
	for (const Case& c : cases)
	{
		auto set = ramp(c.pixelType, c.shift, c.scale);
		// Has to come before get, which creates the component; find only looks.
		EXPECT_EQ(DisplayOptionsOptions2d::find(*set), nullptr);
		DisplayOptions2d& options = DisplayOptionsOptions2d::get(*set);
		EXPECT_EQ(&options, &DisplayOptionsOptions2d::get(*set)) << "made once";
		EXPECT_NEAR(options.window(), c.window, 1e-9) << c.pixelType;
		EXPECT_NEAR(options.level(), c.level, 1e-9) << c.pixelType;
		EXPECT_NEAR(Options3d::get(*set).window(), c.window, 1e-9);
	}
}

// Label maps are shown from class 0 to their largest class, so that a map of
// classes 0, 1 and 2 in 8-bit pixels shows black, grey and white rather than
// three shades of black; one of class 0 only keeps the window 0 … 1.
TEST(DisplayOptions, LabelMapsShowTheirClasses)
{
	struct Case
	{
		int pixelType;
		int largestClass;
		double window, level;
	};
	// The window equals the largest class but is at least 1, and the level is half of it: 12 gives
	// 12 and 6, while 0 gives 1 and 0.5.
	const Case cases[] = {
	    {GL_UNSIGNED_BYTE, 2, 2, 1},
	    {GL_UNSIGNED_BYTE, 1, 1, 0.5},
	    {GL_UNSIGNED_BYTE, 0, 1, 0.5},
	    {GL_UNSIGNED_SHORT, 12, 12, 6},
	};
	for (const Case& c : cases)
	{
		ImageDescriptor descriptor(c.pixelType, Eigen::Vector3i(5, 4, 1));
		std::shared_ptr<MemImage> image = MemImage::create(descriptor);
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 5; ++x)
				image->setValueFromDouble(y == 2 && x > 0 ? c.largestClass : 0, x, y, 0);
		SharedImageSet set;
		set.add(image);
		// Set before the first get, because that call derives the window and has to know that
		// these are labels.
		set.setModality(Data::Label);
		const DisplayOptions2d& options = DisplayOptionsOptions2d::get(set);
		EXPECT_NEAR(options.window(), c.window, 1e-9) << c.pixelType << " " << c.largestClass;
		EXPECT_NEAR(options.level(), c.level, 1e-9) << c.pixelType << " " << c.largestClass;
	}
}

TEST(DisplayOptions, WindowAndLevelMapOntoWhatTheGpuReads)
{
	ImageDescriptor bytes(GL_UNSIGNED_BYTE, 1, 1);
	EXPECT_TRUE(GlUtils::windowLevelOriginalToNormalized(bytes, 255, 127.5).isApprox(Eigen::Vector2d(1.0, 0.5)));
	ImageDescriptor shorts(GL_UNSIGNED_SHORT, 1, 1);
	shorts.setShiftScale(100, 2);    // stored = (original + 100) * 2
	// A window is a difference, so only the scale applies: 50 * 2 = 100. A level is a position and
	// takes the shift too: (0 + 100) * 2 = 200. Both are then divided by the largest 16-bit value,
	// 65535.
	const Eigen::Vector2d n = GlUtils::windowLevelOriginalToNormalized(shorts, 50, 0);
	EXPECT_NEAR(n[0], 100.0 / 65535.0, 1e-12);
	EXPECT_NEAR(n[1], 200.0 / 65535.0, 1e-12);
	EXPECT_TRUE(GlUtils::windowLevelNormalizedToOriginal(shorts, n[0], n[1]).isApprox(Eigen::Vector2d(50, 0)));
	ImageDescriptor floats(GL_FLOAT, 1, 1);
	// Float images reach the GPU unnormalized, so window and level pass through unchanged.
	EXPECT_TRUE(GlUtils::windowLevelOriginalToNormalized(floats, 7, 3).isApprox(Eigen::Vector2d(7, 3)));
}

TEST(DisplayOptions, SettingsThatCannotBeShownAreRefused)
{
	DisplayOptions2d options;
	options.setWindow(-5);
	EXPECT_EQ(options.window(), 1.0);
	EXPECT_FALSE(options.setLookup("rainbow"));
	EXPECT_EQ(options.lookup(), "");
	// Mixes two unusable settings with a good one, to show that a refused entry does not stop the
	// rest of the block.
	Properties bad;
	bad.setParam("window", 0.0);
	bad.setParam("lookup", std::string("rainbow"));
	bad.setParam("level", 7.0);
	options.configure(&bad);
	EXPECT_EQ(options.window(), 1.0);
	EXPECT_EQ(options.lookup(), "");
	EXPECT_EQ(options.level(), 7.0) << "the usable settings of the block still apply";
	// A gamma the shader would pass over is refused with a warning, as a window of 0 is.
	for (double gamma : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
	{
		// A fresh sink in each pass makes the count of exactly one cover this gamma alone. The
		// valid 2.0 goes in first, so a refused value is recognised by 2.0 still standing. NaN
		// needs its own case because every ordered comparison with it is false.
		Log::CaptureSink warnings(Log::Warning);
		Properties dark;
		dark.setParam("gamma", 2.0);
		options.configure(&dark);
		dark.setParam("gamma", gamma);
		options.configure(&dark);
		EXPECT_EQ(options.gamma(), 2.0) << gamma;
		EXPECT_EQ(warnings.entries(Log::Warning).size(), 1u) << gamma;
	}
	Properties hot;
	hot.setParam("lookup", std::string("hot"));
	options.configure(&hot);
	EXPECT_EQ(options.transferFunction(), TransferFunction("hot"));

	// 3D options take a preset by name in place of the points.
	DisplayOptions3d three;
	Properties bone;
	bone.setParam("transferFunction", std::string("bone"));
	three.configure(&bone);
	EXPECT_EQ(three.transferFunction(), TransferFunction("bone"));
	// Index 3 is the opacity.
	EXPECT_EQ(three.transferFunction().map(0.55)[3], 0.0) << "soft tissue stays transparent in 3D";
	EXPECT_GT(three.transferFunction().map(0.9)[3], 0.7);
	Log::CaptureSink log(Log::Warning);
	Properties rainbow;
	rainbow.setParam("transferFunction", std::string("rainbow"));
	three.configure(&rainbow);
	EXPECT_EQ(three.transferFunction(), TransferFunction("bone")) << "an unknown preset changes nothing";
	EXPECT_TRUE(log.contains(Log::Warning, "no transfer function preset \"rainbow\""));
}

TEST(TransferFunction, PresetsInterpolateAndPointsAreKeptInRange)
{
	const TransferFunction hot("hot");
	EXPECT_TRUE(hot.map(0.0).head<3>().isZero());
	EXPECT_TRUE(hot.map(0.5).head<3>().isApprox(Eigen::Vector3d(1, 0.5, 0)));
	EXPECT_TRUE(hot.map(2.0).head<3>().isApprox(Eigen::Vector3d(1, 1, 1)));
	EXPECT_TRUE(TransferFunction("grey").map(0.25).isApprox(Eigen::Vector4d::Constant(0.25)));
	// The constructor throws on an unknown name, whereas setLookup returns false and configure
	// logs a warning.
	EXPECT_THROW(TransferFunction("rainbow"), std::invalid_argument);
	for (const std::string& name : TransferFunction::presets())
		EXPECT_TRUE(TransferFunction::isPreset(name));

	TransferFunction custom;
	// Given out of order and out of range on purpose. After sorting and clamping, 0.5 lies midway
	// between black at 0.2 and red at 0.8, so red comes out as 0.5.
	custom.setPoints({{0.8, {2, 0, 0, 1}}, {0.2, {0, 0, -1, 1}}});
	const auto points = custom.points();
	ASSERT_EQ(points.size(), 2u);
	EXPECT_EQ(points[0].position, 0.2) << "sorted";
	EXPECT_EQ(points[1].rgba[0], 1.0) << "clamped";
	EXPECT_TRUE(custom.map(0.5).isApprox(Eigen::Vector4d(0.5, 0, 0, 1)));
	// Points read from a file pass the same checks.
	Properties p;
	// Five numbers per point: position, then red, green, blue and opacity. The second point sorts
	// to the front, and its opacity of 5 is clamped to 1.
	p.setParam("points", std::vector<double>{0.9, 1, 1, 1, 1, 0.1, 0, 0, 0, 5});
	custom.configure(&p);
	EXPECT_EQ(custom.points().front().position, 0.1);
	EXPECT_EQ(custom.points().front().rgba[3], 1.0);
}

TEST(DisplayOptions, RoundTripThroughTheNativeDataFile)
{
	Talvoren::Test::TemporaryDirectory folder;
	auto set = ramp(GL_UNSIGNED_SHORT);
	DisplayOptions2d& two = DisplayOptionsOptions2d::get(*set);
	// Differs from the 123 and 81.5 derived for this ramp, so a loader that dropped the options
	// and derived them anew would fail the comparison.
	two.setWindowLevel(40, 60);
	two.setInvert(true);
	two.setGamma(1.5);
	two.setInterpolation(DisplayOptions2d::Nearest);
	ASSERT_TRUE(two.setLookup("bone"));
	DisplayOptions3d& three = Options3d::get(*set);
	three.setAlpha(0.25);
	three.transferFunction().setPoints({{0.0, {0, 0, 1, 0}}, {0.6, {1, 0.5, 0, 0.75}}, {1.0, {1, 1, 1, 1}}});
	const std::string path = (folder / "options.tvf").string();
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{static_cast<Data*>(set.get())}, path, &error)) << error;
	auto loaded = DataIO::load(path, &error);
	ASSERT_TRUE(loaded) << error;
	auto* back = dynamic_cast<SharedImageSet*>((*loaded)[0]);
	ASSERT_NE(back, nullptr);
	// Uses find rather than get, since get would quietly create fresh options and hide that none
	// were loaded.
	const auto* two2 = DisplayOptionsOptions2d::find(*back);
	const auto* three2 = Options3d::find(*back);
	ASSERT_NE(two2, nullptr);
	ASSERT_NE(three2, nullptr);
	EXPECT_EQ(*two2, two);
	EXPECT_EQ(*three2, three);
	EXPECT_EQ(three2->transferFunction().points().size(), 3u);
}
