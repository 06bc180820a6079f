#pragma once

#include "sdk/lib/CostFunction.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren {

class MemImage;

/// How well a set of world points sits on a distance or prediction image:
/// the mean trilinear value of the image at the points, each mapped into the
/// image's coordinates through the initial matrix (world → image, mm) and
/// shifted by the offset. With three or more parameters the first three are
/// a further shift (mm, image axes), so an optimiser can move the points.
///
/// The image is referred to, not owned: it must outlive the cost function.
/// A point beyond the grid reads the nearest border value plus its distance
/// from the grid, so that points do not hide outside a distance map.
/// Without points (or without an image) the cost is 0.
class PointDistanceReg : public CostFunction
{
public:
	PointDistanceReg(const MemImage* image, const Eigen::Vector3d& offset);

	void clearPoints() { m_points.clear(); }
	void addPoint(const Eigen::Vector3d& world) { m_points.push_back(world); }
	const std::vector<Eigen::Vector3d>& points() const { return m_points; }

	void setInitialMatrix(const Eigen::Matrix4d& worldToImage) { m_initial = worldToImage; }
	const Eigen::Matrix4d& initialMatrix() const { return m_initial; }
	const MemImage* image() const { return m_image; }

	/// Values above `cap` count as `cap` (0, the default: no cap), so that a
	/// few points far from anything do not outweigh the many that fit.
	void setCap(double cap) { m_cap = cap; }
	double cap() const { return m_cap; }

	double evaluate(int n, const double* x, double* gradient) override;

private:
	const MemImage* m_image;
	Eigen::Vector3d m_offset;
	Eigen::Matrix4d m_initial = Eigen::Matrix4d::Identity();
	double m_cap = 0.0;
	std::vector<Eigen::Vector3d> m_points;
};

}    // namespace Talvoren
