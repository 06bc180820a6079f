#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <optional>
#include <vector>

namespace Talvoren::US {

/// Where a cone's apex lies between the frames of a pass over it.
///
/// A frame cuts a cone at some distance d from its axis; the section's top
/// lies below the apex by d times the cone's slope, so along a pass the
/// section's height rises and falls in a V whose tip is the apex (lopsided
/// when the frames are tilted forwards or back, so each side is fitted with
/// its own slope). The frame
/// with the tallest section misses the apex by up to half the distance
/// between frames, and its height by twice that: about a millimetre at 90
/// frames over 84 mm. Fitting the V to the heights of the frames around the
/// tallest one puts the apex between the frames, at its full height.
struct ConeTipRefinement
{
	/// The apex's place along the pass, as a fractional frame index.
	double frame = 0.0;
	/// The apex in label-map pixels at that place (z 0).
	Eigen::Vector3d pixel = Eigen::Vector3d::Zero();
	/// The apex's height above the plate's line (pixels).
	double height = 0.0;

	/// Fits the V to the detections whose frames lie within `halfWindow`
	/// frames of the detection `peak` (the tallest after smoothing). Per
	/// detection: its frame, the height of the section's top above the
	/// plate's line and that top's pixel. Nothing when the detections do not
	/// show the V on both sides of the peak, or show no peak. One slope serves
	/// both sides when a side holds a single detection.
	static std::optional<ConeTipRefinement> fit(const std::vector<int>& frames, const std::vector<double>& heights,
	                                            const std::vector<Eigen::Vector3d>& tipPixels, size_t peak, int halfWindow = 4);
};

}    // namespace Talvoren::US
