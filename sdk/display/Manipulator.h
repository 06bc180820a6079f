#pragma once

#include <vector>

class QEvent;
class QMenu;

namespace Talvoren {

class GlView;
class ManipulatorListener;

/// The input-event handler of an object in a view (an `InteractiveObject`):
/// it turns mouse events over the object into changes of the object and
/// tells its listeners about them.
///
/// While `requiresFocus` is true after an event it consumed (a drag under
/// way), the view hands it every event first, wherever the mouse is.
class Manipulator
{
public:
	Manipulator();
	/// A copy edits the same object but starts without listeners.
	Manipulator(const Manipulator& other);
	Manipulator& operator=(const Manipulator&) = delete;
	virtual ~Manipulator();

	/// The entry of the view's events; hands them to sceneEvent.
	virtual bool handleInputEvent(QEvent* event, const GlView& view);
	/// One event with positions in the view's pixels (y down); true when consumed.
	virtual bool sceneEvent(QEvent* event, const GlView& view);
	virtual bool requiresFocus() const { return false; }
	/// Adds entries about the object to a context menu; true when it added any.
	virtual bool openContextMenu(QMenu* menu);

	/// Listeners are told in the order they were added; adding one twice adds it once.
	void addListener(ManipulatorListener* listener);
	void removeListener(ManipulatorListener* listener);
	const std::vector<ManipulatorListener*>& listeners() const { return m_listeners; }

	/// Calls onManipulatorEvent of every listener with the payload. A
	/// listener removed by an earlier one during the call is not called.
	void notifyListeners(void* payload = nullptr);

private:
	friend class ManipulatorListener;
	std::vector<ManipulatorListener*> m_listeners;
};

}    // namespace Talvoren
