#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;

/// Crops, bins and flips every frame of image sets with a frame geometry and
/// keeps what depends on the pixel grid consistent: the geometry moves and
/// scales into the new grid, the calibration of every tracking sequence is
/// corrected so that each remaining pixel keeps its place in the world, and
/// the set's "topDown" follows a flip. In place, or on copies that become the
/// outputs (`createNew`).
class SweepCroppingAlgorithm : public Algorithm
{
public:
	explicit SweepCroppingAlgorithm(SharedImageSet& set);
	explicit SweepCroppingAlgorithm(std::vector<SharedImageSet*> sets);
	~SweepCroppingAlgorithm() override;

	/// One or more image sets, each with a frame-geometry component.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// Status 0 done; 2 nothing to do, binning below 1 or crops that leave no
	/// pixel (no set touched); 1 when a copy could not be made.
	void compute() override;
	OwningDataList takeOutput() override;
	/// Without `createNew`, the sets themselves are cropped.
	bool changesInputsInPlace() const override { return !m_createNew; }

	/// The box around the geometry's fan in continuous pixel coordinates.
	static Geometry::AlignedBox cropBounds(const FrameGeometry& geometry);

	/// How far (in pixels) a fan's box may reach from the frame; a fan
	/// beyond it is no fan of that frame but a typing error.
	static constexpr double maxFanReach = 1.0e6;
	/// How far (in pixels) a fan's border may miss a pixel centre and still hold it.
	static constexpr double fanCropTolerance = 1.0e-6;

	/// The margins that cut frames down to a fan: pixels to remove at the
	/// lower (left, top) and at the upper (right, bottom) end.
	struct FanCrop
	{
		Eigen::Vector2i lower = Eigen::Vector2i::Zero();
		Eigen::Vector2i upper = Eigen::Vector2i::Zero();
		bool isEmpty() const { return lower.isZero() && upper.isZero(); }
	};
	/// The one rule by which the panels crop to a fan, on frames of `dims`
	/// pixels: a pixel is kept when its centre (on whole numbers) lies inside
	/// the fan's box or on its border, so the first kept pixel is
	/// ⌈box.min⌉ and the last ⌊box.max⌋, clamped to the frame. A border a
	/// hair (`fanCropTolerance`) beyond a pixel centre, as it comes back from
	/// millimetres, still holds that centre; a fan over the whole frame (−0.5
	/// to W − 0.5) keeps every pixel. Empty margins when the fan fills the
	/// frame. Null, with the reason in `why`, for a fan without a
	/// box in pixels, one that is not finite or reaches further than
	/// `maxFanReach` from the frame, and one that misses the frame.
	static std::optional<FanCrop> fanCrop(const FrameGeometry& geometry, const Eigen::Vector2i& dims, std::string* why = nullptr);
	/// Whether the fan has a finite box in pixels within `maxFanReach` of
	/// its image; the reason in `why` when not.
	static bool isFanWithinReach(const FrameGeometry& geometry, std::string* why = nullptr);
	/// Whether the fan covers at least one pixel of its frames; true where
	/// that cannot be told (no frames known, a kind the mask does not draw).
	/// A fan whose numbers fit another unit (pixels read as millimetres) can
	/// lie wholly beside the frames, and its mask would set every pixel to 0.
	static bool fanCoversAPixel(const FrameGeometry& geometry);
	/// A crop box (x, y, width, height in pixels) of a recording's settings
	/// that overlaps frames of `width` x `height` pixels but reaches beyond
	/// them is cut to them; the sentence that tells the user so, naming the
	/// box given and the box used, or empty when the box lies within them.
	static std::string clippedBoxNote(const std::array<int, 4>& box, int width, int height, const std::string& location);

	/// Sets the crops to the first input's fan (`fanCrop` on its current
	/// frame), binning and flip left as they are; false, with the reason in
	/// `why` and the crops unchanged, when that fan gives none.
	bool setCropToFan(std::string* why = nullptr);

	const Eigen::Vector2i& cropLower() const { return m_cropLower; }
	const Eigen::Vector2i& cropUpper() const { return m_cropUpper; }
	const Eigen::Vector2i& binning() const { return m_binning; }
	bool flip() const { return m_flip; }
	bool createNew() const { return m_createNew; }
	void setCropLower(const Eigen::Vector2i& v) { m_cropLower = v; }
	void setCropUpper(const Eigen::Vector2i& v) { m_cropUpper = v; }
	void setBinning(const Eigen::Vector2i& v) { m_binning = v; }
	void setFlip(bool v) { m_flip = v; }
	void setCreateNew(bool v) { m_createNew = v; }

private:
	void process(SharedImageSet& set);

	std::vector<SharedImageSet*> m_inputs;
	std::vector<std::unique_ptr<SharedImageSet>> m_outputs;
	Eigen::Vector2i m_cropLower = Eigen::Vector2i::Zero();
	Eigen::Vector2i m_cropUpper = Eigen::Vector2i::Zero();
	Eigen::Vector2i m_binning = Eigen::Vector2i::Ones();
	bool m_flip = false;
	bool m_createNew = false;
};

}    // namespace Talvoren::US
