#include "tests/us/cleaning/GrabbedClipSupport.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/processing/RemoveDuplicateFrames.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

using Frame = RemoveDuplicateFrames::Frame;

std::shared_ptr<Frame> frame(int w, int h, const std::function<int(int, int)>& value, int channels = 1)
{
	auto f = std::make_shared<Frame>(ImageDescriptor(UByte, w, h, 1, channels));
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			for (int c = 0; c < channels; ++c)
				f->pointer()[(static_cast<std::size_t>(y) * w + x) * channels + c] = static_cast<unsigned char>(value(x, y));
	return f;
}

// Speckle-like content of frame `k`, all within the values that count as changes.
int content(int k, int x, int y)
{
	return 20 + (k * 53 + x * 7 + y * 13 + (x * y) % 17) % 200;
}

std::unique_ptr<SharedImageSet> setOf(const std::vector<std::shared_ptr<Frame>>& frames, std::vector<double> timestamps = {})
{
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::Ultrasound);
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(frames[i]->clone()));
		if (timestamps.empty())
			set->add(image);
		else
			set->add(image, timestamps[i]);
	}
	return set;
}

std::string summary(const Log::CaptureSink& sink)
{
	for (const Log::Entry& e : sink.entries(Log::Info))
		if (e.message.rfind("Removed", 0) == 0 || e.message.rfind("Found ", 0) == 0)
			return e.message;
	return {};
}

TEST(RemoveDuplicateFrames, DefaultsRemoveTheRepeatsOfTheClip)
{
	auto sweep = grabbedSweep().clone();
	const auto repeated = grabbedTruth().param<std::vector<int>>("repeatedFrames", {});
	const int torn = grabbedTruth().param<int>("tornFrame", -1);
	ASSERT_FALSE(repeated.empty());
	ASSERT_GT(torn, 0);

	RemoveDuplicateFrames algorithm(sweep.get());
	Log::CaptureSink sink;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	// The torn screen and its completion change boxes that do not touch: the
	// torn one goes as a split region, the other removals are the repeats.
	std::set<int> expected(repeated.begin(), repeated.end());
	expected.insert(torn);
	ASSERT_EQ(sweep->size(), grabbedSweep().size() - static_cast<int>(expected.size()));
	EXPECT_NE(summary(sink).find("(with 1 split regions)"), std::string::npos) << summary(sink);
	int j = 0;
	for (int k = 0; k < grabbedSweep().size(); ++k)
	{
		if (expected.count(k))
			continue;
		EXPECT_TRUE(sameBytes(*sweep->mem(j), *grabbedSweep().mem(k))) << "frame " << k;
		// Poses come by index: the tracking samples of removed frames went with them.
		EXPECT_TRUE(sweep->matrix(j).isApprox(grabbedSweep().matrix(k), 1e-9)) << "frame " << k;
		EXPECT_EQ(sweep->timestamp(j), grabbedSweep().timestamp(k));
		++j;
	}
	EXPECT_EQ(sweep->tracking()->size(), sweep->size());
}

TEST(RemoveDuplicateFrames, RepairModeKeepsEveryScannerFrameOnce)
{
	auto sweep = grabbedSweep().clone();
	const Properties& truth = grabbedTruth();
	const auto scannerFrameOf = truth.param<std::vector<int>>("scannerFrameOf", {});
	const int torn = truth.param<int>("tornFrame", -1);
	RemoveDuplicateFrames algorithm(sweep.get());
	algorithm.repairHorizontalTearing = true;
	// A few rows more than the static ones: the fan's outermost rows hold only
	// a few pixels, which may all be too dark to count as changed.
	algorithm.borderSize = std::max(truth.param<int>("staticRowsTop", 0), truth.param<int>("staticRowsBottom", 0)) + 3;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	ASSERT_EQ(sweep->size(), truth.param<int>("scannerFrames", 0));
	for (int s = 0; s < sweep->size(); ++s)
	{
		// The complete screen of scanner frame s, as grabbed.
		int k = -1;
		for (int g = 0; g < static_cast<int>(scannerFrameOf.size()); ++g)
			if (scannerFrameOf[static_cast<std::size_t>(g)] == s && g != torn)
				k = g;
		ASSERT_GE(k, 0);
		EXPECT_TRUE(sameBytes(*sweep->mem(s), *grabbedSweep().mem(k))) << "scanner frame " << s;
	}
}

TEST(RemoveDuplicateFrames, PixelValuesThatCount)
{
	// Identical pixels of 5 and 250 are not mid-grey; 6 and 249 are.
	const auto a = frame(4, 1, [](int x, int) { return std::array{5, 250, 6, 249}[static_cast<std::size_t>(x)]; });
	Eigen::Vector4i box(9, 9, 9, 9);
	int maxDiff = -1;
	double mean = -1.0, identical = -1.0;
	EXPECT_TRUE(RemoveDuplicateFrames::compareImages(*a, *a, box, maxDiff, mean, identical));
	EXPECT_DOUBLE_EQ(identical, 0.5);
	EXPECT_TRUE(box.isZero());

	// Differences only in very dark or bright pixels: different as whole
	// frames, no band for the repair mode.
	const auto b = frame(4, 1, [](int x, int) { return std::array{0, 255, 6, 249}[static_cast<std::size_t>(x)]; });
	EXPECT_FALSE(RemoveDuplicateFrames::compareImages(*a, *b, box, maxDiff, mean, identical));
	EXPECT_EQ(box, Eigen::Vector4i(0, 1, 0, 0));
	EXPECT_EQ(maxDiff, 5);
	EXPECT_TRUE(RemoveDuplicateFrames::compareFrameRegions(*a, *b, 0, 0).empty());

	// Every channel of an RGB row is compared: a change in the last third of the row counts.
	const auto rgbA = frame(6, 4, [](int, int) { return 100; }, 3);
	auto rgbB = std::make_shared<Frame>(*rgbA);
	for (int y = 0; y < 4; ++y)
		rgbB->pointer()[static_cast<std::size_t>(y) * 18 + 17] = 160;
	const auto bands = RemoveDuplicateFrames::compareFrameRegions(*rgbA, *rgbB, 0, 0);
	ASSERT_EQ(bands.size(), 1u);
	EXPECT_EQ(bands[0], Eigen::Vector2i(0, 3));
}

TEST(RemoveDuplicateFrames, BandsOfFewRows)
{
	const auto base = frame(4, 12, [](int x, int y) { return 100; });
	struct Case
	{
		int first, rows;
		std::vector<Eigen::Vector2i> bands;
	};
	const Case cases[] = {
		{3, 1, {}},
		{3, 2, {}},
		{3, 3, {{3, 6}}},
		{10, 2, {{10, 11}}},    // touching the last row it counts
		{11, 1, {{11, 11}}},
	};
	for (const Case& c : cases)
	{
		const auto other = frame(4, 12, [&](int, int y) { return y >= c.first && y < c.first + c.rows ? 150 : 100; });
		EXPECT_EQ(RemoveDuplicateFrames::compareFrameRegions(*base, *other, 0, 0), c.bands) << c.first << "+" << c.rows;
	}
	// Bridging joins two bands across a short unchanged stretch.
	const auto twoBands = frame(4, 12, [](int, int y) { return (y >= 1 && y < 4) || (y >= 6 && y < 9) ? 150 : 100; });
	EXPECT_EQ(RemoveDuplicateFrames::compareFrameRegions(*base, *twoBands, 0, 2), (std::vector<Eigen::Vector2i>{{1, 9}}));
}

TEST(RemoveDuplicateFrames, PartialAndSplitFrames)
{
	const int w = 8, h = 20;
	const auto f0 = frame(w, h, [](int x, int y) { return content(0, x, y); });
	const auto f1Full = frame(w, h, [](int x, int y) { return content(1, x, y); });
	// Frame 1 torn at row 8: its top band is new, the rest old; then completed.
	const auto torn = frame(w, h, [](int x, int y) { return y < 8 ? content(1, x, y) : content(0, x, y); });
	const auto f2 = frame(w, h, [](int x, int y) { return content(2, x, y); });

	{
		RemoveDuplicateFrames sequential(nullptr);
		sequential.repairHorizontalTearing = true;
		EXPECT_EQ(sequential.processImage(f0), RemoveDuplicateFrames::NewFrame);
		EXPECT_EQ(sequential.processImage(torn), RemoveDuplicateFrames::PartialFrame);
		EXPECT_EQ(sequential.processImage(f1Full), RemoveDuplicateFrames::SplitFrame);
		EXPECT_EQ(sequential.processImage(f2), RemoveDuplicateFrames::NewFrame);
	}
	{
		// The frame after the pair changes again: the completion is merged into the torn frame.
		auto set = setOf({f0, torn, f1Full, f2});
		RemoveDuplicateFrames algorithm(set.get());
		algorithm.repairHorizontalTearing = true;
		algorithm.compute();
		ASSERT_EQ(set->size(), 3);
		const auto* merged = dynamic_cast<const Frame*>(set->mem(1));
		for (int y = 7; y < h - 1; ++y)    // from one row above the band to the second-to-last row
			EXPECT_EQ(std::memcmp(merged->pointer() + y * w, f1Full->pointer() + y * w, w), 0) << y;
		EXPECT_EQ(std::memcmp(merged->pointer() + (h - 1) * w, torn->pointer() + (h - 1) * w, w), 0);
	}
	{
		// The frame after the pair repeats the completion: both go, it stays.
		auto set = setOf({f0, torn, f1Full, f1Full});
		RemoveDuplicateFrames algorithm(set.get());
		algorithm.repairHorizontalTearing = true;
		algorithm.compute();
		ASSERT_EQ(set->size(), 2);
		EXPECT_TRUE(sameBytes(*set->mem(1), *f1Full));
	}
	{
		// A partial frame followed by an unchanged one stays; one followed by a new frame goes.
		auto stays = setOf({f0, torn, torn});
		RemoveDuplicateFrames a(stays.get());
		a.repairHorizontalTearing = true;
		a.compute();
		ASSERT_EQ(stays->size(), 2);
		EXPECT_TRUE(sameBytes(*stays->mem(1), *torn));
	}
	{
		// Whole-frame mode: boxes apart make a split region; the frame before it goes.
		auto set = setOf({f0, torn, f1Full, f2});
		RemoveDuplicateFrames algorithm(set.get());
		Log::CaptureSink sink;
		algorithm.compute();
		ASSERT_EQ(set->size(), 3);
		EXPECT_TRUE(sameBytes(*set->mem(1), *f1Full));
		EXPECT_EQ(summary(sink), "Removed 1 duplicate frames (with 1 split regions): \n2 ");
	}
	{
		// Sequentially, partial and split frames are dropped like duplicates.
		RemoveDuplicateFrames sequential(nullptr);
		sequential.repairHorizontalTearing = true;
		sequential.setSequentialMode(true);
		int passed = 0;
		for (const auto& f : {f0, torn, f1Full, f2})
		{
			const SharedImage image(std::shared_ptr<MemImage>(f->clone()));
			passed += sequential.processImage(image, DataComponentList()).first ? 1 : 0;
		}
		EXPECT_EQ(passed, 2);
	}
}

TEST(RemoveDuplicateFrames, PrintOnlyCountsAsARealRunAndChangesNothing)
{
	auto looked = grabbedSweep().clone();
	auto real = grabbedSweep().clone();
	RemoveDuplicateFrames printing(looked.get());
	printing.printOnly = true;
	Log::CaptureSink printed;
	printing.compute();
	RemoveDuplicateFrames removing(real.get());
	Log::CaptureSink removed;
	removing.compute();
	ASSERT_EQ(looked->size(), grabbedSweep().size());
	for (int i = 0; i < looked->size(); ++i)
		EXPECT_TRUE(sameBytes(*looked->mem(i), *grabbedSweep().mem(i)));
	const std::string a = summary(printed), b = summary(removed);
	ASSERT_EQ(a.rfind("Found ", 0), 0u) << a;
	ASSERT_EQ(b.rfind("Removed ", 0), 0u) << b;
	EXPECT_EQ(a.substr(6), b.substr(8));
}

TEST(RemoveDuplicateFrames, SummaryAndTimestamps)
{
	{
		// 30 of 100 frames removed: a share instead of a list.
		std::vector<std::shared_ptr<Frame>> frames;
		for (int i = 0; i < 100; ++i)
			frames.push_back(frame(4, 4, [&](int x, int y) { return content(i, x, y); }));
		for (int i = 0; i < 100; ++i)
			if (i % 10 > 0 && i % 10 < 4)
				frames[static_cast<std::size_t>(i)] = frames[static_cast<std::size_t>(i - 1)];
		auto set = setOf(frames);
		RemoveDuplicateFrames algorithm(set.get());
		Log::CaptureSink sink;
		algorithm.compute();
		EXPECT_EQ(set->size(), 70);
		EXPECT_EQ(summary(sink), "Removed 30 duplicate frames, 30% of all");
	}
	const auto a = frame(4, 4, [](int x, int y) { return content(0, x, y); });
	const auto b = frame(4, 4, [](int x, int y) { return content(1, x, y); });
	const auto c = frame(4, 4, [](int x, int y) { return content(2, x, y); });
	{
		auto set = setOf({a, a, b}, {0.0, 1.0, 5.0});
		RemoveDuplicateFrames algorithm(set.get());
		algorithm.equalizeTs = true;
		algorithm.compute();
		EXPECT_EQ(set->timestamps(), (std::vector<double>{0.0, 5.0}));
	}
	{
		auto set = setOf({a, a, b, c}, {0.0, 1.0, 2.0, 10.0});
		RemoveDuplicateFrames algorithm(set.get());
		algorithm.equalizeTs = true;
		Log::CaptureSink sink;
		algorithm.compute();
		EXPECT_EQ(set->timestamps(), (std::vector<double>{0.0, 5.0, 10.0}));
		EXPECT_EQ(summary(sink), "Removed 1 duplicate frames: \n2 , equalized timestamps");
	}
	{
		auto set = setOf({a, b, c}, {0.0, 1.0, 10.0});
		RemoveDuplicateFrames algorithm(set.get());
		algorithm.equalizeTs = true;
		algorithm.compute();
		EXPECT_EQ(set->timestamps(), (std::vector<double>{0.0, 1.0, 10.0}));
	}
}

TEST(RemoveDuplicateFrames, InputsItCannotJudge)
{
	RemoveDuplicateFrames none(nullptr);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::IncompleteInput);

	SharedImageSet empty;
	RemoveDuplicateFrames nothing(&empty);
	nothing.compute();
	EXPECT_EQ(nothing.status(), Algorithm::Success);

	SharedImageSet mixed;
	mixed.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame(4, 4, [](int, int) { return 9; }))));
	mixed.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(Float, 4, 4, 1, 1)))));
	mixed.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame(4, 4, [](int, int) { return 9; }))));
	RemoveDuplicateFrames wrongType(&mixed);
	wrongType.compute();
	EXPECT_EQ(wrongType.status(), Algorithm::IncompleteInput);
	EXPECT_EQ(mixed.size(), 3);

	// Whole-frame mode: a frame of another size is new, with an empty box.
	RemoveDuplicateFrames sequential(nullptr);
	EXPECT_EQ(sequential.processImage(frame(4, 4, [](int, int) { return 9; })), RemoveDuplicateFrames::NewFrame);
	EXPECT_EQ(sequential.processImage(frame(5, 4, [](int, int) { return 9; })), RemoveDuplicateFrames::NewFrame);
	EXPECT_EQ(sequential.processImage(frame(5, 4, [](int x, int) { return x == 0 ? 90 : 9; })), RemoveDuplicateFrames::NewFrame);
	// Repair mode: no band, a duplicate.
	RemoveDuplicateFrames repairing(nullptr);
	repairing.repairHorizontalTearing = true;
	repairing.processImage(frame(4, 4, [](int, int) { return 90; }));
	EXPECT_EQ(repairing.processImage(frame(5, 4, [](int, int) { return 9; })), RemoveDuplicateFrames::Duplicate);
}

}    // namespace
