/*
 * Converts image sets, tracked image sets and single tracking sequences to and from block bodies.
 * `blockType` and `create` map between objects and type numbers, while `read` and `write` dispatch
 * on the object's dynamic type. A tracked body wraps the plain one: legacy values, the image set
 * body, the sequences, then the sequence in use and the timestamp switch. Fields carry no tags, so
 * each reader must mirror its writer exactly. The legacy members are shared state: loading a
 * tracked block overwrites them and saving one writes them out.
 */
#include "sdk/lib/TrackedImageSetTalvorenFilePlugin.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFileInputStream.h"
#include "sdk/lib/TalvorenFileOutputStream.h"
#include "sdk/lib/TalvorenFileProperties.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Talvoren {

namespace {

// Leads the image set body and the body of a standalone sequence; any other value is refused on
// reading. Sequences inside a tracked set carry no version of their own.
constexpr std::uint32_t bodyVersion = 1;
constexpr unsigned trackingSequenceBlockType = TalvorenFilePlugin::TrackedBit;
// 64 + 256 = 320, the bits that may accompany a set's base type without changing which class is
// created for it.
constexpr unsigned flagBits = TalvorenFilePlugin::StoredBottomUpBit | TalvorenFilePlugin::TimestampsBit;
// The outermost sequence has depth 0, so a chain of eight references is read and a ninth fails the
// stream.
constexpr int maximumReferenceDepth = 8;
// Descriptor, pose and timestamp of a frame: the least a stored frame takes.
constexpr std::uint64_t frameHeaderBytes = 5 * 4 + 3 * 8 + 1 + 2 * 8 + 16 * 8;
// A matrix and its quality, 136 bytes. The timestamp is left out because it is optional and this
// must be the least a sample can take.
constexpr std::uint64_t sampleBytes = 16 * 8 + 8;

// A typed image over bytes that a stream mapped, kept while it lives.
template <typename T>
class MappedImage final : public TypedImage<T>
{
public:
	// The base is initialised before the member, so `bytes.get()` is read while `bytes` still
	// holds the pointer; only then is it moved into `m_bytes`.
	MappedImage(const ImageDescriptor& descriptor, std::shared_ptr<void> bytes)
	    : TypedImage<T>(descriptor, static_cast<T*>(bytes.get()))
	    , m_bytes(std::move(bytes))
	{
	}
	bool ownsMemory() const override { return true; }

private:
	// Must live as long as the image, since the base only has a raw pointer into these bytes.
	std::shared_ptr<void> m_bytes;
};

// The frame's pixels as the next bytes of the stream: mapped when the
// stream offers that (and they are aligned for the type), decompressed only
// when first used when the stream offers that for a compressed body (the
// frames then never all sit decompressed in memory), else read.
std::shared_ptr<SharedImage> readFrame(const ImageDescriptor& d, TalvorenFileInputStream& s)
{
	// The loader captures the descriptor and the block's name by value because it may run long
	// after this function has returned, and it must not refer to `s`.
	if (auto later = s.deferred(d.byteSize()))
		return std::make_shared<SharedImage>(d, [d, later = std::move(later), block = s.blockName()]() {
			std::unique_ptr<MemImage> mem = MemImage::createUnfilled(d);
			// The load may be over by the time this runs, so the failure is thrown instead of
			// being put on the stream. `saveImageSet` catches exceptions from `mem()` for this
			// reason.
			if (!later(mem->data()))
				throw std::runtime_error(fmt::format("the pixels of a frame of the {} could not be read again from its file; it changed or went "
				                                     "since it was loaded.",
				                                     block));
			return mem;
		});
	std::unique_ptr<MemImage> mem;
	if (auto bytes = s.map(d.byteSize()))
	{
		dispatchPixelType(d.pixelType(), [&](auto v) {
			using T = decltype(v);
			// A two-byte type at an odd address, for example, fails this test and leaves `mem`
			// null, which leads to the copy below.
			if (reinterpret_cast<std::uintptr_t>(bytes.get()) % alignof(T) == 0)
				mem = std::make_unique<MappedImage<T>>(d, bytes);
		});
		if (!mem)
		{
			// Misaligned for the type: copied out of the mapping instead.
			mem = MemImage::createUnfilled(d);
			std::memcpy(mem->data(), bytes.get(), static_cast<std::size_t>(d.byteSize()));
		}
		return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
	}
	// The read below fills every value.
	mem = MemImage::createUnfilled(d);
	// Null tells `loadImageSet` that the stream has failed; it then returns false without adding a
	// message.
	if (!s.read(mem->data(), mem->byteSize()))
		return nullptr;
	return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

bool writeMatrix(TalvorenFileOutputStream& s, const Eigen::Matrix4d& m)
{
	// Row by row, the way the matrices are written in text.
	double values[16];
	// Copying by element fixes the order in the file whatever Eigen's storage order is: `m(1, 3)`
	// goes to `values[7]`. `readMatrix` uses the same formula.
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			values[r * 4 + c] = m(r, c);
	return s.write(values);
}

bool readMatrix(TalvorenFileInputStream& s, Eigen::Matrix4d& m)
{
	double values[16];
	if (!s.read(values))
		return false;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			m(r, c) = values[r * 4 + c];
	return true;
}

bool isKnownType(unsigned type, unsigned base)
{
	// 332 (256 + 64 + 12) reduces to 12 and matches a tracked set. 28 (16 + 12) keeps its 16 and
	// matches neither base, so ultrasound sweeps are not accepted here.
	return (type & ~flagBits) == base;
}

}    // namespace

TrackedImageSetTalvorenFilePlugin::TrackedImageSetTalvorenFilePlugin() = default;
TrackedImageSetTalvorenFilePlugin::~TrackedImageSetTalvorenFilePlugin() = default;

std::unique_ptr<Data> TrackedImageSetTalvorenFilePlugin::create(unsigned blockType, int formatVersion)
{
	if (formatVersion < 1)
		return nullptr;
	if (isKnownType(blockType, imageSetBlockType))
		return std::make_unique<SharedImageSet>();
	if (isKnownType(blockType, trackedImageSetBlockType))
		return std::make_unique<TrackedSharedImageSet>();
	// Compared exactly, without masking: a sequence block with one of the flag bits is not
	// accepted. Its timestamps are announced inside the body instead.
	if (blockType == trackingSequenceBlockType)
		return std::make_unique<TrackingSequence>();
	return nullptr;
}

// Derives the type from the object's class, trying the tracked set inside the image set branch
// because it is an image set too. A tracked set with timestamps gives 12 | 256 = 268. The
// bottom-up bit is not set, as `saveImageSet` writes the rows in the order they have in memory.
// Null or a foreign object gives 0.
unsigned TrackedImageSetTalvorenFilePlugin::blockType(const Data* data)
{
	unsigned type = 0;
	if (const auto* set = dynamic_cast<const SharedImageSet*>(data))
		type = (dynamic_cast<const TrackedSharedImageSet*>(set) ? trackedImageSetBlockType : imageSetBlockType) | (set->hasTimestamps() ? TimestampsBit : 0u);
	else if (dynamic_cast<const TrackingSequence*>(data))
		type = trackingSequenceBlockType;
	// An object this plug-in does not write leaves the current block type as it was.
	if (type != 0)
		setBlockType(type);
	return type;
}

bool TrackedImageSetTalvorenFilePlugin::read(unsigned blockType, Data* data, TalvorenFileInputStream& stream)
{
	// The tracked set has to be tried first: it also passes the cast to `SharedImageSet`, and its
	// legacy header would then be read as an image set body.
	if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(data))
		return loadTrackingSequencesAndMeta(tracked, blockType, stream);
	if (auto* set = dynamic_cast<SharedImageSet*>(data))
		return loadImageSet(set, blockType, stream);
	if (auto* sequence = dynamic_cast<TrackingSequence*>(data))
	{
		std::uint32_t version = 0;
		std::string name;
		if (!stream.read(version) || !stream.readString(name))
			return false;
		if (version != bodyVersion)
			return stream.fail(fmt::format("the {} has body version {}, which this program does not read.", stream.blockName(), version));
		// The name is stored twice in a standalone sequence. `readSequence` reads the second one
		// and sets it again, so both reads are needed to stay in step with `write`.
		sequence->setName(name);
		return readSequence(*sequence, stream, 0);
	}
	return stream.fail(fmt::format("the {} was handed an object that its plug-in cannot fill.", stream.blockName()));
}

bool TrackedImageSetTalvorenFilePlugin::write(const Data* data, TalvorenFileOutputStream& stream)
{
	if (const auto* tracked = dynamic_cast<const TrackedSharedImageSet*>(data))
	{
		// Resets the legacy values, which may still be those of a tracked block read earlier, so
		// that they do not leak into this one. Derived plug-ins with values of their own call
		// `saveTrackingSequencesAndMeta` directly and so avoid the reset.
		m_legacyType = 255;
		m_legacyCenterX = m_legacyCenterY = m_legacyLength1 = m_legacyLength2 = 0.0;
		m_legacyAngle = m_legacyBottomCurvature = m_legacyComparison = 0.0;
		m_legacyFurther.fill(0);
		return saveTrackingSequencesAndMeta(tracked, stream);
	}
	if (const auto* set = dynamic_cast<const SharedImageSet*>(data))
		return saveImageSet(set, stream);
	if (const auto* sequence = dynamic_cast<const TrackingSequence*>(data))
		return stream.write(bodyVersion) && stream.writeString(sequence->name()) && writeSequence(*sequence, stream);
	return false;
}

bool TrackedImageSetTalvorenFilePlugin::saveImageSet(const SharedImageSet* set, TalvorenFileOutputStream& s)
{
	// What the reader would call damaged is not written in the first place.
	const Selection& selection = set->selection();
	// Focus and selection are checked before the first field goes out, against the limits
	// `loadImageSet` applies: with 10 frames, the last valid index is 9.
	if (selection.hasFocus() && selection.focus() >= set->size())
		return s.fail(fmt::format("'{}' puts its focus on frame {} of its {} frames, so it was not written.", set->name(), selection.focus(), set->size()));
	for (int index : selection.selectedIndices())
		if (index < 0 || index >= set->size())
			return s.fail(fmt::format("'{}' selects frame {} of its {} frames, so it was not written.", set->name(), index, set->size()));
	const bool timestamps = set->hasTimestamps();
	const bool tracked = dynamic_cast<const TrackedSharedImageSet*>(set) != nullptr;
	if (!s.write(bodyVersion) || !s.writeString(set->name()) || !s.write(static_cast<std::int32_t>(set->modality())) ||
	    !TalvorenFileProperties::write(set->properties(), s) || !s.write(static_cast<std::uint64_t>(set->size())))
		return false;
	for (int i = 0; i < set->size(); ++i)
	{
		// A frame whose pixels live on the GPU alone (a recording in the
		// views' layers) is read back to be written and let go once it is,
		// so that writing never holds the frames twice: the pixels stay as
		// they were, on the GPU.
		const SharedImage* image = set->get(i);
		// Has to be determined before `mem()` is called, because that call brings the pixels into
		// memory and the test would no longer tell that they were absent.
		const bool readBack = image && !image->isMemValid() && image->isGlValid();
		// Pixels left in the file they were loaded from are read now; a file
		// changed since says so, and nothing is written.
		const MemImage* mem = nullptr;
		std::string why;
		try
		{
			mem = image ? image->mem() : nullptr;
		}
		catch (const std::exception& e)
		{
			why = e.what();
		}
		if (!mem)
		{
			// The reason can arrive in two ways, as an exception caught above or as text kept by
			// the image; the general message is used when neither gives one.
			if (why.empty() && image)
				why = image->memFailure();
			return s.fail(why.empty() ? fmt::format("frame {} of '{}' has no pixels in memory to write.", i, set->name())
			                          : fmt::format("frame {} of '{}' has no pixels to write: {}", i, set->name(), why));
		}
		const ImageDescriptor& d = mem->descriptor();
		const std::int32_t header[5] = {d.pixelType(), d.width(), d.height(), d.slices(), d.channels()};
		const double spacing[3] = {d.spacing()[0], d.spacing()[1], d.spacing()[2]};
		const std::uint8_t metric = d.isMetric() ? 1 : 0;
		const double mapping[2] = {d.shift(), d.scale()};
		// A tracked set's poses come from its tracking; a plain set's are its own.
		const Eigen::Matrix4d pose = tracked ? Eigen::Matrix4d::Identity() : set->matrix(i);
		if (!s.write(header) || !s.write(spacing) || !s.write(metric) || !s.write(mapping) || !writeMatrix(s, pose))
			return false;
		if (timestamps && !s.write(set->timestamp(i)))
			return false;
		if (!s.write(mem->data(), mem->byteSize()))
			return false;
		if (readBack)
			const_cast<SharedImage*>(image)->releaseMem();
	}
	// -1 stands for no focus, which is why the field is signed.
	if (!s.write(static_cast<std::int32_t>(selection.hasFocus() ? selection.focus() : -1)) ||
	    !s.write(static_cast<std::uint64_t>(selection.selectedIndices().size())))
		return false;
	for (int index : selection.selectedIndices())
		if (!s.write(static_cast<std::int32_t>(index)))
			return false;
	return !s.failed();
}

// Reads what `saveImageSet` wrote and fills the set as it goes, so after a failure the set may
// hold the name and some of the frames. Whether a frame carries a timestamp follows from
// `blockType` alone; a wrong bit would shift the reading by eight bytes per frame.
bool TrackedImageSetTalvorenFilePlugin::loadImageSet(SharedImageSet* set, unsigned blockType, TalvorenFileInputStream& s)
{
	std::uint32_t version = 0;
	std::string name;
	std::int32_t modality = 0;
	std::uint64_t frames = 0;
	if (!s.read(version))
		return false;
	if (version != bodyVersion)
		return s.fail(fmt::format("the {} has body version {}, which this program does not read.", s.blockName(), version));
	Properties properties;
	if (!s.readString(name) || !s.read(modality) || !TalvorenFileProperties::read(properties, s) ||
	    !s.readCount(frames, maximumFrames, frameHeaderBytes, "frames"))
		return false;
	const bool timestamps = (blockType & TimestampsBit) != 0;
	const bool tracked = dynamic_cast<TrackedSharedImageSet*>(set) != nullptr;
	set->setName(name);
	set->setModality(static_cast<Data::Modality>(modality));
	set->setProperties(properties);
	for (std::uint64_t i = 0; i < frames; ++i)
	{
		std::int32_t header[5] = {};
		double spacing[3] = {};
		std::uint8_t metric = 0;
		double mapping[2] = {};
		Eigen::Matrix4d pose;
		double timestamp = 0.0;
		if (!s.read(header) || !s.read(spacing) || !s.read(metric) || !s.read(mapping) || !readMatrix(s, pose) || (timestamps && !s.read(timestamp)))
			return false;
		ImageDescriptor d(header[0], header[1], header[2], header[3], header[4]);
		// The spacing test is written as a negated "greater than zero" so that NaN, for which each
		// comparison is false, is refused along with zero and negative values. A scale of zero is
		// refused as well.
		if (!d.isValid() || !(spacing[0] > 0 && spacing[1] > 0 && spacing[2] > 0) || !(mapping[1] != 0.0) || !std::isfinite(mapping[0]) ||
		    !std::isfinite(mapping[1]))
			return s.fail(fmt::format("frame {} of the {} has an invalid layout ({}x{}x{}, {} channels, pixel type {}); the file is damaged.", i, s.blockName(),
			                          header[1], header[2], header[3], header[4], header[0]));
		// Checked before any pixel memory is requested, so that a damaged descriptor cannot cause
		// a huge allocation for data the block does not hold.
		if (d.byteSize() > s.remaining())
			return s.fail(fmt::format("frame {} of the {} needs {} bytes, but the block holds only {} more; the file is truncated or damaged.", i,
			                          s.blockName(), d.byteSize(), s.remaining()));
		d.setSpacing({spacing[0], spacing[1], spacing[2]}, metric != 0);
		d.setShiftScale(mapping[0], mapping[1]);
		std::shared_ptr<SharedImage> image;
		// Allocation and mapping can throw, `std::bad_alloc` for instance. Turning that into a
		// stream failure keeps to the rule that the stream tells whether the block was read.
		try
		{
			image = readFrame(d, s);
		}
		catch (const std::exception& e)
		{
			return s.fail(fmt::format("frame {} of the {} cannot be held in memory ({}).", i, s.blockName(), e.what()));
		}
		if (!image)
			return false;
		const int index = timestamps ? set->add(image, timestamp) : set->add(image);
		// For a tracked set the matrix just read is the identity that `saveImageSet` put there as
		// a filler. It still had to be read to reach the next field, but is not applied.
		if (!tracked)
			set->setMatrix(pose, index);
	}
	std::int32_t focus = -1;
	std::uint64_t selected = 0;
	// The frame count serves as the limit here, so a selection can't list more entries than there
	// are frames.
	if (!s.read(focus) || !s.readCount(selected, frames, 4, "selected frames"))
		return false;
	std::vector<int> indices(static_cast<std::size_t>(selected));
	for (auto& index : indices)
	{
		std::int32_t value = 0;
		if (!s.read(value))
			return false;
		// The sign is tested before the cast, since a negative value turns into a huge unsigned
		// one.
		if (value < 0 || static_cast<std::uint64_t>(value) >= frames)
			return s.fail(fmt::format("the {} selects frame {} of {}; the file is damaged.", s.blockName(), value, frames));
		index = value;
	}
	if (focus < -1 || (focus >= 0 && static_cast<std::uint64_t>(focus) >= frames))
		return s.fail(fmt::format("the {} puts the focus on frame {} of {}; the file is damaged.", s.blockName(), focus, frames));
	// Set last, when all frames are in place and each index is known to lie within them.
	set->setSelection(Selection(std::move(indices), focus));
	return !s.failed();
}

// Writes a sequence and then, if it has one, its reference by recursion. The timestamp flag
// precedes the samples because it decides their size: 136 bytes without a timestamp, 144 with one.
bool TrackedImageSetTalvorenFilePlugin::writeSequence(const TrackingSequence& t, TalvorenFileOutputStream& s)
{
	const auto& id = t.trackerID();
	const std::uint8_t timestamps = t.hasTimestamps() ? 1 : 0;
	const std::uint8_t relative = t.relativeTracking() ? 1 : 0;
	if (!s.writeString(t.name()) || !s.writeString(id.index()) || !s.writeString(id.source()) || !s.writeString(id.name()) ||
	    !writeMatrix(s, t.registration()) || !writeMatrix(s, t.calibration()) || !s.write(t.temporalOffset()) || !s.write(timestamps) ||
	    !s.write(static_cast<std::uint64_t>(t.size())))
		return false;
	for (int i = 0; i < t.size(); ++i)
	{
		// The stored samples: the reference follows and is applied again on reading.
		if (!writeMatrix(s, t.storedRawMatrix(i)) || !s.write(t.quality(i)))
			return false;
		if (timestamps && !s.write(t.timestamp(i)))
			return false;
	}
	if (!s.write(relative))
		return false;
	return !relative || writeSequence(*t.relativeTracking(), s);
}

// Mirrors `writeSequence`. The header is read into locals and checked for NaN and infinity before
// `t` is touched. `t` must arrive without samples, as the loop takes the stored position for the
// index in `t`.
bool TrackedImageSetTalvorenFilePlugin::readSequence(TrackingSequence& t, TalvorenFileInputStream& s, int depth)
{
	std::string name, index, source, trackerName;
	Eigen::Matrix4d registration, calibration;
	double offset = 0.0;
	std::uint8_t timestamps = 0;
	std::uint64_t samples = 0;
	if (!s.readString(name) || !s.readString(index) || !s.readString(source) || !s.readString(trackerName) || !readMatrix(s, registration) ||
	    !readMatrix(s, calibration) || !s.read(offset) || !s.read(timestamps) || !s.readCount(samples, maximumSamples, sampleBytes, "tracking samples"))
		return false;
	if (!registration.allFinite() || !calibration.allFinite() || !std::isfinite(offset))
		return s.fail(fmt::format("a tracking sequence in the {} holds values that are not numbers; the file is damaged.", s.blockName()));
	t.setName(name);
	t.setTrackerID(TrackerID(index, source, trackerName));
	t.setRegistration(registration);
	t.setCalibration(calibration);
	t.setTemporalOffset(offset);
	for (std::uint64_t i = 0; i < samples; ++i)
	{
		Eigen::Matrix4d raw;
		double quality = 0.0;
		double timestamp = 0.0;
		if (!readMatrix(s, raw) || !s.read(quality) || (timestamps && !s.read(timestamp)))
			return false;
		if (timestamps)
			t.add(raw, timestamp, quality);
		else
		{
			// This form of `add` takes no quality, so it is set afterwards by index, which is
			// right only while sample `i` of the file is also sample `i` of `t`.
			t.add(raw);
			t.setQuality(static_cast<int>(i), quality);
		}
	}
	std::uint8_t relative = 0;
	if (!s.read(relative))
		return false;
	if (!relative)
		return true;
	// Tested only when another reference follows, so a chain that ends exactly at the limit is
	// still read.
	if (depth >= maximumReferenceDepth)
		return s.fail(fmt::format("the {} nests relative tracking deeper than {} levels; the file is damaged.", s.blockName(), maximumReferenceDepth));
	TrackingSequence reference;
	if (!readSequence(reference, s, depth + 1))
		return false;
	t.setRelativeTracking(&reference);
	return true;
}

bool TrackedImageSetTalvorenFilePlugin::saveTrackingSequencesAndMeta(const TrackedSharedImageSet* set, TalvorenFileOutputStream& s)
{
	// The order of these seven values is part of the format; `loadTrackingSequencesAndMeta`
	// assigns them back by position.
	const double legacy[7] = {m_legacyCenterX, m_legacyCenterY, m_legacyLength1, m_legacyLength2, m_legacyAngle, m_legacyBottomCurvature, m_legacyComparison};
	if (!s.write(m_legacyType) || !s.write(legacy) || !s.write(m_legacyFurther))
		return false;
	if (!saveImageSet(set, s))
		return false;
	if (!s.write(static_cast<std::uint64_t>(set->numTracking())))
		return false;
	for (int i = 0; i < set->numTracking(); ++i)
		if (!writeSequence(*set->tracking(i), s))
			return false;
	const std::int32_t used = set->trackingUsed();
	const std::uint8_t useTimestamps = set->useTimestamps() ? 1 : 0;
	return s.write(used) && s.write(useTimestamps);
}

bool TrackedImageSetTalvorenFilePlugin::loadTrackingSequencesAndMeta(TrackedSharedImageSet* set, unsigned blockType, TalvorenFileInputStream& s)
{
	double legacy[7] = {};
	if (!s.read(m_legacyType) || !s.read(legacy) || !s.read(m_legacyFurther))
		return false;
	m_legacyCenterX = legacy[0];
	m_legacyCenterY = legacy[1];
	m_legacyLength1 = legacy[2];
	m_legacyLength2 = legacy[3];
	m_legacyAngle = legacy[4];
	m_legacyBottomCurvature = legacy[5];
	m_legacyComparison = legacy[6];
	// `blockType` is passed on for its timestamp bit, which the frame loop needs.
	if (!loadImageSet(set, blockType, s))
		return false;
	std::uint64_t sequences = 0;
	// The least size of a sequence is 290 bytes: 16 for four empty strings, 256 for two matrices,
	// 8 for the offset, 8 for the sample count and 1 for each of the two flags.
	if (!s.readCount(sequences, maximumTrackingSequences, 4 * 4 + 2 * 128 + 8 + 1 + 8 + 1, "tracking sequences"))
		return false;
	for (std::uint64_t i = 0; i < sequences; ++i)
	{
		auto sequence = std::make_unique<TrackingSequence>();
		if (!readSequence(*sequence, s, 0))
			return false;
		// Added in stored order, so that the index read below picks the same sequence as when the
		// set was saved.
		set->addTracking(std::move(sequence));
	}
	std::int32_t used = 0;
	std::uint8_t useTimestamps = 0;
	if (!s.read(used) || !s.read(useTimestamps))
		return false;
	// With no sequences there is nothing to select, so the stored index is neither checked nor
	// applied. With three, 0 to 2 are accepted.
	if (sequences > 0 && (used < 0 || static_cast<std::uint64_t>(used) >= sequences))
		return s.fail(fmt::format("the {} selects tracking sequence {} of {}; the file is damaged.", s.blockName(), used, sequences));
	if (sequences > 0)
		set->setUseTracking(used);
	set->setUseTimestamps(useTimestamps != 0);
	return !s.failed();
}

// Swaps rows in place, so a second call would undo the first; it must run once per bottom-up
// block. Objects that are not image sets, and frames without pixels in memory, are left alone.
void TrackedImageSetTalvorenFilePlugin::applyFlipToEnsureConsistency(Data* data)
{
	auto* set = dynamic_cast<SharedImageSet*>(data);
	if (!set)
		return;
	for (int i = 0; i < set->size(); ++i)
	{
		MemImage* mem = set->mem(i);
		if (!mem)
			continue;
		const auto& d = mem->descriptor();
		const std::size_t row = static_cast<std::size_t>(d.width()) * d.pixelSize();
		auto* bytes = static_cast<std::uint8_t*>(mem->data());
		std::vector<std::uint8_t> scratch(row);
		for (int z = 0; z < d.slices(); ++z)
		{
			// Slices lie one after another without gaps, each `row * height` bytes long.
			std::uint8_t* slice = bytes + static_cast<std::size_t>(z) * row * static_cast<std::size_t>(d.height());
			// The two indices meet in the middle: with 5 rows, 0 and 4 then 1 and 3 are swapped,
			// and row 2 stays. A height of 0 or 1 swaps nothing.
			for (int top = 0, bottom = d.height() - 1; top < bottom; ++top, --bottom)
			{
				std::memcpy(scratch.data(), slice + static_cast<std::size_t>(top) * row, row);
				std::memcpy(slice + static_cast<std::size_t>(top) * row, slice + static_cast<std::size_t>(bottom) * row, row);
				std::memcpy(slice + static_cast<std::size_t>(bottom) * row, scratch.data(), row);
			}
		}
		// The pixels were changed through a raw pointer, which the image can't notice by itself,
		// so it has to be told.
		set->get(i)->setDirtyMem();
	}
}

}    // namespace Talvoren
