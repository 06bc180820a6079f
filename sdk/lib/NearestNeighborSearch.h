#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvoren {

/// Nearest neighbours among a fixed set of 3D points, through a k-d tree:
/// each query costs about a logarithm of the number of points.
class NearestNeighborSearch
{
public:
	/// Indexes the points. `metric` is applied to every point (and later to
	/// every query) before distances are measured, so that axes can be
	/// weighted; the identity measures plain Euclidean distances. A new call
	/// replaces the previous index.
	void buildIndex(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix3d& metric = Eigen::Matrix3d::Identity());

	/// For every query, the index of its nearest indexed point and the squared
	/// distance to it. Without indexed points every index is -1 and every
	/// distance +infinity.
	void findNearestNeighbors(const std::vector<Eigen::Vector3d>& queries, std::vector<int>& indices, std::vector<double>& squaredDistances) const;

	int size() const { return static_cast<int>(m_points.size()); }

private:
	struct Node
	{
		int point = -1;    ///< index into m_points
		int axis = 0;
		int left = -1;
		int right = -1;
	};

	int build(std::vector<int>& order, int begin, int end, int depth);
	void search(int node, const Eigen::Vector3d& query, int& best, double& bestDistance) const;

	std::vector<Eigen::Vector3d> m_points;
	std::vector<Node> m_nodes;
	Eigen::Matrix3d m_metric = Eigen::Matrix3d::Identity();
	int m_root = -1;
};

}    // namespace Talvoren
