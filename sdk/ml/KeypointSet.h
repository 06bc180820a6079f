#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvoren::ML {

/// A labelled point in a frame's image coordinates (millimetres).
struct Keypoint
{
	Eigen::Vector3d position = Eigen::Vector3d::Zero();
	int label = 0;
};

/// The key points of each frame of an image set, frame by frame.
struct KeypointSet
{
	std::vector<std::vector<Keypoint>> frames;
};

}    // namespace Talvoren::ML
