#pragma once

#include "sdk/display/ViewInteraction.h"

#include <Eigen/Core>

namespace Talvoren {

namespace GUI {
class ImageView3D;
}

/// The default interaction of a 3D view (`ImageView3D::interaction3D`),
/// working on the camera of its `GlVolumeView` around the view's scene
/// centre:
/// - a left drag turns the camera about the centre (across: about the
///   picture's vertical, down: about its horizontal; half a degree a pixel);
/// - a right drag zooms: upwards towards the centre, 100 pixels halve the distance;
/// - a middle drag pans camera and centre together, so that the point at
///   the centre's depth follows the mouse;
/// - the wheel zooms, one notch by a factor of 0.9 towards the centre.
class InteractionView3D : public ViewInteraction
{
	Q_OBJECT

public:
	explicit InteractionView3D(GUI::ImageView3D& view);
	~InteractionView3D() override;

	/// The point the camera turns about (the volume view's scene centre).
	Eigen::Vector3d sceneCenter() const;
	void setSceneCenter(const Eigen::Vector3d& centre);

	bool handleInputEvent(QEvent* event) override;
	ViewActionMap createCustomViewActionMap() const override;

protected:
	void dragBy(ViewAction action, const QPointF& delta) override;

private:
	/// Moves the camera towards the centre: its distance times `factor`.
	void zoom(double factor);

	GUI::ImageView3D& m_view3d;
};

}    // namespace Talvoren
