#pragma once

#include "sdk/core/Signal.h"

#include <QImage>
#include <QSize>

#include <memory>
#include <vector>

namespace Talvoren {

class Data;
class GlImage;
class GlView;

namespace GL {
class Framebuffer;
}

namespace GUI {

/// A view as the application knows it: a `GlView` drawn offscreen on the
/// thread's headless context and handed back as a picture, which widgets
/// only show. Which data it shows goes through the display handlers
/// (`DataDisplayHandlerFactory`).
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

protected:
	View();
	/// Called before every draw: views that follow their data (a frame view
	/// follows its set's focus frame) update their GL view here.
	virtual void prepareDraw() {}

private:
	void dataDeleted(Data* data);
	/// Ends the connection to the data's deletion.
	void forget(Data* data);

	std::vector<Data*> m_visible;
	std::vector<std::pair<Data*, std::shared_ptr<SignalConnection>>> m_connections;
	std::unique_ptr<GlImage> m_target;
	std::unique_ptr<GlImage> m_depth;
	std::unique_ptr<GL::Framebuffer> m_framebuffer;
	void* m_context = nullptr;
};

}    // namespace GUI
}    // namespace Talvoren
