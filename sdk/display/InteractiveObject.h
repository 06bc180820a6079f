#pragma once

#include "sdk/display/GlObject.h"

#include <memory>

class QEvent;

namespace Talvoren {

class Manipulator;

/// An object of a view that the user edits with the mouse: it draws the
/// object it wraps and hands the view's events to its manipulator.
///
/// It owns its manipulator, and the wrapped object when the ownership flag
/// is set. Views ask the interactive objects they show before their
/// interactions, the object drawn last (on top) first.
class InteractiveObject : public GlObject
{
public:
	/// Neither pointer needs to be set yet; `ownsObject` hands the object over.
	explicit InteractiveObject(GlObject* object, Manipulator* manipulator = nullptr, bool ownsObject = true);
	~InteractiveObject() override;

	GlObject* object() const { return m_object; }
	Manipulator* manipulator() const { return m_manipulator.get(); }
	/// Takes the manipulator over; the previous one is deleted.
	void setManipulator(Manipulator* manipulator);
	bool ownsObject() const { return m_ownsObject; }

	/// Not consumed while the object or this wrapper is hidden, or without manipulator.
	virtual bool handleInputEvent(QEvent* event, const GlView& view);
	virtual bool sceneEvent(QEvent* event, const GlView& view);
	/// Moves a slice view's plane through the centre of the object's bounds,
	/// keeping its orientation; other views stay.
	virtual void goTo(GlView& view);

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	Eigen::Matrix4d matrix() const override;
	void setMatrix(const Eigen::Matrix4d& matrix) override;
	bool alwaysVisible() const override;
	int drawPass() const override { return m_object ? m_object->drawPass() : OpaquePass; }
	std::string typeName() const override;

private:
	GlObject* m_object;
	std::unique_ptr<Manipulator> m_manipulator;
	bool m_ownsObject;
};

}    // namespace Talvoren
