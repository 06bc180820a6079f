#pragma once

#include "sdk/display/Interaction.h"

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

	/// Hands key presses to keyPressEvent; consumes nothing else.
	bool handleInputEvent(QEvent* event) override;

	/// Adds the interaction's entries to the view's context menu.
	virtual void contextMenuCreate(QMenu* menu);
	/// Whether the view may open its context menu now (false right after a
	/// drag with the right button).
	virtual bool openContextMenu() const;
	/// Ends whatever drag is under way, without its effect going further.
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

protected:
	/// Sets the map from createCustomViewActionMap; derived constructors call it.
	void initViewActionMap() { m_map = createCustomViewActionMap(); }

private:
	GUI::View& m_view;
	ViewActionMap m_map;
};

}    // namespace Talvoren
