#include "sdk/display/View.h"

#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/GlView.h"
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
	for (auto& [data, connection] : m_connections)
		connection->disconnect();
	for (DataDisplayHandler* handler : DataDisplayHandlerFactory::get().handlers())
		handler->onViewDeleted(*this);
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
		if (!d || std::find(m_visible.begin(), m_visible.end(), d) != m_visible.end())
			continue;
		DataDisplayHandler* h = factory.handlerFor(d);
		if (!h || !h->canBeShownInView(d, *this))
			continue;
		h->show(d, *this);
		m_visible.push_back(d);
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
	if (size.width() < 1 || size.height() < 1 || size.width() > kMaxSide || size.height() > kMaxSide)
		throw std::invalid_argument("A view is drawn at 1 to " + std::to_string(kMaxSide) + " pixels per side, not " + std::to_string(size.width()) +
		                            " x " + std::to_string(size.height()) + ".");
	auto& contexts = GL::ContextManager::get();
	if (!contexts.makeCurrent())
		throw std::runtime_error("The view cannot be drawn: no OpenGL context could be had (" + contexts.lastError() + ").");

	void* context = eglGetCurrentContext();
	if (!m_target || m_target->width() != size.width() || m_target->height() != size.height() || m_context != context)
	{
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
			const std::string reason = m_framebuffer->incompleteReason();
			m_framebuffer.reset();
			m_target.reset();
			m_depth.reset();
			throw std::runtime_error("The view cannot be drawn: its offscreen target is not usable (" + reason + ").");
		}
	}
	prepareDraw();
	GL::StateGuard guard;
	auto bound = m_framebuffer->guardedBind();
	glView().setViewport(Eigen::Vector4i(0, 0, size.width(), size.height()));
	glView().draw();
	glFinish();
}

QImage View::readBack() const
{
	if (!m_target)
		return {};
	const int w = m_target->width(), h = m_target->height();
	const std::vector<unsigned char> pixels = m_target->download();
	QImage image(w, h, QImage::Format_RGBA8888);
	// OpenGL's rows run bottom to top, a picture's top to bottom.
	const size_t row = size_t(w) * 4;
	for (int y = 0; y < h; ++y)
		std::memcpy(image.scanLine(y), pixels.data() + size_t(h - 1 - y) * row, row);
	return image;
}

QImage View::render(const QSize& size)
{
	draw(size);
	return readBack();
}

}    // namespace Talvoren::GUI
