#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

/// Works in place on image sets that carry a frame geometry, normally sweeps:
/// applies one of the fan actions to every set and, through `configure`,
/// hands every set a frame geometry and a top-down flag. Hands over nothing.
class FrameGeometryPropertiesAlgorithm
	: public Algorithm
	, public AcceptedSettings
{
public:
	enum FanMode : int32_t
	{
		Nothing = 0,
		/// Add one fan mask shared by all frames, or remove every frame mask.
		ToggleFanMask = 1,
		/// Crop the frames to the fan's pixel box.
		CropToFan = 2,
		/// Pixels outside the fan become 0, pixels inside at least 1.
		BlankOutsideFan = 3
	};

	/// Throws std::runtime_error for an empty list or a set without a
	/// frame-geometry component. The sets are not owned.
	explicit FrameGeometryPropertiesAlgorithm(std::vector<SharedImageSet*> images);
	~FrameGeometryPropertiesAlgorithm() override;

	/// Image sets only, each with a frame-geometry component.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its results are the sweeps with their frame geometry changed; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// "topDown", "Geometry" (the older description, preferred) or
	/// "frameGeometry", and "applyFan" (stored in `type`, applied by `compute`).
	/// A geometry whose fan does not fit a set's frames (see
	/// SweepCroppingAlgorithm::isFanWithinReach) refuses the whole
	/// configuration: a level-4 line, no set changed, and `compute` fails
	/// until a configuration is accepted.
	void configure(const Properties* p) override;
	/// From the first set: "topDown", "frameGeometry"; "applyFan" unless `type` is 0.
	void configuration(Properties* p) const override;
	/// "applyFan" and "topDown" (empty) where `configuration` leaves them
	/// out, and the meaning of each key of the frame geometry block.
	void addSettingsBeyondConfiguration(Properties& p) const override;
	/// "topDown" and the "frameGeometry" block: the sets' own.
	std::vector<std::string> settingsOfTheData() const override;
	/// Gives each key of a "frameGeometry" block (one sub-block per kind
	/// of geometry, as FrameGeometryMetadata writes it) its meaning, for
	/// help texts.
	static void describeFrameGeometryBlock(Properties& block);
	/// `applyFan(type)`; status 2 after a refused configuration.
	void compute() override;

	/// Applies the mode to every set now, then stores it in `type`. A set
	/// without geometry or without frames is skipped with a warning naming it.
	void applyFan(FanMode mode);

	const std::vector<SharedImageSet*>& images() const { return m_images; }

	Parameter<FanMode> type{"type", Nothing, this};

private:
	void toggleFanMask(SharedImageSet& set);
	void cropToFan(SharedImageSet& set);
	void blankOutsideFan(SharedImageSet& set);

	std::vector<SharedImageSet*> m_images;
	std::string m_refusal;
};

}    // namespace Talvoren::US
