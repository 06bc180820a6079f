#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/TrackedImageSetTalvorenFilePlugin.h"

#include <map>

namespace Talvoren::US {

/// The native data file's plug-in for ultrasound sweeps.
///
/// Frames, tracking and metadata go through the platform's tracked-image-set
/// plug-in; this plug-in creates `UltrasoundSweep`s for sweep blocks (types
/// 28, 92, 284 and 348), writes 28 or 284 (with timestamps), and repairs what
/// older blocks carry differently: a legacy geometry description in the block
/// header, metadata under older component names, per-frame geometries,
/// linear geometries of zero width and frames stored bottom-up.
///
/// The legacy state of a block lives from `read` to the `loadCustomProperties`
/// of the same sweep; the platform runs one block at a time through a plug-in.
class SweepTalvorenFilePlugin : public TrackedImageSetTalvorenFilePlugin
{
public:
	static constexpr unsigned sweepBlockType = ImageSetBit | TrackedBit | UltrasoundBit;    // 28

	SweepTalvorenFilePlugin();
	~SweepTalvorenFilePlugin() override;

	std::unique_ptr<Data> create(unsigned blockType, int formatVersion) override;
	unsigned blockType(const Data* data) override;
	bool read(unsigned blockType, Data* data, TalvorenFileInputStream& stream) override;
	bool write(const Data* data, TalvorenFileOutputStream& stream) override;
	/// The components, and the flag "fanMask" (true) when every frame shares
	/// one fan mask.
	std::unique_ptr<Properties> customPropertiesToSave(const Data* data) override;
	/// Restores the components, repairs the geometry, and gives every frame
	/// one fan mask of the sweep's geometry when the flag "fanMask" is set.
	bool loadCustomProperties(Data* data, Properties* block) override;
	void applyFlipToEnsureConsistency(Data* data) override;

	/// Whether `blockType` is one of the sweep block types read here.
	static bool isSweepBlockType(unsigned blockType);

private:
	void forget(const Data* sweep);

	/// Legacy geometry descriptions of sweeps being read.
	std::map<const Data*, Properties> m_legacyDescriptions;
	/// Per sweep being read: true when the legacy angle was not negative.
	std::map<const Data*, bool> m_angleFlags;
};

}    // namespace Talvoren::US
