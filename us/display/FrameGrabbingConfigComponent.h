#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponent.h"
#include "us/display/FrameGrabbingPresets.h"

#include <memory>
#include <string>

namespace Talvoren::US {

/// The frame-grabbing presets an image set carries (the content of a
/// presets file): the speed of sound the depths hold for, the crop
/// rectangle of the templates and the preset list as a property block (one
/// sub-block per preset, see `FrameGrabbingPresets`). Files written under
/// the older id "UltrasoundFrameGrabbingConfigComponent" read into it.
class FrameGrabbingConfigComponent : public DataComponent<FrameGrabbingConfigComponent>
{
public:
	FrameGrabbingConfigComponent();
	FrameGrabbingConfigComponent(const FrameGrabbingConfigComponent& other);
	FrameGrabbingConfigComponent& operator=(const FrameGrabbingConfigComponent& other);
	~FrameGrabbingConfigComponent() override;

	/// Depth ROIs and template blocks equal (all comparison flags); the speed
	/// of sound is not compared.
	bool operator==(const FrameGrabbingConfigComponent& other) const;

	std::string id() const override { return "FrameGrabbingConfigComponent"; }

	double speedOfSound() const { return m_speedOfSound; }
	void setSpeedOfSound(double speedOfSound) { m_speedOfSound = speedOfSound; }
	const FrameGrabbingPresets::ROI& depthRoi() const { return m_depthRoi; }
	void setDepthRoi(FrameGrabbingPresets::ROI roi) { m_depthRoi = std::move(roi); }
	/// The preset list, or null.
	const Properties* properties() const { return m_templates.get(); }
	void setProperties(std::unique_ptr<Properties> templates) { m_templates = std::move(templates); }

	/// "speedOfSound" (1540 when missing, or when not a number above 0, with
	/// a warning), "depthRoi" (corners kept when missing; a reversed one is
	/// the whole image, with a warning) and "templates" (the old block kept
	/// when missing).
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;
	/// Also clips the crop rectangle to the owner's templates (its images),
	/// with a warning when that changes it.
	void setOwner(Data* owner) override;

private:
	void clipToTemplates();

	FrameGrabbingPresets::ROI m_depthRoi;
	std::unique_ptr<Properties> m_templates;
	double m_speedOfSound = 1540.0;
};

}    // namespace Talvoren::US
