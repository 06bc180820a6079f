/*
 * Checks how a colour ultrasound image is split into a gray B-mode image and a colour Doppler
 * image, first on single pixels and then on a whole sweep. The pixel test feeds one-pixel frames
 * through processFrame and compares the images it hands back with a table. The sweep test creates
 * the algorithm from a data list, runs compute, takes the output and compares it pixel by pixel
 * with the input and the recorded Doppler box. The last test makes a run fail and expects no
 * output at all.
 */
#include "tests/us/cleaning/GrabbedClipSupport.h"

#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/processing/ExtractDoppler.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

// A row has one of three outcomes: a gray pixel gives its mean as B-mode, mask 1 and black colour;
// a coloured one gives 0, 0 and its own colour; a greenish one under the limit gives 0, 0 and
// black, so it is lost from both images.
struct PixelCase
{
	unsigned char r, g, b;
	int threshold;
	bool limit;
	int bmode, mask;
	bool colourKept;
};

TEST(ExtractDoppler, ClassifiesPixels)
{
	// The numbers of the greenish rule are 8 * 130 = 1040 and 8 * 124 = 992 against 10 * 100 =
	// 1000. For the gray rows the mean is an integer division: (100 + 118 + 100) / 3 = 106 and (1
	// + 2 + 2) / 3 = 1.
	const PixelCase cases[] = {
		{100, 118, 100, 18, true, 106, 1, false},    // differences of 18 are still gray
		{100, 119, 100, 18, true, 0, 0, true},
		{100, 130, 100, 18, true, 0, 0, false},      // greenish: 1040 >= 1000
		{100, 130, 100, 18, false, 0, 0, true},
		{100, 124, 100, 18, true, 0, 0, true},       // 992 < 1000
		{100, 124, 100, 18, false, 0, 0, true},
		{200, 0, 0, 18, true, 0, 0, true},
		{200, 0, 0, 18, false, 0, 0, true},
		{1, 2, 2, 18, true, 1, 1, false},            // the mean truncates
		{50, 50, 50, -1, true, 0, 0, true},          // a negative threshold leaves nothing gray
	};
	for (const PixelCase& c : cases)
	{
		SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b) << " threshold " << c.threshold << " limit " << c.limit);
		TypedImage<unsigned char> frame(ImageDescriptor(UByte, 1, 1, 1, 3));
		frame.pointer()[0] = c.r;
		frame.pointer()[1] = c.g;
		frame.pointer()[2] = c.b;
		TypedImage<unsigned char>* colour = nullptr;
		TypedImage<unsigned char>* bmode = nullptr;
		TypedImage<unsigned char>* mask = nullptr;
		ASSERT_TRUE(ExtractDoppler::processFrame(frame, &colour, &bmode, &mask, c.threshold, c.limit));
		// processFrame hands over raw images that the caller must delete, so they get owners
		// before the checks.
		std::unique_ptr<TypedImage<unsigned char>> owned[] = {std::unique_ptr<TypedImage<unsigned char>>(colour),
		                                                      std::unique_ptr<TypedImage<unsigned char>>(bmode),
		                                                      std::unique_ptr<TypedImage<unsigned char>>(mask)};
		EXPECT_EQ(bmode->pointer()[0], c.bmode);
		EXPECT_EQ(mask->pointer()[0], c.mask);
		EXPECT_EQ(bmode->descriptor().channels(), 1);
		const bool kept = colour->pointer()[0] == c.r && colour->pointer()[1] == c.g && colour->pointer()[2] == c.b;
		const bool black = colour->pointer()[0] == 0 && colour->pointer()[1] == 0 && colour->pointer()[2] == 0;
		EXPECT_TRUE(c.colourKept ? kept : black);
	}

	TypedImage<unsigned char> single(ImageDescriptor(UByte, 2, 2, 1, 1));
	TypedImage<unsigned char>* untouched = nullptr;
	// A one-channel frame is refused without touching the outputs, which is why one null pointer
	// can serve for all three.
	EXPECT_FALSE(ExtractDoppler::processFrame(single, &untouched, &untouched, &untouched, 18, true));
	EXPECT_EQ(untouched, nullptr);
}

TEST(ExtractDoppler, SplitsTheGrabbedClip)
{
	auto input = grabbedSweep().clone();
	// A geometry and metadata the outputs must keep: the fan's box on the screen.
	const Eigen::Vector4i fan = grabbedTruth().param<Eigen::Vector4i>("fan", Eigen::Vector4i::Zero());
	auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	geometry->setOffset(Eigen::Vector2d(fan[0] + 0.5 * fan[2], fan[1]));
	geometry->setWidth(fan[2]);
	geometry->setDepth(fan[3]);
	input->setFrameGeometry(std::move(geometry));
	input->components().add(std::make_unique<UltrasoundMetadata>());

	DataList data;
	data.add(input.get());
	Algorithm* created = nullptr;
	ASSERT_TRUE(ExtractDoppler::createCompatible(data, &created));
	std::unique_ptr<Algorithm> algorithm(created);
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	OwningDataList out = algorithm->takeOutput();
	ASSERT_EQ(out.size(), 2);
	auto* doppler = dynamic_cast<UltrasoundSweep*>(out[0]);
	auto* bmode = dynamic_cast<UltrasoundSweep*>(out[1]);
	ASSERT_TRUE(doppler && bmode);

	// This box holds two corners, both inclusive, while the fan above holds a corner and an
	// extent.
	const Eigen::Vector4i box = grabbedTruth().param<Eigen::Vector4i>("dopplerBox", Eigen::Vector4i::Zero());
	ASSERT_EQ(doppler->size(), input->size());
	ASSERT_EQ(bmode->size(), input->size());
	for (int i = 0; i < input->size(); ++i)
	{
		const unsigned char* in = input->typed(i)->pointer();
		const unsigned char* d = doppler->typed(i)->pointer();
		const unsigned char* b = bmode->typed(i)->pointer();
		int insideColoured = 0;
		for (int y = 0; y < Tools::GrabbedClip::screenHeight; ++y)
			for (int x = 0; x < Tools::GrabbedClip::screenWidth; ++x)
			{
				const std::size_t p = static_cast<std::size_t>(y) * Tools::GrabbedClip::screenWidth + static_cast<std::size_t>(x);
				// Gray means exactly equal channels here, with no threshold. The checks below
				// therefore hold only if a pixel that is slightly off gray is classed as coloured
				// by the algorithm too.
				const bool gray = in[3 * p] == in[3 * p + 1] && in[3 * p + 1] == in[3 * p + 2];
				const bool inBox = x >= box[0] && x <= box[2] && y >= box[1] && y <= box[3];
				const bool lit = d[3 * p] || d[3 * p + 1] || d[3 * p + 2];
				ASSERT_FALSE(lit && !inBox) << "frame " << i << " pixel " << x << "," << y;
				if (inBox && !gray)
				{
					ASSERT_TRUE(lit && d[3 * p] == in[3 * p] && d[3 * p + 2] == in[3 * p + 2]) << x << "," << y;
					++insideColoured;
				}
				// The mean of three equal channels is the channel itself, so red alone gives the
				// expected gray value.
				ASSERT_EQ(b[p], gray ? in[3 * p] : 0);
			}
		// Without this count a clip lacking colour would pass, since the check in the branch above
		// would never run.
		EXPECT_GT(insideColoured, 100);
		EXPECT_EQ(bmode->timestamp(i), input->timestamp(i));
		EXPECT_TRUE(bmode->matrix(i).isApprox(input->matrix(i), 1e-9));
		EXPECT_TRUE(doppler->matrix(i).isApprox(input->matrix(i), 1e-9));
	}
	EXPECT_EQ(bmode->numTracking(), input->numTracking());
	EXPECT_EQ(bmode->tracking(0)->size(), input->tracking(0)->size());
	for (UltrasoundSweep* s : {doppler, bmode})
	{
		ASSERT_NE(s->components().get<UltrasoundMetadata>(), nullptr);
		const auto* g = s->components().get<FrameGeometryMetadata>();
		ASSERT_TRUE(g && g->frameGeometry());
		const auto* linear = dynamic_cast<const FrameGeometryLinear*>(g->frameGeometry());
		ASSERT_NE(linear, nullptr);
		EXPECT_NEAR(linear->width(), fan[2], 1e-9);
	}
	EXPECT_EQ(bmode->name(), input->name() + " B-Mode");
	EXPECT_EQ(doppler->name(), input->name() + " Doppler");
}

TEST(ExtractDoppler, FailsOnAFrameThatIsNotRgb)
{
	UltrasoundSweep sweep;
	sweep.add(std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, 4, 4, 1, 3)));
	// The first frame alone could be split; this one-channel frame must fail the whole run, and no
	// half-filled sweep may come out.
	sweep.add(std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, 4, 4, 1, 1)));
	ExtractDoppler algorithm(sweep);
	algorithm.outputBmode = false;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

}    // namespace
