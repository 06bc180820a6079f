/*
 * Keeps a view's visible data, its offscreen picture and its event routing in step. Data enters
 * and leaves through display handlers, and a connection per shown item removes it from the list
 * when it is deleted. Drawing rebuilds the target when size or context changes, lets the subclass
 * prepare, then draws into it; reading back needs an earlier draw. Events pass from focus holder
 * to objects, interactions and fallback, all of which may alter the view meanwhile, so loops run
 * on copies and removed interactions outlive the dispatch.
 */
#include "sdk/display/View.h"

#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/GlView.h"
#include "sdk/display/Interaction.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/Manipulator.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/Data.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Talvoren::GUI {

namespace {

// Larger pictures are refused before any GPU memory is asked for.
constexpr int kMaxSide = 16384;

}    // namespace

View::View() = default;

View::~View()
{
	// The plain pointers go before their owners, so the list never names a destroyed interaction.
	m_interactionList.clear();
	m_interactions.clear();
	for (auto& [data, connection] : m_connections)
		connection->disconnect();
	for (DataDisplayHandler* handler : DataDisplayHandlerFactory::get().handlers())
		handler->onViewDeleted(*this);
	// The GPU members are destroyed after this body, and their destructors need a current context.
	// Without one they are released, giving up the objects rather than calling into OpenGL.
	if ((m_target || m_framebuffer) && !GL::ContextManager::ensureCurrentForRelease())
	{
		// Without a context the driver keeps what it has; nothing to call into.
		(void)m_framebuffer.release();
		(void)m_target.release();
		(void)m_depth.release();
	}
}

int View::type() const { return glView().type(); }

void View::setVisibleData(const std::vector<Data*>& data)
{
	auto& factory = DataDisplayHandlerFactory::get();
	// Iterates over a copy because the loop erases from m_visible.
	for (Data* old : std::vector<Data*>(m_visible))
		if (std::find(data.begin(), data.end(), old) == data.end())
		{
			if (DataDisplayHandler* h = factory.handlerFor(old))
				h->hide(old, *this);
			std::erase(m_visible, old);
			forget(old);
		}
	for (Data* d : data)
	{
		// Null entries, repeats and data already shown are skipped, so going from {A, B} to {B, C,
		// C} hides A, leaves B untouched and shows C once.
		if (!d || std::find(m_visible.begin(), m_visible.end(), d) != m_visible.end())
			continue;
		DataDisplayHandler* h = factory.handlerFor(d);
		if (!h || !h->canBeShownInView(d, *this))
			continue;
		h->show(d, *this);
		m_visible.push_back(d);
		// Each shown item has one connection, which forget must end when the item is hidden;
		// otherwise showing it again would add a second.
		m_connections.emplace_back(d, d->deleted.connect(this, [this](Data* gone) { dataDeleted(gone); }));
	}
	updateRequested.emitSignal();
}

void View::dataDeleted(Data* data)
{
	// The handlers drop the data themselves (the slice listens to its deletion).
	std::erase(m_visible, data);
	forget(data);
	updateRequested.emitSignal();
}

void View::forget(Data* data)
{
	std::erase_if(m_connections, [&](auto& entry) {
		if (entry.first != data)
			return false;
		entry.second->disconnect();
		return true;
	});
}

void View::draw(const QSize& size)
{
	// Both limits are inclusive: 1 x 16384 is drawn, while 0 x 100 and 16385 x 100 throw before a
	// context is requested.
	if (size.width() < 1 || size.height() < 1 || size.width() > kMaxSide || size.height() > kMaxSide)
		throw std::invalid_argument("A view is drawn at 1 to " + std::to_string(kMaxSide) + " pixels per side, not " + std::to_string(size.width()) +
		                            " x " + std::to_string(size.height()) + ".");
	auto& contexts = GL::ContextManager::get();
	if (!contexts.makeCurrent())
		throw std::runtime_error("The view cannot be drawn: no OpenGL context could be had (" + contexts.lastError() + ").");

	void* context = eglGetCurrentContext();
	// Framebuffer objects are not shared between OpenGL contexts, so a new context forces a
	// rebuild even at the same size.
	if (!m_target || m_target->width() != size.width() || m_target->height() != size.height() || m_context != context)
	{
		// The old framebuffer goes first, before the images attached to it are replaced.
		m_framebuffer.reset();
		m_target = std::make_unique<GlImage>(Eigen::Vector3i(size.width(), size.height(), 1), 4, GL_UNSIGNED_BYTE, nullptr, GlImage::Kind::Texture2D);
		m_depth = GlImage::createDepth(size.width(), size.height());
		m_framebuffer = std::make_unique<GL::Framebuffer>();
		m_framebuffer->attach(*m_target);
		m_framebuffer->attachDepth(*m_depth);
		m_framebuffer->setDrawBuffers();
		m_context = context;
		if (!m_framebuffer->isComplete())
		{
			// The reason is copied before the framebuffer is destroyed. Dropping the target as
			// well makes the next draw build everything again instead of using an incomplete one.
			const std::string reason = m_framebuffer->incompleteReason();
			m_framebuffer.reset();
			m_target.reset();
			m_depth.reset();
			throw std::runtime_error("The view cannot be drawn: its offscreen target is not usable (" + reason + ").");
		}
	}
	// The view's size is known to what prepares the drawing.
	glView().setViewport(Eigen::Vector4i(0, 0, size.width(), size.height()));
	prepareDraw();
	// Declared before the binding, so it is destroyed after it: the framebuffer is unbound first,
	// then the saved state returns. prepareDraw runs ahead of both and is not covered by this
	// guard.
	GL::StateGuard guard;
	auto bound = m_framebuffer->guardedBind();
	// Set again because prepareDraw and the binding ran since the first call.
	glView().setViewport(Eigen::Vector4i(0, 0, size.width(), size.height()));
	glView().draw();
	glFinish();
}

QImage View::readBack() const
{
	// Before the first successful draw there is no target, and the result is a null image.
	if (!m_target)
		return {};
	const int w = m_target->width(), h = m_target->height();
	const std::vector<unsigned char> pixels = m_target->download();
	QImage image(w, h, QImage::Format_RGBA8888);
	// OpenGL's rows run bottom to top, a picture's top to bottom.
	const size_t row = size_t(w) * 4;
	// With h = 4, picture row 0 takes OpenGL row 3 and row 3 takes row 0.
	for (int y = 0; y < h; ++y)
		std::memcpy(image.scanLine(y), pixels.data() + size_t(h - 1 - y) * row, row);
	return image;
}

void View::addInteraction(Interaction* interaction, int index)
{
	// A repeated pointer must be refused, since a second unique_ptr to it would delete it twice.
	if (!interaction || std::find(m_interactionList.begin(), m_interactionList.end(), interaction) != m_interactionList.end())
		return;
	// With two interactions present, index -1 becomes 0 and index 7 becomes 2. Both lists insert
	// at the same place, which keeps their order equal.
	const size_t at = std::min(static_cast<size_t>(std::max(index, 0)), m_interactions.size());
	m_interactions.insert(m_interactions.begin() + static_cast<std::ptrdiff_t>(at), std::unique_ptr<Interaction>(interaction));
	m_interactionList.insert(m_interactionList.begin() + static_cast<std::ptrdiff_t>(at), interaction);
}

bool View::removeInteraction(Interaction* interaction)
{
	auto it = std::find_if(m_interactions.begin(), m_interactions.end(), [&](const auto& owned) { return owned.get() == interaction; });
	if (it == m_interactions.end())
		return false;
	// Outside a dispatch the interaction is deleted when this local goes out of scope; during one
	// it moves to m_retired instead.
	std::unique_ptr<Interaction> taken = std::move(*it);
	m_interactions.erase(it);
	std::erase(m_interactionList, interaction);
	// An interaction may remove itself (or another) while it handles an event.
	if (m_dispatching > 0)
		m_retired.push_back(std::move(taken));
	return true;
}

bool View::objectInView(const InteractiveObject* object) const
{
	// Only addresses are compared, so the object itself is not read.
	const auto& objects = glView().objects();
	return object && std::find(objects.begin(), objects.end(), object) != objects.end();
}

bool View::dispatchEvent(QEvent* event)
{
	if (!event)
		return false;
	// A handler may dispatch another event, so this counts depth; only the outermost call empties
	// m_retired.
	++m_dispatching;
	const GlView& view = glView();
	bool consumed = false;
	// The focus holder may have left the view since its last event.
	if (m_focus && !objectInView(m_focus))
		m_focus = nullptr;
	if (m_focus)
	{
		InteractiveObject* holder = m_focus;
		consumed = holder->handleInputEvent(event, view);
		// The holder is queried only while still in the view, as its own handler may have removed
		// it.
		if (objectInView(holder) && !(holder->manipulator() && holder->manipulator()->requiresFocus()))
			m_focus = nullptr;
	}
	if (!consumed)
	{
		const std::vector<GlObject*> objects = view.objects();
		for (auto it = objects.rbegin(); it != objects.rend() && !consumed; ++it)
		{
			auto* object = dynamic_cast<InteractiveObject*>(*it);
			// An object still holding the focus has already declined this event. The view check
			// skips objects that an earlier handler took out.
			if (!object || object == m_focus || !objectInView(object))
				continue;
			consumed = object->handleInputEvent(event, view);
			if (consumed && objectInView(object) && object->manipulator() && object->manipulator()->requiresFocus())
				m_focus = object;
		}
	}
	if (!consumed)
	{
		const std::vector<Interaction*> interactions = m_interactionList;
		for (Interaction* interaction : interactions)
		{
			// The copy may name an interaction removed by an earlier one in this loop; it must not
			// be asked any more.
			if (std::find(m_interactionList.begin(), m_interactionList.end(), interaction) == m_interactionList.end())
				continue;
			if ((consumed = interaction->handleInputEvent(event)))
				break;
		}
	}
	if (!consumed)
		if (Interaction* fallback = defaultInteraction())
			consumed = fallback->handleInputEvent(event);
	if (--m_dispatching == 0)
		m_retired.clear();
	return consumed;
}

void View::setVisible(bool visible)
{
	// Setting the same state again emits nothing.
	if (visible == m_shown)
		return;
	m_shown = visible;
	visibilityChanged.emitSignal(visible);
	if (visible)
		updateRequested.emitSignal();
}

QImage View::render(const QSize& size)
{
	draw(size);
	return readBack();
}

}    // namespace Talvoren::GUI
