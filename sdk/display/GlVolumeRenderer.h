#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/Signal.h"
#include "sdk/display/GlObject.h"

#include <memory>
#include <string>

namespace Talvoren {

class DisplayOptions3d;
class SharedImageSet;

namespace GL {
class ProgramCache;
class Sampler;
}    // namespace GL

/// Ray casts the focus volume of one image set in 3D views, in one fragment
/// pass over the full-screen square.
///
/// Each pixel's ray comes from the inverse view-projection; it enters and
/// leaves the volume's box in texture space (the set's pose and spacing),
/// stops at the depth of the opaque objects the view drew before
/// (`GlVolumeView::opaqueDepth`) and, with the view's clip plane on, at the
/// clip slice's plane. Samples are taken every `step()` millimetres (half
/// the smallest spacing unless set), mapped through the window, level and
/// inversion of the display options and then their transfer function's
/// colour and opacity times their `alpha`, and composited front to back with
/// the opacity corrected for the step: α' = 1 − (1 − α)^(length / reference
/// step), where the first and last steps count with their actual length. A
/// ray ends when its opacity exceeds 0.99. The first step is shortened by a
/// random fraction per pixel (`jitter`) so that the sampling does not show
/// as rings.
///
/// 8-bit, 16-bit (signed or not) and float volumes are drawn; 32-bit integer
/// volumes and volumes larger than one 3D texture of the context are not,
/// with one level-3 message. Every volume is a pass of its own, blended over
/// what the view drew before: where two volumes overlap, the nearer one is
/// not mixed sample by sample with the farther one along the ray, but the
/// later drawn lies over the earlier one as a whole.
class GlVolumeRenderer : public GlObject, public SignalReceiver
{
public:
	/// The set is not owned; when it is destroyed the renderer draws nothing.
	explicit GlVolumeRenderer(SharedImageSet* set);
	~GlVolumeRenderer() override;

	SharedImageSet* imageSet() const { return m_set; }

	/// Options drawn with instead of the set's `DisplayOptions3d` (made
	/// when missing); not owned, null for the set's own.
	const DisplayOptions3d* customDisplayOptions() const { return m_customOptions; }
	void setCustomDisplayOptions(const DisplayOptions3d* options) { m_customOptions = options; }

	/// The step as a fraction of the smallest spacing (0.5); values at or
	/// below 0 are taken as 0.5.
	double stepFactor() const { return m_stepFactor.value(); }
	void setStepFactor(double factor) { m_stepFactor = factor; }
	/// The length (mm) over which the transfer function's opacity applies as it stands (1 mm).
	double referenceStep() const { return m_referenceStep.value(); }
	void setReferenceStep(double millimetres) { m_referenceStep = millimetres; }
	/// Whether each ray starts at a random fraction of a step (on).
	bool jitter() const { return m_jitter.value(); }
	void setJitter(bool on) { m_jitter = on; }
	/// The step in millimetres for the set's focus volume (0 without one).
	double step() const;

	int drawPass() const override { return VolumePass; }
	void draw(const GlView& view) override;
	/// The focus volume's box in the world.
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlVolumeRenderer"; }

private:
	/// False (and one message per cause) when the focus volume cannot be drawn.
	bool drawable();

	SharedImageSet* m_set;
	const DisplayOptions3d* m_customOptions = nullptr;
	Parameter<double> m_stepFactor{"stepFactor", 0.5, this};
	Parameter<double> m_referenceStep{"referenceStep", 1.0, this};
	Parameter<bool> m_jitter{"jitter", true, this};
	std::unique_ptr<GL::ProgramCache> m_programs;
	std::unique_ptr<GL::Sampler> m_sampler;
	std::string m_refusal;    // the last refusal logged, so that it is logged once
};

}    // namespace Talvoren
