#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Plane.h"
#include "sdk/display/GlView.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Talvoren {

class GlImage;
class GlSlice;

namespace GL {
class Framebuffer;
}

/// The 3D view (type GlView::View3d): a perspective camera around a scene
/// centre, with a depth buffer.
///
/// It draws its visible objects in passes (`GlObject::drawPass`): the opaque
/// objects with depth testing; then the volumes, whose rays stop at the
/// opaque objects' depth (`opaqueDepth`); then the translucent objects,
/// through the order-independent transparency when it is on (depth-tested
/// against the opaque objects, without depth writes), else in order with
/// ordinary blending; then the transparency's composite.
///
/// The first `GlSlice` among the objects is the view's clip slice. With
/// clip plane setting 0 the slices are drawn as textured planes and cut
/// nothing; with 1 volumes are cut at the clip slice's plane as well: what
/// lies on the side the slice's normal points to is left out (the other
/// side with `clipOrientation` set).
class GlVolumeView : public GlView
{
public:
	GlVolumeView();
	~GlVolumeView() override;

	/// The camera pose: camera coordinates to world. The camera sits at its
	/// origin and looks along its −z axis with its y axis up the picture.
	const Eigen::Matrix4d& matrix() const { return m_camera; }
	/// Non-finite or singular poses are refused (nothing changes).
	void setMatrix(const Eigen::Matrix4d& pose);

	/// The point the camera turns around and looks at when placed by `setCamera`.
	const Eigen::Vector3d& sceneCenter() const { return m_sceneCenter; }
	void setSceneCenter(const Eigen::Vector3d& centre);

	/// The vertical opening angle of the camera in degrees (30 by default; 1 to 170).
	double fieldOfView() const { return m_fieldOfView; }
	void setFieldOfView(double degrees);

	/// Places the camera `distance` millimetres from the scene centre,
	/// looking at it. Azimuth 0 and elevation 0 look along the world's +z
	/// axis with the world's x axis to the right and its y axis down the
	/// picture, as an axial slice is shown; the azimuth (degrees) turns the
	/// camera about the world's y axis, the elevation (degrees) then tilts
	/// it towards −y (from above). A distance of 0 or below keeps the
	/// current distance. With `axes` (a rotation, its columns x, y, z) the
	/// angles are taken in those axes instead of the world's.
	void setCamera(double azimuth, double elevation, double distance, const Eigen::Matrix3d& axes = Eigen::Matrix3d::Identity());
	/// The distance from the camera to the scene centre.
	double cameraDistance() const;

	/// The box of every visible object's bounds (empty when none knows its bounds).
	Geometry::AlignedBox sceneBounds() const;
	/// Centres the scene on `box` and places the camera at the angles (in
	/// `axes`, see setCamera) just far enough for the whole box to show (an
	/// empty box changes nothing).
	void showBox(const Geometry::AlignedBox& box, double azimuth, double elevation, const Eigen::Matrix3d& axes = Eigen::Matrix3d::Identity());

	/// 0: slices drawn as planes, nothing cut; 1: volumes cut at the clip slice's plane.
	int clipPlane() const { return m_clipPlane; }
	/// Values other than 0 and 1 are taken as 0.
	void setClipPlane(int mode) { m_clipPlane = mode == 1 ? 1 : 0; }
	/// Keeps the side the clip slice's normal points to instead of the other.
	bool clipOrientation() const { return m_clipOrientation; }
	void setClipOrientation(bool flip) { m_clipOrientation = flip; }
	/// The first GlSlice among the objects, or null.
	const GlSlice* clipSlice() const;
	/// The plane volumes are cut at: the clip slice's plane, its normal
	/// pointing into the part left out; nothing with clip plane 0, without a
	/// clip slice or with a degenerate one.
	std::optional<Geometry::Plane> volumeClipPlane() const;

	/// Whether translucent objects draw through order-independent transparency (on by default).
	bool orderIndependentTransparencyEnabled() const { return m_oitEnabled; }
	void setOrderIndependentTransparencyEnabled(bool on) { m_oitEnabled = on; }
	/// The transparency object while the view draws its translucent objects
	/// with it on; null otherwise.
	GL::OrderIndependentTransparency* orderIndependentTransparency() const override;

	/// The window depth (0 near … 1 far) of the opaque objects, pixel for
	/// pixel of the framebuffer from (0, 0), while volumes and translucent
	/// objects are drawn; null otherwise.
	const GlImage* opaqueDepth() const { return m_depthValid ? m_depthCopy.get() : nullptr; }

	/// Perspective projection with near and far planes around the scene's
	/// bounds, and the inverse of the camera pose.
	GL::ViewState viewState() const override;

protected:
	void drawObjects() override;

private:
	void copyOpaqueDepth();

	Eigen::Matrix4d m_camera = Eigen::Matrix4d::Identity();
	Eigen::Vector3d m_sceneCenter = Eigen::Vector3d::Zero();
	double m_fieldOfView = 30.0;
	int m_clipPlane = 0;
	bool m_clipOrientation = false;
	bool m_oitEnabled = true;
	bool m_oitActive = false;
	bool m_depthValid = false;
	std::unique_ptr<GL::OrderIndependentTransparency> m_oit;
	std::unique_ptr<GlImage> m_depthCopy;
	std::unique_ptr<GL::Framebuffer> m_depthFramebuffer;
	void* m_context = nullptr;
};

}    // namespace Talvoren
