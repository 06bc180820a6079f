#pragma once

#include "sdk/lib/Algorithm.h"
#include "us/display/FrameGrabbingPresets.h"

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// Opens the frame-grabbing presets an image set carries for editing; all
/// the work is done by its panel (`FrameGrabbingConfigEditorController`),
/// which edits `presets()` in place and exports them as a new image set.
/// Nothing is written back into the input's component.
class FrameGrabbingConfigEditorAlgorithm : public Algorithm
{
public:
	/// Loads the presets from the input's `FrameGrabbingConfigComponent`.
	explicit FrameGrabbingConfigEditorAlgorithm(SharedImageSet& input);
	~FrameGrabbingConfigEditorAlgorithm() override;

	/// Exactly one item, an image set carrying a `FrameGrabbingConfigComponent`.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	/// Success; nothing else.
	void compute() override;

	SharedImageSet& input() const { return m_input; }
	FrameGrabbingPresets& presets() { return m_presets; }

private:
	SharedImageSet& m_input;
	FrameGrabbingPresets m_presets;
};

}    // namespace Talvoren::US
