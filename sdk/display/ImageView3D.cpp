/*
 * Places the camera of a 3D view around the data it shows. To frame new items, their corners are
 * collected in axes taken from the first set of 2D frames, and the camera distance is computed
 * from these corners; resetCamera instead leaves the fitting to the volume view. Camera and scene
 * centre are kept in the volume view alone, and the methods that change them here finish by
 * requesting a redraw.
 */
#include "sdk/display/ImageView3D.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/display/InteractionView3D.h"
#include "sdk/lib/Image.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Talvoren::GUI {

ImageView3D::ImageView3D()
    : m_interaction(std::make_unique<InteractionView3D>(*this))
{
}

ImageView3D::~ImageView3D() { m_interaction.reset(); }

Interaction* ImageView3D::defaultInteraction() { return m_interaction.get(); }

void ImageView3D::setMatrix(const Eigen::Matrix4d& matrix, bool keep)
{
	if (!keep)
		m_volumeView.setMatrix(matrix);
	else
	{
		// The camera looks along its negative z axis, so standing at the centre plus distance
		// times z keeps the centre in the middle of the picture. The translation passed in is
		// dropped: with the centre at the origin, distance 200 and no rotation the camera lands at
		// (0, 0, 200).
		const double distance = m_volumeView.cameraDistance();
		Eigen::Matrix4d pose = matrix;
		pose.block<3, 1>(0, 3) = m_volumeView.sceneCenter() + distance * matrix.block<3, 1>(0, 2).normalized();
		m_volumeView.setMatrix(pose);
	}
	updateRequested.emitSignal();
}

Eigen::Matrix3d ImageView3D::framingAxes(const std::vector<Data*>& items)
{
	const SharedImageSet* set = nullptr;
	for (const Data* item : items)
		if (const auto* candidate = dynamic_cast<const SharedImageSet*>(item);
		    candidate && !candidate->empty() && candidate->img(-1)->descriptor().slices() <= 1)
		{
			set = candidate;
			break;
		}
	if (!set)
		return Eigen::Matrix3d::Identity();
	// The nearest rotation: a pose may carry scale or shear.
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(set->matrix(-1).topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
	// The product is orthogonal but may be a reflection when the pose mirrors. Turning the z
	// column round then makes it a rotation and leaves the frame's x and y directions as they are.
	Eigen::Matrix3d axes = svd.matrixU() * svd.matrixV().transpose();
	if (axes.determinant() < 0.0)
		axes.col(2) = -axes.col(2);
	// A pose with NaN or infinite entries falls back to the world's axes.
	return axes.allFinite() ? axes : Eigen::Matrix3d::Identity();
}

void ImageView3D::frame(const std::vector<Data*>& items)
{
	// The items' corners in the framing axes: a set's frames as the
	// rectangles they are (a sweep's box in its own axes is far tighter than
	// its box in the world's), anything else by its world box.
	const Eigen::Matrix3d axes = framingAxes(items);
	std::vector<Eigen::Vector3d> corners;
	const auto addBox = [&](const Geometry::AlignedBox& box) {
		if (box.isEmpty())
			return;
		// Each bit of i picks the lower or upper side of one axis: i = 5 takes upper x, lower y
		// and upper z.
		for (int i = 0; i < 8; ++i)
			corners.push_back(axes.transpose() * Eigen::Vector3d((i & 1) ? box.upperCorner().x() : box.lowerCorner().x(),
			                                                     (i & 2) ? box.upperCorner().y() : box.lowerCorner().y(),
			                                                     (i & 4) ? box.upperCorner().z() : box.lowerCorner().z()));
	};
	for (const Data* item : items)
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(item);
		if (set && !set->empty() && set->img(-1)->descriptor().slices() <= 1)
			for (int f = 0; f < set->size(); ++f)
			{
				// A frame is centred on its pose, so its corners lie half an extent to either
				// side, in its plane z = 0.
				const Eigen::Vector3d half = 0.5 * set->img(f)->descriptor().extent();
				const Eigen::Matrix4d pose = set->matrix(f);
				for (int i = 0; i < 4; ++i)
				{
					const Eigen::Vector3d local((i & 1) ? half.x() : -half.x(), (i & 2) ? half.y() : -half.y(), 0.0);
					corners.push_back(axes.transpose() * (pose * local.homogeneous()).head<3>());
				}
			}
		else if (set)
			addBox(set->bounds());
		else if (const auto* mesh = dynamic_cast<const Mesh*>(item))
			addBox(mesh->bounds());
		else if (const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(item))
			for (int i = 0; i < frameBased->size(); ++i)
				corners.push_back(axes.transpose() * frameBased->worldPoint(i));
		else if (const auto* cloud = dynamic_cast<const PointCloud*>(item))
			for (const Eigen::Vector3d& point : cloud->worldPoints())
				corners.push_back(axes.transpose() * point);
	}
	Geometry::AlignedBox box;
	for (const Eigen::Vector3d& corner : corners)
		box.addPoint(corner);
	if (box.isEmpty())
		return;

	// As close as keeps every corner inside the picture, at the default angles.
	constexpr double azimuth = 30.0, elevation = 20.0;
	const Eigen::Vector3d centre = box.center();
	// The box was built in the framing axes, so its centre is turned back to world coordinates for
	// the view.
	m_volumeView.setSceneCenter(axes * centre);
	// The distance of 1 is provisional: this call only sets the camera's rotation, which the fit
	// below needs.
	m_volumeView.setCamera(azimuth, elevation, 1.0, axes);
	const Eigen::Matrix3d camera = axes.transpose() * m_volumeView.matrix().topLeftCorner<3, 3>();
	const Eigen::Vector4i viewport = m_volumeView.viewport();
	const double aspect = viewport[3] > 0 ? double(viewport[2]) / double(viewport[3]) : 1.0;
	const double tanY = std::tan(0.5 * m_volumeView.fieldOfView() * M_PI / 180.0);
	const double tanX = tanY * aspect;
	double distance = 1e-3;
	for (const Eigen::Vector3d& corner : corners)
	{
		const Eigen::Vector3d p = camera.transpose() * (corner - centre);
		// In camera axes, with z towards the viewer, a corner is inside the picture when |x| <=
		// (distance - z) * tanX, and likewise for y. For x = 30, z = 10 and tanX = 0.5 that asks
		// for 10 + 60 = 70. The largest demand of all corners wins.
		distance = std::max({distance, p.z() + std::abs(p.x()) / tanX, p.z() + std::abs(p.y()) / tanY});
	}
	// Five percent more distance leaves a margin around the outermost corner.
	m_volumeView.setCamera(azimuth, elevation, 1.05 * distance, axes);
	updateRequested.emitSignal();
}

void ImageView3D::resetCamera(double azimuth, double elevation)
{
	// Fits the bounds of the whole scene, where frame looks only at the items it is given.
	m_volumeView.showBox(m_volumeView.sceneBounds(), azimuth, elevation);
	updateRequested.emitSignal();
}

}    // namespace Talvoren::GUI
