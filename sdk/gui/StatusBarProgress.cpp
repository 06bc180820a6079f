#include "sdk/gui/StatusBarProgress.h"

#include "sdk/gui/ViewWidget.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>

namespace Talvoren::GUI {

namespace {

/// Milliseconds between two runs of the event loop during a computation:
/// often enough for the bar and a click, rarely enough to cost nothing.
constexpr qint64 kPumpInterval = 100;

qint64 nowMs()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isUserInput(QEvent::Type type)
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
	case QEvent::ShortcutOverride:
	case QEvent::Shortcut:
	case QEvent::ContextMenu:
	case QEvent::TouchBegin:
	case QEvent::TouchUpdate:
	case QEvent::TouchEnd:
	case QEvent::Drop:
	case QEvent::Close:
		return true;
	default:
		return false;
	}
}

}    // namespace

StatusBarProgress::StatusBarProgress(QStatusBar* status)
    : QObject(status)
    , m_status(status)
{
	m_bar = new QProgressBar(status);
	m_bar->setObjectName("progressBar");
	m_bar->setRange(0, 100);
	m_bar->setMaximumWidth(240);
	m_bar->setVisible(false);
	m_cancel = new QToolButton(status);
	m_cancel->setObjectName("cancelProgress");
	m_cancel->setText(tr("Cancel"));
	m_cancel->setToolTip(tr("Stops the running computation (Escape)"));
	m_cancel->setVisible(false);
	status->addPermanentWidget(m_bar);
	status->addPermanentWidget(m_cancel);
	connect(m_cancel, &QToolButton::clicked, this, [this] {
		cancel();
		m_cancel->setEnabled(false);
		m_bar->setFormat(m_bar->format() + tr(" (cancelling)"));
	});
	// A cancellation holds until the application waits for the user again.
	if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
		connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
			if (wasCanceled() && !currentTask())
				resetCancel();
		});
}

StatusBarProgress::~StatusBarProgress() = default;

std::string StatusBarProgress::endLine(const std::string& title, bool canceled)
{
	std::string name = title;
	for (const std::string& ellipsis : {std::string("..."), std::string("\xE2\x80\xA6")})
		if (name.size() >= ellipsis.size() && name.compare(name.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
			name.erase(name.size() - ellipsis.size());
	if (name.empty())
		name = "The computation";
	return name + (canceled ? ": cancelled." : ": done.");
}

bool StatusBarProgress::onOwnThread() const { return QThread::currentThread() == thread(); }

void StatusBarProgress::onTaskStarted(const Task& task)
{
	// A new run: the last run's line would read as this one's.
	if (!task.parent())
		QMetaObject::invokeMethod(this, [this] {
			if (m_status)
				m_status->clearMessage();
		});
	show(int(overallFraction() * 100.0 + 0.5), task.title());
	pump();
}

void StatusBarProgress::onTaskProgress(const Task& task)
{
	show(int(overallFraction() * 100.0 + 0.5), currentTask() ? currentTask()->title() : task.title());
	pump();
}

void StatusBarProgress::onTaskFinished(const Task& task)
{
	// The task is still open while it is reported finished.
	if (const Task* parent = task.parent())
	{
		show(int(overallFraction() * 100.0 + 0.5), parent->title());
		return;
	}
	show(-1, {});
	// Said once the run is over: not while another task of it follows (an
	// optimiser's, then the result's), and not over the line its panel
	// gives at its end, which says more.
	const QString line = QString::fromStdString(endLine(task.title(), task.wasCanceled()));
	QMetaObject::invokeMethod(this, [this, line] {
		if (!m_status)
			return;
		const QString before = m_status->currentMessage();
		QTimer::singleShot(0, this, [this, line, before] {
			if (m_status && !currentTask() && m_status->currentMessage() == before)
				m_status->showMessage(line);
		});
	});
}

void StatusBarProgress::show(int percent, const std::string& title)
{
	const QString text = QString::fromStdString(title);
	QMetaObject::invokeMethod(this, [this, percent, text] {
		const bool running = percent >= 0;
		m_bar->setVisible(running);
		m_cancel->setVisible(running);
		if (!running)
		{
			m_cancel->setEnabled(true);
			return;
		}
		m_bar->setValue(std::clamp(percent, 0, 100));
		QString format = text.isEmpty() ? QStringLiteral("%p%") : text + QStringLiteral(" %p%");
		if (wasCanceled())
			format += tr(" (cancelling)");
		m_bar->setFormat(format);
	});
}

void StatusBarProgress::pump()
{
	if (!onOwnThread() || m_pumping || !m_status || !m_status->window()->isVisible())
		return;
	const qint64 now = nowMs();
	if (now - m_lastPump < kPumpInterval)
		return;
	m_lastPump = now;
	m_pumping = true;
	ViewWidget::setDrawingHeld(true);
	qApp->installEventFilter(this);
	QApplication::processEvents(QEventLoop::AllEvents, 20);
	qApp->removeEventFilter(this);
	ViewWidget::setDrawingHeld(false);
	m_pumping = false;
}

bool StatusBarProgress::eventFilter(QObject* watched, QEvent* event)
{
	if (!m_pumping || !isUserInput(event->type()))
		return false;
	if (watched == m_cancel)
		return false;
	// A click reaches the window's native window first and the button only
	// through it: a mouse event over the button passes on its way there.
	if (const auto* mouse = dynamic_cast<const QMouseEvent*>(event))
		if (m_cancel->isVisible() && QApplication::widgetAt(mouse->globalPos()) == m_cancel)
			return false;
	if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && m_cancel->isEnabled())
		m_cancel->click();
	// Input for anything else waits for the end of the run: dropped, as a
	// modal dialog drops what reaches the window behind it.
	event->ignore();
	return true;
}

}    // namespace Talvoren::GUI
