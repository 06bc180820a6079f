#pragma once

#include "sdk/core/Properties.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvoren::Tools {

class FreehandRecording;

/// A place of the phantom that a user can find both in the recording's
/// frames and in the CT.
struct PhantomLandmark
{
	std::string name;
	/// The place in phantom coordinates.
	Eigen::Vector3d phantom;
	/// The frame nearest to it and the place moved onto that frame's plane,
	/// in the frame's image coordinates (millimetres).
	int frame = 0;
	Eigen::Vector3d image;
	/// The point of the CT shown there, in the image coordinates of the
	/// tool's CT (which does not depend on where the CT is moved to).
	Eigen::Vector3d ct;
};

/// Four landmarks: the inclusion's and the lesion's centres and two points
/// on the vessel's axis, each as the recording shows it on its nearest frame.
std::vector<PhantomLandmark> phantomLandmarks(const FreehandRecording& recording);

/// The landmarks as the settings of "US.SweepPointCorr": its
/// "pointCorrespondences" block with every pair selected.
Properties phantomLandmarkSettings(const std::vector<PhantomLandmark>& landmarks);

}    // namespace Talvoren::Tools
