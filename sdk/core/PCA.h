#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvoren {

/// Principal component analysis of 3D points: the directions in which a
/// point cloud spreads most, in decreasing order. Logs under "PCA".
class PCA
{
public:
	struct Result
	{
		/// False until a decomposition succeeded.
		bool valid = false;
		/// The principal axes as unit columns, largest variance first.
		Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();
		/// The variances along the axes, in decreasing order.
		Eigen::Vector3d variances = Eigen::Vector3d::Zero();
		/// The centroid of the points.
		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
	};

	/// The components of `points`. With `normalise` the centred points are
	/// first divided by their mean distance to the centroid, so the variances
	/// compare shapes whatever their size (points that all coincide are left
	/// as they are). No points, or a failed decomposition, give an invalid result.
	static Result compute(const std::vector<Eigen::Vector3d>& points, bool normalise);
};

}    // namespace Talvoren
