/*
 * Checks the native data file format by saving sets, tracking sequences and components, loading
 * them again and comparing the results in full. Small builders at the top make the data, the
 * expectSame helpers compare it, and saveToMemory lets most tests work on a byte buffer that they
 * can cut or damage at a known offset. Other tests go through real files to cover replacement on
 * saving, mapped pixels and frames read on first use. Plug-ins, the component factory and the
 * pixel reading modes are shared by the whole process, so tests that change a mode put it back at
 * their end.
 */
#include "sdk/lib/TalvorenFile.h"

#include "sdk/core/Base64.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TalvorenFileInputStream.h"
#include "sdk/lib/TalvorenFileOutputStream.h"
#include "sdk/lib/TrackedImageSetTalvorenFilePlugin.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include "tests/support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

/// A persistent component with a text and a number, as metadata components are.
class TalvorenFileNoteComponent : public DataComponent<TalvorenFileNoteComponent>
{
public:
	std::string text;
	double value = 0.0;
	std::string id() const override { return "TestNote"; }
	void configure(const Properties* p) override
	{
		// Without a configuration the component keeps the values it has.
		if (!p)
			return;
		p->param("text", text);
		p->param("value", value);
	}
	void configuration(Properties* p) const override
	{
		p->setParam("text", text);
		p->setParam("value", value);
	}
	bool operator==(const TalvorenFileNoteComponent& o) const { return text == o.text && value == o.value; }
};

// Runs during static initialisation, so the component is known before the first test starts. A
// component that is not registered is skipped with a warning on loading, and the comparisons of
// components would then fail.
const bool noteRegistered = [] {
	DataComponentFactory::get().registerComponent<TalvorenFileNoteComponent>();
	return true;
}();

std::unique_ptr<TalvorenFileNoteComponent> note(const std::string& text, double value)
{
	auto c = std::make_unique<TalvorenFileNoteComponent>();
	c->text = text;
	c->value = value;
	return c;
}

template <typename T>
std::unique_ptr<MemImage> talvorenFileFrame(int width, int height, int slices, int channels, int seed, double spacing = 0.5)
{
	ImageDescriptor d(Utils::pixelTypeId<T>(), width, height, slices, channels);
	// The x and y spacing differ, 0.5 and 1.0 by default, so that swapping them would show.
	d.setSpacing({spacing, spacing * 2, 1.0}, true);
	auto mem = MemImage::create(d);
	auto* values = static_cast<T*>(mem->data());
	// The remainder keeps values at 125 or below after halving, which fits even a signed byte.
	// With seed 1 the first value is 13 / 2, stored as 6 in integer types and 6.5 in float, so
	// float frames also carry fractions.
	for (std::uint64_t i = 0; i < d.numberOfValues(); ++i)
		values[i] = static_cast<T>((i * 7 + static_cast<std::uint64_t>(seed) * 13) % 251) / T(2);
	return mem;
}

std::unique_ptr<TrackingSequence> tracking(const std::string& name, int samples, bool timestamps, double shift)
{
	auto t = std::make_unique<TrackingSequence>(name);
	for (int i = 0; i < samples; ++i)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// Each sample differs in translation and in one off-diagonal entry: with shift 5, sample 2
		// has x = 8, y = -0.5 and 0.002 at (0, 1). Such a matrix is not a pure rotation, so the
		// format has to keep its entries as they are.
		m(0, 3) = i * 1.5 + shift;
		m(1, 3) = -i * 0.25;
		m(0, 1) = 0.001 * i;
		if (timestamps)
			t->add(m, 10.0 + i * 0.02, 1.0 - 0.01 * i);
		else
			t->add(m);
	}
	// Registration and calibration get different entries, so that exchanging the two on loading
	// would be noticed.
	Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
	registration(2, 3) = 42.0 + shift;
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	calibration(0, 0) = 0.2;
	calibration(1, 3) = -3.0;
	t->setRegistration(registration);
	t->setCalibration(calibration);
	t->setTemporalOffset(0.125);
	t->setTrackerID(TrackerID("2", "OpticalTracker", name));
	return t;
}

/// The tracked set of the acceptance test: two tracking sequences, timestamps,
/// set-level and per-frame components, frames of 8-bit, 16-bit and float type.
std::unique_ptr<TrackedSharedImageSet> makeTrackedSet()
{
	auto set = std::make_unique<TrackedSharedImageSet>();
	set->setName("sweep one");
	set->setModality(Data::Ultrasound);
	// Pixel type, size, slices and channels change from frame to frame, so one descriptor for the
	// whole set would not be enough to read it back.
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(16, 12, 1, 1, 1)), 10.0);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint16_t>(16, 12, 1, 1, 2)), 10.04);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<float>(8, 6, 1, 2, 3)), 10.08);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(5, 4, 3, 3, 4)), 10.12);
	set->addTracking(tracking("Probe", 6, true, 0.0));
	set->addTracking(tracking("Stylus", 3, false, 5.0));
	// Index 1 is the Stylus sequence, which has three samples without timestamps against four
	// frames.
	set->setUseTracking(1);
	set->setUseTimestamps(true);
	set->components().add(note("set level", 1.5));
	// Components sit on frames 1 and 3 but not on 0 and 2, so a reader that loses count would
	// attach them to the wrong frame.
	set->components(1).add(note("frame one", -2.0));
	set->components(3).add(note("frame three", 3.25));
	set->properties().setParam("topDown", true);
	set->properties().subProperties("MetaData", true)->setParam("probe", std::string("C5-2"));
	set->setSelection(Selection({1, 3}, 3));
	return set;
}

// The assertions inside return from this helper alone; the calling test goes on after a failure
// here. The frame count is settled first because the loop indexes both sets.
void expectSameFrames(const SharedImageSet& a, const SharedImageSet& b)
{
	ASSERT_EQ(a.size(), b.size());
	EXPECT_EQ(a.name(), b.name());
	EXPECT_EQ(a.modality(), b.modality());
	EXPECT_EQ(a.hasTimestamps(), b.hasTimestamps());
	for (int i = 0; i < a.size(); ++i)
	{
		SCOPED_TRACE(i);
		const MemImage* x = a.mem(i);
		const MemImage* y = b.mem(i);
		ASSERT_TRUE(x && y);
		EXPECT_EQ(x->descriptor(), y->descriptor());
		// Must be an assertion: memcmp below reads this many bytes from both images.
		ASSERT_EQ(x->byteSize(), y->byteSize());
		EXPECT_EQ(std::memcmp(x->data(), y->data(), x->byteSize()), 0);
		if (a.hasTimestamps())
		{
			EXPECT_EQ(a.timestamp(i), b.timestamp(i));
		}
		EXPECT_TRUE(a.components(i).equals(b.components(i)));
		// Poses may differ by rounding, since they can be computed from several matrices. Pixels
		// and timestamps are compared exactly.
		EXPECT_TRUE(a.matrix(i).isApprox(b.matrix(i), 1e-12)) << a.matrix(i) << "\n" << b.matrix(i);
	}
	EXPECT_TRUE(a.components().equals(b.components()));
	EXPECT_EQ(a.properties(), b.properties());
	EXPECT_EQ(a.selection(), b.selection());
}

void expectSameTrackedSet(const TrackedSharedImageSet& a, const TrackedSharedImageSet& b)
{
	expectSameFrames(a, b);
	// The loop indexes both sets by this count, so a mismatch has to end the helper here.
	ASSERT_EQ(a.numTracking(), b.numTracking());
	for (int i = 0; i < a.numTracking(); ++i)
	{
		EXPECT_TRUE(a.tracking(i)->equals(*b.tracking(i))) << "tracking " << i;
		EXPECT_EQ(a.tracking(i)->trackerID(), b.tracking(i)->trackerID());
	}
	EXPECT_EQ(a.trackingUsed(), b.trackingUsed());
	EXPECT_EQ(a.useTimestamps(), b.useTimestamps());
}

std::string talvorenFileReadFile(const fs::path& path)
{
	// A file that cannot be opened gives an empty string, so a comparison with earlier content
	// then fails rather than passes.
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the objects, in the order given, into a buffer that the file object refers to while it
// saves. Mode 0 stores them as they are and 65 compresses them. A failed save is reported without
// ending the test, and the buffer is returned as it stands.
ByteBuffer saveToMemory(const std::vector<const Data*>& data, int mode = 0)
{
	ByteBuffer buffer;
	TalvorenFile file(buffer);
	file.setCompressionOptions(mode, 1, 0, 0);
	EXPECT_TRUE(file.save(data)) << file.error();
	return buffer;
}

}    // namespace

TEST(TalvorenFile, SavesAndLoadsATrackedSetEqualThroughFilesAndBuffers)
{
	// One file takes three kinds of object: a tracked set, a plain set holding a volume with a
	// pose, and a tracking sequence that belongs to no set. Their order in the file is the order
	// they must load in.
	const auto original = makeTrackedSet();
	auto plain = std::make_unique<SharedImageSet>();
	plain->setName("plain");
	plain->add(talvorenFileFrame<std::int16_t>(7, 5, 4, 1, 9));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(1, -2, 3);
	plain->setMatrix(pose, 0);
	const auto standalone = tracking("Standalone", 4, true, 1.0);

	Talvoren::Test::TemporaryDirectory dir;
	for (const int mode : {0, 65})
		for (const bool inMemory : {false, true})
		{
			SCOPED_TRACE(::testing::Message() << "compression mode " << mode << (inMemory ? ", memory" : ", file"));
			std::unique_ptr<OwningDataList> loaded;
			if (inMemory)
			{
				// The buffer ends with this branch, before the loaded objects are compared, so
				// they must hold their own data and not point into it.
				const ByteBuffer bytes = saveToMemory({original.get(), plain.get(), standalone.get()}, mode);
				loaded = TalvorenFile::load(bytes.view(), -1);
			}
			else
			{
				TalvorenFile file(dir / "data.tvf");
				file.setCompressionOptions(mode, 1, 0, 0);
				ASSERT_TRUE(file.save(std::vector<const Data*>{original.get(), plain.get(), standalone.get()})) << file.error();
				// A second object does the reading, so nothing the writer remembers can help.
				TalvorenFile reader(dir / "data.tvf");
				loaded = reader.load();
				ASSERT_TRUE(loaded) << reader.error();
			}
			ASSERT_TRUE(loaded);
			ASSERT_EQ(loaded->size(), 3);
			auto* tracked = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
			ASSERT_NE(tracked, nullptr);
			expectSameTrackedSet(*original, *tracked);
			auto* set = dynamic_cast<SharedImageSet*>(loaded->at(1));
			ASSERT_NE(set, nullptr);
			// The tracked set derives from the plain one, so the cast above would accept both;
			// this makes sure that the plain set did not come back as a tracked one.
			EXPECT_EQ(dynamic_cast<TrackedSharedImageSet*>(set), nullptr);
			expectSameFrames(*plain, *set);
			auto* sequence = dynamic_cast<TrackingSequence*>(loaded->at(2));
			ASSERT_NE(sequence, nullptr);
			EXPECT_TRUE(sequence->equals(*standalone));
			EXPECT_EQ(sequence->name(), "Standalone");
		}
}

namespace {

/// Saves a tracked set and reads it back; the frames must keep their poses and
/// the first sequence its samples. Null (and a failure) when that goes wrong.
std::unique_ptr<OwningDataList> readBackWithTheSamePoses(const TrackedSharedImageSet& set)
{
	// The pose check runs on the matrices the loaded set works out itself, so it covers samples,
	// registration, calibration and timestamps together. The set needs at least one tracking
	// sequence, and the returned list owns everything that was loaded.
	const ByteBuffer bytes = saveToMemory({&set});
	auto loaded = TalvorenFile::load(bytes.view(), -1);
	auto* tracked = loaded ? dynamic_cast<TrackedSharedImageSet*>(loaded->at(0)) : nullptr;
	if (!tracked)
	{
		ADD_FAILURE() << "the set did not come back";
		return nullptr;
	}
	EXPECT_TRUE(tracked->tracking(0)->equals(*set.tracking(0)));
	for (int i = 0; i < set.size(); ++i)
	{
		EXPECT_TRUE(tracked->matrix(i).isApprox(set.matrix(i), 1e-12)) << "frame " << i << "\n" << tracked->matrix(i);
	}
	return loaded;
}

}    // namespace

// A probe tracked relative to a reference marker: the file keeps the probe's
// own samples and the reference, so the frames come back where they were
// (not moved through the reference twice).
TEST(TalvorenFile, KeepsTheFramePosesOfTrackingRelativeToAReference)
{
	auto set = std::make_unique<TrackedSharedImageSet>();
	for (int i = 0; i < 3; ++i)
		set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(4, 4, 1, 1, i)), 10.0 + 0.02 * i);
	auto probe = tracking("Probe", 3, true, 0.0);
	auto reference = tracking("Reference", 3, true, 0.0);
	for (int i = 0; i < 3; ++i)
	{
		// The reference turns by 0.3, 0.4 and 0.5 radians and lies far from the origin, so
		// applying it twice, or not at all, moves the frames by much more than the tolerance.
		Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
		r.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3 + 0.1 * i, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		r.block<3, 1>(0, 3) = Eigen::Vector3d(100.0, -50.0 + i, 900.0);
		reference->setRawMatrix(i, r);
	}
	// The link is a plain pointer. The test keeps ownership of the reference, which therefore has
	// to stay alive while the set computes poses and is saved.
	probe->setRelativeTracking(reference.get());
	set->addTracking(std::move(probe));
	set->setUseTimestamps(true);
	const auto loaded = readBackWithTheSamePoses(*set);
	ASSERT_TRUE(loaded);
	// The reference was not one of the set's own sequences, so the loaded set has none to follow
	// and reports -1, although the poses agree.
	EXPECT_EQ(dynamic_cast<TrackedSharedImageSet*>(loaded->at(0))->relativeTrackingIndex(0), -1);
}

// A probe relative to a reference of the same set (as recordings import) is
// stored as before, with the reference written out beside its own sequence;
// read back, the frames sit where they were and the probe follows the
// reference of the loaded set again.
TEST(TalvorenFile, RelativeTrackingWithinTheSetComesBackLive)
{
	auto set = std::make_unique<TrackedSharedImageSet>();
	for (int i = 0; i < 3; ++i)
		set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(4, 4, 1, 1, i)), 10.0 + 0.02 * i);
	set->addTracking(tracking("Probe", 3, true, 0.0));
	set->addTracking(tracking("Reference", 3, true, 40.0));
	// Both sequences have to be in the set before they are linked, as the pointer comes from the
	// set itself.
	set->tracking(0)->setRelativeTracking(set->tracking(1));
	set->setUseTimestamps(true);
	const auto loaded = readBackWithTheSamePoses(*set);
	ASSERT_TRUE(loaded);
	auto* tracked = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
	EXPECT_EQ(tracked->relativeTrackingIndex(0), 1);
	// Comparing pointers shows that the probe follows the loaded set's own second sequence and not
	// a separate copy.
	EXPECT_EQ(tracked->tracking(0)->relativeTracking(), tracked->tracking(1));
}

TEST(TalvorenFile, CompressionShrinksRedundantDataAndLoadsOneBlockByIndex)
{
	auto a = std::make_unique<SharedImageSet>();
	a->setName("zeros");
	ImageDescriptor d(PixelType::UByte, 64, 64, 1, 1);
	for (int i = 0; i < 20; ++i)
		a->add(MemImage::create(d));
	auto b = std::make_unique<SharedImageSet>();
	b->setName("second");
	b->add(talvorenFileFrame<float>(4, 4, 1, 1, 5));

	const ByteBuffer raw = saveToMemory({a.get(), b.get()}, 0);
	const ByteBuffer packed = saveToMemory({a.get(), b.get()}, 65);
	// Twenty frames of 64 x 64 bytes are 81920 bytes of pixels. The packed file must stay below a
	// twentieth of the raw one, roughly the size of a single frame.
	EXPECT_GT(raw.size(), 20u * 64 * 64);
	EXPECT_LT(packed.size(), raw.size() / 20);

	// The checksum at the end of a compressed body catches damage in it.
	ByteBuffer damaged(packed.view());
	std::uint64_t stored = 0;
	// The file header takes 24 bytes and so does a block header, whose stored size lies 8 bytes
	// in. The first body therefore starts at 48, and with a stored size of 1000 the byte flipped
	// next would be 1047, the body's last. The copy keeps the packed buffer intact for the load by
	// index below.
	std::memcpy(&stored, damaged.data() + 24 + 8, 8);
	damaged[24 + 24 + static_cast<std::size_t>(stored) - 1] ^= 0x01;
	TalvorenFile reader(damaged);
	EXPECT_FALSE(reader.load());
	EXPECT_NE(reader.error().find("damaged"), std::string::npos) << reader.error();

	// The number picks a block by its position in the file, where -1 loads them all. The result is
	// a list of one, so the second set sits at index 0.
	auto only = TalvorenFile::load(packed.view(), 1);
	ASSERT_TRUE(only);
	ASSERT_EQ(only->size(), 1);
	EXPECT_EQ(only->at(0)->name(), "second");
	auto image = only->extractFirstImage(0, 0);
	ASSERT_TRUE(image);
	expectSameFrames(*b, *image);
}

TEST(TalvorenFile, RefusesEveryTruncatedCopyWithAMessageAndNoData)
{
	const auto set = makeTrackedSet();
	for (const int mode : {0, 65})
	{
		const ByteBuffer bytes = saveToMemory({set.get()}, mode);
		// Every cut: inside the file header, block headers, frames, tracking and components.
		for (std::size_t cut = 0; cut < bytes.size(); cut += (cut < 200 ? 1 : 37))
		{
			SCOPED_TRACE(::testing::Message() << "mode " << mode << ", " << cut << " of " << bytes.size() << " bytes");
			ByteBuffer prefix(bytes.view().subview(0, cut));
			TalvorenFile reader(prefix);
			std::vector<std::unique_ptr<Data>> objects;
			ASSERT_FALSE(reader.loadObjects(objects));
			// A failed load must not hand out the objects it had read before it met the cut.
			EXPECT_TRUE(objects.empty());
			const auto& e = reader.error();
			EXPECT_TRUE(e.find("truncated") != std::string::npos || e.find("signature") != std::string::npos || e.find("damaged") != std::string::npos) << e;
		}
	}
}

TEST(TalvorenFile, RefusesDamagedHeadersNamingTheFault)
{
	const auto set = makeTrackedSet();
	const ByteBuffer good = saveToMemory({set.get()});
	struct Case
	{
		const char* what;
		// Counted from the start of the file.
		std::size_t offset;
		std::vector<std::uint8_t> bytes;
		const char* message;
	};
	// Multi-byte values are little-endian, so {99, 0, 0, 0} is version 99. Offsets from 24 on lie
	// in the first block's header and those from 48 on in its body. The last one adds up to 149
	// and fits this set stored without compression: a change to what is written ahead of that
	// count moves it.
	const std::vector<Case> cases = {
		{"signature", 1, {'X'}, "signature"},
		{"format version", 8, {99, 0, 0, 0}, "format version 99"},
		{"block count", 16, {7, 0, 0, 0}, "announces 7 blocks"},
		{"block flags", 24 + 4, {0x80}, "header of the block 0 (type 268) is damaged"},
		{"stored size", 24 + 8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01}, "the file is truncated"},
		{"property count", 24 + 24 + 4 + 56 + 16 + 4 + 4 + 9 + 4 + 4, {0xff, 0xff, 0xff, 0xff}, "announces"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		ByteBuffer bad(good.view());
		// The bytes are replaced in place, so the length stays right and the field itself has to
		// give the damage away.
		std::memcpy(bad.data() + c.offset, c.bytes.data(), c.bytes.size());
		TalvorenFile reader(bad);
		EXPECT_FALSE(reader.load());
		EXPECT_NE(reader.error().find(c.message), std::string::npos) << reader.error();
	}
}

TEST(TalvorenFile, AFailedSaveLeavesTheOldFileAndNoTemporaryFile)
{
	class Unknown : public Data
	{
	public:
		// Reports a kind the program knows, yet the class is one that no plug-in accepts, so
		// saving it has to fail.
		Kind kind() const override { return TrackingStream; }
	};
	Talvoren::Test::TemporaryDirectory dir;
	const auto set = makeTrackedSet();
	TalvorenFile file(dir / "keep.tvf");
	ASSERT_TRUE(file.save(*set)) << file.error();
	const std::string before = talvorenFileReadFile(dir / "keep.tvf");

	Unknown unknown;
	unknown.setName("mystery");
	// The good set comes first, so the failure arises when there is already something to write.
	// The old file must survive that as well.
	EXPECT_FALSE(file.save(std::vector<const Data*>{set.get(), &unknown}));
	EXPECT_NE(file.error().find("'mystery'"), std::string::npos) << file.error();
	EXPECT_EQ(talvorenFileReadFile(dir / "keep.tvf"), before);
	// One directory entry means that just keep.tvf is there, with no half-written file beside it.
	EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

	// An empty list makes a valid file that loads as an empty list.
	TalvorenFile empty(dir / "empty.tvf");
	ASSERT_TRUE(empty.save(std::vector<const Data*>{})) << empty.error();
	auto nothing = empty.load();
	ASSERT_TRUE(nothing) << empty.error();
	EXPECT_EQ(nothing->size(), 0);
	fs::remove(dir / "empty.tvf");

	ByteBuffer buffer = ByteBuffer::fromString("previous");
	TalvorenFile memory(buffer);
	// A buffer follows the same rule as a file: its earlier content stays when saving fails.
	EXPECT_FALSE(memory.save(unknown));
	EXPECT_EQ(buffer.toString(), "previous");

	// What the reader would call damaged is not written: a selection or a
	// focus beyond the frames (left by an algorithm that removed frames).
	for (const Selection& stale : {Selection({0, 9}), Selection({0}, 9)})
	{
		// The set has four frames, 0 to 3. Index 9 is once a selected frame and once the focus,
		// and both give the same message.
		set->setSelection(stale);
		EXPECT_FALSE(file.save(*set));
		EXPECT_NE(file.error().find("frame 9 of its " + std::to_string(set->size()) + " frames, so it was not written"), std::string::npos)
			<< file.error();
		EXPECT_EQ(talvorenFileReadFile(dir / "keep.tvf"), before);
	}
}

namespace {

/// An image set kind of its own, stored by a plug-in derived from the
/// platform's, the way the ultrasound sweep block is.
class SpecialSet : public TrackedSharedImageSet
{
public:
	int flips = 0;
	// Records the plug-in calls on the set they were made for, so that the test can check their
	// order.
	std::vector<std::string> calls;
};

class SpecialPlugin : public TrackedImageSetTalvorenFilePlugin
{
public:
	std::vector<std::string>* log = nullptr;
	bool storeBottomUp = false;
	// This and the next two fields keep what read() found in the legacy header, for the test to
	// look at after loading.
	std::int32_t readLegacyType = 0;
	double readLegacy[7] = {};
	std::array<std::uint8_t, 16> readFurther{};

	// Ignoring the bits 64 and 256, the type has to be 28, so 28, 92, 284 and 348 are accepted.
	// The platform's own 268 leaves 12 and is declined with null, which lets another plug-in take
	// it.
	std::unique_ptr<Data> create(unsigned blockType, int formatVersion) override
	{
		if (formatVersion == 0 || (blockType & ~(64u | 256u)) != 28u)
			return nullptr;
		setBlockType(blockType);
		return std::make_unique<SpecialSet>();
	}
	// Zero declines objects that are not a SpecialSet. Otherwise 256 is added for timestamps and
	// 64 for bottom-up storage: a set with timestamps gives 284, or 348 when bottom-up.
	unsigned blockType(const Data* data) override
	{
		const auto* set = dynamic_cast<const SpecialSet*>(data);
		if (!set)
			return 0;
		const unsigned type = (set->hasTimestamps() ? 284u : 28u) | (storeBottomUp ? 64u : 0u);
		setBlockType(type);
		return type;
	}
	// The cast relies on create() having made the object. The legacy members are copied after the
	// load call, because that call is the one that reads the stream.
	bool read(unsigned blockType, Data* data, TalvorenFileInputStream& stream) override
	{
		auto* set = static_cast<SpecialSet*>(data);
		set->calls.push_back("read " + std::to_string(blockType));
		loadTrackingSequencesAndMeta(set, blockType, stream);
		readLegacyType = m_legacyType;
		const double values[7] = {m_legacyCenterX, m_legacyCenterY, m_legacyLength1, m_legacyLength2, m_legacyAngle, m_legacyBottomCurvature, m_legacyComparison};
		std::copy(values, values + 7, readLegacy);
		readFurther = m_legacyFurther;
		return false;    // what the result means is the platform's; it must not matter
	}
	bool write(const Data* data, TalvorenFileOutputStream& stream) override
	{
		// The legacy members have to be filled before the save call below, which does the writing.
		// Distinct values show on reading whether two of them were exchanged.
		m_legacyType = 101;
		m_legacyCenterX = 1;
		m_legacyCenterY = 2;
		m_legacyLength1 = 3;
		m_legacyLength2 = 4;
		m_legacyAngle = -30;
		m_legacyBottomCurvature = 6;
		m_legacyComparison = 7;
		for (std::size_t i = 0; i < m_legacyFurther.size(); ++i)
			m_legacyFurther[i] = static_cast<std::uint8_t>(i + 1);
		saveTrackingSequencesAndMeta(static_cast<const SpecialSet*>(data), stream);
		return false;
	}
	// Notes how many component entries the block holds, then leaves restoring them to the base
	// class.
	bool loadCustomProperties(Data* data, Properties* block) override
	{
		static_cast<SpecialSet*>(data)->calls.push_back("components " + std::to_string(block->numSubProperties()));
		return TrackedImageSetTalvorenFilePlugin::loadCustomProperties(data, block);
	}
	// Logs the call and passes it on; the base class does the turning of the rows.
	void applyFlipToEnsureConsistency(Data* data) override
	{
		static_cast<SpecialSet*>(data)->calls.push_back("flip");
		TrackedImageSetTalvorenFilePlugin::applyFlipToEnsureConsistency(data);
	}
};

}    // namespace

TEST(TalvorenFile, DelegatesBlocksToDerivedPluginsWithTheirLegacyHeader)
{
	auto owned = std::make_unique<SpecialPlugin>();
	// The plug-in is given away on the next line; this pointer is kept to set its options and read
	// what it saw.
	SpecialPlugin* plugin = owned.get();
	TalvorenFile::addPlugin(std::move(owned));

	SpecialSet set;
	set.setName("special");
	set.add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(4, 3, 1, 1, 0)), 1.0);
	set.add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(4, 3, 1, 1, 1)), 2.0);
	set.addTracking(tracking("Probe", 2, true, 0.0));
	set.components().add(note("kept", 2.0));

	for (const bool bottomUp : {false, true})
	{
		SCOPED_TRACE(bottomUp ? "stored bottom-up" : "stored top-down");
		plugin->storeBottomUp = bottomUp;
		// The option changes the block type alone and leaves the pixels as they are in memory, so
		// the reader's flip shows up as rows in reverse order.
		const ByteBuffer bytes = saveToMemory({&set});
		auto loaded = TalvorenFile::load(bytes.view(), -1);
		ASSERT_TRUE(loaded);
		auto* back = dynamic_cast<SpecialSet*>(loaded->at(0));
		ASSERT_NE(back, nullptr);
		const std::string type = bottomUp ? "348" : "284";
		// The order matters: the block is read first, then its components, and a flip comes last,
		// when the frames are there to be turned.
		std::vector<std::string> expected = {"read " + type, "components 1"};
		if (bottomUp)
			expected.push_back("flip");
		EXPECT_EQ(back->calls, expected);
		EXPECT_EQ(plugin->readLegacyType, 101);
		EXPECT_EQ(std::vector<double>(plugin->readLegacy, plugin->readLegacy + 7), (std::vector<double>{1, 2, 3, 4, -30, 6, 7}));
		EXPECT_EQ(plugin->readFurther[0], 1);
		EXPECT_EQ(plugin->readFurther[15], 16);
		EXPECT_TRUE(back->components().equals(set.components()));
		// The flip turns the rows of every frame around.
		const auto* original = static_cast<const std::uint8_t*>(set.mem(1)->data());
		const auto* read = static_cast<const std::uint8_t*>(back->mem(1)->data());
		// With three rows of four pixels, index 8 starts the last row. In frame 1 the first byte
		// is 6 and the one at index 8 is 34, so a flipped frame starts with 34. The middle row
		// stays in place either way.
		EXPECT_EQ(read[0], original[bottomUp ? 2 * 4 : 0]);
		EXPECT_EQ(read[4 + 1], original[4 + 1]);
	}
	// Plain tracked sets still go to the platform's plug-in.
	const auto other = makeTrackedSet();
	// The temporary buffer is gone after this statement, while the loaded set is used below.
	auto loaded = TalvorenFile::load(saveToMemory({other.get()}).view(), -1);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(dynamic_cast<SpecialSet*>(loaded->at(0)), nullptr);
}

TEST(TalvorenFile, SkipsUnknownComponentsAndBlocksWithAWarning)
{
	auto set = makeTrackedSet();
	// Saved like any other component but unknown to the factory, so its entry is in the file and
	// the reader cannot build it.
	class Stranger : public DataComponent<Stranger>
	{
	public:
		std::string id() const override { return "NeverRegisteredComponent"; }
	};
	set->components().add(std::make_unique<Stranger>());
	// Has to exist before loading starts, or the warnings would not be captured.
	Log::CaptureSink capture(Log::Warning);
	auto loaded = TalvorenFile::load(saveToMemory({set.get()}).view(), -1);
	ASSERT_TRUE(loaded);
	auto* back = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
	ASSERT_NE(back, nullptr);
	// The registered component of the same set must still arrive: an unknown neighbour costs no
	// more than itself.
	EXPECT_NE(back->components().get<TalvorenFileNoteComponent>(), nullptr);
	EXPECT_TRUE(capture.contains(Log::Warning, "NeverRegisteredComponent"));

	// A block type that no plug-in reads (written by a plug-in not loaded now).
	ByteBuffer bytes = saveToMemory({set.get(), set.get()});
	const std::uint32_t unknownType = 1000;
	// The first block's type is the four bytes right after the 24-byte file header. The second
	// block is untouched, so one of the two sets is still loaded.
	std::memcpy(bytes.data() + 24, &unknownType, 4);
	auto partial = TalvorenFile::load(bytes.view(), -1);
	ASSERT_TRUE(partial);
	EXPECT_EQ(partial->size(), 1);
	EXPECT_TRUE(capture.contains(Log::Warning, "no loaded file plug-in reads"));
}

// Algorithms (the cone calibration among them) add named point sets to the
// sweeps they write; a file read back must carry them, on the loaded set.
TEST(TalvorenFile, NamedPointSetsOnASetComeBackWithoutWarning)
{
	auto set = makeTrackedSet();
	auto& storage = set->components().getOrCreate<PointsStorageComponent>();
	auto tips = storage.getOrCreate<PointsOnImage>(set.get(), "tips cone 3");
	tips->addImagePoint({1.5, 2.25, 0}, 1);
	tips->addImagePoint({3, 0.5, 0}, 2);
	// A point set without points has to come back too, by its name.
	storage.getOrCreate<PointsOnImage>(set.get(), "empty");

	Log::CaptureSink capture(Log::Warning);
	auto loaded = TalvorenFile::load(saveToMemory({set.get()}).view(), -1);
	ASSERT_TRUE(loaded);
	EXPECT_FALSE(capture.contains(Log::Warning, "PointsStorageComponent"));
	auto* back = loaded->at(0);
	auto* restored = back->components().get<PointsStorageComponent>();
	ASSERT_NE(restored, nullptr);
	// The names keep the order of creation; sorted, "empty" would come first.
	EXPECT_EQ(restored->names(), (std::vector<std::string>{"tips cone 3", "empty"}));
	auto backTips = std::dynamic_pointer_cast<PointsOnImage>(restored->get("tips cone 3"));
	ASSERT_TRUE(backTips);
	EXPECT_TRUE(backTips->equals(*tips));
	// The stored points cannot contain a usable pointer, so loading has to tie them to the new
	// set. Left on the original they would depend on an object the loaded list does not own.
	EXPECT_EQ(backTips->data(), back) << "the points lie on the loaded set";
}

namespace {

/// Holds whole image sets, stored as native data files in Base64 inside its
/// configuration, the way raw-data components keep their sets.
class NestedSetsComponent : public DataComponent<NestedSetsComponent>
{
public:
	std::vector<std::unique_ptr<SharedImageSet>> sets;

	NestedSetsComponent() = default;
	// Needed because a vector of unique pointers cannot be copied; the assignment below does the
	// cloning.
	NestedSetsComponent(const NestedSetsComponent& other)
	    : DataComponent<NestedSetsComponent>(other)
	{
		*this = other;
	}
	NestedSetsComponent& operator=(const NestedSetsComponent& other)
	{
		// Without this check, clearing the list would destroy the very sets about to be cloned.
		if (&other == this)
			return *this;
		sets.clear();
		for (const auto& s : other.sets)
			sets.push_back(s->clone());
		return *this;
	}
	std::string id() const override { return "TestNestedSets"; }
	// Saves each set as a complete file in memory and stores it as Base64 text in an entry of its
	// own. This runs while the surrounding file is being saved, so one save must be able to run
	// inside another.
	void configuration(Properties* p) const override
	{
		for (const auto& s : sets)
		{
			Properties* sub = p->addSubProperties(s->name());
			ByteBuffer bytes;
			TalvorenFile file(bytes);
			file.setCompressionOptions(65, 1, 0, 0);
			if (!file.save(*s))
				return;
			sub->setParam("imageSerialization", Encoding::base64Encode(bytes));
		}
	}
	void configure(const Properties* p) override
	{
		for (const Properties* sub : p->subPropertiesList())
		{
			const auto bytes = Encoding::base64Decode(sub->param<std::string>("imageSerialization", ""));
			// An entry whose text cannot be decoded, or decodes to nothing, is passed over and the
			// following ones are still read.
			if (!bytes || bytes->empty())
				continue;
			// The same nesting applies here: this load runs while the outer file is being read.
			// The set is moved out of the list, which ends with this pass of the loop.
			auto list = TalvorenFile::load(*bytes, -1);
			if (auto set = list ? list->extractFirstImage(0, 0) : nullptr)
				sets.push_back(std::move(set));
		}
	}
};

const bool nestedRegistered = [] {
	DataComponentFactory::get().registerComponent<NestedSetsComponent>();
	return true;
}();

}    // namespace

TEST(TalvorenFile, StoresWholeFilesInsideComponents)
{
	auto outer = makeTrackedSet();
	auto nested = std::make_unique<NestedSetsComponent>();
	auto iq = std::make_unique<SharedImageSet>();
	iq->setName("IQ");
	iq->add(talvorenFileFrame<float>(32, 8, 1, 2, 11));
	iq->add(talvorenFileFrame<float>(32, 8, 1, 2, 12));
	nested->sets.push_back(std::move(iq));
	outer->components().add(std::move(nested));

	// The inner files are compressed in both passes, so the first one has a compressed file inside
	// an uncompressed one.
	for (const int mode : {0, 65})
	{
		auto loaded = TalvorenFile::load(saveToMemory({outer.get()}, mode).view(), -1);
		ASSERT_TRUE(loaded);
		auto* back = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
		ASSERT_NE(back, nullptr);
		auto* component = back->components().get<NestedSetsComponent>();
		ASSERT_NE(component, nullptr);
		ASSERT_EQ(component->sets.size(), 1u);
		// The outer set's own component serves as the reference, since the set made above was
		// moved into it.
		expectSameFrames(*outer->components().get<NestedSetsComponent>()->sets[0], *component->sets[0]);
	}
}

TEST(TalvorenFile, LoadsAndSavesFromSeveralThreadsAtOnce)
{
	const auto set = makeTrackedSet();
	// Written and read again unchanged, byte for byte.
	const ByteBuffer bytes = saveToMemory({set.get()});
	std::atomic<int> good{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 5; ++i)
			{
				ByteBuffer copy;
				TalvorenFile writer(copy);
				auto loaded = TalvorenFile::load(bytes.view(), -1);
				// The checks run from left to right, so the first object is touched only once the
				// load has delivered it. The threads just count successes, and the test compares
				// the total of 4 x 5 = 20 after joining them.
				if (loaded && loaded->size() == 1 && writer.save(*loaded->at(0)) && copy == bytes)
					++good;
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(good.load(), 20);
}

// Large pixel blocks of a stored file may be mapped rather than read: they
// must load equal to what was saved, whatever their type and wherever they
// fall in the file, and pixels written after loading must stay in memory,
// never reaching the file. Small frames are read as before, and a
// truncated file is refused before anything is mapped.
TEST(TalvorenFile, MappedPixelBlocksLoadEqualAndWritesNeverReachTheFile)
{
	Talvoren::Test::TemporaryDirectory dir;
	auto set = std::make_unique<TrackedSharedImageSet>();
	set->setName("large frames");
	// The frames take 307200, 180, 320800, 361200 and 307039 bytes. The small one stands between
	// large ones, so a single set mixes both ways of loading.
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(640, 480, 1, 1, 1)), 1.0);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(5, 4, 3, 3, 2)), 1.1);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint16_t>(401, 400, 1, 1, 3)), 1.2);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<float>(300, 301, 1, 1, 4)), 1.3);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(641, 479, 1, 1, 5)), 1.4);
	set->addTracking(tracking("Probe", 5, true, 0.0));

	const bool before = TalvorenFile::mapsPixelData();
	// The setting is static and outlives the test. A destructor restores it also when a failed
	// assertion returns early.
	struct Restore
	{
		bool value;
		~Restore() { TalvorenFile::setMapsPixelData(value); }
	} restore{before};

	for (int mode : {0, 65})
	{
		SCOPED_TRACE(mode);
		const fs::path path = dir / fmt::format("frames-{}.tvf", mode);
		{
			TalvorenFile file(path);
			file.setCompressionOptions(mode, 1, 0, 0);
			ASSERT_TRUE(file.save(*set)) << file.error();
		}
		// Taken before any frame is loaded and changed, as the state that the file has to keep.
		const std::string bytes = talvorenFileReadFile(path);
		for (bool map : {true, false})
		{
			SCOPED_TRACE(map);
			TalvorenFile::setMapsPixelData(map);
			{
				// The inner scope ends before the file is compared, so the loaded set and whatever
				// it had mapped are gone by then and a late write-back would be seen.
				TalvorenFile file(path);
				auto loaded = file.load();
				ASSERT_TRUE(loaded) << file.error();
				auto* got = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
				ASSERT_TRUE(got);
				expectSameTrackedSet(*set, *got);
				// Overwrites every pixel byte of the loaded frames; a shared mapping would carry
				// this into the file.
				for (int i = 0; i < got->size(); ++i)
					std::memset(got->mem(i)->data(), 0xa5, static_cast<std::size_t>(got->mem(i)->byteSize()));
				// Shows that the write did arrive in memory, so that an unchanged file is not just
				// the result of a write that was dropped.
				EXPECT_EQ(static_cast<const std::uint8_t*>(got->mem(0)->data())[1000], 0xa5);
			}
			EXPECT_EQ(talvorenFileReadFile(path), bytes) << "the file changed";
		}
	}

	// Cut short inside the last frame's pixels: refused with a message.
	TalvorenFile::setMapsPixelData(true);
	// Uses the uncompressed file left by the first pass of the loop above.
	const std::string whole = talvorenFileReadFile(dir / "frames-0.tvf");
	for (std::size_t cut : {whole.size() - 1000, whole.size() / 2})
	{
		SCOPED_TRACE(cut);
		const fs::path path = dir / "cut.tvf";
		{
			std::ofstream out(path, std::ios::binary | std::ios::trunc);
			out.write(whole.data(), static_cast<std::streamsize>(cut));
		}
		TalvorenFile file(path);
		EXPECT_FALSE(file.load());
		EXPECT_NE(file.error().find("truncated"), std::string::npos) << file.error();
	}
}

// Frames left in the file at loading (a compressed block's when mapping;
// every block's when reading pixels when used) are read when first used: in
// any order they come back equal; a file replaced by the project's writer
// (a rename) still gives the frames that were loaded, one cut short or
// written into in place meanwhile gives an error, never pixels that were not
// loaded; damage is refused at loading as without the modes.
TEST(TalvorenFile, FramesLeftInTheFileAreReadWhenFirstUsed)
{
	Talvoren::Test::TemporaryDirectory dir;
	auto set = std::make_unique<TrackedSharedImageSet>();
	set->setName("compressed frames");
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(64, 48, 1, 1, 1)), 1.0);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint16_t>(40, 30, 1, 1, 2)), 1.1);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<float>(20, 21, 1, 2, 3)), 1.2);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(5, 4, 3, 3, 4)), 1.3);
	set->add(std::make_shared<SharedImage>(talvorenFileFrame<std::uint8_t>(64, 48, 1, 1, 5)), 1.4);
	set->addTracking(tracking("Probe", 5, true, 0.0));
	const fs::path path = dir / "frames.tvf";
	// Saves the set as it is at the time of the call, so that a later step can change a pixel and
	// write a different file under the same name.
	const auto save = [&](const fs::path& target, bool compressed) {
		TalvorenFile file(target);
		if (compressed)
			file.setCompressionOptions(TalvorenFile::Zstd | TalvorenFile::CompressBlocks, 1);
		ASSERT_TRUE(file.save(*set)) << file.error();
	};

	const bool mappedBefore = TalvorenFile::mapsPixelData();
	const bool laterBefore = TalvorenFile::readsPixelDataWhenUsed();
	// Both reading modes are static, so they are put back together, even after an early return.
	struct Restore
	{
		bool mapped, later;
		~Restore()
		{
			TalvorenFile::setMapsPixelData(mapped);
			TalvorenFile::setReadsPixelDataWhenUsed(later);
		}
	} restore{mappedBefore, laterBefore};
	// The file object is destroyed on return while frames are still waiting, so a later read
	// cannot depend on it.
	const auto load = [&] {
		TalvorenFile file(path);
		auto loaded = file.load();
		EXPECT_TRUE(loaded) << file.error();
		return loaded;
	};
	// Asking the loaded set for its pixels is what triggers the pending read. The null and size
	// checks come before memcmp, which needs both.
	const auto same = [&](TrackedSharedImageSet& got, int i) {
		const MemImage* a = set->mem(i);
		const MemImage* b = got.mem(i);
		return b && a->byteSize() == b->byteSize() && std::memcmp(a->data(), b->data(), static_cast<std::size_t>(a->byteSize())) == 0 &&
		       a->descriptor().spacing() == b->descriptor().spacing();
	};
	const auto refused = [](TrackedSharedImageSet& got, int i) {
		// Reaching the line after the call means that pixels were handed out, which counts as a
		// failure. The expected path is the exception, whose text must give the reason.
		try
		{
			(void)got.mem(i);
			ADD_FAILURE() << "frame " << i << " of a changed file was handed out";
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_NE(std::string(e.what()).find("changed or went"), std::string::npos) << e.what();
		}
	};

	struct Case
	{
		const char* name;
		bool compressed;
		bool map;    // else read when used
	};
	for (const Case& c : {Case{"compressed, mapped", true, true}, Case{"compressed, read when used", true, false},
	                      Case{"stored as it is, read when used", false, false}})
	{
		SCOPED_TRACE(c.name);
		// With 1 as the second argument even the 180-byte frame is left in the file, as the check
		// for pending frames below expects. The two modes are switched in opposition, so each case
		// runs just one of them.
		TalvorenFile::setMapsPixelData(c.map, 1);
		TalvorenFile::setReadsPixelDataWhenUsed(!c.map, 1);
		save(path, c.compressed);
		const std::string bytes = talvorenFileReadFile(path);
		// The last order asks for frame 4 twice: the second request finds it already in memory and
		// must give the same pixels.
		for (const std::vector<int>& order : {std::vector<int>{0, 1, 2, 3, 4}, {3, 1, 4, 0, 2}, {4, 4, 0}})
		{
			SCOPED_TRACE(::testing::PrintToString(order));
			// Each order needs a fresh load, because using a frame ends its waiting state.
			auto loaded = load();
			ASSERT_TRUE(loaded);
			auto* got = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
			ASSERT_TRUE(got);
			ASSERT_EQ(got->size(), 5);
			// Getting the shared image and asking for its state must not read the pixels.
			for (int i = 0; i < 5; ++i)
				EXPECT_TRUE(got->get(i)->isMemPending()) << "frame " << i << " was read at loading";
			for (int i : order)
			{
				EXPECT_TRUE(same(*got, i)) << "frame " << i;
				EXPECT_FALSE(got->get(i)->isMemPending());
			}
		}

		{
			auto loaded = load();
			ASSERT_TRUE(loaded);
			auto* got = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
			// The first pixel is 6 in the loaded file. Saved as 7, it would show at once if a
			// waiting frame were read from the new file instead of the old one.
			set->mem(0)->setValueFromDouble(7.0, 0, 0);
			save(path, c.compressed);    // another file now, by rename
			// Puts the 6 back, since same() compares with this set, which has to match what was
			// loaded.
			set->mem(0)->setValueFromDouble(talvorenFileFrame<std::uint8_t>(64, 48, 1, 1, 1)->valueAsDouble(0, 0), 0, 0);
			for (int i : {4, 0, 2})
				EXPECT_TRUE(same(*got, i)) << "frame " << i;
		}
		// Writes into the existing file, unlike save(), which replaces it. The stream is a
		// temporary, so the file is flushed and closed when the statement ends.
		const auto rewrite = [&](const std::string& with) {
			std::ofstream(path, std::ios::binary | std::ios::trunc).write(with.data(), static_cast<std::streamsize>(with.size()));
		};
		{
			rewrite(bytes);
			auto loaded = load();
			ASSERT_TRUE(loaded);
			auto* got = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
			// Two thirds of the file disappear after loading, while its frames are still waiting.
			rewrite(bytes.substr(0, bytes.size() / 3));
			refused(*got, 4);
			// Written elsewhere, the frames that cannot be read are named
			// with the reason, whether first asked for by the writing
			// (frame 0) or before (frame 4), and nothing is written.
			for (const bool zeroAskedFor : {false, true})
			{
				// The flag only labels the trace. It is the first save that asks for frame 0, so
				// the second pass meets a frame whose failure is already recorded.
				SCOPED_TRACE(zeroAskedFor ? "frame 0 asked for before" : "frame 0 first asked for by the writing");
				const fs::path copy = dir / "copy.tvf";
				TalvorenFile writer(copy);
				// Saving turns the exception of a lost frame into a false result with a message,
				// and the target file must not come into being.
				EXPECT_FALSE(writer.save(*got));
				EXPECT_NE(writer.error().find("was not written: frame 0 of 'compressed frames' has no pixels to write: "), std::string::npos)
				    << writer.error();
				EXPECT_NE(writer.error().find("changed or went since it was loaded"), std::string::npos) << writer.error();
				EXPECT_FALSE(fs::exists(copy));
				EXPECT_FALSE(got->get(0)->memFailure().empty());
			}
			// New pixels end the failed state, so the frame can be used and written again.
			got->get(0)->assign(set->mem(0)->clone());
			EXPECT_EQ(got->get(0)->memFailure(), "") << "new pixels still counted as lost";
		}
		{
			// The same length, other pixels, written into the loaded file.
			rewrite(bytes);
			auto loaded = load();
			ASSERT_TRUE(loaded);
			auto* got = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
			// A frame read before the change is good; the change below must affect those still
			// waiting.
			EXPECT_TRUE(same(*got, 1));
			// Past the clock's step, so that the file's time of change moves.
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
			std::string other = bytes;
			// An XOR with a non-zero value is sure to change the byte, and the length stays the
			// same, so size alone cannot reveal it.
			other[other.size() - 40] = static_cast<char>(other[other.size() - 40] ^ 0x55);
			rewrite(other);
			refused(*got, 3);
		}
		{
			// Written into with its time of change put back as it was (as a
			// copy that keeps times does): the bytes themselves tell.
			rewrite(bytes);
			const auto written = fs::last_write_time(path);
			auto loaded = load();
			ASSERT_TRUE(loaded);
			auto* got = dynamic_cast<TrackedSharedImageSet*>(loaded->at(0));
			std::string other = bytes;
			// Steps of 61 bytes hit even the smallest frame, 180 bytes when stored uncompressed,
			// at least twice. Each frame is expected to be refused, so each needs damage of its
			// own.
			for (std::size_t i = other.size() / 8; i < other.size(); i += 61)
				other[i] = static_cast<char>(other[i] ^ 0x55);
			rewrite(other);
			// Must follow the rewrite, which sets a new time of change when it writes.
			fs::last_write_time(path, written);
			for (int i = 0; i < 5; ++i)
				refused(*got, i);
		}
		rewrite(bytes);
	}

	save(path, true);
	const std::string bytes = talvorenFileReadFile(path);
	std::string damaged = bytes;
	// One changed byte in the middle of the compressed file is enough for the load itself to fail,
	// before a frame is used.
	damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
	std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
	for (bool map : {true, false})
	{
		SCOPED_TRACE(map);
		// Reading when used is still on from the last case above, so the pass without mapping
		// covers that mode.
		TalvorenFile::setMapsPixelData(map, 1);
		TalvorenFile file(path);
		EXPECT_FALSE(file.load());
		EXPECT_FALSE(file.error().empty());
	}
}
