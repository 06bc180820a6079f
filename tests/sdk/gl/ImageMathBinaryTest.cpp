// Two-operand image arithmetic: scalar shapes on sets, images and typed
// images, integer destinations, value mappings, devices and refusals.
#include "sdk/core/Log.h"
#include "sdk/gl/ImageMath.h"
#include "sdk/lib/Selection.h"
#include "tests/sdk/gl/GlTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Talvoren;
using namespace Talvoren::ImageMath;

namespace {

// One value function serves images of every pixel type, since each number goes in through
// setValueFromDouble. The function is not told the channel, so all channels of a pixel hold the
// same number.
std::shared_ptr<SharedImage> binaryMathImage(int type, int w, int h, int d, const std::function<double(int, int, int)>& value, int channels = 1)
{
	auto mem = MemImage::create(ImageDescriptor(type, w, h, d, channels));
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int c = 0; c < channels; ++c)
					mem->setValueFromDouble(value(x, y, z), x, y, z, c);
	// The image starts out with memory only. The GPU test below relies on this: it expects hasGl()
	// to stay false for images whose gl() was not asked for.
	return std::make_shared<SharedImage>(std::move(mem));
}

// The default of 4 x 3 x 1 makes (3, 2) the last pixel, which several tests read so that a loop
// ending too early would show.
std::shared_ptr<SharedImage> binaryMathConstant(int type, double v, int w = 4, int h = 3, int d = 1)
{
	return binaryMathImage(type, w, h, d, [v](int, int, int) { return v; });
}

// Reads through mem(), so the number is the one in memory, converted to double whatever the pixel
// type is.
double binaryMathAt(SharedImageSet& set, int i, int x = 0, int y = 0, int z = 0)
{
	return set.mem(i)->valueAsDouble(x, y, z);
}

using SetArray = Array<SharedImageSet, float, 0>;

class ImageMathBinaryTest : public Talvoren::Test::GlTest
{
};

}    // namespace

TEST_F(ImageMathBinaryTest, TheFiveScalarShapesGiveTheirValuesOnTheCpu)
{
	struct Case
	{
		const char* shape;
		double x, y, s, expected;
	};
	// Worked by hand: 2 * (3 * 4) = 24, 2 * 4^0.5 = 4 and 1 + 3 * 0.25 = 1.75. The last row fixes
	// the convention that zero to the power of zero is 1, as in std::pow.
	const Case cases[] = {
		{"x*s", 3.0, 0.0, 0.5, 1.5},
		{"pow(x,s)", 9.0, 0.0, 0.5, 3.0},
		{"x*(y*s)", 2.0, 3.0, 4.0, 24.0},
		{"x*pow(y,s)", 2.0, 4.0, 0.5, 4.0},
		{"x+y*s", 1.0, 3.0, 0.25, 1.75},
		{"pow(0,0)", 0.0, 0.0, 0.0, 1.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.shape);
		// All inputs and results in the table are exact in binary, so the strict double comparison
		// below also holds for the float images.
		for (int type : {int(Float), int(Double)})
		{
			SharedImageSet xs, ys;
			xs.add(binaryMathConstant(type, c.x));
			ys.add(binaryMathConstant(type, c.y));
			// Each array is built on the address of its set. The destination x is also an operand,
			// so these assignments work in place and the result is read from xs.
			SetArray x(&xs), y(&ys);
			// Compared as std::string because == on two const char* would compare addresses, not
			// text.
			const std::string shape = c.shape;
			if (shape == "x*s")
				assign(x, x * c.s);
			else if (shape == "pow(x,s)" || shape == "pow(0,0)")
				assign(x, pow(x, c.s));
			else if (shape == "x*(y*s)")
				assign(x, x * (y * c.s));
			else if (shape == "x*pow(y,s)")
				assign(x, x * pow(y, c.s));
			else
				assign(x, x + y * c.s);
			EXPECT_DOUBLE_EQ(binaryMathAt(xs, 0, 3, 2), c.expected);
			EXPECT_DOUBLE_EQ(binaryMathAt(ys, 0, 3, 2), c.y) << "an operand is only read";
		}
	}
}

TEST_F(ImageMathBinaryTest, IntegerDestinationsRoundHalvesAwayFromZeroAndSaturate)
{
	struct Case
	{
		int type;
		double value, s, expected;
	};
	// The halves decide the rounding rule: 3 * 0.5 = 1.5 gives 2 and 5 * -0.5 = -2.5 gives -3,
	// where rounding halves to even would give -2. Out of range, 200 * 2 = 400 stops at 255 and 10
	// * -1 at 0 instead of wrapping around.
	const Case cases[] = {
		{UByte, 3, 0.5, 2},     {UByte, 3, 0.49, 1},   {Short, 5, -0.5, -3},   {UByte, 200, 2, 255},
		{UByte, 10, -1, 0},     {Byte, 100, 2, 127},   {Byte, -100, 2, -128},  {UShort, 40000, 2, 65535},
		{Int, 5, -0.5, -3},     {UInt, 7, 0.5, 4},     {Short, -20000, 2, -32768},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(pixelTypeName(c.type)) + " " + std::to_string(c.value) + " * " + std::to_string(c.s));
		SharedImageSet xs;
		xs.add(binaryMathConstant(c.type, c.value));
		SetArray x(&xs);
		x *= c.s;
		// Exact comparison is right here, since the stored results are whole numbers.
		EXPECT_EQ(binaryMathAt(xs, 0, 1, 1), c.expected);
	}
	// NaN (a negative base to a fractional power) stores 0 in an integer image.
	SharedImageSet shorts;
	shorts.add(binaryMathConstant(Short, -4));
	SetArray s(&shorts);
	// Converting NaN to an integer type is undefined in C++, so the outcome must be settled before
	// the cast; this pins it to 0.
	assign(s, pow(s, 0.5));
	EXPECT_EQ(binaryMathAt(shorts, 0), 0.0);
}

TEST_F(ImageMathBinaryTest, EachOperandIsReadInItsOwnPixelType)
{
	// A float target scaled by a uint8 and a double operand: no operand is
	// reinterpreted with the target's element type.
	SharedImageSet target, bytes, doubles;
	target.add(binaryMathConstant(Float, 2.0));
	bytes.add(binaryMathConstant(UByte, 3.0));
	doubles.add(binaryMathConstant(Double, 0.5));
	SetArray t(&target), b(&bytes), d(&doubles);
	// 2 * (3 * 2) = 12. The next step builds on this result: 12 + 0.5 * 4 = 14, so the order of
	// the two assignments matters.
	assign(t, t * (b * 2.0));
	EXPECT_DOUBLE_EQ(binaryMathAt(target, 0, 2, 1), 12.0);
	assign(t, t + d * 4.0);
	EXPECT_DOUBLE_EQ(binaryMathAt(target, 0, 2, 1), 14.0);
}

TEST_F(ImageMathBinaryTest, OneOperandImageServesEveryTargetImageAndOnlySelectedImagesChange)
{
	// Three targets with one operand image: each target combined with it.
	SharedImageSet targets, one;
	for (int i = 0; i < 3; ++i)
		targets.add(binaryMathConstant(Float, i + 1));
	one.add(binaryMathConstant(Float, 10));
	SetArray t(&targets), o(&one);
	// The factor 1 turns the shape x + y * s into a plain sum. The targets 1, 2 and 3 become 11,
	// 12 and 13.
	assign(t, t + o * 1.0);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(binaryMathAt(targets, i), i + 11);

	// One target with three operand images: only the first operand counts.
	SharedImageSet single, three;
	single.add(binaryMathConstant(Float, 1));
	for (int i = 0; i < 3; ++i)
		three.add(binaryMathConstant(Float, 100 * (i + 1)));
	SetArray s(&single), th(&three);
	// 1 + 100 = 101. Using the second or third operand instead would give 201 or 301, and the size
	// check makes sure that the target does not grow to three images.
	assign(s, s + th * 1.0);
	EXPECT_EQ(single.size(), 1);
	EXPECT_EQ(binaryMathAt(single, 0), 101);

	// Only the selected images of the target change.
	targets.setSelection(Selection({0, 2}));
	// The targets still hold 11, 12 and 13 from the first part. Images 0 and 2 double to 22 and
	// 26, while the unselected image 1 keeps 12.
	assign(t, t * 2.0);
	EXPECT_EQ(binaryMathAt(targets, 0), 22);
	EXPECT_EQ(binaryMathAt(targets, 1), 12);
	EXPECT_EQ(binaryMathAt(targets, 2), 26);
}

TEST_F(ImageMathBinaryTest, ValuesAreCombinedInTheImagesValueScale)
{
	// Stored s maps to (s / scale - shift): stored 20 with scale 2 and shift 5
	// stands for 5; times 3 is 15, stored as (15 + 5) * 2 = 40.
	auto image = binaryMathConstant(Float, 20.0);
	// The descriptor is copied from a plain image and given the mapping before the new image is
	// created from it.
	ImageDescriptor d = image->descriptor();
	d.setShiftScale(5.0, 2.0);
	auto mapped = MemImage::create(d);
	// Written straight into the buffer so that 20 is the stored number, with no conversion on the
	// way. Only this first pixel is set and checked.
	static_cast<float*>(mapped->data())[0] = 20.f;
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mapped))));
	SetArray x(&set);
	x *= 3.0;
	EXPECT_NEAR(static_cast<const float*>(set.mem(0)->data())[0], 40.f, 1e-5);
	// Storage values bypass the mapping: 40 * 0.5 = 20 as stored.
	SetArray raw(&set, true);
	// Through the mapping, the stored 40 would stand for 15, and half of it would be stored as
	// (7.5 + 5) * 2 = 25. The expected 20 therefore tells the two modes apart.
	assign(raw, raw * 0.5);
	EXPECT_NEAR(static_cast<const float*>(set.mem(0)->data())[0], 20.f, 1e-5);
}

TEST_F(ImageMathBinaryTest, VolumesOfEightAndNineSlicesAndTypedImagesAgree)
{
	auto value = [](int x, int y, int z) { return 0.5 + x + 2 * y + 3 * z; };
	for (int slices : {8, 9})
	{
		SCOPED_TRACE(slices);
		SharedImageSet xs, ys;
		xs.add(binaryMathImage(Float, 7, 5, slices, value));
		ys.add(binaryMathImage(Float, 7, 5, slices, [](int x, int, int) { return 1.0 + x; }));
		SetArray x(&xs), y(&ys);
		// At x = 6 the operand is 1 + 6 = 7, and its square gives the factor 49 expected below.
		// The first and last slices are both checked, so a slice left out at either end is
		// noticed.
		assign(x, x * pow(y, 2.0));
		for (int z : {0, slices - 1})
			EXPECT_FLOAT_EQ(binaryMathAt(xs, 0, 6, 4, z), value(6, 4, z) * 49.0);

		// The same shape over typed memory images.
		auto a = binaryMathImage(Double, 7, 5, slices, value);
		auto b = binaryMathImage(Double, 7, 5, slices, [](int x, int, int) { return 1.0 + x; });
		// The typed pointers do not own the images; a and b keep them alive while the arrays use
		// them.
		auto* ta = dynamic_cast<TypedImage<double>*>(a->sharedMem().get());
		auto* tb = dynamic_cast<TypedImage<double>*>(b->sharedMem().get());
		Array<TypedImage<double>, double, 0> la(ta), lb(tb);
		assign(la, la * pow(lb, 2.0));
		EXPECT_DOUBLE_EQ(ta->value(6, 4, slices - 1), value(6, 4, slices - 1) * 49.0);
	}
}

TEST_F(ImageMathBinaryTest, GpuAndCpuAgreeOnFloatsAndDoublesAndIntsStayOnTheCpu)
{
	std::mt19937 random(7);
	// Starting at 0.01 keeps the bases of the fractional powers positive, so no NaN can enter the
	// comparison.
	std::uniform_real_distribution<double> uniform(0.01, 2.0);
	std::vector<double> xv(16 * 12 * 3), yv(xv.size());
	for (size_t k = 0; k < xv.size(); ++k)
	{
		xv[k] = uniform(random);
		yv[k] = uniform(random);
	}
	// The index runs x fastest, then y, then z. The comparison further down walks both buffers
	// with one flat index over the same number of elements.
	auto make = [&](const std::vector<double>& v) {
		return binaryMathImage(Float, 16, 12, 3, [&](int x, int y, int z) { return v[size_t((z * 12 + y) * 16 + x)]; });
	};
	for (int shape = 0; shape < 5; ++shape)
	{
		SCOPED_TRACE(shape);
		// Fresh images for each shape, because the assignment overwrites x.
		SharedImageSet cpuX, cpuY, gpuX, gpuY;
		cpuX.add(make(xv));
		cpuY.add(make(yv));
		gpuX.add(make(xv));
		gpuY.add(make(yv));
		// Asking for gl() creates the GPU copies before the run. The cpu sets are never asked,
		// which is what keeps them on the other path.
		for (SharedImageSet* s : {&gpuX, &gpuY})
			ASSERT_NE(s->get(0)->gl(), nullptr);
		ASSERT_TRUE(gpuX.get(0)->hasGl());
		auto run = [&](SharedImageSet& xs, SharedImageSet& ys) {
			SetArray x(&xs), y(&ys);
			switch (shape)
			{
				case 0: assign(x, x * 1.7); break;
				case 1: assign(x, pow(x, 0.3)); break;
				case 2: assign(x, x * (y * 0.4)); break;
				case 3: assign(x, x * pow(y, 0.6)); break;
				default: assign(x, x + y * 0.8);
			}
		};
		// The GPU copy exists for gpuX only, so only it takes the GPU path.
		run(cpuX, cpuY);
		run(gpuX, gpuY);
		EXPECT_FALSE(cpuX.get(0)->hasGl());
		// Must be checked before mem(0) is called on gpuX, since that call brings the result back
		// to memory.
		EXPECT_FALSE(gpuX.get(0)->isMemValid()) << "written on the GPU";
		const float* c = static_cast<const float*>(cpuX.mem(0)->data());
		const float* g = static_cast<const float*>(gpuX.mem(0)->data());
		double worst = 0;
		for (size_t k = 0; k < xv.size(); ++k)
			worst = std::max(worst, std::abs(double(c[k]) - double(g[k])));
		// The results stay below 4, where neighbouring floats lie up to about 2.4e-7 apart, so the
		// limit allows a difference of roughly four steps.
		EXPECT_LT(worst, 1e-6);
	}

	// Doubles and 32-bit integers have no GPU face: device support 0.
	SharedImageSet doubles, ints;
	doubles.add(binaryMathConstant(Double, 2));
	ints.add(binaryMathConstant(Int, 2));
	SetArray d(&doubles), i(&ints);
	EXPECT_EQ((d * 2.0).deviceSupport(), 0);
	EXPECT_EQ((d + i * 2.0).deviceSupport(), 0);
	// Operands of two types that both stay on the CPU: 2 + 2 * 2 = 6.
	assign(d, d + i * 2.0);
	EXPECT_EQ(binaryMathAt(doubles, 0), 6.0);
	// A scalar alone reports 2, so it is the image operands that bring the expressions above down
	// to 0.
	EXPECT_EQ((Scalar<double>(1.0)).deviceSupport(), 2);
}

TEST_F(ImageMathBinaryTest, AnOperandOfOtherDimensionsOrChannelsIsRefusedAndTheTargetKept)
{
	struct Case
	{
		const char* what;
		std::shared_ptr<SharedImage> operand;
	};
	// The target is 4 x 3 x 1 with one channel, and each operand differs from it in just one
	// respect.
	const Case cases[] = {
		{"other width", binaryMathConstant(Float, 1, 5, 3)},
		{"other slices", binaryMathConstant(Float, 1, 4, 3, 2)},
		{"other channels", binaryMathImage(Float, 4, 3, 1, [](int, int, int) { return 1.0; }, 2)},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A new sink for each case, so a message logged for an earlier case cannot satisfy this
		// one.
		Log::CaptureSink log;
		SharedImageSet target, operand;
		target.add(binaryMathConstant(Float, 5));
		operand.add(c.operand);
		SetArray t(&target), o(&operand);
		assign(t, t + o * 2.0);
		// Had the operand been accepted, the pixel would be 5 + 1 * 2 = 7.
		EXPECT_EQ(binaryMathAt(target, 0, 3, 2), 5.0);
		EXPECT_TRUE(log.contains(Log::Error, "does not match the destination"));
	}
}
