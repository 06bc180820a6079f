/*
 * Builds a k-d tree over points transformed by a metric and answers queries by descending it.
 * buildIndex stores the metric with the transformed points, and findNearestNeighbors puts each
 * query through the same metric, so squared distances are measured in the transformed space. Nodes
 * refer to points and children by index, -1 meaning no child, and results use the caller's point
 * order.
 */
#include "sdk/lib/NearestNeighborSearch.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace Talvoren {

void NearestNeighborSearch::buildIndex(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix3d& metric)
{
	m_metric = metric;
	m_points.clear();
	m_points.reserve(points.size());
	for (const auto& p : points)
		m_points.push_back(metric * p);
	m_nodes.clear();
	m_nodes.reserve(m_points.size());
	std::vector<int> order(m_points.size());
	std::iota(order.begin(), order.end(), 0);
	m_root = build(order, 0, static_cast<int>(order.size()), 0);
}

int NearestNeighborSearch::build(std::vector<int>& order, int begin, int end, int depth)
{
	if (begin >= end)
		return -1;
	const int axis = depth % 3;
	const int middle = begin + (end - begin) / 2;
	// Places the median at middle, with no greater coordinates before it and no smaller ones after
	// it, without a full sort; five points leave two on each side.
	std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
	                 [&](int a, int b) { return m_points[static_cast<std::size_t>(a)][axis] < m_points[static_cast<std::size_t>(b)][axis]; });
	const int index = static_cast<int>(m_nodes.size());
	m_nodes.push_back({order[static_cast<std::size_t>(middle)], axis, -1, -1});
	// Recursion depth is the tree's height, about log2 of the point count.
	const int left = build(order, begin, middle, depth + 1);
	const int right = build(order, middle + 1, end, depth + 1);
	// The node was stored before its children, so their indices are filled in afterwards.
	m_nodes[static_cast<std::size_t>(index)].left = left;
	m_nodes[static_cast<std::size_t>(index)].right = right;
	return index;
}

void NearestNeighborSearch::search(int node, const Eigen::Vector3d& query, int& best, double& bestDistance) const
{
	if (node < 0)
		return;
	const Node& n = m_nodes[static_cast<std::size_t>(node)];
	const Eigen::Vector3d& p = m_points[static_cast<std::size_t>(n.point)];
	const double d = (p - query).squaredNorm();
	if (d < bestDistance)
	{
		bestDistance = d;
		best = n.point;
	}
	const double along = query[n.axis] - p[n.axis];
	const int nearSide = along < 0 ? n.left : n.right;
	const int farSide = along < 0 ? n.right : n.left;
	search(nearSide, query, best, bestDistance);
	// Points on the far side are at least |along| away: with along 3 and a best squared distance
	// of 4, 9 < 4 fails and that half is skipped.
	if (along * along < bestDistance)
		search(farSide, query, best, bestDistance);
}

void NearestNeighborSearch::findNearestNeighbors(const std::vector<Eigen::Vector3d>& queries, std::vector<int>& indices,
                                                 std::vector<double>& squaredDistances) const
{
	indices.assign(queries.size(), -1);
	squaredDistances.assign(queries.size(), std::numeric_limits<double>::infinity());
	for (std::size_t i = 0; i < queries.size(); ++i)
		search(m_root, m_metric * queries[i], indices[i], squaredDistances[i]);
}

}    // namespace Talvoren
