#pragma once

#include "sdk/gl/ViewState.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren {

namespace GL {
class OrderIndependentTransparency;
}

class GlObject;

/// A view that draws its objects with one view state into the framebuffer
/// bound when `draw` is called. The objects belong to the caller.
class GlView
{
public:
	/// What a view shows; objects draw differently in each.
	enum Type : int
	{
		FrameView = 0,    ///< frames of an image set in their own plane
		Mpr = 1,          ///< cuts through the world
		View3d = 2,       ///< a 3D scene (the only one drawn with depth testing)
		Plot = 3,         ///< a chart of values; shows no data and no view filter but 0 takes it
	};

	explicit GlView(int type = Mpr);
	virtual ~GlView();
	GlView(const GlView&) = delete;
	GlView& operator=(const GlView&) = delete;

	int type() const { return m_type; }
	void setType(int type) { m_type = type; }

	/// x, y, width and height in pixels of the framebuffer.
	const Eigen::Vector4i& viewport() const { return m_viewport; }
	void setViewport(const Eigen::Vector4i& viewport);

	/// Viewport, projection and model-view matrix the objects draw with.
	virtual GL::ViewState viewState() const { return m_viewState; }
	void setViewState(const GL::ViewState& state);

	/// The camera's pose in the world (the inverse of the model-view matrix).
	Eigen::Matrix4d cameraPose() const;

	/// Adds an object once, drawn after those added before it.
	void addObject(GlObject* object);
	/// False when the object was not in the view.
	bool removeObject(GlObject* object);
	const std::vector<GlObject*>& objects() const { return m_objects; }

	/// The transparency object translucent objects draw through, while the
	/// view draws them with it; null otherwise and in views without one
	/// (they draw their translucent objects in order).
	virtual GL::OrderIndependentTransparency* orderIndependentTransparency() const { return nullptr; }

	/// Sets the viewport, clears it to the background colour and draws every
	/// visible object in order.
	virtual void draw();

	const Eigen::Vector4d& backgroundColor() const { return m_background; }
	void setBackgroundColor(const Eigen::Vector4d& rgba) { m_background = rgba; }

protected:
	/// Draws the objects (after the clear); views with objects of their own override it.
	virtual void drawObjects();

	GL::ViewState m_viewState;

private:
	int m_type;
	Eigen::Vector4i m_viewport{0, 0, 1, 1};
	std::vector<GlObject*> m_objects;
	Eigen::Vector4d m_background{0, 0, 0, 1};
};

}    // namespace Talvoren
