#pragma once

#include "sdk/lib/TalvorenFilePlugin.h"

#include <array>
#include <cstdint>

namespace Talvoren {

class SharedImageSet;
class TrackedSharedImageSet;
class TrackingSequence;

/// The platform's file plug-in for image sets (block type 4) and tracked
/// image sets (block type 12), each with the bits 64 (rows stored bottom-up)
/// and 256 (frames with timestamps): frames of every pixel type with their
/// descriptors, poses and timestamps, the set's name, modality and
/// properties, and for tracked sets every tracking sequence and a header of
/// legacy values that derived plug-ins (sweeps) interpret.
///
/// A derived plug-in that reads its own block types overrides `create` and
/// `blockType` and calls `loadTrackingSequencesAndMeta` and
/// `saveTrackingSequencesAndMeta` from its `read` and `write`.
class TrackedImageSetTalvorenFilePlugin : public TalvorenFilePlugin
{
public:
	TrackedImageSetTalvorenFilePlugin();
	~TrackedImageSetTalvorenFilePlugin() override;

	static constexpr unsigned imageSetBlockType = ImageSetBit;
	static constexpr unsigned trackedImageSetBlockType = ImageSetBit | TrackedBit;

	std::unique_ptr<Data> create(unsigned blockType, int formatVersion) override;
	unsigned blockType(const Data* data) override;
	bool read(unsigned blockType, Data* data, TalvorenFileInputStream& stream) override;
	bool write(const Data* data, TalvorenFileOutputStream& stream) override;
	/// Turns every frame upside down (rows reversed in each slice).
	void applyFlipToEnsureConsistency(Data* data) override;

	/// Caps applied while reading.
	static constexpr std::uint64_t maximumFrames = std::uint64_t(1) << 24;
	static constexpr std::uint64_t maximumTrackingSequences = 4096;
	static constexpr std::uint64_t maximumSamples = std::uint64_t(1) << 28;

protected:
	/// Reads a tracked image set's body: the legacy values into the members
	/// below, then frames, set metadata and tracking sequences. Returns false
	/// (and fails the stream) when the body is damaged.
	bool loadTrackingSequencesAndMeta(TrackedSharedImageSet* set, unsigned blockType, TalvorenFileInputStream& stream);
	/// Writes a tracked image set's body with the legacy values of the members below.
	bool saveTrackingSequencesAndMeta(const TrackedSharedImageSet* set, TalvorenFileOutputStream& stream);

	/// Frames and set metadata, shared by both block kinds.
	bool loadImageSet(SharedImageSet* set, unsigned blockType, TalvorenFileInputStream& stream);
	bool saveImageSet(const SharedImageSet* set, TalvorenFileOutputStream& stream);

	/// Legacy values carried in the header of every tracked block. The
	/// platform gives them no meaning; writers that have none store type 255
	/// and zeros.
	std::int32_t m_legacyType = 255;
	double m_legacyCenterX = 0.0;
	double m_legacyCenterY = 0.0;
	double m_legacyLength1 = 0.0;
	double m_legacyLength2 = 0.0;
	double m_legacyAngle = 0.0;
	double m_legacyBottomCurvature = 0.0;
	double m_legacyComparison = 0.0;
	std::array<std::uint8_t, 16> m_legacyFurther{};

private:
	bool readSequence(TrackingSequence& sequence, TalvorenFileInputStream& stream, int depth);
	bool writeSequence(const TrackingSequence& sequence, TalvorenFileOutputStream& stream);
};

}    // namespace Talvoren
