#pragma once

#include "sdk/display/ViewInteraction.h"

namespace Talvoren::GUI {
class ImageView2D;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// The wheel and the Up, Down, PageUp and PageDown keys in an MPR view linked
/// to a sweep (installed by the "Sweep Display" panel). One step count k (a
/// wheel notch, or ±1 and ±10 from the keys) does, by the view's scroll mode:
/// - 0: moves the sweep's focus frame from f to f − k (f + k when inverted),
///   kept within the sweep's frames and, on request, its selection;
/// - 1, 2: turns the view by k degrees about its x (1) or y (2) axis through
///   the fan apex, or steps the slice for a fan without apex;
/// - 3: steps the slice by k along the view's scroll direction.
/// Events in a view whose sweep is not linked pass on to other interactions.
/// Keys step when pressed (auto-repeat included), never when released.
class LinkedSweepInteractionView2D : public ViewInteraction
{
	Q_OBJECT

public:
	enum ScrollMode : int
	{
		FocusFrame = 0,
		ApexRotationX = 1,
		ApexRotationY = 2,
		SliceStep = 3,
	};

	LinkedSweepInteractionView2D(GUI::ImageView2D& view, int scrollMode);
	~LinkedSweepInteractionView2D() override;

	bool handleInputEvent(QEvent* event) override;

	int scrollMode() const { return m_scrollMode; }
	bool limitAxialScrollToSelection() const { return m_limitAxialScrollToSelection; }
	void setLimitAxialScrollToSelection(bool limit) { m_limitAxialScrollToSelection = limit; }
	bool invertFocusFrameScrollDir() const { return m_invertFocusFrameScrollDir; }
	void setInvertFocusFrameScrollDir(bool invert) { m_invertFocusFrameScrollDir = invert; }

	/// The view's place in its group's list of MPR views (-1: unknown).
	void setIndexInGroup(int index) { m_indexInGroup = index; }
	/// +1 for a flipped view and for the second view of its group, else −1.
	int scrollDirection() const;

private:
	void stepSlice(int k);
	void stepFocus(UltrasoundSweep& sweep, int k);
	void rotateAboutApex(UltrasoundSweep& sweep, int k);

	GUI::ImageView2D& m_view2d;
	int m_scrollMode;
	bool m_limitAxialScrollToSelection = false;
	bool m_invertFocusFrameScrollDir = false;
	int m_indexInGroup = -1;
};

}    // namespace Talvoren::US
