#include "tests/sdk/gl/GlTest.h"
#include "tests/us/processing/ScanConversionTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversionOld.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"

#include <cmath>
#include <numbers>
#include <random>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

std::unique_ptr<SharedImageSet> polarSet(int frames, int width, int height, double rowSpacing, int type = UByte, unsigned seed = 3)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::Ultrasound);
	std::mt19937 random(seed);
	std::uniform_int_distribution<int> grey(0, 255);
	for (int i = 0; i < frames; ++i)
	{
		// Smooth structure plus noise, so that a misplaced sample shows.
		std::vector<int> noise(static_cast<size_t>(width * height));
		for (int& n : noise)
			n = grey(random) / 8;
		set->add(makeImage(type, width, height, {0.4, rowSpacing, 1.0}, [&](int x, int y) {
			return 100.0 + 80.0 * std::sin(0.3 * x + i) * std::cos(0.11 * y) + noise[static_cast<size_t>(y * width + x)];
		}));
	}
	return set;
}

std::unique_ptr<SharedImageSet> scanConversionOldRun(ScanConversionOld& conversion, int expectedStatus = Algorithm::Success)
{
	conversion.compute();
	EXPECT_EQ(conversion.status(), expectedStatus);
	return conversion.takeOutput().extractFirstImage();
}

class ScanConversionOldTest : public Talvoren::Test::GlTest
{
};

}    // namespace

// The GPU filter maps like the CPU loop, for a curved and for a flat face.
TEST_F(ScanConversionOldTest, CpuAndGpuAgreeWithinOneGreyLevel)
{
	for (const bool flat : {false, true})
	{
		SCOPED_TRACE(flat ? "flat" : "curved");
		auto input = polarSet(3, 64, 64, 0.5);
		std::unique_ptr<SharedImageSet> outputs[2];
		for (const bool gpu : {false, true})
		{
			ScanConversionOld conversion(input.get());
			if (flat)
			{
				// A flat face as wide as the frame, as the GPU path takes it.
				const double angle = 50.0;
				conversion.setFlatParameters(angle);
				Properties p;
				p.setParam("radius", 0.4 * 64 / (2.0 * std::sin(angle * std::numbers::pi / 360.0)));
				conversion.configure(&p);
			}
			else
				conversion.setConvexParameters(70.0, 15.0);
			conversion.setUseGPU(gpu);
			outputs[gpu] = scanConversionOldRun(conversion);
			ASSERT_NE(outputs[gpu], nullptr);
			ASSERT_EQ(outputs[gpu]->size(), 3);
		}
		int differing = 0;
		int compared = 0;
		for (int i = 0; i < 3; ++i)
		{
			const MemImage& cpu = *outputs[0]->mem(i);
			const MemImage& gpu = *outputs[1]->mem(i);
			ASSERT_EQ(cpu.dimensions(), gpu.dimensions());
			for (int y = 0; y < cpu.height(); ++y)
				for (int x = 0; x < cpu.width(); ++x)
				{
					++compared;
					differing += std::abs(cpu.valueAsDouble(x, y) - gpu.valueAsDouble(x, y)) > 1.0;
				}
		}
		// A handful of pixels right on the fan's edge may fall either way.
		EXPECT_LE(differing, compared / 1000) << differing << " of " << compared;
	}
}

// Straight below the apex, 10 + n * sy millimetres away, the output takes
// sample n of the middle line; outside the fan it is 0.
TEST_F(ScanConversionOldTest, WorkedCaseBelowTheApex)
{
	const int wi = 40;
	const int hi = 50;
	const double sy = 0.5;
	auto input = polarSet(1, wi, hi, sy);
	ScanConversionOld conversion(input.get());
	conversion.setConvexParameters(60.0, 10.0);
	conversion.setUseGPU(false);
	// An odd width puts a column of pixel centres straight below the apex.
	conversion.setOutDim({101, 0});
	auto output = scanConversionOldRun(conversion);
	ASSERT_NE(output, nullptr);
	const FrameGeometry& g = *conversion.geometry();
	const ImageDescriptor& od = g.imgDesc();
	EXPECT_EQ(od.pixelType(), UByte);
	EXPECT_EQ(od.channels(), 1);
	const Eigen::Vector2d apex = g.offset() - Eigen::Vector2d(0.0, 10.0);
	const MemImage& in = *input->mem(0);
	const MemImage& out = *output->mem(0);
	EXPECT_EQ(out.valueAsDouble(0, 0), 0.0);
	EXPECT_EQ(out.valueAsDouble(od.width() - 1, 0), 0.0);
	int checked = 0;
	for (int y = 0; y < od.height(); ++y)
	{
		// Output rows whose centre lies on the apex's column.
		const Eigen::Vector3d pixel = od.imageToPixel(Eigen::Vector3d(apex.x(), 0.0, 0.0));
		if (std::abs(pixel.x() - std::round(pixel.x())) > 1e-9)
			break;
		const Eigen::Vector3d p = od.pixelToImage(Eigen::Vector3d(std::round(pixel.x()), y, 0.0));
		const double n = (p.y() - apex.y() - 10.0) / sy;
		if (n < 1.0 || n > hi - 1)
			continue;
		// Bilinear at (wi / 2 - 0.5, n - 0.5): halfway between the two middle lines.
		const int j = static_cast<int>(std::floor(n - 0.5));
		const double f = n - 0.5 - j;
		auto line = [&](int row) { return 0.5 * (in.valueAsDouble(wi / 2 - 1, row) + in.valueAsDouble(wi / 2, row)); };
		const double expected = (1.0 - f) * line(j) + f * line(std::min(j + 1, hi - 1));
		const double actual = out.valueAsDouble(static_cast<int>(std::round(pixel.x())), y);
		EXPECT_TRUE(actual == std::floor(expected + 1e-6) || actual == std::floor(expected - 1e-6)) << "n = " << n << ": " << actual << " for " << expected;
		++checked;
	}
	EXPECT_GT(checked, 10);
}

TEST_F(ScanConversionOldTest, SettingsRefusalsAndFailingFrames)
{
	auto input = polarSet(2, 32, 40, 0.5);

	// The constructor leaves the angle at 0: nothing to do.
	ScanConversionOld idle(input.get());
	scanConversionOldRun(idle, Algorithm::InvalidInput);

	ScanConversionOld nothing(nullptr);
	scanConversionOldRun(nothing, Algorithm::IncompleteInput);

	// The geometry follows the settings of the latest configure.
	ScanConversionOld conversion(input.get());
	conversion.setConvexParameters(60.0, 10.0);
	conversion.setUseGPU(false);
	ASSERT_NE(scanConversionOldRun(conversion), nullptr);
	const int firstWidth = conversion.geometry()->imgDesc().width();
	Properties p;
	p.setParam("angle", 90.0);
	conversion.configure(&p);
	EXPECT_EQ(conversion.geometry(), nullptr);
	ASSERT_NE(scanConversionOldRun(conversion), nullptr);
	EXPECT_GT(conversion.geometry()->imgDesc().width(), firstWidth);

	// One zero side of the size is derived from the fan.
	Properties size;
	size.setParam("outDim", Eigen::Vector2i(50, 0));
	conversion.configure(&size);
	auto sized = scanConversionOldRun(conversion);
	ASSERT_NE(sized, nullptr);
	EXPECT_EQ(sized->get(0)->width(), 50);
	EXPECT_GT(sized->get(0)->height(), 1);

	// A frame that cannot be converted fails the run: leaving it out would
	// shift the later frames against their poses.
	auto mixed = polarSet(1, 32, 40, 0.5);
	mixed->add(makeImage(Short, 32, 40, {0.4, 0.5, 1.0}, [](int, int) { return 5; }));
	ScanConversionOld cpu(mixed.get());
	cpu.setConvexParameters(60.0, 10.0);
	cpu.setUseGPU(false);
	Log::CaptureSink log(Log::Error);
	EXPECT_EQ(scanConversionOldRun(cpu, Algorithm::Error), nullptr);
	EXPECT_TRUE(log.contains(Log::Error, "Only unsigned 8-bit images are supported for CPU-based scan conversion."));
}

// The early refusals (no frames, no angle) handed out the output of the run
// before, as if they had converted.
TEST_F(ScanConversionOldTest, AFailedRunHandsOutNothingOfTheRunBefore)
{
	auto input = polarSet(2, 32, 40, 0.5);
	ScanConversionOld conversion(input.get());
	conversion.setConvexParameters(60.0, 10.0);
	conversion.setUseGPU(false);
	conversion.compute();
	ASSERT_EQ(conversion.status(), Algorithm::Success);

	Properties noAngle;
	noAngle.setParam("angle", 0.0);
	conversion.configure(&noAngle);
	EXPECT_EQ(scanConversionOldRun(conversion, Algorithm::InvalidInput), nullptr);

	conversion.setConvexParameters(60.0, 10.0);
	conversion.compute();
	ASSERT_EQ(conversion.status(), Algorithm::Success);
	input->clear();
	EXPECT_EQ(scanConversionOldRun(conversion, Algorithm::IncompleteInput), nullptr);
}

// What the compatibility test makes of the set's geometry or its trapezoid angle.
TEST(ScanConversionOldCompatibility, GeometryOrTrapezoidAngle)
{
	auto input = polarSet(1, 32, 40, 0.5);
	DataList list;
	list.add(input.get());
	EXPECT_TRUE(ScanConversionOld::createCompatible(list));

	auto make = [&]() {
		Algorithm* created = nullptr;
		EXPECT_TRUE(ScanConversionOld::createCompatible(list, &created));
		return std::unique_ptr<ScanConversionOld>(dynamic_cast<ScanConversionOld*>(created));
	};
	auto plain = make();
	EXPECT_EQ(plain->angle(), 0.0);
	EXPECT_FALSE(plain->flat());

	input->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel));
	input->properties().setParam("rawTrapezoidAngle", 40.0);
	auto trapezoid = make();
	EXPECT_TRUE(trapezoid->flat());
	EXPECT_EQ(trapezoid->angle(), 40.0);

	auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
	sector->setOpeningAngle(25.0);
	sector->setShortRadius(12.0);
	sector->setLongRadius(40.0);
	input->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(sector));
	auto fromSector = make();
	EXPECT_TRUE(fromSector->flat());
	EXPECT_EQ(fromSector->angle(), 50.0);
	EXPECT_EQ(fromSector->radius(), 12.0);

	auto shorts = polarSet(1, 8, 8, 0.5, Short);
	DataList shortList;
	shortList.add(shorts.get());
	EXPECT_FALSE(ScanConversionOld::createCompatible(shortList));
}
