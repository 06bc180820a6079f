#pragma once

#include "sdk/core/Signal.h"

#include <QImage>
#include <QWidget>

class QPainter;

namespace Talvoren::GUI {

class View;

/// Shows one view on screen: paints the picture the view draws offscreen at
/// the widget's size, and hands the widget's mouse, wheel and key events to
/// the view (`View::dispatchEvent`).
///
/// The view is drawn again only when it asked for it (`updateRequested`) or
/// the size changed, and only when a paint comes: Qt folds every request of
/// one pass of the event loop into one paint, and hidden widgets get none.
/// The view must outlive the widget.
class ViewWidget : public QWidget, public SignalReceiver
{
	Q_OBJECT

public:
	explicit ViewWidget(View& view, QWidget* parent = nullptr);
	~ViewWidget() override;

	View& view() const { return m_view; }
	/// How often the widget had its view drawn.
	int renderCount() const { return m_renderCount; }
	/// The picture last drawn (empty before the first paint).
	const QImage& picture() const { return m_picture; }
	/// Marks the picture stale and asks for a paint.
	void requestRender();
	/// The name shown in the widget's corner: "Axial", "Sagittal" or
	/// "Coronal" for an MPR view by its anatomical plane, "2D" for a frame
	/// view, "3D"; empty for other views.
	QString label() const;
	/// What the widget's corner shows: the label, and in a frame view of a
	/// set of several frames the focus frame's number (from 1) and the count
	/// ("2D · frame 5 / 12").
	QString caption() const;
	/// Whether the label is painted (off by default; the window's view groups turn it on).
	/// A frame view showing its label fits its frame below the label's band.
	void setShowsLabel(bool on);
	bool showsLabel() const { return m_showsLabel; }

	/// Seconds the last paint spent drawing the view (finished on the GPU),
	/// reading its picture back and painting it into the widget; drawing and
	/// reading back are 0 when the paint reused the picture.
	struct FrameTimes
	{
		double draw = 0.0;
		double readBack = 0.0;
		double paint = 0.0;
	};
	const FrameTimes& lastFrameTimes() const { return m_times; }

	QSize sizeHint() const override { return {256, 256}; }

	/// While held, views paint the picture they have and draw nothing new
	/// (a computation on the window's thread owns the GPU); a stale view is
	/// drawn at its next paint after that.
	static void setDrawingHeld(bool held);
	static bool drawingHeld();

protected:
	bool event(QEvent* event) override;
	void paintEvent(QPaintEvent* event) override;
	void resizeEvent(QResizeEvent* event) override;

private:
	void openContextMenu(const QPoint& position);
	void drawLabel(QPainter& painter) const;

	View& m_view;
	QImage m_picture;
	bool m_stale = true;
	bool m_rendering = false;
	bool m_showsLabel = false;
	int m_renderCount = 0;
	QString m_failure;
	FrameTimes m_times;
};

}    // namespace Talvoren::GUI
