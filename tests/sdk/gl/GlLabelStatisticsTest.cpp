// Label statistics on the GPU against the CPU form, and the CPU form
// against figures worked by hand.
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlLabelStatistics.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <functional>
#include <random>

using namespace Talvoren;
using namespace Talvoren::Test;

namespace {

// Builds a set with one volume, calling value once per voxel with x running fastest and z slowest.
// For callers that draw random numbers this order decides which voxel gets which number.
template <typename T>
std::unique_ptr<SharedImageSet> volume(const Eigen::Vector3i& dims, const std::function<T(int, int, int)>& value)
{
	auto image = std::make_shared<TypedImage<T>>(ImageDescriptor(Utils::pixelTypeId<T>(), dims));
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
				image->pointer()[image->index(x, y, z)] = value(x, y, z);
	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	return set;
}

}    // namespace

class GlLabelStatisticsTest : public GlTest
{};

TEST_F(GlLabelStatisticsTest, GpuAndCpuAgreeOnEveryLabelOfCtLikeAndFloatVolumes)
{
	const Eigen::Vector3i dims(64, 64, 64);
	// One generator with a fixed seed feeds all the random volumes, so adding or reordering them
	// changes the contents of those that follow.
	std::mt19937 random(71);
	std::uniform_int_distribution<int> hounsfield(-1000, 3000);
	// Both ends are included, which gives the seven labels expected of the first map below.
	std::uniform_int_distribution<int> label(0, 6);
	std::uniform_real_distribution<float> real(-5.0f, 500.0f);
	auto ct = volume<int16_t>(dims, [&](int, int, int) { return static_cast<int16_t>(hounsfield(random)); });
	auto floats = volume<float>(dims, [&](int, int, int) { return real(random); });
	// One map of scattered labels, one of a body (1) in air (0) with a label
	// value (200) present in a single voxel.
	auto scattered = volume<uint8_t>(dims, [&](int, int, int) { return static_cast<uint8_t>(label(random)); });
	// The odd voxel is tested first and lies at y = 6, in what would otherwise be air, so the map
	// has exactly the labels 0, 1 and 200.
	auto body = volume<uint8_t>(dims, [&](int x, int y, int z) { return static_cast<uint8_t>(x == 5 && y == 6 && z == 7 ? 200 : y > 20 ? 1 : 0); });

	// Large volumes go up in slabs of slices; small slabs make this one take
	// that path too: one slice at a time, and three with a last slab of one.
	struct Slabs
	{
		const char* name;
		size_t voxels;
	};
	// A slice has 4096 voxels. A limit of 1 is less than a slice, yet a slab still takes one. The
	// last limit, 12293, holds three slices with 5 voxels to spare, and 64 slices make 21 such
	// slabs and one of a single slice. Zero selects the plain call.
	const Slabs slabs[] = {{"whole volume", 0}, {"one slice a slab", 1}, {"three slices a slab", 3 * 64 * 64 + 5}};
	for (const Slabs& slab : slabs)
	for (const SharedImageSet* intensities : {ct.get(), floats.get()})
	{
		SCOPED_TRACE(slab.name);
		// Results come back in the order in which the maps are passed: 0 is scattered, 1 is body.
		const auto cpu = computeLabelStatistics(intensities, {scattered.get(), body.get()});
		const auto gpu = slab.voxels == 0 ? computeLabelStatisticsGPU(intensities, {scattered.get(), body.get()})
		                                  : LabelStatisticsDetail::computeLabelStatisticsGPUInSlabs(intensities, {scattered.get(), body.get()}, slab.voxels);
		ASSERT_EQ(cpu.size(), 2u);
		ASSERT_EQ(gpu.size(), 2u);
		EXPECT_EQ(cpu[0].size(), 7u);
		EXPECT_EQ(cpu[1].size(), 3u);
		for (size_t map = 0; map < 2; ++map)
		{
			// Equal sizes, together with each CPU label being found on the GPU below, mean that
			// both forms report the same set of labels.
			ASSERT_EQ(gpu[map].size(), cpu[map].size());
			for (const auto& [value, c] : cpu[map])
			{
				SCOPED_TRACE(testing::Message() << "map " << map << ", label " << value);
				ASSERT_EQ(gpu[map].count(value), 1u);
				const Statistics& g = gpu[map].at(value);
				// Count, minimum and maximum must match exactly, as they involve no rounding sums.
				// Mean and deviation depend on the order of additions, so they get a tolerance.
				EXPECT_EQ(g.count, c.count);
				EXPECT_EQ(g.min, c.min);
				EXPECT_EQ(g.max, c.max);
				EXPECT_NEAR(g.mean, c.mean, 1e-6);
				// The tolerance grows with the deviation but never drops below 1e-6, so a label
				// with a single voxel, whose deviation is 0, can still be compared.
				EXPECT_NEAR(g.sd, c.sd, 1e-6 * std::max(1.0, c.sd));
			}
		}
		EXPECT_EQ(cpu[1].at(200).count, 1u);
		// Air, body and the single voxel together must account for the whole volume, so no voxel
		// is lost or counted twice where slabs meet.
		EXPECT_EQ(cpu[1].at(1).count + cpu[1].at(0).count + 1, 64u * 64u * 64u);
	}
	EXPECT_EQ(GL::Debug::takeErrors(), "");
}

TEST_F(GlLabelStatisticsTest, FiguresWorkedByHandAndInputsThatDoNotFit)
{
	// Values 0 … 9 along x; label 1 on x < 4, label 2 on the rest; two slices.
	auto values = volume<uint16_t>({10, 3, 2}, [](int x, int, int) { return static_cast<uint16_t>(x); });
	auto labels = volume<uint8_t>({10, 3, 2}, [](int x, int, int) { return static_cast<uint8_t>(x < 4 ? 1 : 2); });
	// Both forms face the same hand-worked figures, so an error they share would show here
	// although the test above could not see it.
	for (const auto& result : {computeLabelStatistics(values.get(), {labels.get()}), computeLabelStatisticsGPU(values.get(), {labels.get()})})
	{
		ASSERT_EQ(result.size(), 1u);
		const Statistics& one = result[0].at(1);
		// Four columns, three rows and two slices make 24 voxels; label 2 has six columns and so
		// 36.
		EXPECT_EQ(one.count, 24u);
		EXPECT_EQ(one.min, 0.0);
		EXPECT_EQ(one.max, 3.0);
		EXPECT_DOUBLE_EQ(one.mean, 1.5);
		// The deviation divides by the count, not by the count less one: the squared distances of
		// 0, 1, 2 and 3 from 1.5 average 1.25.
		EXPECT_NEAR(one.sd, std::sqrt(1.25), 1e-12);
		const Statistics& two = result[0].at(2);
		EXPECT_EQ(two.count, 36u);
		EXPECT_DOUBLE_EQ(two.mean, 6.5);
		// A label that does not occur gets no entry at all, rather than one with a count of zero.
		EXPECT_EQ(result[0].count(0), 0u);
	}

	auto otherSize = volume<uint8_t>({10, 3, 3}, [](int, int, int) { return uint8_t(1); });
	auto notBytes = volume<uint16_t>({10, 3, 2}, [](int, int, int) { return uint16_t(1); });
	struct Case
	{
		const char* name;
		const SharedImageSet* intensities;
		std::vector<const SharedImageSet*> maps;
	};
	// The second case puts a fitting map before the bad one: a single map that does not fit leaves
	// the whole result empty, not just its own part.
	for (const Case& c : {Case{"no intensities", nullptr, {labels.get()}}, Case{"map of other dimensions", values.get(), {labels.get(), otherSize.get()}},
	                      Case{"map of 16-bit values", values.get(), {notBytes.get()}}, Case{"missing map", values.get(), {nullptr}}})
	{
		SCOPED_TRACE(c.name);
		// Unsuitable input is answered with an empty result in both forms, so callers have to
		// check for it before indexing.
		EXPECT_TRUE(computeLabelStatistics(c.intensities, c.maps).empty());
		EXPECT_TRUE(computeLabelStatisticsGPU(c.intensities, c.maps).empty());
	}
}
