#pragma once

#include "sdk/display/GlVolumeView.h"
#include "sdk/display/View.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {
class InteractionView3D;
}

namespace Talvoren::GUI {

/// The 3D view of the application: a `GlVolumeView` that shows what the
/// display handlers put into it (volumes ray cast, 2D image sets as planes
/// at their poses) and keeps the scene centred on the data it shows.
class ImageView3D : public View
{
public:
	ImageView3D();
	~ImageView3D() override;

	GlView& glView() override { return m_volumeView; }
	const GlView& glView() const override { return m_volumeView; }
	GlVolumeView& volumeView() { return m_volumeView; }
	const GlVolumeView& volumeView() const { return m_volumeView; }

	/// Puts the camera at a pose (camera to world). With `keep` the camera
	/// keeps its distance to the scene centre: the pose's rotation turns it
	/// around the centre, as a user turning the scene expects; otherwise the
	/// pose is taken as it is.
	void setMatrix(const Eigen::Matrix4d& matrix, bool keep = false);

	/// Centres the scene on what the view shows and places the camera at the
	/// angles (degrees, see GlVolumeView::setCamera) so that all of it shows.
	/// The picture's aspect ratio is that of the GL view's viewport: set it
	/// first when the view has not been drawn at its size yet.
	void resetCamera(double azimuth = 30.0, double elevation = 20.0);
	/// Frames data shown here for the first time: the camera at the default
	/// angles looks at the items' bounds, which fill the picture. When the
	/// items hold a set of 2D frames, the angles are taken in the first such
	/// set's focus frame's axes (x across, y down the depth, z the frame's normal, as
	/// the frame view shows it): a tracked sweep lies wherever its tracker
	/// put it, and angles in world axes may look along its frames' edges.
	/// Nothing without bounds.
	void frame(const std::vector<Data*>& items);
	/// The axes `frame` takes its angles in for the items (the identity
	/// unless they hold a set of 2D frames).
	static Eigen::Matrix3d framingAxes(const std::vector<Data*>& items);

	/// The view's own mouse and wheel handling (turn, zoom, pan about the
	/// scene centre), asked after every other interaction.
	InteractionView3D& interaction3D() { return *m_interaction; }
	Interaction* defaultInteraction() override;

private:
	GlVolumeView m_volumeView;
	std::unique_ptr<InteractionView3D> m_interaction;
};

}    // namespace Talvoren::GUI
