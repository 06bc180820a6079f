#include "sdk/display/ImageView3D.h"

#include "sdk/display/InteractionView3D.h"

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

void ImageView3D::showBox(const Geometry::AlignedBox& box, double azimuth, double elevation)
{
	if (box.isEmpty())
		return;
	m_volumeView.showBox(box, azimuth, elevation);
	updateRequested.emitSignal();
}

void ImageView3D::resetCamera(double azimuth, double elevation)
{
	m_volumeView.showBox(m_volumeView.sceneBounds(), azimuth, elevation);
	updateRequested.emitSignal();
}

}    // namespace Talvoren::GUI
