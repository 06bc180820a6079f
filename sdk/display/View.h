#pragma once

#include "sdk/core/Signal.h"

#include <QImage>
#include <QSize>

#include <memory>
#include <vector>

class QEvent;

namespace Talvoren {

class Data;
class GlImage;
class GlView;
class Interaction;
class InteractiveObject;

namespace GL {
class Framebuffer;
}

namespace GUI {

/// A view as the application knows it: a `GlView` drawn offscreen on the
/// thread's headless context and handed back as a picture, which widgets
/// only show. Which data it shows goes through the display handlers
/// (`DataDisplayHandlerFactory`).
///
/// A view also takes the input events of its widget (`dispatchEvent`): the
/// manipulator holding the focus gets them first, then the manipulators of
/// the view's interactive objects (the one drawn last first), then the
/// view's interactions in order, then its default interaction. The first
/// that consumes an event ends its way.
class View : public SignalReceiver
{
public:
	~View() override;
	View(const View&) = delete;
	View& operator=(const View&) = delete;

	virtual GlView& glView() = 0;
	virtual const GlView& glView() const = 0;
	/// The GL view's type (GlView::Type).
	int type() const;

	const std::vector<Data*>& visibleData() const { return m_visible; }
	/// Hides what is no longer in the list and shows what is new, each
	/// through the first display handler that handles the data and can show
	/// it here. Data no handler takes is left out of the list.
	void setVisibleData(const std::vector<Data*>& data);

	/// The view drawn at that size. Makes the thread's headless context
	/// current; throws std::runtime_error when none can be had and
	/// std::invalid_argument for an empty or oversized picture.
	QImage render(const QSize& size);
	/// The two halves of render: drawing into the view's offscreen target
	/// (finished on the GPU on return) and reading that target back.
	void draw(const QSize& size);
	QImage readBack() const;

	/// Emitted when something the view shows changed and it should be drawn again.
	SignalImpl<> updateRequested;

	/// The interactions asked before the default one, in order.
	const std::vector<Interaction*>& interactions() const { return m_interactionList; }
	/// Takes the interaction over and inserts it at the index (0: asked
	/// first; past the end: asked last). Adding one twice changes nothing.
	void addInteraction(Interaction* interaction, int index = 0);
	/// Takes the interaction out and deletes it (after the event under way,
	/// when called while one is dispatched). False when it was not there.
	bool removeInteraction(Interaction* interaction);
	/// What the view does with events nobody else took (zoom, pan, ...); may be null.
	virtual Interaction* defaultInteraction() { return nullptr; }
	/// The interactive object whose manipulator holds the focus, or null.
	InteractiveObject* focusObject() const { return m_focus; }

	/// Hands an input event (positions in the view's pixels, y down) along
	/// the order above; true when it was consumed.
	bool dispatchEvent(QEvent* event);

	/// Whether the view is shown on screen; hidden views are not drawn by widgets.
	bool isVisible() const { return m_shown; }
	void setVisible(bool visible);
	/// Emitted with the new state when setVisible changed it.
	SignalImpl<bool> visibilityChanged;

protected:
	View();
	/// Called before every draw: views that follow their data (a frame view
	/// follows its set's focus frame) update their GL view here.
	virtual void prepareDraw() {}

private:
	void dataDeleted(Data* data);
	/// Ends the connection to the data's deletion.
	void forget(Data* data);

	bool objectInView(const InteractiveObject* object) const;

	std::vector<Data*> m_visible;
	std::vector<std::unique_ptr<Interaction>> m_interactions;
	std::vector<Interaction*> m_interactionList;
	std::vector<std::unique_ptr<Interaction>> m_retired;
	InteractiveObject* m_focus = nullptr;
	int m_dispatching = 0;
	bool m_shown = true;
	std::vector<std::pair<Data*, std::shared_ptr<SignalConnection>>> m_connections;
	std::unique_ptr<GlImage> m_target;
	std::unique_ptr<GlImage> m_depth;
	std::unique_ptr<GL::Framebuffer> m_framebuffer;
	void* m_context = nullptr;
};

}    // namespace GUI
}    // namespace Talvoren
