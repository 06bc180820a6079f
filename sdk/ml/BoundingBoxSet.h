#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvoren::ML {

/// An axis-aligned box in a frame's image coordinates (millimetres).
struct BoundingBox
{
	Eigen::Vector3d center = Eigen::Vector3d::Zero();
	Eigen::Vector3d extent = Eigen::Vector3d::Zero();
	int label = 0;
	double score = 1.0;
};

/// The boxes of each frame of an image set, frame by frame.
struct BoundingBoxSet
{
	std::vector<std::vector<BoundingBox>> frames;
};

}    // namespace Talvoren::ML
