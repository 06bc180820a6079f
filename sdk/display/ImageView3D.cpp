#include "sdk/display/ImageView3D.h"

namespace Talvoren::GUI {

ImageView3D::ImageView3D() = default;

ImageView3D::~ImageView3D() = default;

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

void ImageView3D::resetCamera(double azimuth, double elevation)
{
	m_volumeView.showBox(m_volumeView.sceneBounds(), azimuth, elevation);
	updateRequested.emitSignal();
}

}    // namespace Talvoren::GUI
