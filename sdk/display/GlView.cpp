/*
 * Keeps an ordered list of objects it does not own and draws the visible ones into the current
 * framebuffer. draw asks the virtual viewState for the matrices and viewport, clears, and hands
 * over to the virtual drawObjects, so derived views can replace either step. The viewport is held
 * twice, on its own and inside the view state, and both setters keep the copies equal.
 */
#include "sdk/display/GlView.h"

#include "sdk/display/GlObject.h"

#include <epoxy/gl.h>

#include <Eigen/LU>

#include <algorithm>

namespace Talvoren {

GlView::GlView(int type)
    : m_type(type)
{
}

GlView::~GlView() = default;

void GlView::setViewport(const Eigen::Vector4i& viewport)
{
	// Width and height are raised to at least 1, which keeps divisions by them valid; x and y are
	// compared with themselves and may be negative.
	m_viewport = viewport.cwiseMax(Eigen::Vector4i(viewport[0], viewport[1], 1, 1));
	m_viewState.viewport = m_viewport;
}

void GlView::setViewState(const GL::ViewState& state)
{
	m_viewState = state;
	m_viewport = state.viewport;
}

Eigen::Matrix4d GlView::cameraPose() const { return viewState().modelView.inverse(); }

void GlView::addObject(GlObject* object)
{
	// Null and objects already listed are ignored, so an object keeps its first place in the
	// drawing order.
	if (object && std::find(m_objects.begin(), m_objects.end(), object) == m_objects.end())
		m_objects.push_back(object);
}

bool GlView::removeObject(GlObject* object)
{
	auto it = std::find(m_objects.begin(), m_objects.end(), object);
	if (it == m_objects.end())
		return false;
	m_objects.erase(it);
	return true;
}

void GlView::draw()
{
	const GL::ViewState state = viewState();
	glViewport(state.viewport[0], state.viewport[1], state.viewport[2], state.viewport[3]);
	glClearColor(float(m_background[0]), float(m_background[1]), float(m_background[2]), float(m_background[3]));
	glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
	drawObjects();
}

void GlView::drawObjects()
{
	// A copy: an object may take itself out of the view while it draws.
	const std::vector<GlObject*> objects = m_objects;
	for (GlObject* object : objects)
		if (object->visible())
			object->draw(*this);
}

}    // namespace Talvoren
