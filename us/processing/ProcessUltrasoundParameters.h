#pragma once

#include <Eigen/Core>

#include <cmath>

namespace Talvoren::US {

/// The settings of per-frame processing of grabbed ultrasound video; the
/// fields carry the names of their configuration keys.
struct ProcessUltrasoundParameters
{
	/// Crop each frame to the box around the fan plus the margins.
	bool applyCrop = false;
	/// Set the pixels outside the fan to 0.
	bool applyMask = false;
	/// Derive the pixel spacing from `depth`.
	bool applyDepth = false;
	/// Imaging depth in millimetres onto which the fan's depth is mapped;
	/// used only above 0.0001.
	double depth = 0.0;
	/// Above 0: separate colour from gray with this channel difference;
	/// otherwise convert the frame to gray.
	int removeColorThreshold = 0;
	/// Fill colour pixels from their neighbourhood instead of masking them out.
	bool inpaint = false;
	/// Crop margins in pixels: left, right, top, bottom.
	Eigen::Vector4i extraCrop = Eigen::Vector4i::Zero();
	/// True: the margins are distances from the image borders that the crop
	/// box may not cross; false: they shrink the box around the fan.
	bool extraCropAbsolute = false;

	/// Every field exactly, except `depth`, which compares equal within 0.001.
	bool operator==(const ProcessUltrasoundParameters& o) const
	{
		return applyCrop == o.applyCrop && applyMask == o.applyMask && applyDepth == o.applyDepth && std::abs(depth - o.depth) < 0.001 &&
		       removeColorThreshold == o.removeColorThreshold && inpaint == o.inpaint && extraCrop == o.extraCrop &&
		       extraCropAbsolute == o.extraCropAbsolute;
	}
	bool operator!=(const ProcessUltrasoundParameters& o) const { return !(*this == o); }
};

}    // namespace Talvoren::US
