#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"
#include "us/settings/Sweep3dRenderMode.h"

#include <string>

namespace Talvoren::US {

class UltrasoundSweep;

/// How one sweep is shown: whether the MPR views follow its frames, whether
/// it appears in 2D and 3D views, how its frames are drawn in 3D and whether
/// its depth ruler is shown. Stored with the sweep under "SweepDisplayOptions".
///
/// The display code reaches it through `components().getOrCreate<SweepDisplayOptions>()`,
/// which builds it from the sweep, so a sweep once shown carries it from then on.
class SweepDisplayOptions : public DataComponent<SweepDisplayOptions>
{
public:
	using RenderMode3d = Sweep3dRenderMode;
	/// `getOrCreate` builds the component from its owner when it is a sweep.
	using OwnerType = UltrasoundSweep;

	/// The 3D render mode starts at the plug-in setting `sweep3dRenderMode`.
	SweepDisplayOptions();
	/// As the default constructor, then takes over the older display flags of
	/// the sweep's own properties: `linkMPR`, `rulerVisible` and `hide3D`
	/// (which hides the sweep from both 2D and 3D views).
	explicit SweepDisplayOptions(const UltrasoundSweep& sweep);
	/// A copy takes the source's values; the plug-in setting is not consulted.
	SweepDisplayOptions(const SweepDisplayOptions& other);
	/// Assigns value by value, so that only the parameters that change signal.
	SweepDisplayOptions& operator=(const SweepDisplayOptions& other);
	~SweepDisplayOptions() override;

	bool operator==(const SweepDisplayOptions& other) const;

	std::string id() const override { return "SweepDisplayOptions"; }

	std::unique_ptr<SweepDisplayOptions> cloneDerived() const { return std::make_unique<SweepDisplayOptions>(*this); }

	Parameter<bool> linkMPR{"linkMPR", false, this};
	Parameter<bool> showInMPR{"showInMPR", true, this};
	Parameter<bool> showIn3d{"showIn3d", true, this};
	/// Values outside the enumeration are kept as they are; renderers draw them as `Simple`.
	Parameter<RenderMode3d> renderMode3d{"renderMode3d", RenderMode3d::Simple, this};
	Parameter<bool> rulerVisible{"rulerVisible", true, this};
};

}    // namespace Talvoren::US
