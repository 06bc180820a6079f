/*
 * Joins a drawable object and a manipulator into one object of the scene: drawing, bounds and pose
 * go to the first, events to the second. Either may be null; without an object the pose is the
 * base class's own and the bounds are empty. The manipulator is owned in any case, the object only
 * when the constructor was told so.
 */
#include "sdk/display/InteractiveObject.h"

#include "sdk/display/GlSliceView.h"
#include "sdk/display/Manipulator.h"

namespace Talvoren {

InteractiveObject::InteractiveObject(GlObject* object, Manipulator* manipulator, bool ownsObject)
    : m_object(object)
    , m_manipulator(manipulator)
    , m_ownsObject(ownsObject)
{
}

InteractiveObject::~InteractiveObject()
{
	// The manipulator may refer to the object: it goes first.
	m_manipulator.reset();
	if (m_ownsObject)
		delete m_object;
}

void InteractiveObject::setManipulator(Manipulator* manipulator)
{
	// Resetting to the pointer already held would delete the manipulator and keep a dangling
	// pointer to it.
	if (manipulator != m_manipulator.get())
		m_manipulator.reset(manipulator);
}

bool InteractiveObject::handleInputEvent(QEvent* event, const GlView& view)
{
	if (!m_manipulator || !visible() || !m_object || !m_object->visible())
		return false;
	return m_manipulator->handleInputEvent(event, view);
}

// Unlike input events, scene events reach the manipulator even while the object is hidden.
bool InteractiveObject::sceneEvent(QEvent* event, const GlView& view) { return m_manipulator && m_manipulator->sceneEvent(event, view); }

void InteractiveObject::goTo(GlView& view)
{
	auto* sliceView = dynamic_cast<GlSliceView*>(&view);
	const Geometry::AlignedBox box = bounds();
	if (!sliceView || box.isEmpty())
		return;
	// Only the position changes, so the slice keeps its orientation and size; clearing the pan
	// then brings the object to the middle.
	Slice slice = sliceView->slice().slice();
	slice.setPosition(box.center());
	sliceView->slice().setSlice(slice);
	sliceView->setPan(Eigen::Vector2d::Zero());
}

void InteractiveObject::draw(const GlView& view)
{
	if (m_object && m_object->visible())
		m_object->draw(view);
}

Geometry::AlignedBox InteractiveObject::bounds() const { return m_object ? m_object->bounds() : Geometry::AlignedBox(); }

Eigen::Matrix4d InteractiveObject::matrix() const { return m_object ? m_object->matrix() : GlObject::matrix(); }

void InteractiveObject::setMatrix(const Eigen::Matrix4d& matrix)
{
	if (m_object)
		m_object->setMatrix(matrix);
	else
		GlObject::setMatrix(matrix);
}

bool InteractiveObject::alwaysVisible() const { return m_object && m_object->alwaysVisible(); }

std::string InteractiveObject::typeName() const { return m_object ? m_object->typeName() : "InteractiveObject"; }

}    // namespace Talvoren
