#pragma once

#include "sdk/display/Interaction.h"

#include <QPointF>

#include <map>
#include <utility>

class QAction;
class QKeyEvent;
class QMenu;

namespace Talvoren {

namespace GUI {
class View;
}

/// What a mouse drag does in a view.
enum class ViewAction : int
{
	None = 0,
	Pan = 1,            ///< moves the picture (the image in 2D, the camera sideways in 3D)
	Zoom = 2,
	WindowLevel = 3,    ///< window across, level down
	Rotate = 4,         ///< turns the camera about the scene centre
};

/// Which drag a button starts under which keyboard modifiers: keys are
/// (Qt::MouseButton, Qt::KeyboardModifiers without the keypad flag).
using ViewActionMap = std::map<std::pair<int, int>, ViewAction>;

/// An interaction bound to one view, with the hooks through which it takes
/// part in the view's context menu and the map of its mouse drags.
///
/// The view's widget builds the context menu when the right button is
/// released without a drag and every interaction agrees (`openContextMenu`):
/// each interaction first gets `createActions`, then `contextMenuCreate`
/// with the menu; the chosen entry goes to `contextMenuEvaluate` of each
/// until one takes it.
class ViewInteraction : public Interaction
{
	Q_OBJECT

public:
	explicit ViewInteraction(GUI::View& view, QObject* parent = nullptr);
	~ViewInteraction() override;

	GUI::View& view() const { return m_view; }

	/// Hands key presses to keyPressEvent and mouse presses, moves and
	/// releases to the drags of the action map (see handleDragEvent).
	bool handleInputEvent(QEvent* event) override;

	/// Adds the interaction's entries to the view's context menu.
	virtual void contextMenuCreate(QMenu* menu);
	/// Whether the view may open its context menu now: false when the right
	/// button moved 3 pixels or more since its press.
	virtual bool openContextMenu() const;
	/// Ends whatever drag is under way (endDrag).
	virtual void reset();
	/// Makes or refreshes the actions the interaction puts into menus.
	virtual void createActions();
	/// True when the chosen entry was the interaction's and has been carried out.
	virtual bool contextMenuEvaluate(QAction* chosen);
	/// The drags this kind of interaction starts with.
	virtual ViewActionMap createCustomViewActionMap() const;
	virtual void setViewActionMap(const ViewActionMap& map);
	virtual const ViewActionMap& viewActionMap() const;
	/// True when the key was consumed.
	virtual bool keyPressEvent(QKeyEvent* event);

	/// The drag a button starts under the modifiers (exact match), or None.
	ViewAction actionFor(int button, int modifiers) const;
	/// The drag under way, None when idle.
	ViewAction currentAction() const { return m_action; }

protected:
	/// Sets the map from createCustomViewActionMap; derived constructors call it.
	void initViewActionMap() { m_map = createCustomViewActionMap(); }

	/// Drags by the action map: a press of a mapped button starts its action
	/// (beginDrag), each move hands the mouse's way since the last event to
	/// dragBy, the release of that button ends it (endDrag). Presses while a
	/// drag is under way are consumed without effect. True when the event
	/// belonged to a drag.
	bool handleDragEvent(QEvent* event);
	virtual void beginDrag(ViewAction) {}
	virtual void dragBy(ViewAction, const QPointF&) {}
	virtual void endDrag(ViewAction) {}

private:
	GUI::View& m_view;
	ViewActionMap m_map;
	ViewAction m_action = ViewAction::None;
	int m_button = 0;
	QPointF m_last;
	QPointF m_press;
	bool m_rightDragged = false;
};

}    // namespace Talvoren
