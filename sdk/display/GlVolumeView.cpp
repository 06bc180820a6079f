/*
 * Places a perspective camera around a scene centre and draws the view's objects in three passes:
 * opaque, volumes, translucent. viewState() derives the matrices from the camera pose and the
 * bounds of the visible objects, and objects ask for it while they draw. Between the opaque pass
 * and the others, drawObjects() has copyOpaqueDepth() save the depth buffer, which volumes and the
 * order-independent transparency then read. The depth copy and the transparency object are
 * reachable through their accessors only while such a draw runs, and a change of context makes
 * them anew.
 */
#include "sdk/display/GlVolumeView.h"

#include "sdk/core/Plane.h"
#include "sdk/display/GlObject.h"
#include "sdk/display/GlSlice.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OrderIndependentTransparency.h"
#include "sdk/gl/StateGuard.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvoren {

namespace {

constexpr double kPi = 3.14159265358979323846;

double radians(double degrees) { return degrees * kPi / 180.0; }

/// The OpenGL perspective projection (as glFrustum) of a symmetric frustum.
Eigen::Matrix4d perspective(double fovY, double aspect, double nearPlane, double farPlane)
{
	// The cotangent of half the opening angle: 90° gives 1, a narrower angle gives more and so
	// magnifies.
	const double f = 1.0 / std::tan(0.5 * fovY);
	Eigen::Matrix4d p = Eigen::Matrix4d::Zero();
	p(0, 0) = f / aspect;
	p(1, 1) = f;
	// This and the next entry send z = −near to −1 and z = −far to +1 after the division by w =
	// −z. With near 1 and far 3 they are −2 and −3: z = −1 gives −1 / 1, z = −3 gives 3 / 3.
	p(2, 2) = (farPlane + nearPlane) / (nearPlane - farPlane);
	p(2, 3) = 2.0 * farPlane * nearPlane / (nearPlane - farPlane);
	p(3, 2) = -1.0;
	return p;
}

}    // namespace

GlVolumeView::GlVolumeView()
    : GlView(View3d)
{
	setCamera(0.0, 0.0, 500.0);
}

// GL objects let go of their names themselves, in a context they may use.
GlVolumeView::~GlVolumeView() = default;

void GlVolumeView::setMatrix(const Eigen::Matrix4d& pose)
{
	// viewState() inverts the pose, so a singular rotation part would spoil every matrix derived
	// from it.
	if (!pose.allFinite() || std::abs(pose.block<3, 3>(0, 0).determinant()) < 1e-12)
		return;
	m_camera = pose;
}

void GlVolumeView::setSceneCenter(const Eigen::Vector3d& centre)
{
	if (centre.allFinite())
		m_sceneCenter = centre;
}

void GlVolumeView::setFieldOfView(double degrees)
{
	// std::clamp would let a NaN through, hence the test. The range keeps the tangent of the half
	// angle finite and above zero.
	if (std::isfinite(degrees))
		m_fieldOfView = std::clamp(degrees, 1.0, 170.0);
}

double GlVolumeView::cameraDistance() const { return (m_camera.block<3, 1>(0, 3) - m_sceneCenter).norm(); }

void GlVolumeView::setCamera(double azimuth, double elevation, double distance, const Eigen::Matrix3d& axes)
{
	if (!std::isfinite(azimuth) || !std::isfinite(elevation) || !std::isfinite(distance))
		return;
	// The lower limit keeps the camera off the scene centre, where it would stay at distance 0 in
	// all later calls of this kind.
	if (distance <= 0.0)
		distance = std::max(cameraDistance(), 1e-3);
	// Looking along +z with x to the right and y down the picture, then
	// turned about the world's y axis and tilted about the camera's x axis.
	const Eigen::Matrix3d axial = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
	// The factors act from right to left: tilt about the camera's own x axis, flip into the axial
	// orientation, turn about y, then change to the given axes. Swapping them would make the
	// azimuth turn about a tilted axis.
	const Eigen::Matrix3d rotation = axes * Eigen::AngleAxisd(radians(azimuth), Eigen::Vector3d::UnitY()).toRotationMatrix() * axial *
	                                 Eigen::AngleAxisd(radians(-elevation), Eigen::Vector3d::UnitX()).toRotationMatrix();
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = rotation;
	// The camera looks along its −z axis, so it stands on the +z side of the centre. Angles of 0
	// and a distance of 500 about the origin give (0, 0, −500); an azimuth of 90° gives (−500, 0,
	// 0).
	pose.block<3, 1>(0, 3) = m_sceneCenter + distance * rotation.col(2);
	m_camera = pose;
}

Geometry::AlignedBox GlVolumeView::sceneBounds() const
{
	Geometry::AlignedBox box;
	// Hidden objects are left out, so they neither widen the near and far planes nor count when a
	// caller frames the scene.
	for (const GlObject* object : objects())
		if (object->visible())
			box.extend(object->bounds());
	return box;
}

void GlVolumeView::showBox(const Geometry::AlignedBox& box, double azimuth, double elevation, const Eigen::Matrix3d& axes)
{
	if (box.isEmpty())
		return;
	// Must come before setCamera(), which places the camera relative to the scene centre.
	setSceneCenter(box.center());
	// The radius of the sphere around the box, so the fit holds from every angle. The lower limit
	// gives a box of a single point a usable distance.
	const double radius = std::max(0.5 * (box.upperCorner() - box.lowerCorner()).norm(), 1e-3);
	// The narrower of the two opening angles decides.
	const double aspect = double(viewport()[2]) / double(viewport()[3]);
	const double halfY = 0.5 * radians(m_fieldOfView);
	const double halfX = std::atan(std::tan(halfY) * aspect);
	const double half = std::min(halfX, halfY);
	// A sphere touches the edge of a cone of half angle h at distance radius / sin(h). With 30° in
	// a square viewport and a radius of 100 mm that is about 386 mm, and the 5 % margin makes it
	// 406 mm.
	setCamera(azimuth, elevation, 1.05 * radius / std::sin(half), axes);
}

const GlSlice* GlVolumeView::clipSlice() const
{
	for (const GlObject* object : objects())
		if (const auto* slice = dynamic_cast<const GlSlice*>(object))
			return slice;
	return nullptr;
}

std::optional<Geometry::Plane> GlVolumeView::volumeClipPlane() const
{
	if (m_clipPlane != 1)
		return std::nullopt;
	const GlSlice* slice = clipSlice();
	if (!slice)
		return std::nullopt;
	Eigen::Vector3d normal = slice->slice().normal();
	// Written as a negated comparison so that a NaN length is refused as well as a zero one.
	if (!(normal.norm() > 0.0) || !normal.allFinite())
		return std::nullopt;
	if (m_clipOrientation)
		normal = -normal;
	return Geometry::Plane::fromPointAndNormal(slice->slice().position(), normal);
}

GL::OrderIndependentTransparency* GlVolumeView::orderIndependentTransparency() const { return m_oitActive ? m_oit.get() : nullptr; }

GL::ViewState GlVolumeView::viewState() const
{
	GL::ViewState state;
	state.viewport = viewport();
	state.modelView = m_camera.inverse();
	// Near and far planes hug the scene so that the depth buffer keeps its precision.
	double nearest = std::numeric_limits<double>::infinity(), farthest = 0.0;
	// The box is worked out anew on each call. Bounds should therefore hold still during a draw,
	// because volumes turn the copied depth back into world points with the projection of a later
	// call.
	const Geometry::AlignedBox box = sceneBounds();
	if (!box.isEmpty())
		for (int i = 0; i < 8; ++i)
		{
			const Eigen::Vector3d corner((i & 1) ? box.upperCorner().x() : box.lowerCorner().x(), (i & 2) ? box.upperCorner().y() : box.lowerCorner().y(),
			                             (i & 4) ? box.upperCorner().z() : box.lowerCorner().z());
			// Visible points have negative z in camera coordinates, so the sign is turned to make
			// depths in front of the camera positive.
			const double depth = -(state.modelView * corner.homogeneous())(2);
			nearest = std::min(nearest, depth);
			farthest = std::max(farthest, depth);
		}
	const double distance = cameraDistance();
	// Reached with an empty scene or one wholly behind the camera. At a distance of 500 mm this
	// gives 1000.
	if (!(farthest > 0.0))
		farthest = std::max(2.0 * distance, 1000.0);
	farthest = farthest * 1.01 + 1.0;
	// Corners at depths 400 to 600 give planes at 360 and 607. With the camera inside the scene
	// the nearest depth is negative, and the second term takes over, which keeps far / near at
	// 10000 or less.
	const double nearPlane = std::max({std::isfinite(nearest) ? 0.9 * nearest : 0.0, farthest * 1e-4, 1e-3});
	const double aspect = double(state.viewport[2]) / double(std::max(state.viewport[3], 1));
	state.projection = perspective(radians(m_fieldOfView), aspect, nearPlane, farthest);
	return state;
}

void GlVolumeView::copyOpaqueDepth()
{
	const Eigen::Vector4i& vp = viewport();
	// Measured from the framebuffer's origin, not the viewport's, so that gl_FragCoord addresses
	// the copy directly. A viewport of 640 x 480 at (100, 50) needs 740 x 530.
	const int width = vp[0] + vp[2], height = vp[1] + vp[3];
	void* context = eglGetCurrentContext();
	// Framebuffer objects are not shared between contexts, so a new context needs new ones even at
	// the same size.
	if (!m_depthCopy || m_depthCopy->width() != width || m_depthCopy->height() != height || m_context != context)
	{
		if (m_context != context)
			m_oit.reset();    // its framebuffer belongs to the other context
		m_depthFramebuffer.reset();
		m_depthCopy = GlImage::createDepth(width, height);
		m_depthFramebuffer = std::make_unique<GL::Framebuffer>();
		m_depthFramebuffer->attachDepth(*m_depthCopy);
		m_context = context;
	}
	GLint draw = 0, read = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
	glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
	GLint depthType = GL_NONE;
	if (draw != 0)
		glGetNamedFramebufferAttachmentParameteriv(static_cast<GLuint>(draw), GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &depthType);
	// The blit takes corner positions, and width and height are already the right and upper edges.
	// Equal rectangles copy pixel for pixel; OpenGL accepts only GL_NEAREST for depth.
	if (depthType != GL_NONE)
		glBlitNamedFramebuffer(static_cast<GLuint>(draw), m_depthFramebuffer->id(), vp[0], vp[1], width, height, vp[0], vp[1], width, height,
		                       GL_DEPTH_BUFFER_BIT, GL_NEAREST);
	else
	{
		// Without a depth buffer nothing is in front of the volumes.
		const float far = 1.f;
		glClearNamedFramebufferfv(m_depthFramebuffer->id(), GL_DEPTH, 0, &far);
	}
	glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
	m_depthValid = true;
}

void GlVolumeView::drawObjects()
{
	// A copy: an object may take itself out of the view while it draws.
	const std::vector<GlObject*> all = objects();
	// A pass number outside the known range goes to the first or last pass, so no visible object
	// is dropped. The lists hold plain pointers: a listed object may leave the view but must live
	// until its turn is over.
	auto inPass = [&](int pass) {
		std::vector<GlObject*> result;
		for (GlObject* object : all)
			if (object->visible() && std::clamp(object->drawPass(), int(GlObject::OpaquePass), int(GlObject::TranslucentPass)) == pass)
				result.push_back(object);
		return result;
	};
	const auto opaque = inPass(GlObject::OpaquePass);
	const auto volumes = inPass(GlObject::VolumePass);
	const auto translucent = inPass(GlObject::TranslucentPass);

	GL::StateGuard guard;
	// The depth copy and the transparency are only handed out during this draw, whatever happens in it.
	struct Reset
	{
		GlVolumeView& view;
		~Reset()
		{
			view.m_oitActive = false;
			view.m_depthValid = false;
		}
	} reset{*this};
	glEnable(GL_DEPTH_TEST);
	glDepthFunc(GL_LEQUAL);
	glDepthMask(GL_TRUE);
	for (GlObject* object : opaque)
		object->draw(*this);

	const bool oit = m_oitEnabled && !translucent.empty();
	// Has to follow the opaque pass, whose depth it saves, and precede m_oit's use below, because
	// it discards m_oit when the context has changed.
	if (!volumes.empty() || oit)
		copyOpaqueDepth();
	if (!volumes.empty())
	{
		glDisable(GL_DEPTH_TEST);
		glDepthMask(GL_FALSE);
		for (GlObject* object : volumes)
			object->draw(*this);
	}
	if (!translucent.empty())
	{
		// Volumes may have turned the test off. Writes stay off so that one translucent object
		// does not hide another.
		glEnable(GL_DEPTH_TEST);
		glDepthMask(GL_FALSE);
		if (oit)
		{
			if (!m_oit)
				m_oit = std::make_unique<GL::OrderIndependentTransparency>();
			const Eigen::Vector4i& vp = viewport();
			m_oit->begin(vp[0] + vp[2], vp[1] + vp[3], m_depthCopy.get());
			m_oitActive = true;
			for (GlObject* object : translucent)
				object->draw(*this);
			// Cleared before the composite, which is no object's draw; if a draw throws, the Reset
			// above does it.
			m_oitActive = false;
			m_oit->end();
			m_oit->composite();
		}
		else
			for (GlObject* object : translucent)
				object->draw(*this);
	}
}

}    // namespace Talvoren
