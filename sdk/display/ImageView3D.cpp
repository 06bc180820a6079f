#include "sdk/display/ImageView3D.h"

#include "sdk/display/InteractionView3D.h"
#include "sdk/lib/Image.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/SVD>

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
		const double distance = m_volumeView.cameraDistance();
		Eigen::Matrix4d pose = matrix;
		pose.block<3, 1>(0, 3) = m_volumeView.sceneCenter() + distance * matrix.block<3, 1>(0, 2).normalized();
		m_volumeView.setMatrix(pose);
	}
	updateRequested.emitSignal();
}

Eigen::Matrix3d ImageView3D::framingAxes(const std::vector<Data*>& items)
{
	const auto* set = items.empty() ? nullptr : dynamic_cast<const SharedImageSet*>(items.front());
	if (!set || set->empty() || set->img(-1)->descriptor().slices() > 1)
		return Eigen::Matrix3d::Identity();
	// The nearest rotation: a pose may carry scale or shear.
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(set->matrix(-1).topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d axes = svd.matrixU() * svd.matrixV().transpose();
	if (axes.determinant() < 0.0)
		axes.col(2) = -axes.col(2);
	return axes.allFinite() ? axes : Eigen::Matrix3d::Identity();
}

void ImageView3D::frame(const std::vector<Data*>& items)
{
	Geometry::AlignedBox box;
	for (const Data* item : items)
		if (const auto* set = dynamic_cast<const SharedImageSet*>(item))
			box.extend(set->bounds());
		else if (const auto* mesh = dynamic_cast<const Mesh*>(item))
			box.extend(mesh->bounds());
	if (box.isEmpty())
		return;
	m_volumeView.showBox(box, 30.0, 20.0, framingAxes(items));
	updateRequested.emitSignal();
}

void ImageView3D::resetCamera(double azimuth, double elevation)
{
	m_volumeView.showBox(m_volumeView.sceneBounds(), azimuth, elevation);
	updateRequested.emitSignal();
}

}    // namespace Talvoren::GUI
