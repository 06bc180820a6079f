#pragma once

#include "sdk/display/GlObject.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Talvoren {
class DisplayOptions3d;
namespace GL {
class ProgramCache;
}
}    // namespace Talvoren

namespace Talvoren::US {

class SweepDisplayOptions;
class UltrasoundSweep;

/// Draws the frames of sweeps in a 3D view: each frame a textured rectangle
/// of its physical size at its pose. How follows each sweep's
/// `SweepDisplayOptions`: opaque (`Simple`), with zero pixels left out
/// (`MaskZeroPixels`), or through the sweep's 3D transfer function with
/// blending, far frames first and, in views that offer it, order-independent
/// transparency (`Fancy`). Values outside the three are drawn as `Simple`.
///
/// A sweep of scan lines (its `UltrasoundMetadata` says not scan-converted)
/// is drawn as the B-mode frames its scan lines make: converted on the GPU at
/// its first draw (and again when its number of frames changes), each in its
/// fan at its frame's pose, the sweep's own selection and options deciding
/// what shows. A sweep that cannot be converted is drawn as it is.
///
/// Frames sorted for blending are drawn in the view's translucent pass; when
/// there are too many for order-independent transparency they are drawn with
/// the opaque objects instead, sorted and blended.
class GlSweep3D : public GlObject
{
public:
	GlSweep3D();
	~GlSweep3D() override;

	void draw(const GlView& view) override;
	/// The box of every sweep's bounds; empty without sweeps.
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlSweep3D"; }
	int drawPass() const override;

	const std::vector<UltrasoundSweep*>& sweeps() const { return m_sweeps; }
	void setSweeps(const std::vector<UltrasoundSweep*>& sweeps);

	/// Options used for every sweep instead of their own components (null: their own).
	std::pair<const SweepDisplayOptions*, const DisplayOptions3d*> customDisplayOptions() const { return {m_customOptions, m_customOptions3d}; }
	void setCustomDisplayOptions(const SweepDisplayOptions* sweepOptions, const DisplayOptions3d* options3d)
	{
		m_customOptions = sweepOptions;
		m_customOptions3d = options3d;
	}

	const Eigen::Vector4f& outlineColor() const { return m_outlineColor; }
	void setOutlineColor(const Eigen::Vector4f& color) { m_outlineColor = color; }
	const Eigen::Vector4f& focusColor() const { return m_focusColor; }
	void setFocusColor(const Eigen::Vector4f& color) { m_focusColor = color; }
	/// Frames drawn as outlines only.
	bool showOutline() const { return m_showOutline; }
	void setShowOutline(bool on) { m_showOutline = on; }
	/// An outline around each sweep's focus frame, after its frames.
	bool focusOutline() const { return m_focusOutline; }
	void setShowFocusOutline(bool on) { m_focusOutline = on; }
	/// Above 0: at most this many frames per sweep, the last of the drawing order.
	int showNumImages() const { return m_showNumImages; }
	void setShowNumImages(int count) { m_showNumImages = count; }
	/// Above this many frames in all, order-independent transparency is not used.
	int oitFrameLimit() const { return m_oitFrameLimit; }
	void setOitFrameLimit(int limit) { m_oitFrameLimit = limit; }
	/// Draws all frames whatever the sweeps' selections.
	bool showAll() const { return m_showAll; }
	void setShowAll(bool on) { m_showAll = on; }

	/// The compiled program variants (see GL::ProgramCache::keys); null when the cache could not be made.
	const GL::ProgramCache* programCache() const { return m_programs.get(); }

private:
	const SweepDisplayOptions& optionsOf(UltrasoundSweep& sweep) const;
	/// The frames that draw the sweep: its B-mode conversion for scan
	/// lines (made when missing; needs the current context), else itself.
	UltrasoundSweep& framesOf(UltrasoundSweep& sweep);

	struct Converted
	{
		int sourceFrames = 0;
		std::unique_ptr<UltrasoundSweep> sweep;    ///< null: the conversion failed
	};
	/// How many frames a draw puts through the view's transparency.
	int framesToDraw() const;

	std::vector<UltrasoundSweep*> m_sweeps;
	std::map<const UltrasoundSweep*, Converted> m_converted;
	std::unique_ptr<GL::ProgramCache> m_programs;
	const SweepDisplayOptions* m_customOptions = nullptr;
	const DisplayOptions3d* m_customOptions3d = nullptr;
	Eigen::Vector4f m_outlineColor{1.0f, 1.0f, 1.0f, 2.0f / 255.0f};
	Eigen::Vector4f m_focusColor{1.0f, 0.0f, 0.0f, 2.0f / 255.0f};
	bool m_focusOutline = false;
	bool m_showOutline = false;
	int m_showNumImages = 0;
	int m_oitFrameLimit = 250;
	bool m_showAll = false;
};

}    // namespace Talvoren::US
