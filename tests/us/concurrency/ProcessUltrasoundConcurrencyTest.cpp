// A panel changes per-frame processing while frames flow through it on
// another thread: every frame sees one whole parameter record, and nothing
// deadlocks, also when slots call back into the processor.

#include "sdk/lib/TypedImage.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Talvoren::US {
namespace {

std::unique_ptr<TypedImage<unsigned char>> frame(int seed)
{
	ImageDescriptor d(UByte, 48, 32, 1, 3);
	d.setSpacing(Eigen::Vector3d(0.3, 0.3, 1.0), true);
	auto f = std::make_unique<TypedImage<unsigned char>>(d);
	int i = 0;
	for (unsigned char& v : *f)
		v = static_cast<unsigned char>(30 + (++i / 3 * 7 + seed * 13) % 200);
	return f;
}

std::unique_ptr<FrameGeometry> fan(const ImageDescriptor& d, int margin)
{
	return FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, d, Eigen::Vector2d(23.5, margin), 40 - 2 * margin, 28 - margin, 0.0, true);
}

TEST(ProcessUltrasoundConcurrency, FramesSeeWholeParameterRecordsWhileAPanelChangesThem)
{
	ProcessUltrasound p;
	const auto frames = std::vector<std::shared_ptr<TypedImage<unsigned char>>>{frame(0), frame(1), frame(2)};
	const ImageDescriptor d = frames[0]->descriptor();
	p.updateGeometry(fan(d, 2), -1.0);
	// Two records a panel switches between; a frame processed with a mix of
	// them would come out in a size neither of them gives.
	ProcessUltrasoundParameters wide;
	ProcessUltrasoundParameters cropped;
	cropped.applyCrop = true;
	cropped.applyMask = true;
	cropped.extraCrop = Eigen::Vector4i(2, 3, 1, 2);

	// Slots that call back into the processor, as a panel would.
	std::atomic<int> geometrySignals{0};
	p.processedGeometryChanged.connect([&] {
		p.parameters();
		++geometrySignals;
	});
	p.parametersChanged.connect([&] { p.frameGeometry(); });

	std::atomic<bool> stop{false};
	std::thread panel([&] {
		int round = 0;
		while (!stop)
		{
			switch (round++ % 4)
			{
			case 0:
				p.setParameters(cropped);
				break;
			case 1:
				p.updateParameters([&](ProcessUltrasoundParameters& q) { q = wide; });
				break;
			case 2:
				p.updateGeometry(fan(d, round % 2 == 0 ? 2 : 3), -1.0);
				break;
			default:
				p.setRemoveDuplicates(round % 8 == 3);
				break;
			}
			std::this_thread::yield();
		}
	});
	const auto boxSize = [&](int margin) {
		const auto box = ProcessUltrasound::computeCropBox(*fan(d, margin), cropped.extraCrop, false);
		return Eigen::Vector3i(box.width, box.height, 1);
	};
	const Eigen::Vector3i small = boxSize(2), smaller = boxSize(3);
	ASSERT_NE(small, smaller);
	int processed = 0, unexpected = 0;
	for (int k = 0; k < 500; ++k)
	{
		const auto r = p.processFrame(*frames[static_cast<std::size_t>(k % 3)]);
		if (!r)
			continue;
		++processed;
		const Eigen::Vector3i size = r->image->dimensions();
		const bool whole = size == Eigen::Vector3i(48, 32, 1);
		// Crop boxes of the two fans with the margins of the cropped record.
		const bool croppedSize = size == small || size == smaller;
		unexpected += !(whole || croppedSize) || r->image->channels() != 1;
		p.lastProcessedImageDescriptor();
		p.frameGeometryProcessed();
	}
	stop = true;
	panel.join();
	EXPECT_GT(processed, 100);
	EXPECT_EQ(unexpected, 0);
	EXPECT_GT(geometrySignals.load(), 0);
}

}    // namespace
}    // namespace Talvoren::US
