/*
 * Moves the camera of a 3D view about its scene centre in answer to drags and the wheel. Each
 * event reads the pose and centre afresh from the volume view and writes the changed ones back, so
 * nothing is carried over between events. Turning and zooming leave the centre in place, while
 * panning shifts camera and centre by the same vector and so keeps their distance.
 */
#include "sdk/display/InteractionView3D.h"

#include "sdk/display/ImageView3D.h"
#include "sdk/display/InteractionView2D.h"


#include <QEvent>

#include <Eigen/Geometry>

#include <cmath>

namespace Talvoren {

namespace {

constexpr double kDegreesPerPixel = 0.5;
constexpr double kZoomPixels3D = 100.0;
constexpr double kWheelFactor = 0.9;
// The camera never reaches the centre: it could not turn about it any more.
constexpr double kMinimumDistance = 1e-3;

}    // namespace

InteractionView3D::InteractionView3D(GUI::ImageView3D& view)
    : ViewInteraction(view)
    , m_view3d(view)
{
	initViewActionMap();
}

InteractionView3D::~InteractionView3D() = default;

Eigen::Vector3d InteractionView3D::sceneCenter() const { return m_view3d.volumeView().sceneCenter(); }

void InteractionView3D::setSceneCenter(const Eigen::Vector3d& centre)
{
	m_view3d.volumeView().setSceneCenter(centre);
	m_view3d.updateRequested.emitSignal();
}

ViewActionMap InteractionView3D::createCustomViewActionMap() const
{
	return {{{Qt::LeftButton, Qt::NoModifier}, ViewAction::Rotate},
	        {{Qt::RightButton, Qt::NoModifier}, ViewAction::Zoom},
	        {{Qt::MiddleButton, Qt::NoModifier}, ViewAction::Pan}};
}

bool InteractionView3D::handleInputEvent(QEvent* event)
{
	if (event->type() != QEvent::Wheel)
		return ViewInteraction::handleInputEvent(event);
	const int steps = wheelSteps(*event).y();
	// Notches away from the user bring the camera closer: two give a factor of 0.81, one in the
	// other direction about 1.11.
	if (steps != 0)
		zoom(std::pow(kWheelFactor, steps));
	return true;
}

void InteractionView3D::dragBy(ViewAction action, const QPointF& delta)
{
	GlVolumeView& view = m_view3d.volumeView();
	Eigen::Matrix4d camera = view.matrix();
	const Eigen::Vector3d centre = view.sceneCenter();
	// Normalized because the pose's columns need not have unit length, which the rotation axes and
	// the pan step rely on.
	const Eigen::Vector3d right = camera.block<3, 1>(0, 0).normalized();
	const Eigen::Vector3d up = camera.block<3, 1>(0, 1).normalized();
	switch (action)
	{
	case ViewAction::Rotate:
	{
		// Dragging right brings the scene's right side to the front: the camera turns the other way.
		const double pi = 3.14159265358979323846;
		// Both turns use the picture's axes from before this step. A drag of 10 pixels to the
		// right turns the camera by -5 degrees about the vertical.
		const Eigen::Matrix3d turn = (Eigen::AngleAxisd(-delta.x() * kDegreesPerPixel * pi / 180.0, up) *
		                              Eigen::AngleAxisd(-delta.y() * kDegreesPerPixel * pi / 180.0, right))
		                                 .toRotationMatrix();
		camera.topLeftCorner<3, 3>() = turn * camera.topLeftCorner<3, 3>();
		// Turning the position by the same rotation as the axes keeps the distance and leaves the
		// centre at its place in the picture.
		camera.block<3, 1>(0, 3) = centre + turn * (camera.block<3, 1>(0, 3) - centre);
		view.setMatrix(camera);
		break;
	}
	case ViewAction::Zoom:
		// An upward drag has a negative y, so 100 pixels up give a factor of 0.5. It returns at
		// once because zoom requests the redraw itself.
		zoom(std::pow(2.0, delta.y() / kZoomPixels3D));
		return;
	case ViewAction::Pan:
	{
		const double pi = 3.14159265358979323846;
		const double height = std::max(1, view.viewport()[3]);
		// World units per pixel at the centre's depth: at distance 100, a field of view of 90
		// degrees and 400 pixels of height, 2 * 100 * 1 / 400 = 0.5.
		const double pixel = 2.0 * view.cameraDistance() * std::tan(0.5 * view.fieldOfView() * pi / 180.0) / height;
		// The camera moves against the drag so that the scene moves with it; y counts downwards on
		// the screen, hence the opposite signs.
		const Eigen::Vector3d shift = (-delta.x() * right + delta.y() * up) * pixel;
		camera.block<3, 1>(0, 3) += shift;
		view.setMatrix(camera);
		view.setSceneCenter(centre + shift);
		break;
	}
	default:
		return;
	}
	m_view3d.updateRequested.emitSignal();
}

void InteractionView3D::zoom(double factor)
{
	GlVolumeView& view = m_view3d.volumeView();
	Eigen::Matrix4d camera = view.matrix();
	const Eigen::Vector3d centre = view.sceneCenter();
	const Eigen::Vector3d offset = camera.block<3, 1>(0, 3) - centre;
	// A step that would come too close is dropped whole, not shortened: 0.0011 times 0.9 is below
	// the minimum, so the camera stays. The negated comparison also turns away NaN.
	if (!(factor > 0.0) || !std::isfinite(factor) || offset.norm() * factor < kMinimumDistance)
		return;
	camera.block<3, 1>(0, 3) = centre + offset * factor;
	view.setMatrix(camera);
	m_view3d.updateRequested.emitSignal();
}

}    // namespace Talvoren
