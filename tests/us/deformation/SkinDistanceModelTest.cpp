/*
 * Tests the signed distance to a label region and the model that turns a small label map into a
 * float volume of such distances. Maps are built from a function of the voxel indices, passed
 * through compute(), and the output is compared voxel by voxel with a formula applied to distances
 * taken directly from DistanceTransform. Further cases cover rejected input, what a failed run
 * does to an earlier output, and the check that decides whether a model can be created for given
 * data.
 */
#include "us/deformation/SkinDistanceModel.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// A 12 × 10 × 8 label map at 0.5 mm whose value at each voxel `label` gives.
template <typename T = unsigned char>
std::unique_ptr<SharedImageSet> labelMap(const std::function<int(int, int, int)>& label, int pixelType = 5121)
{
	// The pixel type has to describe T, which the compiler cannot check: callers pass 5123 with
	// unsigned short and 5126 with float.
	ImageDescriptor desc(pixelType, 12, 10, 8, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 0.5), true);
	auto image = std::make_shared<TypedImage<T>>(desc);
	for (int z = 0; z < 8; ++z)
		for (int y = 0; y < 10; ++y)
			for (int x = 0; x < 12; ++x)
				image->pointer()[(size_t(z) * 10 + y) * 12 + x] = static_cast<T>(label(x, y, z));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(image));
	set->setModality(Data::Label);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The offset makes the pose differ from the identity, so a model that failed to copy the
	// matrix to its output would be noticed.
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(3, -4, 5);
	set->setMatrix(pose);
	return set;
}

// The cast throws std::bad_cast if the output is not a float image, and the reference is valid
// only while the set lives.
const TypedImage<float>& floats(const SharedImageSet& set) { return dynamic_cast<const TypedImage<float>&>(*set.mem(0)); }

// The flag must be set before compute(). A wrong status fails the test without stopping it, and
// callers assert on the returned pointer, which is null when the model left no output. The caller
// owns the result, which outlives the model.
std::unique_ptr<SharedImageSet> run(SharedImageSet& map, bool metric, int expectedStatus)
{
	SkinDistanceModel model(&map);
	model.keepMetricValues = metric;
	model.compute();
	EXPECT_EQ(model.status(), expectedStatus);
	auto out = model.takeOutput();
	return out.size() ? out.extractFirstImage() : nullptr;
}

}    // namespace

TEST(SignedChamferDistance, NegativeInsideTheRegionPositiveOutsideAndNothingForAConstantImage)
{
	auto map = labelMap([](int x, int, int) { return x < 4 ? 0 : 1; });
	const auto& image = dynamic_cast<const TypedImage<unsigned char>&>(*map->mem(0));
	// The arguments after the image choose millimetres or pixels, the label of the region and a
	// factor on the result.
	const auto d = DistanceTransform::computeChamferSigned(image, true, 0, 1.0);
	ASSERT_TRUE(d);
	// Spacing 0.5 mm: the region's last column is one step inside, the next one step outside.
	EXPECT_FLOAT_EQ(d->pointer()[3], -0.5f);
	EXPECT_FLOAT_EQ(d->pointer()[0], -2.0f) << "the image border is no boundary";
	EXPECT_FLOAT_EQ(d->pointer()[4], 0.5f);
	// Column 11 lies eight steps from the region's last column, 3, so 8 × 0.5 mm = 4. In pixels
	// with a factor of 2 the same voxel gives 8 × 2 = 16.
	EXPECT_FLOAT_EQ(d->pointer()[11], 4.0f);
	const auto pixels = DistanceTransform::computeChamferSigned(image, false, 0, 2.0);
	EXPECT_FLOAT_EQ(pixels->pointer()[11], 16.0f);
	// Without a boundary there is no distance: the result is null for an absent label and also for
	// a label that fills the image.
	EXPECT_FALSE(DistanceTransform::computeChamferSigned(image, true, 7, 1.0));
	auto constant = labelMap([](int, int, int) { return 3; });
	EXPECT_FALSE(DistanceTransform::computeChamferSigned(dynamic_cast<const TypedImage<unsigned char>&>(*constant->mem(0)), true, 3, 1.0));
}

TEST(SkinDistanceModel, TwoLabelsGiveNormalisedOrMetricDistancesThreeTheRatio)
{
	// The integer division x / 4 makes the boundary a staircase, with label 0 reaching down to y =
	// 3, 2 and 1 in three blocks of columns, so the distances vary along more than one axis.
	auto two = labelMap([](int x, int y, int) { return y + x / 4 < 4 ? 0 : 1; });
	const auto& twoImage = dynamic_cast<const TypedImage<unsigned char>&>(*two->mem(0));
	const auto d = DistanceTransform::computeChamferSigned(twoImage, true, 0, 1.0);
	// Starts at 0 and keeps the most negative distance, which is the depth of the innermost voxel
	// of label 0. The assertion after the loop also guards the division further down.
	float m = 0;
	for (size_t i = 0; i < 960; ++i)
		m = std::min(m, d->pointer()[i]);
	ASSERT_LT(m, 0.f);

	const auto normalised = run(*two, false, Algorithm::Success);
	ASSERT_TRUE(normalised);
	EXPECT_FALSE(normalised->properties().hasParam("metricValues"));
	EXPECT_TRUE(normalised->matrix().isApprox(two->matrix()));
	const auto metric = run(*two, true, Algorithm::Success);
	ASSERT_TRUE(metric);
	bool flag = false;
	EXPECT_TRUE(metric->properties().param("metricValues", flag) && flag);
	for (size_t i = 0; i < 960; ++i)
	{
		// The boundary maps to 1 and the scale is three quarters of the greatest depth. For m = -2
		// the divisor is 1.5, so a voxel 1.5 mm outside gives 2 and the deepest one gives -2 / 1.5
		// + 1 = -1/3.
		EXPECT_FLOAT_EQ(floats(*normalised).pointer()[i], d->pointer()[i] / (m * -0.75f) + 1.0f) << i;
		EXPECT_FLOAT_EQ(floats(*metric).pointer()[i], d->pointer()[i]) << i;
	}

	// Three labels: the two lowest only, and no metric flag even when asked for.
	auto three = labelMap([](int x, int, int) { return x < 3 ? 0 : x < 6 ? 1 : x < 9 ? 2 : 5; });
	// The map holds the values 0, 1, 2 and 5, but the expected result uses only the distances to 0
	// and 1.
	const auto& threeImage = dynamic_cast<const TypedImage<unsigned char>&>(*three->mem(0));
	const auto da = DistanceTransform::computeChamferSigned(threeImage, true, 0, 1.0);
	const auto db = DistanceTransform::computeChamferSigned(threeImage, true, 1, 1.0);
	const auto ratio = run(*three, true, Algorithm::Success);
	ASSERT_TRUE(ratio);
	EXPECT_FALSE(ratio->properties().hasParam("metricValues"));
	for (size_t i = 0; i < 960; ++i)
	{
		const float a = da->pointer()[i], b = db->pointer()[i];
		// Both quotients are algebraically b / (b - a), and equal distances give 1 instead of a
		// division by zero. At x = 5, a = 1.5 and b = -0.5, so the result is -0.5 / -2 = 0.25. At
		// x = 6, a = 2 and b = 0.5 give 2 / -1.5 + 1 = -1/3.
		const float expected = a == b ? 1.0f : (b > 0 && a > 0) ? a / (b - a) + 1.0f : b / (b - a);
		EXPECT_FLOAT_EQ(floats(*ratio).pointer()[i], expected) << i;
		EXPECT_TRUE(std::isfinite(floats(*ratio).pointer()[i]));
	}
}

TEST(SkinDistanceModel, ConstantAndUnsuitableMapsLeaveNoOutputAndAFailedRunKeepsTheLastOne)
{
	struct Case
	{
		const char* name;
		std::unique_ptr<SharedImageSet> map;
		int status;
		bool constantMessage;
		bool output;
	};
	// Each case owns its map through a unique_ptr, so the cases are moved in one by one; an
	// initializer list would have to copy them.
	std::vector<Case> cases;
	cases.push_back({"constant", labelMap([](int, int, int) { return 2; }), Algorithm::InvalidInput, true, false});
	// The second label only at odd voxel indices is a label all the same.
	cases.push_back({"second label at odd indices", labelMap([](int x, int y, int z) { return x == 5 && y == 2 && z == 1 ? 1 : 0; }),
	                 Algorithm::Success, false, true});
	// An unsuitable pixel type is reported through the status alone, whereas a constant map also
	// logs an error.
	cases.push_back({"16-bit", labelMap<unsigned short>([](int x, int, int) { return x < 4; }, 5123), Algorithm::InvalidInput, false, false});
	cases.push_back({"float", labelMap<float>([](int x, int, int) { return x < 4; }, 5126), Algorithm::InvalidInput, false, false});
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Log::CaptureSink log;
		const auto out = run(*c.map, false, c.status);
		EXPECT_EQ(out != nullptr, c.output);
		EXPECT_EQ(log.contains(Log::Error, "Label map is constant"), c.constantMessage);
		if (!c.constantMessage)
		{
			EXPECT_EQ(log.count(Log::Error), 0u);
		}
		if (out)
		{
			for (size_t i = 0; i < 960; ++i)
				ASSERT_TRUE(std::isfinite(floats(*out).pointer()[i])) << i;
		}
	}

	// A second run replaces the output; a failed one keeps it.
	auto map = labelMap([](int x, int, int) { return x < 4 ? 0 : 1; });
	SkinDistanceModel model(map.get());
	model.compute();
	model.compute();
	ASSERT_EQ(model.status(), Algorithm::Success);
	// Clearing the pixels in place makes the map constant. The model keeps a pointer to the map
	// and reads it afresh on each run, so the third run fails.
	std::memset(map->mem(0)->data(), 0, map->mem(0)->byteSize());
	model.compute();
	EXPECT_EQ(model.status(), Algorithm::InvalidInput);
	EXPECT_EQ(model.takeOutput().size(), 1);
	// The first call handed the single output over to the caller, so nothing is left for a second
	// one.
	EXPECT_EQ(model.takeOutput().size(), 0);
}

TEST(SkinDistanceModel, CompatibleWithOneByteLabelVolumeOnly)
{
	auto good = labelMap([](int x, int, int) { return x < 4; });
	auto other = labelMap([](int x, int, int) { return x < 4; });
	auto ultrasound = labelMap([](int x, int, int) { return x < 4; });
	// Same pixels as the accepted map, so the modality alone causes the refusal.
	ultrasound->setModality(Data::Ultrasound);
	auto shorts = labelMap<unsigned short>([](int x, int, int) { return x < 4; }, 5123);
	ImageDescriptor rgb(5121, 4, 4, 4, 3);
	auto colour = std::make_unique<SharedImageSet>();
	colour->add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<unsigned char>>(rgb)));
	colour->setModality(Data::Label);

	struct Case
	{
		const char* name;
		DataList data;
		bool compatible;
	};
	const Case cases[] = {
	    {"one byte label volume", DataList{good.get()}, true},
	    {"two items", DataList{good.get(), other.get()}, false},
	    {"other modality", DataList{ultrasound.get()}, false},
	    {"16-bit", DataList{shorts.get()}, false},
	    {"three channels", DataList{colour.get()}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(SkinDistanceModel::createCompatible(c.data), c.compatible);
		Algorithm* created = nullptr;
		// With a second argument the call also creates the model, which the caller must delete. On
		// refusal the pointer stays null, and deleting null does nothing.
		EXPECT_EQ(SkinDistanceModel::createCompatible(c.data, &created), c.compatible);
		EXPECT_EQ(created != nullptr, c.compatible);
		delete created;
	}
	SkinDistanceModel model(good.get());
	EXPECT_EQ(model.includeFile(), "TalvorenUS/SkinDistanceModel.glh");
	EXPECT_EQ(model.defineName(), "SKIN_DIST");
}
