// Pose links between data, the cropping mask, and what the resampler adds
// for reducing volumes: the minimum spacing, kept zeros and 8-bit masks.
#include "sdk/core/Pose.h"
#include "sdk/lib/CroppingMask.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace Talvoren;

namespace {

// Builds a set holding one single-channel Float image and gives the pose to image 0, which is why
// the tests read it back with matrix(0). The pixels are not written here, so a test that looks at
// values fills them itself.
std::unique_ptr<SharedImageSet> linkPoseVolume(const Eigen::Matrix4d& pose, const Eigen::Vector3i& dims = {4, 4, 4},
                                               const Eigen::Vector3d& spacing = Eigen::Vector3d::Ones())
{
	ImageDescriptor d(Float, dims.x(), dims.y(), dims.z(), 1);
	d.setSpacing(spacing, true);
	auto set = std::make_unique<SharedImageSet>();
	set->add(MemImage::create(d));
	set->setMatrix(pose, 0);
	return set;
}

// Spreads three numbers over both vectors of the pose, so (1, 2, 3) gives (1, 2, 3) and (3, -1,
// 4). Poses made this way turn and shift at once and in general do not commute, so a product taken
// in the wrong order shows up in the comparisons.
Eigen::Matrix4d linkPosePose(double a, double b, double c)
{
	return Pose::eulerToMat(Eigen::Vector3d(a, b, c), Eigen::Vector3d(c, -a, b * 2.0));
}

}    // namespace

TEST(LinkPose, AMoveOfOneMemberMovesTheOthersByTheSameWorldChange)
{
	auto a = linkPoseVolume(linkPosePose(1, 2, 3));
	auto b = linkPoseVolume(linkPosePose(-4, 5, 6));
	// A tracked set moves through its registration.
	TrackedSharedImageSet tracked;
	for (int i = 0; i < 3; ++i)
		tracked.add(MemImage::create(ImageDescriptor(UByte, 4, 4, 1, 1)));
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < 3; ++i)
		tracking->add(linkPosePose(i, 2.0 * i, 1.0));
	tracked.addTracking(std::move(tracking));

	LinkPose link({a.get(), b.get(), &tracked});
	EXPECT_EQ(link.size(), 3);
	// The poses of the others are kept before the move, because the link overwrites them as soon
	// as a is moved.
	const Eigen::Matrix4d bBefore = b->matrix(0);
	const Eigen::Matrix4d frame2Before = tracked.matrix(2);
	const Eigen::Matrix4d change = linkPosePose(7, -3, 11);
	// The change stands on the left, so it acts in world space: each member must end at change
	// times its own old pose, whatever that pose was.
	a->setMatrixToWorld(change * a->matrixToWorld());
	EXPECT_LT((b->matrix(0) - change * bBefore).cwiseAbs().maxCoeff(), 1e-9);
	EXPECT_LT((tracked.matrix(2) - change * frame2Before).cwiseAbs().maxCoeff(), 1e-9);

	// The tracked set moved by a frame's pose moves the others too.
	const Eigen::Matrix4d aBefore = a->matrix(0);
	const Eigen::Matrix4d second = linkPosePose(-2, 1, 4);
	tracked.setMatrixToWorld(second * tracked.matrixToWorld());
	EXPECT_LT((a->matrix(0) - second * aBefore).cwiseAbs().maxCoeff(), 1e-9);

	// A removed member and a deleted one are left alone.
	EXPECT_TRUE(link.remove(b.get()));
	EXPECT_FALSE(link.remove(b.get()));
	const Eigen::Matrix4d bNow = b->matrix(0);
	a->setMatrixToWorld(change * a->matrixToWorld());
	EXPECT_TRUE(b->matrix(0).isApprox(bNow, 1e-12));
	// Destroying a while it is still linked must shrink the link by itself: of the two members
	// left after b went, tracked remains.
	a.reset();
	EXPECT_EQ(link.size(), 1);
	// Nothing is compared afterwards; the move makes the link pass on a change when one of its
	// former members no longer exists.
	tracked.setMatrixToWorld(change * tracked.matrixToWorld());
}

// Moving a changes b through the first link, and b's own change then moves c through the second.
// The change must arrive at c once and unaltered, so c ends at change times its old pose.
TEST(LinkPose, TwoLinksSharingAMemberChainTheChange)
{
	auto a = linkPoseVolume(linkPosePose(1, 2, 3));
	auto b = linkPoseVolume(linkPosePose(4, 5, 6));
	auto c = linkPoseVolume(linkPosePose(7, 8, 9));
	LinkPose first({a.get(), b.get()});
	LinkPose second({b.get(), c.get()});
	const Eigen::Matrix4d cBefore = c->matrix(0);
	const Eigen::Matrix4d change = linkPosePose(0.5, -1, 2);
	a->setMatrixToWorld(change * a->matrixToWorld());
	EXPECT_LT((c->matrix(0) - change * cBefore).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(LinkPose, TwoThreadsEmittingOnTwoLinkedDataAtOnceBothFinish)
{
	// Each datum's change passes on to the other, as through a link, and
	// two threads emit one each at the same time: a signal that held a lock
	// over its slots would leave each thread holding one and waiting for the
	// other's.
	auto a = linkPoseVolume(linkPosePose(1, 2, 3));
	auto b = linkPoseVolume(linkPosePose(4, 5, 6));
	std::atomic<int> passedOn{0};
	SignalReceiver relay;
	a->matrixChanged.connect(&relay, [&](Data*) {
		++passedOn;
		b->matrixChanged.emitSignal(b.get());
	});
	b->matrixChanged.connect(&relay, [&](Data*) {
		++passedOn;
		a->matrixChanged.emitSignal(a.get());
	});
	// Two threads with 2000 emissions, each running two slots, give an expected count of 8000.
	constexpr int emissions = 2000;
	auto emitMany = [](Data* d) {
		for (int i = 0; i < emissions; ++i)
			d->matrixChanged.emitSignal(d);
	};
	// The two threads are started and joined inside a task, because a thread's join has no time
	// limit while a future can be waited for with one.
	auto both = std::async(std::launch::async, [&] {
		std::thread first(emitMany, a.get());
		std::thread second(emitMany, b.get());
		first.join();
		second.join();
	});
	if (both.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
	{
		// The threads cannot be joined: end the program rather than hang the suite.
		std::fprintf(stderr, "Two threads emitting on two linked data deadlocked.\n");
		// Leaving the test normally would run the destructor of the future, which waits for a task
		// started by std::async and so would never return. _Exit skips destructors.
		std::_Exit(1);
	}
	// On each thread the first signal's slot emits the second, whose slot's
	// emission of the first (already emitting there) is dropped.
	EXPECT_EQ(passedOn.load(), 2 * 2 * emissions);
}

TEST(CroppingMask, LeavesOutTheBorderOnEachSide)
{
	SharedImage image(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, 6, 10, 1, 1))));
	struct Case
	{
		Eigen::Vector3i low, high;
		int keptRows, keptColumns;
	};
	// low counts pixels from index 0 and high from the far end: low y 3 of 10 rows keeps rows 3 to
	// 9, which is 7, and x borders 1 and 2 of 6 columns keep columns 1 to 3. A border of 12
	// exceeds the height and keeps nothing; -2 acts like 0.
	const Case cases[] = {
		{{0, 3, 0}, {0, 0, 0}, 7, 6}, {{0, 0, 0}, {0, 4, 0}, 6, 6}, {{1, 0, 0}, {2, 0, 0}, 10, 3}, {{0, 12, 0}, {0, 0, 0}, 0, 0}, {{0, -2, 0}, {0, 0, 0}, 10, 6},
	};
	for (const Case& c : cases)
	{
		CroppingMask mask(Eigen::Vector3i(6, 10, 1));
		mask.setBorder(c.low, c.high);
		auto kept = mask.createExplicitMask(image);
		int rows = 0, columns = 0;
		// Column 3 and row 5 lie inside the kept part in all cases that keep anything, at its last
		// column in the third and its last row in the second. Larger high borders need other
		// probes.
		for (int y = 0; y < 10; ++y)
			rows += kept->at(3, y) != 0 ? 1 : 0;
		for (int x = 0; x < 6; ++x)
			columns += kept->at(x, 5) != 0 ? 1 : 0;
		EXPECT_EQ(rows, c.keptRows) << c.low.transpose() << " / " << c.high.transpose();
		EXPECT_EQ(columns, c.keptRows ? c.keptColumns : 0);
		if (c.low.y() > 0 && c.low.y() < 10)
		{
			EXPECT_EQ(kept->at(3, c.low.y() - 1), 0);
			EXPECT_NE(kept->at(3, c.low.y()), 0);
		}
	}
	CroppingMask mask(Eigen::Vector3i(6, 10, 1));
	EXPECT_TRUE(mask.isCompatible(&image));
	CroppingMask other(Eigen::Vector3i(6, 11, 1));
	EXPECT_FALSE(other.isCompatible(&image));
}

TEST(ImageResamplingAlgorithm, TheMinimumSpacingReducesOnlyFinerAxes)
{
	struct Case
	{
		Eigen::Vector3d spacing;
		double target;
		bool reduces;
		Eigen::Vector3d expected;
	};
	// An axis finer than the target is raised to it and a coarser one stays: 0.7, 1.5, 0.9 with
	// target 1 becomes 1, 1.5, 1. When nothing is finer, or the target is 0, the call returns
	// false and the target spacing stays at 1, 1, 1 even for an image of 2, 2, 3.
	const Case cases[] = {
		{{0.5, 0.5, 2.0}, 1.0, true, {1.0, 1.0, 2.0}}, {{1.0, 1.0, 1.0}, 1.0, false, {1, 1, 1}}, {{2.0, 2.0, 3.0}, 1.0, false, {1, 1, 1}},
		{{0.7, 1.5, 0.9}, 1.0, true, {1.0, 1.5, 1.0}}, {{0.5, 0.5, 0.5}, 0.0, false, {1, 1, 1}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.spacing.transpose());
		auto volume = linkPoseVolume(Eigen::Matrix4d::Identity(), {8, 8, 8}, c.spacing);
		ImageResamplingAlgorithm resampler(*volume);
		EXPECT_EQ(resampler.setTargetMinSpacing(c.target), c.reduces);
		EXPECT_TRUE(resampler.targetSpacing().isApprox(c.expected));
	}
	SharedImageSet empty;
	ImageResamplingAlgorithm none(empty);
	EXPECT_FALSE(none.setTargetMinSpacing(1.0));
}

TEST(ImageResamplingAlgorithm, KeptZerosAreNotBlurredIntoTheData)
{
	// A volume of 20 with a zero half: halving the resolution blends 10
	// where both meet unless zeros are kept.
	auto volume = linkPoseVolume(linkPosePose(1, 2, 3), {8, 8, 8}, Eigen::Vector3d::Constant(0.5));
	auto* mem = dynamic_cast<TypedImage<float>*>(volume->mem(0));
	for (int z = 0; z < 8; ++z)
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 8; ++x)
				mem->at(x, y, z) = x < 3 ? 0.f : 20.f;
	for (bool keep : {false, true})
	{
		ImageResamplingAlgorithm resampler(*volume);
		resampler.setTargetSpacing(1.0);
		resampler.setKeepZeroValues(keep);
		resampler.compute();
		OwningDataList out = resampler.takeOutput();
		auto reduced = out.extractFirstImage();
		ASSERT_NE(reduced, nullptr);
		const MemImage* r = reduced->mem(0);
		ASSERT_EQ(r->width(), 4);
		// Output column 1 lies between input columns 2 (zero) and 3.
		EXPECT_EQ(r->valueAsDouble(1, 2, 2), keep ? 0.0 : 10.0) << keep;
		// Column 3 comes from input columns 6 and 7, both 20, so keeping zeros must not change it.
		EXPECT_EQ(r->valueAsDouble(3, 2, 2), 20.0);
		EXPECT_TRUE(reduced->matrix(0).isApprox(volume->matrix(0)));
	}
}

TEST(ImageResamplingAlgorithm, MasksAreResampledToTheGridOfTheResampledImage)
{
	TypedImage<uint8_t> mask(ImageDescriptor(UByte, 10, 10, 10, 1));
	mask.setSpacing(Eigen::Vector3d::Constant(0.5), true);
	for (int z = 0; z < 10; ++z)
		for (int y = 0; y < 10; ++y)
			for (int x = 0; x < 10; ++x)
				mask.at(x, y, z) = x < 4 ? 1 : 0;
	// Ten voxels of 0.5 become five of 1.0, so output 0 covers input 0 and 1, both set, and output
	// 4 covers 8 and 9, both clear.
	auto resampled = createResampledToSpacing(mask, Eigen::Vector3d::Constant(1.0));
	ASSERT_NE(resampled, nullptr);
	EXPECT_EQ(resampled->dimensions(), Eigen::Vector3i(5, 5, 5));
	EXPECT_TRUE(resampled->descriptor().spacing().isApprox(Eigen::Vector3d::Ones()));
	for (int x = 0; x < 5; ++x)
	{
		const int v = resampled->at(x, 2, 2);
		EXPECT_TRUE(v == 0 || v == 1) << "nearest values only";
	}
	EXPECT_EQ(resampled->at(0, 2, 2), 1);
	EXPECT_EQ(resampled->at(4, 2, 2), 0);
	// A spacing of zero on a single axis is refused with a null result.
	EXPECT_EQ(createResampledToSpacing(mask, Eigen::Vector3d(1.0, 0.0, 1.0)), nullptr);
}

TEST(MetaImage, TheModalityIsWrittenAndReadBack)
{
	Talvoren::Test::TemporaryDirectory dir;
	struct Case
	{
		Data::Modality modality;
		// Null means that the saved file must carry no Modality field at all.
		const char* text;
	};
	for (const Case& c : {Case{Data::CT, "MET_MOD_CT"}, Case{Data::MR, "MET_MOD_MR"}, Case{Data::Ultrasound, "MET_MOD_US"}, Case{Data::AnyModality, nullptr}})
	{
		SCOPED_TRACE(static_cast<int>(c.modality));
		auto volume = linkPoseVolume(linkPosePose(1, 2, 3));
		volume->setModality(c.modality);
		std::string error;
		ASSERT_TRUE(MetaImage::save(dir / "v.mha", *volume, 0, &error)) << error;
		auto back = MetaImage::load(dir / "v.mha", &error);
		ASSERT_NE(back, nullptr) << error;
		EXPECT_EQ(back->modality(), c.modality);
		std::ifstream in(dir / "v.mha", std::ios::binary);
		std::string text((std::istreambuf_iterator<char>(in)), {});
		if (c.text)
			EXPECT_NE(text.find(std::string("Modality = ") + c.text), std::string::npos);
		else
			EXPECT_EQ(text.find("Modality"), std::string::npos);
	}
	// Modalities the format names but the platform does not keep are unknown.
	std::ofstream(dir / "other.mhd") << "ObjectType = Image\nNDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nModality = MET_MOD_PET\nElementDataFile = other.raw\n";
	std::ofstream(dir / "other.raw", std::ios::binary) << std::string(4, '\0');
	std::string error;
	auto other = MetaImage::load(dir / "other.mhd", &error);
	ASSERT_NE(other, nullptr) << error;
	EXPECT_EQ(other->modality(), Data::AnyModality);
}
