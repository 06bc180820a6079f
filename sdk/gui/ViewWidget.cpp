#include "sdk/gui/ViewWidget.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlSliceView.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/View.h"
#include "sdk/display/ViewInteraction.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <QElapsedTimer>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace Talvoren::GUI {

namespace {

bool isInputEvent(QEvent::Type type)
{
	switch (type)
	{
	case QEvent::MouseButtonPress:
	case QEvent::MouseButtonRelease:
	case QEvent::MouseButtonDblClick:
	case QEvent::MouseMove:
	case QEvent::Wheel:
	case QEvent::KeyPress:
	case QEvent::KeyRelease:
	case QEvent::Enter:
	case QEvent::Leave:
		return true;
	default:
		return false;
	}
}

bool s_drawingHeld = false;
/// The views that painted an old picture while drawing was held.
std::vector<QPointer<ViewWidget>> s_heldViews;

}    // namespace

void ViewWidget::setDrawingHeld(bool held)
{
	s_drawingHeld = held;
	if (held)
		return;
	std::vector<QPointer<ViewWidget>> pending;
	pending.swap(s_heldViews);
	for (const QPointer<ViewWidget>& widget : pending)
		if (widget)
			widget->update();
}

bool ViewWidget::drawingHeld() { return s_drawingHeld; }

ViewWidget::ViewWidget(View& view, QWidget* parent)
    : QWidget(parent)
    , m_view(view)
{
	setAttribute(Qt::WA_OpaquePaintEvent);
	setMouseTracking(true);
	setFocusPolicy(Qt::StrongFocus);
	// The menu opens on a right click without drag, which the view decides.
	setContextMenuPolicy(Qt::PreventContextMenu);
	m_view.updateRequested.connect(this, [this] { requestRender(); });
	if (!m_view.isVisible())
		hide();
	m_view.visibilityChanged.connect(this, [this](bool visible) { setVisible(visible); });
}

ViewWidget::~ViewWidget() = default;

void ViewWidget::requestRender()
{
	// Changes the view makes while it prepares its drawing are in this picture.
	if (m_rendering)
		return;
	m_stale = true;
	update();
}

void ViewWidget::resizeEvent(QResizeEvent* event)
{
	QWidget::resizeEvent(event);
	// Events arrive before the next drawing: they must already meet the new size.
	m_view.glView().setViewport(Eigen::Vector4i(0, 0, std::max(1, width()), std::max(1, height())));
	m_stale = true;
}

void ViewWidget::paintEvent(QPaintEvent*)
{
	QPainter painter(this);
	m_times = {};
	if (s_drawingHeld)
	{
		painter.fillRect(rect(), Qt::black);
		painter.drawImage(0, 0, m_picture);
		// A long computation holds the views for minutes: they keep saying which is which.
		drawLabel(painter);
		// Drawn for real once the computation lets go of the GPU.
		if (std::find(s_heldViews.begin(), s_heldViews.end(), this) == s_heldViews.end())
			s_heldViews.emplace_back(this);
		return;
	}
	if (m_stale || m_picture.size() != size())
	{
		m_rendering = true;
		try
		{
			QElapsedTimer timer;
			timer.start();
			m_view.draw(size());
			m_times.draw = timer.nsecsElapsed() * 1e-9;
			timer.restart();
			m_picture = m_view.readBack();
			m_times.readBack = timer.nsecsElapsed() * 1e-9;
			m_failure.clear();
		}
		catch (const std::exception& e)
		{
			if (m_failure.isEmpty())
				Log::log(Log::Error, "ViewWidget", std::string("A view could not be drawn: ") + e.what());
			m_failure = QString::fromStdString(e.what());
			m_picture = QImage();
		}
		m_rendering = false;
		m_stale = false;
		++m_renderCount;
	}
	if (m_picture.isNull())
	{
		painter.fillRect(rect(), Qt::black);
		painter.setPen(Qt::white);
		painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, m_failure);
		return;
	}
	QElapsedTimer timer;
	timer.start();
	painter.setCompositionMode(QPainter::CompositionMode_Source);
	painter.drawImage(0, 0, m_picture);
	painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
	drawLabel(painter);
	m_times.paint = timer.nsecsElapsed() * 1e-9;
}

QString ViewWidget::label() const
{
	switch (m_view.glView().type())
	{
	case GlView::FrameView:
		return tr("2D");
	case GlView::View3d:
		return tr("3D");
	case GlView::Mpr:
		if (const auto* slice = dynamic_cast<const GlSliceView*>(&m_view.glView()))
			switch (slice->anatomicalPlane())
			{
			case Slice::Axial: return tr("Axial");
			case Slice::Sagittal: return tr("Sagittal");
			case Slice::Coronal: return tr("Coronal");
			}
		return tr("MPR");
	default:
		return {};
	}
}

void ViewWidget::setShowsLabel(bool on)
{
	m_showsLabel = on;
	if (auto* view = dynamic_cast<ImageView2D*>(&m_view))
	{
		// The label's box and below it room for what stands just above the
		// frame's top (the ruler's first number, the probe's marker).
		const int reserve = on ? QFontMetrics(font()).height() + 6 + 16 : 0;
		if (view->topReserve() != reserve)
		{
			view->setTopReserve(reserve);
			m_stale = true;
		}
	}
	update();
}

QString ViewWidget::caption() const
{
	QString text = label();
	if (m_view.glView().type() != GlView::FrameView)
		return text;
	const auto* view = dynamic_cast<const ImageView2D*>(&m_view);
	const SharedImageSet* frames = view ? view->followedSet() : nullptr;
	if (!frames || frames->size() < 2 || frames->img(-1)->descriptor().slices() > 1)
		return text;
	return tr("%1 \u00b7 frame %2 / %3").arg(text).arg(std::clamp(frames->focus(), 0, frames->size() - 1) + 1).arg(frames->size());
}

void ViewWidget::drawLabel(QPainter& painter) const
{
	// In the widget, not in the view's picture: what a view draws (and the
	// view command writes) stays the data alone.
	QString text = m_showsLabel ? caption() : QString();
	if (text.isEmpty() || width() < 60 || height() < 30)
		return;
	const QFontMetrics metrics(painter.font());
	// A view too narrow for the frame's number keeps its name.
	if (metrics.horizontalAdvance(text) + 16 > width())
		text = label();
	const QRect box(4, 4, metrics.horizontalAdvance(text) + 8, metrics.height() + 2);
	painter.fillRect(box, QColor(0, 0, 0, 150));
	painter.setPen(QColor(230, 230, 230));
	painter.drawText(box, Qt::AlignCenter, text);
}

bool ViewWidget::event(QEvent* event)
{
	if (!isInputEvent(event->type()))
		return QWidget::event(event);
	const Eigen::Vector4i& viewport = m_view.glView().viewport();
	if (viewport[2] != width() || viewport[3] != height())
		m_view.glView().setViewport(Eigen::Vector4i(0, 0, std::max(1, width()), std::max(1, height())));
	const bool consumed = m_view.dispatchEvent(event);
	if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton)
		openContextMenu(static_cast<QMouseEvent*>(event)->pos());
	if (consumed)
	{
		event->accept();
		return true;
	}
	return QWidget::event(event);
}

void ViewWidget::openContextMenu(const QPoint& position)
{
	std::vector<ViewInteraction*> interactions;
	for (Interaction* interaction : m_view.interactions())
		if (auto* viewInteraction = qobject_cast<ViewInteraction*>(interaction))
			interactions.push_back(viewInteraction);
	if (auto* fallback = qobject_cast<ViewInteraction*>(m_view.defaultInteraction()))
		interactions.push_back(fallback);
	for (ViewInteraction* interaction : interactions)
		if (!interaction->openContextMenu())
			return;
	auto* menu = new QMenu(this);
	menu->setAttribute(Qt::WA_DeleteOnClose);
	for (ViewInteraction* interaction : interactions)
	{
		interaction->createActions();
		interaction->contextMenuCreate(menu);
	}
	if (menu->isEmpty())
	{
		delete menu;
		return;
	}
	// The interactions are asked again when the entry is chosen: one may be gone by then.
	connect(menu, &QMenu::triggered, this, [this](QAction* chosen) {
		std::vector<Interaction*> current = m_view.interactions();
		current.push_back(m_view.defaultInteraction());
		for (Interaction* interaction : current)
			if (auto* viewInteraction = qobject_cast<ViewInteraction*>(interaction); viewInteraction && viewInteraction->contextMenuEvaluate(chosen))
				return;
	});
	menu->popup(mapToGlobal(position));
}

}    // namespace Talvoren::GUI
