#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Configurable.h"

#include <Eigen/Core>

#include <string>

namespace Talvoren {

class GlView;

/// Something a view draws: a slice of data, an annotation, an overlay.
///
/// Views do not own their objects. An object draws itself with the view's
/// state (`GlView::viewState`) into whatever framebuffer the view has bound,
/// and leaves the OpenGL state as it found it.
class GlObject : public Configurable
{
public:
	GlObject() = default;
	~GlObject() override = default;
	GlObject(const GlObject&) = delete;
	GlObject& operator=(const GlObject&) = delete;

	virtual void draw(const GlView& view) = 0;

	/// The box in world coordinates the object covers (empty: unknown).
	virtual Geometry::AlignedBox bounds() const { return {}; }

	/// Where the object's own coordinates lie in the world.
	virtual Eigen::Matrix4d matrix() const { return m_matrix; }
	virtual void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }

	bool visible() const { return m_visible; }
	void setVisible(bool visible) { m_visible = visible; }
	/// Drawn also where a view shows only objects near its plane.
	virtual bool alwaysVisible() const { return false; }

	/// The class's name, for messages and object lists.
	virtual std::string typeName() const = 0;

	/// When a 3D view (`GlVolumeView`) draws the object: opaque objects first,
	/// then volumes (whose rays stop at the opaque objects), then translucent
	/// objects, through the view's order-independent transparency when it
	/// has it on. Other views draw their objects in order.
	enum DrawPass : int
	{
		OpaquePass = 0,
		VolumePass = 1,
		TranslucentPass = 2,
	};
	virtual int drawPass() const { return OpaquePass; }

	/// Whether the view's clip plane (3D views) cuts the object.
	bool clipPlane() const { return m_clipPlane; }
	void setClipPlane(bool clip) { m_clipPlane = clip; }

private:
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	bool m_visible = true;
	bool m_clipPlane = true;
};

}    // namespace Talvoren
