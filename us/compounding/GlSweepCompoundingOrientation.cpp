// The compounding volume's orientation: the box modes' rotations, the
// smallest box around the frames, the stacking axis across the frames, and
// the automatic voxel size that follows from them.
#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/core/EigenDecompositions.h"
#include "sdk/lib/Selection.h"
#include "us/compounding/CompoundingVolumeLayout.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <algorithm>
#include <limits>
#include <vector>

namespace Talvoren::US {

Eigen::Matrix4d GlSweepCompounding::minimalFitOrientation() const
{
	// Candidates: the principal axes of the selected frames' fan corners, and
	// the boxes of the other modes; the one whose box holds the fewest cubic
	// millimetres wins, so this box is never larger than theirs.
	const UltrasoundSweep& sweep = *m_firstSweep;
	std::vector<Eigen::Matrix4d> candidates{Eigen::Matrix4d::Identity()};
	{
		Eigen::Matrix4d pose;
		Eigen::Vector3d extent;
		sweep.localBoundingBox(true, true, pose, extent);
		candidates.push_back(pose.inverse());
		candidates.push_back(const_cast<UltrasoundSweep&>(sweep).transformationForAxisAlignment(Selection::EmptyIsAll).inverse());
	}
	const Geometry::AlignedBox fan = sweep.frameGeometry(CoordinateSystem::Image)->bounds();
	const Eigen::Vector3d lo = fan.lowerCorner(), hi = fan.upperCorner();
	std::vector<Eigen::Vector3d> points;
	const Selection& selection = sweep.selection();
	for (int i = 0; i < sweep.size(); ++i)
	{
		if (!selection.isSelected(i, Selection::EmptyIsAll))
			continue;
		const Eigen::Matrix4d m = sweep.matrix(i);
		for (const Eigen::Vector2d& corner : {Eigen::Vector2d(lo.x(), lo.y()), Eigen::Vector2d(hi.x(), lo.y()), Eigen::Vector2d(hi.x(), hi.y()),
		                                     Eigen::Vector2d(lo.x(), hi.y())})
			points.push_back((m * Eigen::Vector4d(corner.x(), corner.y(), 0.0, 1.0)).head<3>());
	}
	if (points.size() >= 3)
	{
		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
		for (const auto& p : points)
			mean += p;
		mean /= static_cast<double>(points.size());
		Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
		for (const auto& p : points)
			covariance += (p - mean) * (p - mean).transpose();
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
		Eigen::Matrix3d axes = solver.eigenvectors();
		if (axes.determinant() < 0)
			axes.col(0) = -axes.col(0);
		Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
		r.block<3, 3>(0, 0) = axes.transpose();
		if (r.allFinite())
			candidates.push_back(r);
	}
	Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
	double bestVolume = std::numeric_limits<double>::infinity();
	for (Eigen::Matrix4d r : candidates)
	{
		r.block<3, 1>(0, 3).setZero();
		const double volume = sweep.boundingBox(true, true, r).extent().prod();
		if (volume < bestVolume)
		{
			bestVolume = volume;
			best = r;
		}
	}
	return best;
}

int GlSweepCompounding::axisAcrossFrames(const Eigen::Matrix4d& r) const
{
	// The orthogonal pass builds bands between the cut lines of neighbouring
	// frames, so a layer lying in a frame's plane cuts nothing; the axis
	// closest to most frames' width direction is the safe stacking direction.
	int counts[3] = {0, 0, 0};
	const Selection& selection = m_firstSweep->selection();
	for (int i = 0; i < m_firstSweep->size(); ++i)
	{
		if (!selection.isSelected(i, Selection::EmptyIsAll))
			continue;
		const Eigen::Vector3d across = r.block<3, 3>(0, 0) * m_firstSweep->matrix(i).block<3, 1>(0, 0);
		int axis = 0;
		across.cwiseAbs().maxCoeff(&axis);
		++counts[axis];
	}
	return counts[0] >= counts[1] ? (counts[0] >= counts[2] ? 0 : 2) : (counts[1] >= counts[2] ? 1 : 2);
}

double GlSweepCompounding::automaticSpacing() const
{
	if (!m_firstSweep || m_firstSweep->empty() || m_firstSweep->width() <= 0 || m_firstSweep->height() <= 0 || !m_firstSweep->img(0))
		return 0.0;
	// As the computation lays the volume out, without a GPU.
	const Eigen::Matrix4d r = orientation();
	Geometry::AlignedBox box;
	for (auto* sweep : m_sweeps)
		box.extend(sweep->boundingBox(true, m_boxMode != FRAME_NORMAL, r));
	const double px = m_firstSweep->sizeX() / m_firstSweep->width();
	const double py = m_firstSweep->sizeY() / m_firstSweep->height();
	const int bytes = static_cast<int>(m_firstSweep->img(0)->descriptor().pixelSize());
	return CompoundingVolumeLayout::compute(box.extent(), 0.0, m_memoryLimit, std::min(px, py), bytes, 0).spacing;
}

Eigen::Matrix4d GlSweepCompounding::orientation() const
{
	Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
	switch (m_boxMode)
	{
		case WORLD_COORDINATES: break;
		// An empty selection stands for every frame here, as in the other boxes.
		case FRAME_NORMAL: r = m_firstSweep->transformationForAxisAlignment(Selection::EmptyIsAll).inverse(); break;
		case HEURISTIC:
		{
			Eigen::Matrix4d pose;
			Eigen::Vector3d extent;
			m_firstSweep->localBoundingBox(true, true, pose, extent);
			r = pose.inverse();
			break;
		}
		default: r = minimalFitOrientation(); break;
	}
	r.block<3, 1>(0, 3).setZero();
	r.block<1, 3>(3, 0).setZero();
	r(3, 3) = 1.0;
	// The backward pass reconstructs every pixel by itself and needs no
	// particular stacking direction.
	if (m_mode == GPU_BACKWARD)
		return r;

	// Layers are stacked along z and must cut across the frames: turn the
	// axis closest to most frames' width direction onto z.
	const int a = axisAcrossFrames(r);
	if (a != 2)
	{
		Eigen::Matrix4d q = Eigen::Matrix4d::Identity();
		q(a, a) = 0.0;
		q(2, 2) = 0.0;
		q(a, 2) = 1.0;
		q(2, a) = -1.0;
		r = q * r;
	}
	return r;
}

}    // namespace Talvoren::US
