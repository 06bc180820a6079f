#pragma once

#include "sdk/display/ViewInteraction.h"

namespace Talvoren {

namespace GUI {
class ImageView2D;
}

/// The default interaction of a 2D view (`ImageView2D::interaction2D`):
/// - the wheel steps the slice along its normal, one notch one step of
///   `GlSlice::sliceStep` (the finest spacing of the shown data), positive
///   notches away from the viewer; in a frame view it steps the focus frame
///   of the frames shown (`ImageView2D::followedSet`), a notch away from
///   the user one frame back, as a linked MPR view of a sweep scrolls;
/// - a left drag moves the image (announced by moveImageStart and moveImageEnd);
/// - a right drag zooms (upwards in), and a right click without drag leaves
///   the context menu to the view;
/// - Shift with a left drag changes the window (across, to the right wider)
///   and the level (down, higher) of every data of the view.
class InteractionView2D : public ViewInteraction
{
	Q_OBJECT

public:
	explicit InteractionView2D(GUI::ImageView2D& view);
	~InteractionView2D() override;

	bool handleInputEvent(QEvent* event) override;
	ViewActionMap createCustomViewActionMap() const override;

signals:
	void moveImageStart();
	void moveImageEnd();

protected:
	void beginDrag(ViewAction action) override;
	void dragBy(ViewAction action, const QPointF& delta) override;
	void endDrag(ViewAction action) override;

private:
	bool wheel(QEvent* event);

	GUI::ImageView2D& m_view2d;
};

/// Whole steps of a wheel event: its angle delta in notches of 120 eighths
/// of a degree, rounded to the nearest (halves upwards); when that is zero in
/// both directions, the pixel delta of a touchpad taken as steps. Vertical
/// steps in y, horizontal ones in x.
QPoint wheelSteps(const QEvent& wheelEvent);

}    // namespace Talvoren
