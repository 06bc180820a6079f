/*
 * Checks the image containers of the library: frame sets with their poses, times, components and
 * selection, sets whose frame poses come from tracking sequences, and the lists that hold such
 * data. Small uniform frames and mostly pure translations keep expected values easy to work out by
 * hand, as translations simply add up. A tracked set owns its sequences, takes frame poses from
 * the one in use and passes that sequence's changes on through matrixChanged. The last tests cover
 * the conversion of signed pixels to unsigned storage and the choice of a display window from the
 * pixel values.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <functional>
#include <cstring>

using namespace Talvoren;

namespace {

std::shared_ptr<SharedImage> sharedImageSetFrame(int w, int h, int slices = 1, uint8_t value = 0)
{
	auto img = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(UByte, w, h, slices));
	img->fill(value);
	return std::make_shared<SharedImage>(std::move(img));
}

Eigen::Matrix4d sharedImageSetTranslation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = t;
	return m;
}

Eigen::Matrix4d sharedImageSetPose(double angleZDeg, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = sharedImageSetTranslation(t);
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angleZDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	return m;
}

struct SharedImageSetNoteComponent : DataComponent<SharedImageSetNoteComponent>
{
	std::string id() const override { return "TestNoteComponent"; }
	std::string text;
	bool operator==(const SharedImageSetNoteComponent& o) const { return text == o.text; }
};

}    // namespace

TEST(SharedImageSet, KindFollowsFramesAndIndexMinusOneIsTheFocus)
{
	struct Case
	{
		int frames, slices;
		Data::Kind kind;
	};
	// Columns are frames, slices and kind. An empty set counts as an ImageSet, not as a
	// SingleImage, and more than one slice turns the image kinds into the volume kinds.
	const Case cases[] = {
		{0, 1, Data::ImageSet}, {1, 1, Data::SingleImage}, {3, 1, Data::ImageSet}, {1, 8, Data::SingleVolume}, {2, 8, Data::VolumeSet},
	};
	for (const auto& c : cases)
	{
		SharedImageSet set;
		for (int i = 0; i < c.frames; ++i)
			set.add(sharedImageSetFrame(4, 4, c.slices));
		EXPECT_EQ(set.kind(), c.kind) << c.frames << " frames of " << c.slices << " slices";
	}

	SharedImageSet set;
	EXPECT_EQ(set.get(-1), nullptr);
	EXPECT_EQ(set.focus(), -1);
	for (int i = 0; i < 5; ++i)
		set.add(sharedImageSetFrame(4, 4, 1, static_cast<uint8_t>(i)));
	EXPECT_EQ(set.focus(), 0);
	Selection s = Selection::fromFirstLastSkip(1, 4, 1);
	set.setSelection(s);
	EXPECT_EQ(set.focus(), 1) << "without a focus, the first selected frame";
	s.setFocus(3);
	set.setSelection(s);
	EXPECT_EQ(set.get(-1), set.get(3));
	s.setFocus(17);
	set.setSelection(s);
	EXPECT_EQ(set.focus(), 4) << "a focus beyond the frames is clamped";
	// Only the focus is clamped. An index one past the end or below -1 gives nullptr, so callers
	// must check the result.
	EXPECT_EQ(set.get(5), nullptr);
	EXPECT_EQ(set.get(-2), nullptr);
}

TEST(SharedImageSet, RemovingFramesKeepsTimestampsComponentsAndSelectionInStep)
{
	SharedImageSet set;
	for (int i = 0; i < 4; ++i)
	{
		set.add(sharedImageSetFrame(2, 2, 1, static_cast<uint8_t>(i)), 10.0 * i);
		set.components(i).getOrCreate<SharedImageSetNoteComponent>().text = "frame " + std::to_string(i);
	}
	// Frames 1 to 3 are selected with the focus on 2. Removing frame 1 drops it from the selection
	// and moves the others down by one, giving {1, 2} with the focus on 1.
	Selection s({1, 2, 3}, 2);
	set.setSelection(s);
	ASSERT_TRUE(set.remove(1));
	EXPECT_EQ(set.size(), 3);
	EXPECT_DOUBLE_EQ(set.timestamp(1), 20.0);
	EXPECT_EQ(set.components(1).get<SharedImageSetNoteComponent>()->text, "frame 2");
	EXPECT_EQ(static_cast<const TypedImage<uint8_t>*>(set.mem(1))->value(0, 0), 2);
	EXPECT_EQ(set.selection().selectedIndices(), (std::vector<int>{1, 2}));
	EXPECT_EQ(set.selection().focus(), 1) << "the focus stays on the same frame";
	EXPECT_FALSE(set.remove(7));
	EXPECT_THROW(set.components(9), std::out_of_range);
}

TEST(SharedImageSet, CloneIsDeepUnlessImagesAreShared)
{
	SharedImageSet set;
	set.setName("labels");
	set.setModality(Data::Label);
	set.add(sharedImageSetFrame(3, 3, 1, 7), 1.5);
	set.setMatrix(sharedImageSetTranslation({1, 2, 3}), 0);
	set.components().getOrCreate<SharedImageSetNoteComponent>().text = "set";
	set.components(0).getOrCreate<SharedImageSetNoteComponent>().text = "frame";

	auto deep = set.clone();
	EXPECT_EQ(deep->name(), "labels");
	EXPECT_EQ(deep->modality(), Data::Label);
	EXPECT_DOUBLE_EQ(deep->timestamp(0), 1.5);
	EXPECT_TRUE(deep->hasTimestamps());
	EXPECT_TRUE(deep->matrix(0).isApprox(sharedImageSetTranslation({1, 2, 3})));
	EXPECT_TRUE(deep->components().equals(set.components()));
	EXPECT_TRUE(deep->components(0).equals(set.components(0)));
	EXPECT_NE(deep->get(0), set.get(0));
	static_cast<TypedImage<uint8_t>*>(deep->mem(0))->setValue(9, 0, 0);
	EXPECT_EQ(static_cast<TypedImage<uint8_t>*>(set.mem(0))->value(0, 0), 7);

	auto shallow = set.clone(SharedImageSet::ShareImages | SharedImageSet::NoDataComponents);
	EXPECT_EQ(shallow->get(0), set.get(0));
	EXPECT_TRUE(shallow->components().empty());
	EXPECT_TRUE(shallow->components(0).empty());
}

TEST(SharedImageSet, WholeSetPoseMovesFramesRigidly)
{
	SharedImageSet set;
	set.add(sharedImageSetFrame(2, 2));
	set.add(sharedImageSetFrame(2, 2));
	set.setMatrix(sharedImageSetTranslation({0, 0, 0}), 0);
	set.setMatrix(sharedImageSetTranslation({0, 0, 1}), 1);
	// Moves the set as one body: frame 1 keeps its offset of 1 in z from frame 0 and goes from (0,
	// 0, 1) to (5, 0, 1).
	set.setMatrixToWorld(sharedImageSetTranslation({5, 0, 0}));
	EXPECT_TRUE(set.matrixToWorld().isApprox(sharedImageSetTranslation({5, 0, 0})));
	EXPECT_TRUE(set.matrix(1).isApprox(sharedImageSetTranslation({5, 0, 1})));
	EXPECT_TRUE((set.matrixFromWorld(1) * set.matrixToWorld(1)).isIdentity(1e-12));
}

TEST(SharedImage, WorldToPixelUsesPoseAndCentredImageCoordinates)
{
	auto img = sharedImageSetFrame(5, 3);
	// Image coordinates start at the centre pixel, (2, 1) of this 5 x 3 image, and are scaled by
	// the spacing. Pixel (0, 0) is thus at (-2 * 2, -1 * 1) = (-4, -1) before the pose adds 100 to
	// x.
	img->setSpacing(Eigen::Vector3d(2.0, 1.0, 1.0), true);
	img->setMatrix(sharedImageSetTranslation({100, 0, 0}));
	// Pixel (0, 0) lies at image (-4, -1), so world (96, -1, 0).
	const Eigen::Vector4d world(96, -1, 0, 1);
	EXPECT_TRUE((img->worldToPixelMatrix() * world).isApprox(Eigen::Vector4d(0, 0, 0, 1)));
	// Texture (0, 0) is the outer corner: pixel (-0.5, -0.5), world (95, -1.5, -0.5).
	EXPECT_TRUE((img->textureToWorldMatrix() * Eigen::Vector4d(0, 0, 0, 1)).isApprox(Eigen::Vector4d(95, -1.5, -0.5, 1)));
}

TEST(SharedImage, DirtyFlagsWithoutGpu)
{
	auto img = sharedImageSetFrame(2, 2);
	EXPECT_TRUE(img->isMemValid());
	EXPECT_FALSE(img->hasGl());
	EXPECT_EQ(img->gl(), nullptr) << "without the GL library there is no GPU side";
	img->setDirtyMem();
	EXPECT_TRUE(img->isMemValid());
	EXPECT_NE(img->mem(), nullptr);
	auto other = sharedImageSetFrame(4, 4, 1, 3);
	img->update(*other);
	EXPECT_EQ(img->width(), 4);
	EXPECT_EQ(static_cast<TypedImage<uint8_t>*>(img->mem())->value(3, 3), 3);
}

TEST(TrackedSharedImageSet, FramePosesComeFromTheTrackingInUse)
{
	TrackedSharedImageSet set;
	for (int i = 0; i < 3; ++i)
		set.add(sharedImageSetFrame(10, 20), 100.0 + 10.0 * i);
	auto t = std::make_unique<TrackingSequence>("probe");
	for (int i = 0; i < 3; ++i)
		t->add(sharedImageSetTranslation({0, 0, double(i)}), 100.0 + 10.0 * i);
	// Calibration sits on the frame side of the raw pose and registration on the world side.
	// Translations add up, so frame 1 ends at (1, 0, 0) + (0, 0, 1) + (0, 50, 0) = (1, 50, 1).
	t->setCalibration(sharedImageSetTranslation({1, 0, 0}));
	t->setRegistration(sharedImageSetTranslation({0, 50, 0}));
	set.addTracking(std::move(t));
	EXPECT_EQ(set.kind(), Data::ImageSet);

	// registration * raw(1) * calibration
	EXPECT_TRUE(set.matrix(1).isApprox(sharedImageSetTranslation({1, 50, 1})));
	EXPECT_TRUE(set.matrixToWorld(1).isApprox(set.matrix(1)));
	// With timestamps in use, frame 1 at time 110 shifted by 5 samples between
	// the poses at 105 (z = 0.5) ... frame time 110 minus offset is 105.
	set.setUseTimestamps(true);
	// The looked-up time 105 is halfway between the samples at 100 (z = 0) and 110 (z = 1), so the
	// pose is interpolated to z = 0.5.
	set.tracking()->setTemporalOffset(5.0);
	EXPECT_TRUE(set.matrix(1).isApprox(sharedImageSetTranslation({1, 50, 0.5})));
	// The frame's own pose mirrors the tracked one.
	EXPECT_TRUE(set.get(1)->matrix().isApprox(sharedImageSetTranslation({1, 50, 0.5})));

	auto second = std::make_unique<TrackingSequence>("other");
	second->add(Eigen::Matrix4d::Identity());
	EXPECT_EQ(set.addTracking(std::move(second)), 1);
	set.setUseTracking(1);
	EXPECT_EQ(set.trackingUsed(), 1);
	EXPECT_EQ(set.tracking(-1)->name(), "other");
	EXPECT_EQ(set.tracking(2), nullptr);
	// Removing a sequence that comes before the one in use shifts the indices: "other" moves from
	// 1 to 0 and trackingUsed() follows, so it stays in use. The caller now holds the removed
	// sequence.
	auto removed = set.removeTracking(0);
	EXPECT_EQ(removed->name(), "probe");
	EXPECT_EQ(set.trackingUsed(), 0);
	EXPECT_EQ(set.tracking()->name(), "other");
}

TEST(TrackedSharedImageSet, MovingTheSetChangesTheRegistration)
{
	TrackedSharedImageSet set;
	set.add(sharedImageSetFrame(4, 4));
	set.add(sharedImageSetFrame(4, 4));
	auto t = std::make_unique<TrackingSequence>();
	t->add(sharedImageSetTranslation({0, 0, 0}));
	t->add(sharedImageSetTranslation({0, 0, 2}));
	set.addTracking(std::move(t));
	// Without a frame index the raw samples stay as they are and the registration takes up the
	// move, so frame 1 becomes (10, 0, 0) + (0, 0, 2).
	set.setMatrixToWorld(sharedImageSetTranslation({10, 0, 0}));
	EXPECT_TRUE(set.tracking()->registration().isApprox(sharedImageSetTranslation({10, 0, 0})));
	EXPECT_TRUE(set.matrix(1).isApprox(sharedImageSetTranslation({10, 0, 2})));
	// With a frame index that frame's raw sample changes instead. The registration of (10, 0, 0)
	// still applies, so the raw pose has to be (0, 0, 7) - (10, 0, 0) = (-10, 0, 7).
	set.setMatrixToWorld(sharedImageSetTranslation({0, 0, 7}), 1, true);
	EXPECT_TRUE(set.matrix(1).isApprox(sharedImageSetTranslation({0, 0, 7})));
	EXPECT_TRUE(set.tracking()->rawMatrix(1).isApprox(sharedImageSetTranslation({-10, 0, 7})));
}

// A probe tracked relative to a reference of the same set follows it live:
// samples appended to both, times offset or rescaled on the probe alone, and
// samples removed from both keep every frame on its own reference sample.
TEST(TrackedSharedImageSet, RelativeTrackingFollowsTheReferenceOfTheSet)
{
	// The reference turns by 10 degrees and moves by 20 in x per sample, so a probe sample paired
	// with the wrong reference sample gives a clearly different pose.
	auto reference = [](int i) { return sharedImageSetPose(10.0 * i, {100.0 + 20.0 * i, -30.0, 5.0 * i}); };
	auto relative = [](int i) { return sharedImageSetTranslation({1.0 * i, 2.0, 3.0}); };
	TrackedSharedImageSet set;
	auto probe = std::make_unique<TrackingSequence>("probe");
	auto marker = std::make_unique<TrackingSequence>("reference");
	for (int i = 0; i < 3; ++i)
	{
		set.add(sharedImageSetFrame(4, 4), 10.0 + i);
		// The probe's raw pose is reference * relative, so taking the paired reference out again
		// leaves relative(i), which is what the frames must show.
		probe->add(reference(i) * relative(i), 10.0 + i);
		marker->add(reference(i), 10.0 + i);
	}
	set.addTracking(std::move(probe));
	set.addTracking(std::move(marker));
	set.setUseTimestamps(true);
	TrackingSequence& p = *set.tracking(0);
	TrackingSequence& r = *set.tracking(1);
	p.setRelativeTracking(&r);
	EXPECT_EQ(p.relativeTracking(), &r);
	EXPECT_EQ(set.relativeTrackingIndex(0), 1);
	int moved = 0;
	set.matrixChanged.connect([&](Data*) { ++moved; });
	// first is the number of samples dropped from the front so far: frame i must then show
	// relative(first + i).
	auto expectFramesOnTheirReferences = [&](int first, const std::string& when) {
		for (int i = 0; i < set.size(); ++i)
			EXPECT_TRUE(set.matrix(i).isApprox(relative(first + i), 1e-9)) << when << ", frame " << i << "\n" << set.matrix(i);
	};
	expectFramesOnTheirReferences(0, "linked");

	// Appended to both (a merge): the new frames pair with the new samples.
	set.add(sharedImageSetFrame(4, 4), 13.0);
	p.add(reference(3) * relative(3), 13.0);
	r.add(reference(3), 13.0);
	expectFramesOnTheirReferences(0, "appended");
	EXPECT_GT(moved, 0) << "a change of the reference moves the frames of the probe";

	// Times offset or rescaled on the probe alone move the pairs together.
	p.setTemporalOffset(1.0);
	// Frame 2 at time 12 now looks up probe time 11, which is sample 1. Its partner must be
	// reference sample 1 too, not the reference sample at time 12, so relative(1) comes out.
	EXPECT_TRUE(set.matrix(2).isApprox(relative(1), 1e-9));
	EXPECT_TRUE(set.matrix(3).isApprox(relative(2), 1e-9));
	p.setTemporalOffset(0.0);
	// The reference keeps times 10 to 13 while probe and frames go to 0.010 to 0.013, so the pairs
	// cannot be found by comparing the two clocks. Mind the argument order: the sequence takes
	// index then time, the set takes time then index.
	for (int i = 0; i < p.size(); ++i)
		p.setTimestamp(i, p.timestamp(i) / 1000.0);
	for (int i = 0; i < set.size(); ++i)
		set.setTimestamp(set.timestamp(i) / 1000.0, i);
	expectFramesOnTheirReferences(0, "rescaled");

	// Removed from both: the rest stay paired.
	set.remove(0);
	p.remove(0);
	r.remove(0);
	expectFramesOnTheirReferences(1, "removed");

	// Setting a frame's pose goes through the reference paired with it.
	set.setUseTimestamps(false);
	set.setMatrixToWorld(sharedImageSetTranslation({7, 8, 9}), 1, true);
	EXPECT_TRUE(set.matrix(1).isApprox(sharedImageSetTranslation({7, 8, 9}), 1e-9));

	// Clones follow their own copy of the reference; a removed reference
	// leaves the probe a copy, so nothing moves.
	auto clone = set.clone();
	auto* copy = dynamic_cast<TrackedSharedImageSet*>(clone.get());
	ASSERT_TRUE(copy);
	EXPECT_EQ(copy->tracking(0)->relativeTracking(), copy->tracking(1));
	const Eigen::Matrix4d before = set.matrix(0);
	auto taken = set.removeTracking(1);
	EXPECT_TRUE(set.matrix(0).isApprox(before, 1e-12));
	taken->setRawMatrix(0, Eigen::Matrix4d::Identity());
	EXPECT_TRUE(set.matrix(0).isApprox(before, 1e-12));
	EXPECT_EQ(set.relativeTrackingIndex(0), -1);

	// No sequence may end up relative to itself through another.
	Log::CaptureSink log;
	// tracking(0) already refers to tracking(1), so this link would close a loop. It is refused
	// with a warning and the sequence stays without a reference. The capture has to exist before
	// the call to see that warning.
	copy->tracking(1)->setRelativeTracking(copy->tracking(0));
	EXPECT_EQ(copy->tracking(1)->relativeTracking(), nullptr);
	EXPECT_TRUE(log.contains(Log::Warning, "which is relative to it already"));
}

TEST(TrackedSharedImageSet, SizeInMillimetres)
{
	TrackedSharedImageSet set;
	EXPECT_EQ(set.sizeX(), 0.0);
	set.add(sharedImageSetFrame(40, 20));
	set.add(sharedImageSetFrame(40, 20));
	// The size is spread over the pixels, in the second frame too: 80 / 40 gives a spacing of 2 in
	// x and 10 / 20 gives 0.5 in y.
	set.setSize(80.0, 10.0, true);
	EXPECT_DOUBLE_EQ(set.sizeX(), 80.0);
	EXPECT_DOUBLE_EQ(set.sizeY(), 10.0);
	EXPECT_TRUE(set.get(1)->spacing().isApprox(Eigen::Vector3d(2.0, 0.5, 1.0)));
	auto copy = set.clone();
	EXPECT_NE(dynamic_cast<TrackedSharedImageSet*>(copy.get()), nullptr) << "a clone keeps the class";
}

TEST(DataList, LookupsByKindAndModality)
{
	SharedImageSet ctVolume;
	ctVolume.add(sharedImageSetFrame(4, 4, 4));
	ctVolume.setModality(Data::CT);
	SharedImageSet usFrames;
	usFrames.add(sharedImageSetFrame(4, 4));
	usFrames.add(sharedImageSetFrame(4, 4));
	usFrames.setModality(Data::Ultrasound);
	TrackedSharedImageSet tracked;
	tracked.add(sharedImageSetFrame(4, 4));
	tracked.setModality(Data::Ultrasound);
	TrackingSequence tracking;

	DataList list{&ctVolume, &usFrames, &tracking, &tracked};
	struct Case
	{
		int kind, modality;
		std::vector<SharedImageSet*> expected;
	};
	// A 0 leaves kind or modality open. The tracked set has a single frame but still matches as a
	// set of frames, so it appears in the second row beside usFrames and not in the last row.
	const std::vector<Case> cases = {
		{0, 0, {&ctVolume, &usFrames, &tracked}},
		{3, 4, {&usFrames, &tracked}},
		{2, 0, {&ctVolume}},
		{2, 4, {}},
		{0, 2, {&ctVolume}},
		{1, 4, {}},
	};
	for (const auto& c : cases)
	{
		EXPECT_EQ(list.getImages(c.kind, c.modality), c.expected) << c.kind << ", " << c.modality;
		EXPECT_EQ(list.getImage(c.kind, c.modality), c.expected.empty() ? nullptr : c.expected.front());
	}
	EXPECT_EQ(list.getTrackingSequences(), std::vector<TrackingSequence*>{&tracking});
	EXPECT_EQ(list.getAll<TrackedSharedImageSet>(), std::vector<TrackedSharedImageSet*>{&tracked});
	EXPECT_EQ(list.getAll<SharedImageSet>(Data::ImageSet).size(), 2u);
	EXPECT_EQ(list.size(), 4);
}

TEST(OwningDataList, ExtractsTakeOwnershipAndTheRestDiesWithTheList)
{
	// destroyed and receiver come before the list so that they outlive it, as a sequence still in
	// the list would call the handler when the list is destroyed.
	bool destroyed = false;
	SignalReceiver receiver;
	OwningDataList list;
	{
		auto volume = std::make_unique<SharedImageSet>();
		volume->add(sharedImageSetFrame(2, 2, 2));
		list.add(std::move(volume));
		auto leftover = std::make_unique<TrackingSequence>();
		leftover->deleted.connect(&receiver, [&](Data*) { destroyed = true; });
		list.add(std::move(leftover));
		auto frames = std::make_unique<SharedImageSet>();
		frames->add(sharedImageSetFrame(2, 2));
		list.add(std::move(frames));
	}
	// The volume comes first in the list but does not match the kind, so the single frame behind
	// it is taken.
	auto first = list.extractFirstImage(Data::SingleImage, Data::AnyModality);
	ASSERT_TRUE(first);
	EXPECT_EQ(first->kind(), Data::SingleImage);
	EXPECT_EQ(list.size(), 2);
	EXPECT_EQ(list.extractFirstImage(Data::SingleImage), nullptr);
	// Takes the volume and leaves the tracking sequence, which is why one entry is left for
	// clear() to destroy.
	auto all = list.extractAllImages();
	EXPECT_EQ(all.size(), 1u);
	EXPECT_EQ(list.size(), 1);
	list.clear();
	EXPECT_TRUE(destroyed);
}

TEST(Data, DeletedFiresOnceWhileTheObjectIsStillWhatItWas)
{
	int calls = 0;
	bool wasTracked = false;
	SignalReceiver receiver;
	{
		auto set = std::make_unique<TrackedSharedImageSet>();
		// The cast works only while the object is still a TrackedSharedImageSet. Once its own
		// destructor has finished, a base class destructor sees just the base type, so a signal
		// sent from there would fail this test.
		set->deleted.connect(&receiver, [&](Data* d) {
			++calls;
			wasTracked = dynamic_cast<TrackedSharedImageSet*>(d) != nullptr;
		});
	}
	EXPECT_EQ(calls, 1);
	EXPECT_TRUE(wasTracked);
}

TEST(TrackedSharedImageSet, MatrixChangedFollowsTheTrackingInUse)
{
	TrackedSharedImageSet set;
	set.add(sharedImageSetFrame(4, 4));
	int changes = 0;
	SignalReceiver receiver;
	set.matrixChanged.connect(&receiver, [&](Data* d) {
		EXPECT_EQ(d, &set);
		++changes;
	});
	auto used = std::make_unique<TrackingSequence>();
	used->add(Eigen::Matrix4d::Identity());
	TrackingSequence* usedPtr = used.get();
	set.addTracking(std::move(used));
	EXPECT_EQ(changes, 1);
	auto spare = std::make_unique<TrackingSequence>();
	spare->add(Eigen::Matrix4d::Identity());
	TrackingSequence* sparePtr = spare.get();
	set.addTracking(std::move(spare));
	EXPECT_EQ(changes, 1) << "a sequence not in use moves nothing";

	usedPtr->setCalibration(sharedImageSetTranslation({1, 0, 0}));
	EXPECT_EQ(changes, 2);
	sparePtr->setCalibration(sharedImageSetTranslation({1, 0, 0}));
	EXPECT_EQ(changes, 2);
	// Switching the sequence in use is a change by itself. From here the former spare counts, so
	// its registration is reported where its calibration was not.
	set.setUseTracking(1);
	EXPECT_EQ(changes, 3);
	sparePtr->setRegistration(sharedImageSetTranslation({0, 1, 0}));
	EXPECT_EQ(changes, 4);
	set.setMatrixToWorld(sharedImageSetTranslation({0, 0, 3}), 0, false);
	EXPECT_EQ(changes, 4) << "the quiet form reports nothing";
	EXPECT_TRUE(set.matrix(0).isApprox(sharedImageSetTranslation({0, 0, 3})));
}

// Frame poses are never stale: each setter of the sequence in use shows in
// the set's frame matrix at once, also while its change signal is blocked.
TEST(TrackedSharedImageSet, EverySequenceSetterShowsInTheFramePoseAtOnce)
{
	struct Case
	{
		const char* what;
		std::function<void(TrackingSequence&)> change;
		Eigen::Matrix4d expected;
	};
	// Frame 1 starts at time 110 and z = 1. An offset of 5 looks up 105, halfway from 100 to 110;
	// moving sample 1 to time 120 puts 110 halfway from 100 to 120. Both give z = 0.5.
	const std::vector<Case> cases = {
		{"raw sample", [](TrackingSequence& t) { t.setRawMatrix(1, sharedImageSetTranslation({0, 0, 7})); }, sharedImageSetTranslation({0, 0, 7})},
		{"calibration", [](TrackingSequence& t) { t.setCalibration(sharedImageSetTranslation({2, 0, 0})); }, sharedImageSetTranslation({2, 0, 1})},
		{"registration", [](TrackingSequence& t) { t.setRegistration(sharedImageSetTranslation({0, 3, 0})); }, sharedImageSetTranslation({0, 3, 1})},
		{"temporal offset", [](TrackingSequence& t) { t.setTemporalOffset(5.0); }, sharedImageSetTranslation({0, 0, 0.5})},
		{"timestamp", [](TrackingSequence& t) { t.setTimestamp(1, 120.0); }, sharedImageSetTranslation({0, 0, 0.5})},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		TrackedSharedImageSet set;
		auto t = std::make_unique<TrackingSequence>();
		for (int i = 0; i < 3; ++i)
		{
			set.add(sharedImageSetFrame(4, 4), 100.0 + 10.0 * i);
			t->add(sharedImageSetTranslation({0, 0, double(i)}), 100.0 + 10.0 * i);
		}
		TrackingSequence* used = t.get();
		set.addTracking(std::move(t));
		set.setUseTimestamps(true);
		// Reading the pose before the change gives a set that keeps old poses the chance to do so,
		// and the checks below would then fail.
		ASSERT_TRUE(set.matrix(1).isApprox(sharedImageSetTranslation({0, 0, 1})));
		{
			// With the signal blocked the set gets no word of the change, so it has to find out
			// when asked for the matrix.
			SignalBlocker blocker(used->trackingChanged);
			c.change(*used);
			EXPECT_TRUE(set.matrix(1).isApprox(c.expected)) << set.matrix(1);
		}
		EXPECT_TRUE(set.matrix(1).isApprox(c.expected)) << set.matrix(1);
	}
}

TEST(SharedImageSet, PrepareStoresSigned16BitUnsignedAndKeepsTheValues)
{
	SharedImageSet set;
	auto image = std::make_shared<TypedImage<int16_t>>(ImageDescriptor(PixelType::Short, 4, 1));
	const int16_t values[] = {-32768, -5, 0, 32767};
	std::memcpy(image->pointer(), values, sizeof(values));
	set.add(std::shared_ptr<MemImage>(image));
	set.add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, 4, 1))));
	ASSERT_TRUE(set.prepare(false));
	const MemImage& prepared = *set.mem(0);
	EXPECT_EQ(prepared.descriptor().pixelType(), PixelType::UShort);
	// The smallest signed value is stored as 0. The span from -32768 to 32767 needs 65536 values,
	// which just fits UShort, so storageToOriginal() can give each one back exactly.
	EXPECT_EQ(prepared.valueAsDouble(0, 0), 0.0);
	for (int x = 0; x < 4; ++x)
		EXPECT_EQ(prepared.descriptor().storageToOriginal(prepared.valueAsDouble(x, 0)), values[x]);
	EXPECT_EQ(set.mem(1)->descriptor().pixelType(), PixelType::UByte);
	EXPECT_FALSE(set.prepare(false));    // nothing signed is left

	// Fitting the range starts the stored values at 0 for the smallest one.
	SharedImageSet fitted;
	auto small = std::make_shared<TypedImage<int16_t>>(ImageDescriptor(PixelType::Short, 2, 1));
	// Fitted, -10 is stored as 0 and 20 as 30, a shift of 10 that storageToOriginal() undoes.
	small->at(0, 0) = -10;
	small->at(1, 0) = 20;
	fitted.add(std::shared_ptr<MemImage>(small));
	ASSERT_TRUE(fitted.prepare(true));
	EXPECT_EQ(fitted.mem(0)->valueAsDouble(0, 0), 0.0);
	EXPECT_EQ(fitted.mem(0)->valueAsDouble(1, 0), 30.0);
	EXPECT_EQ(fitted.mem(0)->descriptor().storageToOriginal(30.0), 20.0);
}

TEST(Utils, AutoWindowLeavesTheGivenFractionsOutside)
{
	SharedImageSet set;
	EXPECT_FALSE(Utils::autoWindow(set, true, false, 0.01, 0.01));
	// Values 0 … 999 over two frames, and a frame's worth of zeros.
	for (int f = 0; f < 2; ++f)
	{
		auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 500, 1));
		for (int x = 0; x < 500; ++x)
			image->at(x, 0) = float(f * 500 + x);
		set.add(std::shared_ptr<MemImage>(image));
	}
	set.add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 500, 1))));
	// Zeros are left out here, so the fractions apply to the values 1 to 999: 1 % cuts about 10 at
	// the bottom and 0.1 % about 1 at the top. Had the 501 zeros counted, 1 % of 1500 would be 15
	// of them and the lower limit would be 0.
	ASSERT_TRUE(Utils::autoWindow(set, true, true, 0.01, 0.001));
	const auto window = Utils::window(set);
	ASSERT_TRUE(window);
	EXPECT_NEAR((*window)[0], 10.0, 1.0);
	EXPECT_NEAR((*window)[1], 998.0, 1.0);
	// The focus frame alone (the first: 0 … 499).
	ASSERT_TRUE(Utils::autoWindow(set, false, false, 0.01, 0.01));
	// Zeros count here: 1 % of 500 pixels is 5 at either end, giving about 5 and 494.
	EXPECT_NEAR((*Utils::window(set))[0], 5.0, 1.0);
	EXPECT_NEAR((*Utils::window(set))[1], 494.0, 1.0);
	// Nothing but zeros left out: no window.
	SharedImageSet zeros;
	zeros.add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 5, 1))));
	EXPECT_FALSE(Utils::autoWindow(zeros, true, true, 0.01, 0.01));
}
